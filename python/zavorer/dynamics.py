"""Trajectories of units over their conversations, and who follows whom.

All times are line numbers, and every lag is counted in lines.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
from numpy.typing import ArrayLike, NDArray

from _ovik import trajectory

from ._arrays import as_matrix, as_vector
from .connections import line_connections
from .space import Space
from .table import CodedTable

__all__ = [
    "UnitPath",
    "Trajectory",
    "PairDistance",
    "Following",
    "unit_paths",
    "fit_trajectory",
    "pair_distance",
    "line_positions",
    "follow",
]

Array = NDArray[np.float64]


@dataclass(frozen=True)
class UnitPath:
    """Where a unit stands after each of its lines in one conversation.

    Attributes
    ----------
    unit, conversation, group : str
        Who, where, which group.
    lines : ndarray, shape (n,)
        Line numbers (the times of the path).
    points : ndarray, shape (n, axes)
        The unit's cumulative network after each of those lines, projected into the space.
    """

    unit: str
    conversation: str
    group: str
    lines: Array
    points: Array


@dataclass(frozen=True)
class Trajectory:
    """A unit's path fitted with a polynomial curve on the first two axes (``fit_poly``).

    Attributes
    ----------
    unit, conversation, group : str
        Who, where, which group.
    first_line, last_line : float
        The line numbers the path covers (the curve is meant on this interval only).
    n_points : int
        Points fitted.
    degree : int
        Degree chosen by leave-one-out cross-validation.
    coeffs_x, coeffs_y : ndarray
        Monomial coefficients of the curve in the line number.
    start, end : ndarray, shape (2,)
        The fitted curve at ``first_line`` and ``last_line``.
    """

    unit: str
    conversation: str
    group: str
    first_line: float
    last_line: float
    n_points: int
    degree: int
    coeffs_x: Array
    coeffs_y: Array
    start: Array
    end: Array

    def curve(self, lines: ArrayLike) -> Array:
        """The fitted curve at the given line numbers, shape (n, 2)."""
        return trajectory.eval_curve(self.coeffs_x, self.coeffs_y, as_vector(lines))


@dataclass(frozen=True)
class PairDistance:
    """Mean distance between the fitted curves of two units of one conversation.

    Attributes
    ----------
    conversation, unit_a, unit_b : str
        The pair.
    from_line, to_line : float
        The interval on which both units have a path (``nan`` when they do not overlap).
    mean_distance : float
        Integrated distance over that interval divided by its length; ``nan`` without overlap.
    """

    conversation: str
    unit_a: str
    unit_b: str
    from_line: float
    to_line: float
    mean_distance: float


@dataclass(frozen=True)
class Following:
    """How closely one unit's lines follow another's in the space (``sweep_signed_turn_lags``).

    Attributes
    ----------
    conversation, leader, follower : str
        The ordered pair.
    best_lag : int
        The lag, in lines, at which the follower's lines lie closest to the leader's latest
        line that many lines earlier; positive when the follower comes after the leader.
    distance_at_best_lag, distance_at_lag_0 : float
        Mean distance between matched lines at the best lag and at lag 0.
    max_lag : int
        The sweep covered lags −max_lag … +max_lag.
    """

    conversation: str
    leader: str
    follower: str
    best_lag: int
    distance_at_best_lag: float
    distance_at_lag_0: float
    max_lag: int


def unit_paths(block: CodedTable, rows: Array, space: Space, settle: int = 4) -> list[UnitPath]:
    """The cumulative-network path of every unit of one conversation.

    Parameters
    ----------
    block : CodedTable
        One conversation.
    rows : ndarray, shape (lines, connections)
        The row every line adds to its unit's network (``connection_rows``).
    space : Space
        The space to project into.
    settle : int, default 4
        The first ``settle`` points of a unit with more than ``2·settle`` lines are left out:
        a network of a few lines says little about where the unit is heading.

    Returns
    -------
    list of UnitPath
        One per unit, sorted by unit.
    """
    paths = []
    for u in sorted(set(block.unit.tolist())):
        member = np.flatnonzero(block.unit == u)
        cumulative = np.cumsum(rows[member], axis=0)
        lines = block.line[member]
        if len(member) > 2 * settle:
            cumulative, lines = cumulative[settle:], lines[settle:]
        paths.append(
            UnitPath(
                unit=u,
                conversation=str(block.conversation[0]),
                group=str(block.group[member[0]]),
                lines=np.ascontiguousarray(lines),
                points=space.project(cumulative),
            )
        )
    return paths


def fit_trajectory(path: UnitPath, max_degree: int = 3) -> Trajectory | None:
    """Fit a path's first two coordinates with a polynomial curve in the line number.

    Parameters
    ----------
    path : UnitPath
        The path.
    max_degree : int, default 3
        Highest degree tried; leave-one-out cross-validation picks the degree. Lowered for short
        paths (the degree stays below the number of points minus one).

    Returns
    -------
    Trajectory or None
        ``None`` when the path has fewer than three points.
    """
    n = len(path.lines)
    if n < 3:
        return None
    degree = max(1, min(max_degree, n - 2))
    pts = as_matrix(path.points[:, :2])
    fit = trajectory.fit_poly(pts, as_vector(path.lines), max_degree=degree)
    cx, cy = fit["coeffs_x"], fit["coeffs_y"]
    ends = trajectory.eval_curve(cx, cy, np.array([path.lines[0], path.lines[-1]]))
    return Trajectory(
        unit=path.unit,
        conversation=path.conversation,
        group=path.group,
        first_line=float(path.lines[0]),
        last_line=float(path.lines[-1]),
        n_points=n,
        degree=int(fit["degree"]),
        coeffs_x=cx,
        coeffs_y=cy,
        start=ends[0].copy(),
        end=ends[1].copy(),
    )


def pair_distance(a: Trajectory, b: Trajectory) -> PairDistance:
    """Mean distance between two fitted curves where both units have a path.

    The curves are compared only between the later start and the earlier end of the two
    paths, never extrapolated.

    Parameters
    ----------
    a, b : Trajectory
        Two units of one conversation.

    Returns
    -------
    PairDistance
    """
    lo, hi = max(a.first_line, b.first_line), min(a.last_line, b.last_line)
    if not lo < hi:
        return PairDistance(a.conversation, a.unit, b.unit, np.nan, np.nan, np.nan)
    total = trajectory.integrated_distance(a.coeffs_x, a.coeffs_y, b.coeffs_x, b.coeffs_y, lo, hi)
    return PairDistance(a.conversation, a.unit, b.unit, lo, hi, total / (hi - lo))


def line_positions(values: ArrayLike, space: Space) -> Array:
    """Every line's own position: its connection vector, normalised and projected.

    A pooled window would mix the lines of every speaker in it and blur who said what, so a
    line is placed by its own code pairs. Lines with fewer than two codes have no connection
    and sit at the point of the empty network.

    Parameters
    ----------
    values : array_like, shape (lines, codes)
        Code values (the codes of the space).
    space : Space
        The space.

    Returns
    -------
    ndarray, shape (lines, axes)
    """
    return space.project(line_connections(values))


def follow(block: CodedTable, positions: Array, max_lag: int = 10) -> list[Following]:
    """Sweep the lags at which each unit of a conversation follows each other unit.

    For an ordered pair (leader, follower), every line of the follower is matched with the
    leader's latest line at least ``lag`` lines earlier (``sweep_signed_turn_lags`` with the
    line numbers as times), and the mean distance of the matched positions is taken for every
    lag from −max_lag to +max_lag. Points and times of a unit come from the same lines.

    Parameters
    ----------
    block : CodedTable
        One conversation.
    positions : ndarray, shape (lines, axes)
        The lines' positions (:func:`line_positions`).
    max_lag : int, default 10
        Largest lag, in lines.

    Returns
    -------
    list of Following
        Every ordered pair of the conversation's units, sorted by leader, then follower.
    """
    units = sorted(set(block.unit.tolist()))
    conversation = str(block.conversation[0])
    members = {u: np.flatnonzero(block.unit == u) for u in units}
    out = []
    for leader in units:
        for follower in units:
            if leader == follower:
                continue
            lead, fol = members[leader], members[follower]
            sweep = trajectory.sweep_signed_turn_lags(
                as_matrix(positions[fol]),
                as_matrix(positions[lead]),
                as_vector(block.line[fol]),
                as_vector(block.line[lead]),
                max_lag=max_lag,
            )
            lags = sweep["lags"]
            zero = int(np.flatnonzero(lags == 0)[0])
            out.append(
                Following(
                    conversation=conversation,
                    leader=leader,
                    follower=follower,
                    best_lag=int(sweep["best_lag"]),
                    distance_at_best_lag=float(sweep["min_mean_distance"]),
                    distance_at_lag_0=float(sweep["mean_distances"][zero]),
                    max_lag=int(lags[-1]),
                )
            )
    return out
