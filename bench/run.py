"""Benchmark every _ovik callable against what a user would otherwise write with NumPy/SciPy/pandas.

    python bench/run.py [--quick] [--only NAME[,NAME...]] [--out docs/benchmarks.md]
                        [--no-analysis]

For each callable and size, ours and the peer run interleaved (ours, peer, ours, peer, ...), each
sample timing enough calls to last a few milliseconds; the table reports medians over the samples,
the ratio ours/peer (below 1: we are faster) and our peak memory above the resting process (the
high-water mark of resident memory, reset before each measured call).
"""

from __future__ import annotations

import argparse
import json
import math
import os
import platform
import statistics
import subprocess
import sys
import time
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import numpy as np
import pandas as pd
from scipy import integrate, stats
from scipy.spatial.distance import pdist

from _ovik import adjacency, door, modeling, nesting, normalization, trajectory


@dataclass
class Case:
    name: str
    size: str
    ours: Callable[[], Any]
    peer: Callable[[], Any]
    peer_name: str


def upper_indices(n: int) -> tuple[np.ndarray, np.ndarray]:
    """Row and column indices in connection order (column by column)."""
    c, r = np.tril_indices(n, -1)
    return r, c


# --- peers -----------------------------------------------------------------------------------


def peer_normalize(m):
    norms = np.linalg.norm(m, axis=1, keepdims=True)
    ok = np.isfinite(norms) & (norms > 0)
    return np.divide(m, norms, out=np.zeros_like(m), where=ok)


def peer_scale(m):
    norms = np.linalg.norm(m, axis=1)
    finite = norms[np.isfinite(norms)]
    s = finite.max() if finite.size else 0.0
    return m / s if s > 0 else m.copy()


def peer_mean_ci(p, conf=0.95):
    n = len(p)
    m = p.mean(axis=0)
    h = p.std(axis=0, ddof=1) / math.sqrt(n) * stats.t.ppf(1 - (1 - conf) / 2, n - 1)
    return np.column_stack([m, m - h, m + h])


def peer_outlier_ci(p, k=1.5):
    q1, q3 = np.percentile(p, [25, 75], axis=0)
    h = (q3 - q1) * k
    return np.column_stack([-h, h])


def peer_group_stats(g1, g2):
    t = stats.ttest_ind(g1, g2, equal_var=False, axis=0)
    u = stats.mannwhitneyu(g1, g2, method="asymptotic", use_continuity=True, axis=0)
    s1, s2 = g1.std(axis=0, ddof=1), g2.std(axis=0, ddof=1)
    n1, n2 = len(g1), len(g2)
    sp = np.sqrt(((n1 - 1) * s1**2 + (n2 - 1) * s2**2) / (n1 + n2 - 2))
    d = (g1.mean(axis=0) - g2.mean(axis=0)) / sp
    return t, u, d, np.median(g1, axis=0), np.median(g2, axis=0)


def peer_lookback(block, L, seg):
    out = np.empty_like(block)
    bounds = np.flatnonzero(np.diff(seg)) + 1
    for rows in np.split(np.arange(len(block)), bounds):
        x = np.nan_to_num(block[rows])
        c = np.cumsum(np.vstack([np.zeros((1, block.shape[1])), x]), axis=0)
        idx = np.arange(1, len(rows) + 1)
        out[rows] = c[idx] - c[np.maximum(idx - L, 0)]
    return out


def peer_ema(block, alpha, seg):
    out = np.empty_like(block)
    bounds = np.flatnonzero(np.diff(seg)) + 1
    for rows in np.split(np.arange(len(block)), bounds):
        out[rows] = pd.DataFrame(block[rows]).ewm(alpha=alpha, adjust=False).mean().to_numpy()
    return out


def peer_fit_poly(points, t, max_degree=3):
    best = None
    for d in range(1, min(max(len(t) - 2, 1), max_degree) + 1):
        X = np.vander(t, d + 1, increasing=True)
        A_inv = np.linalg.inv(X.T @ X)
        beta = A_inv @ (X.T @ points[:, :2])
        resid = points[:, :2] - X @ beta
        h = np.minimum(np.einsum("ij,jk,ik->i", X, A_inv, X), 0.9999)
        cv = np.sum((resid / (1 - h)[:, None]) ** 2)
        if best is None or cv < best[0]:
            best = (cv, d, beta)
    return best


def peer_eval_derivatives(cx, cy, t):
    P = np.polynomial.polynomial
    vx, vy = P.polyval(t, P.polyder(cx)), P.polyval(t, P.polyder(cy))
    ax, ay = P.polyval(t, P.polyder(cx, 2)), P.polyval(t, P.polyder(cy, 2))
    speed = np.hypot(vx, vy)
    hr = ay * vx - ax * vy
    s3 = speed**3
    return vx, vy, speed, ax, ay, hr, np.where(s3 > 1e-12, hr / np.where(s3 > 1e-12, s3, 1), 0.0)


