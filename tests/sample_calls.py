"""Representative calls of every registered callable: one each for the leak and thread tests,
and some more argument combinations for the table of argument layouts."""

from __future__ import annotations

import dataclasses
from collections.abc import Callable
from typing import Any

import numpy as np

from _ovik import adjacency, door, modeling, nesting, normalization, trajectory


@dataclasses.dataclass(frozen=True)
class Call:
    """A callable with its arguments, built once; calling it builds nothing else."""

    name: str
    func: Callable[..., Any]
    args: tuple[Any, ...]
    kwargs: dict[str, Any] = dataclasses.field(default_factory=dict)
    variant: str = ""

    def __call__(self) -> Any:
        return self.func(*self.args, **self.kwargs)

    @property
    def id(self) -> str:
        return f"{self.name}[{self.variant}]" if self.variant else self.name

    def arrays(self) -> list[np.ndarray]:
        """The array arguments, positional first."""
        values = list(self.args) + list(self.kwargs.values())
        return [a for a in values if isinstance(a, np.ndarray)]

    def with_arrays(self, convert: Callable[[np.ndarray], np.ndarray]) -> Call:
        """The same call with every array argument replaced by convert(array)."""

        def swap(a: Any) -> Any:
            return convert(a) if isinstance(a, np.ndarray) else a

        return dataclasses.replace(
            self,
            args=tuple(swap(a) for a in self.args),
            kwargs={k: swap(v) for k, v in self.kwargs.items()},
        )


def registry_calls(rng: np.random.Generator) -> list[Call]:
    """One call of every registered callable, in registration order."""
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
        Call("choose_two", adjacency.choose_two, (40,)),
        Call("n_connections", adjacency.n_connections, (40, True)),
        Call("connection_indices", adjacency.connection_indices, (9, -1, True)),
        Call("code_connections", adjacency.code_connections, (v,)),
        Call("fold_directed_network", adjacency.fold_directed_network, (np.arange(16.0), True)),
        Call("network_to_vector", adjacency.network_to_vector, (m[:5].copy(), False)),
        Call("connection_names", adjacency.connection_names, (["a", "b", "c", "d"], True)),
        Call("normalize_networks", normalization.normalize_networks, (m,)),
        Call("scale_networks", normalization.scale_networks, (m,)),
        Call("center_points", modeling.center_points, (m,)),
        Call("mean_ci", modeling.mean_ci, (m, 0.9)),
        Call("outlier_ci", modeling.outlier_ci, (m, 1.5)),
        Call("group_stats", modeling.group_stats, (g1, g2)),
        Call("lookback_block", door.lookback_block, (block, 4, True, True, seg)),
        Call("ema_block", door.ema_block, (block, 0.3, seg)),
        Call("fit_poly", trajectory.fit_poly, (path, t, 4)),
        Call("eval_curve", trajectory.eval_curve, (cx, cy, t)),
        Call("eval_derivatives", trajectory.eval_derivatives, (cx, cy, t)),
        Call("integrated_distance", trajectory.integrated_distance, (cx, cy, cy, cx, 0.0, 2.0)),
        Call("lagged_distance", trajectory.lagged_distance, (cx, cy, cy, cx, 0.2)),
        Call(
            "signed_turn_lag",
            trajectory.signed_turn_lag,
            (path, path[::-1].copy(), times, times, 2),
        ),
        Call(
            "sweep_signed_turn_lags",
            trajectory.sweep_signed_turn_lags,
            (path, path, times, times, 3),
        ),
        Call("dist_dist_correlation", trajectory.dist_dist_correlation, (m, m[:, :2].copy())),
        Call("nesting_candidates", nesting.nesting_candidates, (codes, 0.6, 2)),
    ]


def variant_calls(rng: np.random.Generator) -> list[Call]:
    """Further argument combinations whose arrays take other paths through a callable."""
    x = rng.normal(size=(9, 9))
    block = rng.poisson(2.0, size=(25, 5)).astype(float)
    g1, g2 = rng.normal(size=(9, 10)), np.round(rng.normal(size=(7, 11)), 1)
    t = np.sort(rng.normal(size=9))
    pts = rng.normal(size=(9, 3))
    pa, pb = rng.normal(size=(9, 2)), rng.normal(size=(7, 3))
    ta, tb = np.round(rng.normal(size=9) * 4), np.sort(np.round(rng.normal(size=7) * 4))
    return [
        Call("network_to_vector", adjacency.network_to_vector, (x,), variant="full"),
        Call(
            "network_to_vector", adjacency.network_to_vector, (x, False, True), variant="diagonal"
        ),
        Call(
            "fold_directed_network", adjacency.fold_directed_network, (x.ravel(),), variant="strict"
        ),
        Call("lookback_block", door.lookback_block, (block,), variant="defaults"),
        Call("ema_block", door.ema_block, (block,), variant="defaults"),
        Call("group_stats", modeling.group_stats, (g1, g2), variant="wider-g2"),
        Call("fit_poly", trajectory.fit_poly, (pts, t), dict(fixed_degree=2, basis="raw"), "raw"),
        Call(
            "signed_turn_lag", trajectory.signed_turn_lag, (pa, pb, ta, tb, 1), variant="3-columns"
        ),
        Call(
            "sweep_signed_turn_lags",
            trajectory.sweep_signed_turn_lags,
            (pa, pb, ta, tb),
            dict(max_lag=3),
            "3-columns",
        ),
    ]


def sample_calls(rng: np.random.Generator) -> list[tuple[str, Callable[[], Any]]]:
    """(name, call) pairs, one per registered callable; each returns the library's result."""
    return [(call.name, call) for call in registry_calls(rng)]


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
