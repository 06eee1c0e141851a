"""Write mixed_fixtures.csv: small clustered tables for the random-intercept fit's reference values.

Run once (``python mixed_fixtures.py``); mixed_reference.R and mixed_statsmodels.py read the file
and print the numbers kept in test_zavorer_mixed.py. Values are rounded to 4 decimals, so that R
and pandas read exactly the same doubles.
"""

import pathlib

import numpy as np
import pandas as pd

HERE = pathlib.Path(__file__).resolve().parent


def table(name, sizes, groups, effects, tau, sigma, rng, x=None, mean=0.0):
    """Units of clusters with the given sizes; ``groups`` gives each unit's group (a, b, …)."""
    cluster = np.repeat(np.arange(len(sizes)), sizes)
    u = tau * rng.normal(size=len(sizes))
    g = np.asarray(groups)
    y = (
        mean
        + u[cluster]
        + np.array([effects[v] for v in g])
        + sigma * rng.normal(size=cluster.size)
    )
    frame = pd.DataFrame(
        {"fixture": name, "cluster": [f"c{c:02d}" for c in cluster], "group": g, "x": 0.0, "y": y}
    )
    if x is not None:
        frame["x"] = x
        frame["y"] += 0.05 * (x - x.mean())
    frame["x"] = frame["x"].round(4)
    frame["y"] = frame["y"].round(4)
    return frame


def by_cluster(sizes, labels):
    """Every unit of cluster c in group labels[c % len(labels)]."""
    return np.repeat([labels[c % len(labels)] for c in range(len(sizes))], sizes)


def main():
    rng = np.random.default_rng(20261231)
    ab = {"a": 0.0, "b": 0.6}
    parts = []
    sizes = [5] * 8
    parts.append(table("between_balanced", sizes, by_cluster(sizes, "ab"), ab, 0.8, 0.5, rng))
    sizes = [2, 9, 3, 8, 3, 7, 4, 6, 5]
    parts.append(table("between_unbalanced", sizes, by_cluster(sizes, "ab"), ab, 0.7, 0.5, rng))
    sizes = [3, 8, 5, 4, 7, 6, 3, 5, 8, 4]
    parts.append(table("within", sizes, rng.choice(["a", "b"], sum(sizes)), ab, 1.0, 0.6, rng))
    sizes = [3, 4, 5, 6, 3, 4, 5, 6, 4, 5, 3, 6]
    three = {"a": 0.0, "b": 0.3, "c": 0.9}
    parts.append(table("three_groups", sizes, by_cluster(sizes, "abc"), three, 0.6, 0.5, rng))
    sizes = [4, 9, 5, 8, 6, 7, 4, 9, 5, 6]
    four = {"a": 0.0, "b": 0.2, "c": 0.5, "d": -0.4}
    parts.append(
        table("four_groups", sizes, rng.choice(list("abcd"), sum(sizes)), four, 0.7, 0.6, rng)
    )
    sizes = [2, 6, 3, 5, 4, 6, 3]
    parts.append(
        table("intercept_only", sizes, ["a"] * sum(sizes), {"a": 0.0}, 0.5, 0.4, rng, mean=0.3)
    )
    sizes = [3, 5, 4, 6]
    parts.append(table("few_clusters", sizes, by_cluster(sizes, "ab"), ab, 0.5, 0.5, rng))
    sizes = [4, 6, 5, 3, 7]
    parts.append(table("few_within", sizes, rng.choice(["a", "b"], sum(sizes)), ab, 0.9, 0.5, rng))
    # No cluster effect, and a seed whose REML estimate of τ² is 0.
    sizes = [4] * 8
    parts.append(
        table("boundary", sizes, by_cluster(sizes, "ab"), ab, 0.0, 0.5, np.random.default_rng(3))
    )
    sizes = [1, 1, 1, 1, 4, 5, 3, 6, 4, 5]
    parts.append(table("singletons", sizes, rng.choice(["a", "b"], sum(sizes)), ab, 0.6, 0.5, rng))
    sizes = [5, 7, 4, 6, 8, 5, 6, 4, 7]
    x = 50.0 + 5.0 * rng.normal(size=sum(sizes))
    parts.append(table("covariate", sizes, by_cluster(sizes, "ab"), ab, 0.6, 0.5, rng, x=x))
    pd.concat(parts).to_csv(HERE / "mixed_fixtures.csv", index=False)


if __name__ == "__main__":
    main()