def peer_integrated(ax, ay, bx, by):
    P = np.polynomial.polynomial

    def f(t):
        return np.hypot(P.polyval(t, ax) - P.polyval(t, bx), P.polyval(t, ay) - P.polyval(t, by))

    return integrate.fixed_quad(f, 0.0, 1.0, n=32)[0]


def peer_lagged(fx, fy, lx, ly, lag):
    P = np.polynomial.polynomial

    def f(t):
        return np.hypot(
            P.polyval(t, fx) - P.polyval(t - lag, lx), P.polyval(t, fy) - P.polyval(t - lag, ly)
        )

    return integrate.fixed_quad(f, lag, 1.0, n=32)[0] / (1 - lag)


def peer_turn_lag(pa, pb, ta, tb, delta):
    k = np.searchsorted(tb, ta - delta, side="right") - 1
    ok = k >= 0
    d = np.hypot(pa[ok, 0] - pb[k[ok], 0], pa[ok, 1] - pb[k[ok], 1])
    return (d.mean() if d.size else 0.0), int(ok.sum())


def peer_sweep(pa, pb, ta, tb, L):
    return [peer_turn_lag(pa, pb, ta, tb, lag) for lag in range(-L, L + 1)]


def peer_dist_corr(X, Y):
    return np.corrcoef(pdist(X), pdist(Y))[0, 1]


def peer_nesting(codes, threshold=0.95, min_rows=5):
    P = (np.isfinite(codes) & (codes > 0)).astype(np.float64)
    C = (P.T @ P).astype(np.int64)
    n = np.diag(C)
    dup = (C == n[:, None]) & (C == n[None, :]) & (n[:, None] > 0)
    with np.errstate(invalid="ignore", divide="ignore"):
        cont = C / n[:, None]
    pairs = (cont >= threshold) & (n[:, None] >= max(min_rows, 1)) & (n[None, :] > C) & ~dup
    np.fill_diagonal(pairs, False)
    return C, np.argwhere(pairs), np.argwhere(np.triu(dup, 1))


# --- cases -----------------------------------------------------------------------------------


