"""Time the random-intercept fit at the size of a 10^7-line table: 210,000 units, 52,000 clusters.

    python bench/mixed_fit.py [--units 210000] [--clusters 52000] [--repeat 7]

A one-off measurement, not part of ``make bench``: it prints the fastest wall and CPU time of
``cluster_sums`` (one pass over the units, two responses at once) and of ``fit_random_intercept``
with one Satterthwaite contrast per response, for a design whose groups vary between clusters
and one where they vary within them.
"""

from __future__ import annotations

import argparse
import time

import numpy as np

from zavorer.steps.mixed import cluster_sums, fit_random_intercept


def table(units: int, clusters: int, within: bool, rng: np.random.Generator):
    """Unequal clusters (sizes 1 … 8, mean units/clusters), a cluster effect and a group effect."""
    cluster = np.sort(rng.integers(0, clusters, size=units))
    group = (rng.random(units) < 0.5) if within else (cluster % 2 == 0)
    u = rng.normal(size=(clusters, 2))[cluster]
    y = 0.3 * group[:, None] + u + 0.5 * rng.normal(size=(units, 2))
    X = np.column_stack([np.ones(units), group.astype(np.float64)])
    return y, X, np.array([f"conversation-{c}" for c in cluster])


def timings_ms(call, repeat: int) -> tuple[float, float]:
    """Fastest wall time and fastest CPU time of ``call`` over ``repeat`` runs, in milliseconds.

    The CPU time of this process is what the call costs on a machine shared with other work.
    """
    wall, cpu = [], []
    for _ in range(repeat):
        start, start_cpu = time.perf_counter(), time.process_time()
        call()
        wall.append(time.perf_counter() - start)
        cpu.append(time.process_time() - start_cpu)
    return 1e3 * min(wall), 1e3 * min(cpu)


def measure(units: int, clusters: int, within: bool, repeat: int) -> str:
    """One design: the time of the sums and of a fit with its contrast, per response."""
    y, X, labels = table(units, clusters, within, np.random.default_rng(7))
    sums = cluster_sums(y, X, labels)
    fit_random_intercept(sums).contrast([0.0, 1.0])  # SciPy's first import is not the fit's

    def fit_both() -> None:
        for column in range(2):
            fit_random_intercept(sums, column).contrast([0.0, 1.0])

    s_min, s_cpu = timings_ms(lambda: cluster_sums(y, X, labels), repeat)
    f_min, f_cpu = timings_ms(fit_both, repeat)
    return (
        f"groups {'within' if within else 'between'} clusters: {units} units, "
        f"{sums.n_clusters} clusters ({sums.size_values.size} sizes): cluster_sums "
        f"{s_min:.1f} ms (CPU {s_cpu:.1f} ms) for 2 responses; fit + contrast "
        f"{f_min / 2:.2f} ms (CPU {f_cpu / 2:.2f} ms) per response"
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--units", type=int, default=210_000)
    parser.add_argument("--clusters", type=int, default=52_000)
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()
    for within in (False, True):
        print(measure(args.units, args.clusters, within, args.repeat))


if __name__ == "__main__":
    main()
