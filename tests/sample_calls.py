"""One representative call of every registered callable, for the leak and thread tests."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import numpy as np

from _ovik import adjacency, door, modeling, nesting, normalization, trajectory


def sample_calls(rng: np.random.Generator) -> list[tuple[str, Callable[[], Any]]]:
    """(name, call) pairs; each call builds nothing itself and returns the library's result."""
    v = rng.random(7)
    m = rng.normal(size=(9, 5))
    g1, g2 = rng.normal(size=(8, 3)), rng.normal(loc=0.5, size=(6, 3))
    block = np.where(rng.random((30, 6)) < 0.1, np.nan, rng.integers(0, 3, (30, 6)).astype(float))
    seg = [k // 10 for k in range(30)]
    t = np.linspace(0.0, 1.0, 12)
    path = np.column_stack([np.sin(2 * t), t**2]) + rng.normal(scale=0.01, size=(12, 2))
    cx, cy = rng.normal(size=4), rng.normal(size=3)
    times = np.arange(12.0)
    codes = (rng.random((40, 6)) < 0.4).astype(float)
    return [
        ("choose_two", lambda: adjacency.choose_two(40)),
        ("n_connections", lambda: adjacency.n_connections(40, True)),
        ("connection_indices", lambda: adjacency.connection_indices(9, -1, True)),
        ("code_connections", lambda: adjacency.code_connections(v)),
        ("fold_directed_network", lambda: adjacency.fold_directed_network(np.arange(16.0), True)),
        ("network_to_vector", lambda: adjacency.network_to_vector(m[:5], False)),
        ("connection_names", lambda: adjacency.connection_names(["a", "b", "c", "d"], True)),
        ("normalize_networks", lambda: normalization.normalize_networks(m)),
        ("scale_networks", lambda: normalization.scale_networks(m)),
        ("center_points", lambda: modeling.center_points(m)),
        ("mean_ci", lambda: modeling.mean_ci(m, 0.9)),
        ("outlier_ci", lambda: modeling.outlier_ci(m, 1.5)),
        ("group_stats", lambda: modeling.group_stats(g1, g2)),
        ("lookback_block", lambda: door.lookback_block(block, 4, True, True, seg)),
        ("ema_block", lambda: door.ema_block(block, 0.3, seg)),
        ("fit_poly", lambda: trajectory.fit_poly(path, t, 4)),
        ("eval_curve", lambda: trajectory.eval_curve(cx, cy, t)),
        ("eval_derivatives", lambda: trajectory.eval_derivatives(cx, cy, t)),
        ("integrated_distance", lambda: trajectory.integrated_distance(cx, cy, cy, cx, 0.0, 2.0)),
        ("lagged_distance", lambda: trajectory.lagged_distance(cx, cy, cy, cx, 0.2)),
        (
            "signed_turn_lag",
            lambda: trajectory.signed_turn_lag(path, path[::-1].copy(), times, times, 2),
        ),
        (
            "sweep_signed_turn_lags",
            lambda: trajectory.sweep_signed_turn_lags(path, path, times, times, 3),
        ),
        ("dist_dist_correlation", lambda: trajectory.dist_dist_correlation(m, m[:, :2].copy())),
        ("nesting_candidates", lambda: nesting.nesting_candidates(codes, 0.6, 2)),
    ]


def plain(result: Any) -> Any:
    """A result as plain nested Python/NumPy values, for comparisons between runs."""
    if isinstance(result, dict):
        return {k: plain(v) for k, v in result.items()}
    if type(result).__name__ in ("GroupStatsResult", "NestingCandidatesResult"):
        names = [k for k in dir(type(result)) if not k.startswith("_")]
        return {k: plain(getattr(result, k)) for k in names}
    if isinstance(result, np.ndarray):
        return result.copy()
    return result


def same(a: Any, b: Any) -> bool:
    """Equal values, NaN equal to NaN, arrays bit for bit in value and dtype."""
    if isinstance(a, dict):
        return isinstance(b, dict) and list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, np.ndarray):
        return (
            isinstance(b, np.ndarray)
            and a.dtype == b.dtype
            and a.shape == b.shape
            and np.array_equal(a, b, equal_nan=a.dtype.kind == "f")
        )
    if isinstance(a, float):
        return isinstance(b, float) and (a == b or (a != a and b != b))
    return bool(a == b)