def make_cases(
    rng: np.random.Generator,
    quick: bool,
    only_name: str | None = None,
    only_size: str | None = None,
) -> list[Case]:
    big = 10 if quick else 1
    cases: list[Case] = []

    def add(name, size, ours, peer, peer_name):
        if (only_name is None or name == only_name) and (only_size is None or size == only_size):
            cases.append(Case(name, size, ours, peer, peer_name))

    # adjacency
    for size, n in (("n=10", 10), ("n=1000", 1000)):
        add(
            "choose_two",
            size,
            lambda n=n: adjacency.choose_two(n),
            lambda n=n: math.comb(n, 2),
            "math.comb",
        )
        add(
            "n_connections",
            size,
            lambda n=n: adjacency.n_connections(n, True),
            lambda n=n: math.comb(n + 1, 2),
            "math.comb",
        )
        add(
            "connection_indices",
            size,
            lambda n=n: adjacency.connection_indices(n),
            lambda n=n: np.vstack(upper_indices(n)),
            "np.tril_indices",
        )
        names = [f"code{k}" for k in range(n // 10 if n > 100 else n)]
        add(
            "connection_names",
            f"n={len(names)}",
            lambda names=names: adjacency.connection_names(names),
            lambda names=names: [
                f"{names[r]} & {names[c]}" for r, c in zip(*upper_indices(len(names)))
            ],
            "list comprehension",
        )
    for size, n in (("n=10", 10), ("n=2000", 2000)):
        v = rng.random(n)
        add(
            "code_connections",
            size,
            lambda v=v: adjacency.code_connections(v),
            lambda v=v: (lambda r, c: v[c] * v[r])(*upper_indices(len(v))),
            "fancy indexing",
        )
        flat = rng.random(n * n)
        add(
            "fold_directed_network",
            size,
            lambda f=flat: adjacency.fold_directed_network(f),
            lambda f=flat, n=n: (lambda M: (M + M.T)[upper_indices(n)])(f.reshape(n, n).T),
            "M + M.T",
        )
        x = rng.random((n, n))
        add(
            "network_to_vector",
            size,
            lambda x=x: adjacency.network_to_vector(x, False),
            lambda x=x, n=n: x[upper_indices(n)],
            "fancy indexing",
        )
        add(
            "network_to_vector",
            size + " vs copy",
            lambda x=x: adjacency.network_to_vector(x),
            lambda x=x: (np.copy(x), np.copy(x)),
            "np.copy in + out",
        )

    # normalization and centring: one unit vs 10^4 units × 1225 connections (50 codes)
    for size, shape in (("1×45", (1, 45)), ("10^4×1225", (10_000 // big, 1225))):
        m = rng.random(shape)
        ours = {
            "normalize_networks": lambda m=m: normalization.normalize_networks(m),
            "scale_networks": lambda m=m: normalization.scale_networks(m),
            "center_points": lambda m=m: modeling.center_points(m),
        }
        add(
            "normalize_networks",
            size,
            ours["normalize_networks"],
            lambda m=m: peer_normalize(m),
            "np.linalg.norm",
        )
        add(
            "scale_networks",
            size,
            ours["scale_networks"],
            lambda m=m: peer_scale(m),
            "np.linalg.norm",
        )
        add(
            "center_points",
            size,
            ours["center_points"],
            lambda m=m: m - m.mean(axis=0),
            "m - m.mean(0)",
        )
        # Copy-bound operations against the floor: copying their input and their output.
        for name, func in ours.items():
            add(
                name,
                size + " vs copy",
                func,
                lambda m=m: (np.copy(m), np.copy(m)),
                "np.copy in + out",
            )

    # modeling on unit points
    for size, n, d in (("20×2", 20, 2), ("10^4×50", 10_000 // big, 50)):
        p = rng.normal(size=(n, d))
        add(
            "mean_ci",
            size,
            lambda p=p: modeling.mean_ci(p),
            lambda p=p: peer_mean_ci(p),
            "scipy t.ppf + numpy",
        )
        add(
            "outlier_ci",
            size,
            lambda p=p: modeling.outlier_ci(p),
            lambda p=p: peer_outlier_ci(p),
            "np.percentile",
        )
        g1, g2 = p[: n // 2], p[n // 2 :]
        add(
            "group_stats",
            size,
            lambda a=g1, b=g2: modeling.group_stats(a, b),
            lambda a=g1, b=g2: peer_group_stats(a, b),
            "ttest_ind + mannwhitneyu",
        )

    # door: one conversation vs 10^5 lines × 190 connections in 500 conversations
    for size, rows, cols, segs in (("200×45", 200, 45, 1), ("10^5×190", 100_000 // big, 190, 500)):
        block = (rng.random((rows, cols)) < 0.1).astype(np.float64)
        seg = np.sort(rng.integers(0, segs, rows)).astype(np.int64)
        seg_list = seg.tolist()
        add(
            "lookback_block",
            size,
            lambda b=block, s=seg_list: door.lookback_block(b, 20, segment_ids=s),
            lambda b=block, s=seg: peer_lookback(b, 20, s),
            "cumsum per segment",
        )
        add(
            "ema_block",
            size,
            lambda b=block, s=seg_list: door.ema_block(b, 0.1, s),
            lambda b=block, s=seg: peer_ema(b, 0.1, s),
            "pandas ewm per segment",
        )

    # trajectory
    for size, n in (("50 pts", 50), ("10^4 pts", 10_000 // big)):
        t = np.linspace(0, 1, n)
        pts = np.column_stack([np.sin(3 * t), t**2]) + rng.normal(scale=0.01, size=(n, 2))
        add(
            "fit_poly",
            size,
            lambda p=pts, t=t: trajectory.fit_poly(p, t),
            lambda p=pts, t=t: peer_fit_poly(p, t),
            "vander + hat-matrix LOOCV",
        )
        cx, cy = rng.normal(size=4), rng.normal(size=4)
        add(
            "eval_curve",
            size,
            lambda t=t, cx=cx, cy=cy: trajectory.eval_curve(cx, cy, t),
            lambda t=t, cx=cx, cy=cy: np.column_stack(
                [np.polynomial.polynomial.polyval(t, cx), np.polynomial.polynomial.polyval(t, cy)]
            ),
            "polyval",
        )
        add(
            "eval_derivatives",
            size,
            lambda t=t, cx=cx, cy=cy: trajectory.eval_derivatives(cx, cy, t),
            lambda t=t, cx=cx, cy=cy: peer_eval_derivatives(cx, cy, t),
            "polyder + polyval",
        )
        ta = np.sort(rng.random(n)) * n
        tb = np.sort(rng.random(n)) * n
        pa, pb = rng.random((n, 2)), rng.random((n, 2))
        paths = (pa, pb, ta, tb)
        add(
            "signed_turn_lag",
            size,
            lambda p=paths: trajectory.signed_turn_lag(*p, 3),
            lambda p=paths: peer_turn_lag(*p, 3),
            "np.searchsorted",
        )
        add(
            "sweep_signed_turn_lags",
            size,
            lambda p=paths: trajectory.sweep_signed_turn_lags(*p, 15),
            lambda p=paths: peer_sweep(*p, 15),
            "np.searchsorted per lag",
        )
    for size, deg in (("degree 3", 4), ("degree 9", 10)):
        c = [rng.normal(size=deg) for _ in range(4)]
        add(
            "integrated_distance",
            size,
            lambda c=c: trajectory.integrated_distance(*c),
            lambda c=c: peer_integrated(*c),
            "fixed_quad(n=32)",
        )
        add(
            "lagged_distance",
            size,
            lambda c=c: trajectory.lagged_distance(*c, lag=0.1),
            lambda c=c: peer_lagged(*c, 0.1),
            "fixed_quad(n=32)",
        )
    for size, n in (("30 units", 30), ("2000 units", 2000 // big)):
        X, Y = rng.normal(size=(n, 45)), rng.normal(size=(n, 2))
        add(
            "dist_dist_correlation",
            size,
            lambda X=X, Y=Y: trajectory.dist_dist_correlation(X, Y),
            lambda X=X, Y=Y: peer_dist_corr(X, Y),
            "pdist + corrcoef",
        )

    # nesting: one conversation vs 10^6 lines × 50 codes, a few codes per line
    for size, rows in (("200×10", 200), ("10^6×50", 1_000_000 // big)):
        cols = 10 if rows == 200 else 50
        codes = (rng.random((rows, cols)) < 3 / cols).astype(np.float64)
        add(
            "nesting_candidates",
            size,
            lambda c=codes: nesting.nesting_candidates(c, 0.9, 5),
            lambda c=codes: peer_nesting(c, 0.9, 5),
            "P.T @ P + numpy",
        )
    # The realistic wide case against the floor: one pass over the input.
    codes = np.zeros((1_000_000 // big, 200))
    rows = np.arange(len(codes))
    for _ in range(3):
        codes[rows, rng.integers(0, 200, len(codes))] = 1.0
    add(
        "nesting_candidates",
        "10^6×200",
        lambda c=codes: nesting.nesting_candidates(c),
        lambda c=codes: (c > 0).sum(axis=0),
        "one pass: (codes > 0).sum(0)",
    )
    return cases


NOTES = """
## Where a row stays behind, and why

Array arguments of float64 in C order are read in place, and results are computed straight
into the array that is returned, so the large rows cost one pass over the argument and one over
the result (plus, where the algorithm needs it, a small scratch: see the peak column).

- **`center_points` at the large size** (about 0.9 of `m - m.mean(0)`): both make two passes
  over the argument (column means, then the subtraction) and write a fresh result; a profile
  splits the time between the two passes and the kernel zeroing the result's new pages. Our
  means keep Armadillo's order of summation (even and odd rows apart), so they cannot use
  NumPy's pairwise sum.
- **`lookback_block`**: each output row is summed afresh from its window, oldest row first, so
  that no rounding error is carried from row to row. The cumulative-sum peer subtracts running
  totals (O(1) per cell, but its results drift with the length of the block); the fixed order
  makes the window sum O(L) per cell, which the two-lane loop (above) keeps well below the peer.
- **`dist_dist_correlation`**: every dot product is summed in one fixed order (four interleaved
  accumulators), so the result is the same on every CPU rather than the BLAS kernel's. It keeps
  the two vectors of n(n − 1)/2 pair distances (32 MiB at 2000 units), since their means are
  needed before the centred sums.
- **`nesting_candidates` at 10^6 × 200** against one pass over the input: it reads each line once,
  in place, with a prefetch ahead of the scan, and adds only the pairs of codes present on the
  line; no memory beyond the n × n table.
- **`outlier_ci`, `group_stats`**: quartiles, medians and ranks need whole sorted columns, so one
  column (a few, for `outlier_ci`) is copied at a time.
- **`choose_two`, `n_connections`**: a call through the extension costs a few tens of
  nanoseconds, about what `math.comb` needs for small numbers.
"""


# --- timing ----------------------------------------------------------------------------------


def rss_kib(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def peak_memory_mib(func: Callable[[], Any]) -> float:
    """Resident-memory high-water mark of one call above the resting process (Linux)."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # resets VmHWM to the current RSS
    except OSError:
        return float("nan")
    base = rss_kib("VmRSS")
    result = func()
    peak = rss_kib("VmHWM")
    del result
    return max(peak - base, 0) / 1024


def calibrate(func: Callable[[], Any], target: float) -> int:
    start = time.perf_counter()
    func()
    once = time.perf_counter() - start
    return max(1, int(target / max(once, 1e-7)))


def time_interleaved(case: Case, samples: int, target: float) -> tuple[float, float]:
    case.ours(), case.peer()  # warm-up (first use of the quadrature rule, imports, caches)
    loops_ours, loops_peer = calibrate(case.ours, target), calibrate(case.peer, target)
    ours, peer = [], []
    for _ in range(samples):
        for func, loops, out in ((case.ours, loops_ours, ours), (case.peer, loops_peer, peer)):
            start = time.perf_counter()
            for _ in range(loops):
                func()
            out.append((time.perf_counter() - start) / loops)
    return statistics.median(ours), statistics.median(peer)


def fmt_time(s: float) -> str:
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6)):
        if s >= scale:
            return f"{s / scale:.3g} {unit}"
    return f"{s * 1e9:.3g} ns"


def machine_line() -> str:
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    return (
        f"{cpu}, {os.cpu_count()} cores, Python {platform.python_version()}, NumPy {np.__version__}, "
        f"pandas {pd.__version__}, {platform.system()} {platform.release()}"
    )


# --- what the large-page allocator buys ------------------------------------------------------

# Large calls whose result blocks (and Armadillo scratch) come from the allocator.
ALLOCATOR_CASES = [
    ("normalize_networks", "10^4×1225"),
    ("center_points", "10^4×1225"),
    ("lookback_block", "10^5×190"),
    ("network_to_vector", "n=2000 vs copy"),
    ("fold_directed_network", "n=2000"),
]


def allocator_probe(case: str, thp_disabled: bool, quick: bool) -> list[tuple[float, int]]:
    """Time and minor page faults of three calls of one case in this process; with thp_disabled
    the kernel ignores the allocator's huge-page advice (prctl PR_SET_THP_DISABLE)."""
    import ctypes
    import resource

    if thp_disabled:
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.prctl(41, 1, 0, 0, 0) != 0:  # PR_SET_THP_DISABLE
            raise OSError(ctypes.get_errno(), "prctl(PR_SET_THP_DISABLE) failed")
    name, size = case.split(" ", 1)
    func = next(c.ours for c in make_cases(np.random.default_rng(20261215), quick, name, size))
    calls = []
    for _ in range(3):
        before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
        start = time.perf_counter()
        result = func()
        elapsed = time.perf_counter() - start
        calls.append((elapsed, resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before))
        del result
    return calls


def allocator_table(quick: bool) -> list[list[str]]:
    """Huge pages advised vs disabled, each in fresh processes, alternated three times: the first
    call of a process (fresh memory from the kernel) and the later ones."""
    rows = []
    for name, size in ALLOCATOR_CASES:
        case = f"{name} {size}"
        runs: dict[bool, list[list[tuple[float, int]]]] = {False: [], True: []}
        for _ in range(3):
            for disabled in (False, True):
                cmd = [
                    sys.executable,
                    __file__,
                    "--allocator-probe",
                    case,
                    "--thp",
                    "off" if disabled else "on",
                ]
                if quick:
                    cmd.append("--quick")
                out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
                runs[disabled].append([tuple(c) for c in json.loads(out)])
        cells = [case]
        for calls in (slice(0, 1), slice(1, None)):
            on = [c for r in runs[False] for c in r[calls]]
            off = [c for r in runs[True] for c in r[calls]]
            on_t, off_t = statistics.median(c[0] for c in on), statistics.median(c[0] for c in off)
            cells += [fmt_time(on_t), fmt_time(off_t), f"{on_t / off_t:.2f}"]
        cells += [
            f"{statistics.median(c[1] for r in runs[d] for c in r):.0f}" for d in (False, True)
        ]
        rows.append(cells)
    return rows


ALLOCATOR_HEADER = [
    "call",
    "first: huge pages",
    "first: 4 KiB",
    "ratio",
    "later: huge pages",
    "later: 4 KiB",
    "ratio",
    "faults/call (huge)",
    "faults/call (4 KiB)",
]


# --- what the two-lane pooling loop buys ------------------------------------------------------

POOLING_CASES = [("lookback_block", "200×45"), ("lookback_block", "10^5×190")]


def time_probe(case: str, quick: bool) -> tuple[float, str]:
    """Median time of one case's call in this process, and a digest of its result's bytes."""
    import hashlib

    name, size = case.split(" ", 1)
    func = next(c.ours for c in make_cases(np.random.default_rng(20261215), quick, name, size))
    func()
    loops = calibrate(func, 0.005)
    times = []
    for _ in range(7):
        start = time.perf_counter()
        for _ in range(loops):
            result = func()
        times.append((time.perf_counter() - start) / loops)
    return statistics.median(times), hashlib.sha256(
        np.ascontiguousarray(result).tobytes()
    ).hexdigest()


def pooling_table(scalar_site: str, quick: bool) -> list[list[str]]:
    """The usual build against one that pools a column at a time, in alternated processes."""
    rows = []
    for name, size in POOLING_CASES:
        case = f"{name} {size}"
        runs: dict[bool, list[tuple[float, str]]] = {False: [], True: []}
        for _ in range(3):
            for scalar in (False, True):
                env = dict(os.environ)
                if scalar:
                    env["PYTHONPATH"] = os.pathsep.join(
                        filter(None, [scalar_site, env.get("PYTHONPATH")])
                    )
                cmd = [sys.executable, __file__, "--time-probe", case] + (
                    ["--quick"] if quick else []
                )
                out = subprocess.run(
                    cmd, capture_output=True, text=True, check=True, env=env
                ).stdout
                runs[scalar].append(tuple(json.loads(out)))
        lanes_t = statistics.median(r[0] for r in runs[False])
        scalar_t = statistics.median(r[0] for r in runs[True])
        same = len({r[1] for r in runs[False] + runs[True]}) == 1
        rows.append(
            [
                case,
                fmt_time(lanes_t),
                fmt_time(scalar_t),
                f"{lanes_t / scalar_t:.2f}",
                "yes" if same else "NO",
            ]
        )
    return rows


POOLING_HEADER = ["call", "two lanes", "one column at a time", "ratio", "same bits"]

POOLING_NOTES = """
## What the two-lane pooling loop buys

`lookback_block` pools each output row across the columns two at a time (eight columns per
pass), in the same order of additions per cell as the one-column loop that handles the last odd
column. `make bench` also builds the module with `OVIK_SCALAR_POOLING`, which pools every
column with that one-column loop, and times both builds in alternated processes (medians of
three); the last column says whether both gave the same bytes.

"""


def read_baseline(path: str) -> dict[tuple[str, str], tuple[str, str]]:
    """(callable, size) -> (ours/peer, our peak MiB) from an earlier docs/benchmarks.md."""
    rows = {}
    with open(path) as f:
        for line in f:
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if (
                len(cells) >= 6
                and cells[0] not in ("callable", "---")
                and not cells[0].startswith("-")
            ):
                rows[(cells[0], cells[1])] = (cells[4], cells[5])
    return rows


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--quick", action="store_true", help="smaller large sizes and fewer samples"
    )
    parser.add_argument("--only", help="comma-separated callables to run")
    parser.add_argument(
        "--out", default="docs/benchmarks.md", help="markdown file for the table ('' to skip)"
    )
    parser.add_argument(
        "--baseline", help="an earlier benchmarks.md whose ratios and peaks are shown beside"
    )
    parser.add_argument(
        "--scalar-pooling-site", help="a build with OVIK_SCALAR_POOLING to compare pooling with"
    )
    parser.add_argument(
        "--end-to-end-only",
        action="store_true",
        help="run only the whole-analysis and report.html sections and replace them in --out",
    )
    parser.add_argument(
        "--no-analysis",
        action="store_true",
        help="skip the timing of the whole analysis and of the HTML report",
    )
    parser.add_argument(
        "--scale",
        nargs="?",
        const="full",
        default="quick",
        choices=["quick", "full", "off"],
        help="end-to-end runs on generated tables (bench/scale.py): 10^6 lines (quick, the "
        "default), 10^6 and 10^7 (--scale), or none; the table goes beside --out as -scale.md",
    )
    parser.add_argument("--allocator-probe", help=argparse.SUPPRESS)
    parser.add_argument("--time-probe", help=argparse.SUPPRESS)
    parser.add_argument("--thp", choices=["on", "off"], default="on", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.time_probe:
        print(json.dumps(time_probe(args.time_probe, args.quick)))
        return 0
    if args.allocator_probe:
        print(json.dumps(allocator_probe(args.allocator_probe, args.thp == "off", args.quick)))
        return 0
    baseline = read_baseline(args.baseline) if args.baseline else {}
    if args.end_to_end_only:
        return end_to_end_only(args.out, args.quick)

    rng = np.random.default_rng(20261215)
    cases = make_cases(rng, args.quick)
    if args.only:
        wanted = set(args.only.split(","))
        cases = [c for c in cases if c.name in wanted]
    samples, target = (5, 0.002) if args.quick else (9, 0.005)

    header = [
        "callable",
        "size",
        "ours (median)",
        "peer (median)",
        "ours/peer",
        "our peak MiB",
        "peer",
    ]
    if baseline:
        header[5:5] = ["before: ours/peer", "before: peak MiB"]
    rows = []
    for case in cases:
        ours, peer = time_interleaved(case, samples, target)
        mem = peak_memory_mib(case.ours)
        row = [
            case.name,
            case.size,
            fmt_time(ours),
            fmt_time(peer),
            f"{ours / peer:.2f}",
            f"{mem:.1f}",
            case.peer_name,
        ]
        if baseline:
            row[5:5] = list(baseline.get((case.name, case.size), ("–", "–")))
        rows.append(row)
        print("  ".join(row), flush=True)
    print_table(header, rows)

    allocator_rows = allocator_table(args.quick) if not args.only else []
    if allocator_rows:
        print_table(ALLOCATOR_HEADER, allocator_rows)
    pooling_rows = (
        pooling_table(args.scalar_pooling_site, args.quick) if args.scalar_pooling_site else []
    )
    if pooling_rows:
        print_table(POOLING_HEADER, pooling_rows)
    analysis_rows = [] if args.only or args.no_analysis else analysis_table(args.quick)
    if analysis_rows:
        print_table(ANALYSIS_HEADER, analysis_rows)
    page_rows = [] if args.only or args.no_analysis else page_table(args.quick)
    if page_rows:
        print_table(PAGE_HEADER, page_rows)
    if args.out:
        commit = subprocess.run(
            ["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True
        ).stdout.strip()
        with open(args.out, "w") as f:
            f.write("# Benchmarks\n\n")
            f.write(f"Machine: {machine_line()}; commit {commit or 'unknown'}.\n\n")
            f.write(
                "Medians of interleaved samples (`make bench`); ratio below 1 means `_ovik` is faster. "
                "Peak memory: resident high-water mark of one call above the resting process."
            )
            if baseline:
                f.write(f" The *before* columns are the same rows of `{args.baseline}`.")
            f.write("\n\n")
            write_markdown(f, header, rows)
            if allocator_rows:
                f.write(ALLOCATOR_NOTES)
                write_markdown(f, ALLOCATOR_HEADER, allocator_rows)
            if pooling_rows:
                f.write(POOLING_NOTES)
                write_markdown(f, POOLING_HEADER, pooling_rows)
            if analysis_rows:
                f.write(ANALYSIS_NOTES)
                write_markdown(f, ANALYSIS_HEADER, analysis_rows)
            if page_rows:
                f.write(PAGE_NOTES)
                write_markdown(f, PAGE_HEADER, page_rows)
            f.write(NOTES)
        print(f"\nwrote {args.out}")
    if args.scale != "off" and not args.only and not args.no_analysis:
        return run_scale(args.scale == "quick", args.out)
    return 0


def run_scale(quick: bool, out: str) -> int:
    """bench/scale.py in its own process, its table beside ``out`` (name-scale.md)."""
    argv = [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "scale.py")]
    if quick:
        argv.append("--quick")
    if out:
        root, ext = os.path.splitext(out)
        argv += ["--out", f"{root}-scale{ext or '.md'}"]
    return subprocess.run(argv).returncode


def end_to_end_only(out: str, quick: bool) -> int:
    """Measure the end-to-end sections again and put them in place of the old ones in ``out``."""
    import io

    sections = []
    for notes, header, rows in (
        (ANALYSIS_NOTES, ANALYSIS_HEADER, analysis_table(quick)),
        (PAGE_NOTES, PAGE_HEADER, page_table(quick)),
    ):
        print_table(header, rows)
        text = io.StringIO()
        text.write(notes)
        write_markdown(text, header, rows)
        sections.append(text.getvalue())
    if not out:
        return 0
    with open(out) as f:
        old = f.read()
    # The end-to-end sections sit between the pooling section and the closing notes.
    start = old.index(ANALYSIS_NOTES.strip().splitlines()[0])
    end = old.index(NOTES.strip().splitlines()[0])
    with open(out, "w") as f:
        f.write(old[:start] + "".join(sections).lstrip("\n") + "\n" + old[end:])
    print(f"\nupdated {out}")
    return 0


def print_table(header: list[str], rows: list[list[str]]) -> None:
    widths = [max(len(h), *(len(r[k]) for r in rows)) for k, h in enumerate(header)]
    print()
    print("  ".join(h.ljust(w) for h, w in zip(header, widths)))
    for r in rows:
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)))


def write_markdown(f: Any, header: list[str], rows: list[list[str]]) -> None:
    f.write("| " + " | ".join(header) + " |\n|" + "---|" * len(header) + "\n")
    for r in rows:
        f.write("| " + " | ".join(r) + " |\n")


ANALYSIS_HEADER = ["analysis of data/discourse.csv", "median", "ratio", "peak RSS MiB"]
ANALYSIS_NOTES = """
## What the inference costs

The whole analysis of the bundled table (2,983 lines, 192 ordered pairs of speakers), with the
permutation test of following off (`--permutations 0`) and at its default (999 permutations at
most per pair, fewer once a pair is clearly not significant). *In process*: `zavorer.analyze`
alone, interleaved samples; *command*: `zavorer analyze --no-figures` (and with its figures) as
a new process each time, interleaved, with its peak resident memory. The ratio is against the
same row without the test.

"""


# A process's peak resident memory is carried over exec from the process it was forked from,
# so the command is started by a small launcher rather than by this (large) process.
LAUNCHER = (
    "import os, subprocess, sys\n"
    "child = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL)\n"
    "_, status, usage = os.wait4(child.pid, 0)\n"
    "print(usage.ru_maxrss, file=sys.stderr)\n"
    "sys.exit(os.waitstatus_to_exitcode(status))\n"
)


def _run_command(argv: list[str]) -> tuple[float, float]:
    """Wall time and peak resident memory (MiB) of one command in a new process."""
    start = time.perf_counter()
    done = subprocess.run(
        [sys.executable, "-c", LAUNCHER, *argv], stderr=subprocess.PIPE, text=True
    )
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} ended with status {done.returncode}")
    return elapsed, int(done.stderr.strip().splitlines()[-1]) / 1024


def analysis_table(quick: bool) -> list[list[str]]:
    """The analysis with and without the permutation test, in process and as a command."""
    import tempfile

    import zavorer

    data = "data/discourse.csv"
    rows: list[list[str]] = []
    samples = 3 if quick else 7
    settings = {n: zavorer.Settings(permutations=n) for n in (0, 999)}
    times: dict[int, list[float]] = {0: [], 999: []}
    for _ in range(samples):
        for n, s in settings.items():
            start = time.perf_counter()
            zavorer.analyze(data, settings=s)
            times[n].append(time.perf_counter() - start)
    base = statistics.median(times[0])
    for n in (0, 999):
        med = statistics.median(times[n])
        label = f"in process, --permutations {n}"
        rows.append([label, fmt_time(med), f"{med / base:.2f}", "–"])
    with tempfile.TemporaryDirectory() as tmp:
        for figures in ([], ["--no-figures"]):
            runs: dict[int, list[tuple[float, float]]] = {0: [], 999: []}
            for _ in range(samples):
                for n in (0, 999):
                    argv = [sys.executable, "-m", "zavorer", "analyze", data, "--out"]
                    argv += [f"{tmp}/{n}", "--overwrite", "--permutations", str(n), *figures]
                    runs[n].append(_run_command(argv))
            base = statistics.median(t for t, _ in runs[0])
            for n in (0, 999):
                med = statistics.median(t for t, _ in runs[n])
                peak = max(m for _, m in runs[n])
                what = "command" + (", no figures" if figures else ", with figures")
                rows.append(
                    [
                        f"{what}, --permutations {n}",
                        fmt_time(med),
                        f"{med / base:.2f}",
                        f"{peak:.0f}",
                    ]
                )
    return rows


PAGE_HEADER = [
    "report.html of",
    "lines",
    "units",
    "codes",
    "size MiB",
    "built in",
    "first paint",
    "ready",
]
PAGE_NOTES = """
## The interactive report

`report.html` of the bundled table and of a generated one with 100 codes and 5,000 units (1,250
conversations of four speakers, 40 lines each, one to four codes a line; analysed without the
permutation test): its size, the time to build it from the analysis, and in headless Chromium
(from `file://`) the time to the first contentful paint and until every view is drawn
(`document.body.dataset.ready`). The page holds every line and unit network; what is drawn is
thinned (300 edges, 400 trajectories).

"""


def many_code_table(conversations: int = 1250, codes: int = 100) -> pd.DataFrame:
    """Four speakers per conversation, 40 lines each, one to four codes per line."""
    rng = np.random.default_rng(1)
    names = [f"C{k:03d}" for k in range(codes)]
    rows = []
    for conv in range(conversations):
        for line in range(40):
            flags = np.zeros(codes, dtype=np.int8)
            flags[rng.choice(codes, size=rng.integers(1, 5), replace=False)] = 1
            rows.append(("g" + str(conv % 2), f"c{conv}", f"c{conv}-s{line % 4}", line, *flags))
    return pd.DataFrame(rows, columns=["condition", "conversation", "speaker", "line", *names])


def _paint_times(path: str) -> tuple[str, str]:
    """First contentful paint and ready time of a page in headless Chromium, or dashes."""
    import shutil

    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.options import Options
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        return "–", "–"
    chromium, driver_path = shutil.which("chromium"), shutil.which("chromedriver")
    if chromium is None or driver_path is None:
        return "–", "–"
    options = Options()
    for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu"):
        options.add_argument(arg)
    options.binary_location = chromium
    driver = webdriver.Chrome(service=Service(driver_path), options=options)
    try:
        start = time.perf_counter()
        driver.get("file://" + os.path.abspath(path))
        while driver.execute_script("return document.body.dataset.ready") != "1":
            time.sleep(0.02)
        ready = time.perf_counter() - start
        paint = driver.execute_script(
            "const e = performance.getEntriesByName('first-contentful-paint')[0];"
            "return e ? e.startTime / 1000 : null"
        )
    finally:
        driver.quit()
    return (fmt_time(paint) if paint is not None else "–"), fmt_time(ready)


def page_table(quick: bool) -> list[list[str]]:
    """Size and drawing times of report.html, at the bundled size and at scale."""
    import tempfile

    import zavorer
    from zavorer.present.page import html_report

    cases = [("the bundled table", "data/discourse.csv")]
    if not quick:
        cases.append(("100 codes, 5,000 units", many_code_table()))
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        for label, data in cases:
            analysis = zavorer.analyze(data, settings=zavorer.Settings(permutations=0))
            start = time.perf_counter()
            page = html_report(analysis)
            built = time.perf_counter() - start
            path = os.path.join(tmp, "report.html")
            with open(path, "w", encoding="utf-8") as f:
                f.write(page)
            paint, ready = _paint_times(path)
            rows.append(
                [
                    label,
                    str(analysis.n_lines),
                    str(len(analysis.units)),
                    str(len(analysis.codes)),
                    f"{len(page.encode()) / 2**20:.1f}",
                    fmt_time(built),
                    paint,
                    ready,
                ]
            )
    return rows


ALLOCATOR_NOTES = """
## What the large-page allocator buys

Result blocks of 4 MiB and more (and Armadillo's own large matrices) come from an allocator that
advises transparent huge pages. Each case runs three calls in a fresh process, six processes
alternated: three as usual and three with huge pages disabled for the process
(`prctl(PR_SET_THP_DISABLE)`), so that the kernel maps 4 KiB pages. *First* is the first call of
a process (memory fresh from the kernel, as one large call of an analysis gets it), *later* the
median of the other two; faults are minor page faults per call.

"""

if __name__ == "__main__":
    sys.exit(main())
