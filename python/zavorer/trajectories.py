"""Trajectories of units over their conversations, the distances between them, and drift.

A unit's path in a conversation is its cumulative network after each of its lines, projected
into the space. Time is the line's position in its conversation (0 for the first line, counting
every line of every speaker after sorting by line number), so curves mean the same whatever the
line numbers are (gaps, a start at 1000, timestamps) and their coefficients stay well scaled.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np
from numpy.typing import ArrayLike, NDArray

from _ovik import modeling, trajectory

from ._arrays import as_vector
from .records import Records
from .space import Space
from .table import CodedTable

__all__ = [
    "UnitPath",
    "Trajectory",
    "PairDistance",
    "Drift",
    "unit_paths",
    "fit_trajectory",
    "pair_distance",
    "drift",
]

Array = NDArray[np.float64]


@dataclass(frozen=True, repr=False)
class UnitPath:
    """Where a unit stands after each of its lines in one conversation.

    Attributes
    ----------
    unit, conversation, group : str
        Who, where, which group.
    positions : ndarray, shape (n,)
        Positions of the lines in the conversation (the times of the path).
    lines : ndarray, shape (n,)
        Their line numbers.
    points : ndarray, shape (n, axes)
        The unit's cumulative network after each of those lines, projected into the space.
    """

    unit: str
    conversation: str
    group: str
    positions: Array
    lines: Array
    points: Array

    def __repr__(self) -> str:
        return f"<UnitPath {self.unit} in {self.conversation}: {len(self.positions)} points>"


@dataclass(frozen=True, repr=False, slots=True)
class Trajectory:
    """A unit's path fitted with a polynomial curve on the first two axes (``fit_poly``).

    Attributes
    ----------
    unit, conversation, group : str
        Who, where, which group.
    first_line, last_line : float
        Line numbers of the first and last point of the path.
    first_position, last_position : float
        Their positions in the conversation: the interval the curve is meant on.
    n_points : int
        Points fitted.
    degree : int
        Degree chosen by leave-one-out cross-validation.
    coeffs_x, coeffs_y : ndarray
        Monomial coefficients of the curve in the position (``coeffs_y`` is zero in a space of
        one axis).
    start, end : ndarray, shape (axes,)
        The fitted curve at the first and last position, on the one or two axes fitted.
    """

    unit: str
    conversation: str
    group: str
    first_line: float
    last_line: float
    first_position: float
    last_position: float
    n_points: int
    degree: int
    coeffs_x: Array
    coeffs_y: Array
    start: Array
    end: Array

    def __repr__(self) -> str:
        return (
            f"<Trajectory {self.unit} in {self.conversation}: {self.n_points} points, "
            f"degree {self.degree}>"
        )

    def curve(self, positions: ArrayLike) -> Array:
        """The fitted curve at the given positions, shape (n, 2)."""
        return trajectory.eval_curve(self.coeffs_x, self.coeffs_y, as_vector(positions))


@dataclass(frozen=True, slots=True)
class PairDistance:
    """Mean distance between the fitted curves of two units of one conversation.

    Attributes
    ----------
    conversation, unit_a, unit_b : str
        The pair.
    from_line, to_line : float
        Line numbers bounding the stretch where both units have a path (NaN without one).
    mean_distance : float
        Integrated distance over that stretch divided by its length in lines; NaN without
        overlap.
    """

    conversation: str
    unit_a: str
    unit_b: str
    from_line: float
    to_line: float
    mean_distance: float


@dataclass(frozen=True)
class Drift:
    """How units move over their conversations: end minus start of their fitted curves.

    Attributes
    ----------
    n_trajectories : int
        Trajectories averaged (one per unit and conversation).
    n_units : int
        Distinct units they belong to.
    mean, ci_low, ci_high : ndarray, shape (axes,)
        Mean displacement on the axes fitted (one or two) with its t confidence interval.
    conf_level : float
        Level of the interval.
    towards, away : list of str
        Connections the mean displacement points towards and away from (read from the
        loadings).
    """

    n_trajectories: int
    n_units: int
    mean: Array
    ci_low: Array
    ci_high: Array
    conf_level: float
    towards: list[str]
    away: list[str]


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
        The first ``settle`` points of a path with more than ``2·settle`` points are left out:
        a network of a few lines says little about where the unit is heading. Points before
        the unit's network has any connection are left out first: an empty network has no
        place in the space.

    Returns
    -------
    list of UnitPath
        One per unit, sorted by unit.
    """
    paths = []
    for u in sorted(set(block.unit.tolist())):
        member = np.flatnonzero(block.unit == u)
        cumulative = np.cumsum(rows[member], axis=0)
        placed = np.flatnonzero(np.any(cumulative != 0.0, axis=1))
        start = int(placed[0]) if len(placed) else len(member)
        member, cumulative = member[start:], cumulative[start:]
        if len(member) > 2 * settle:
            member, cumulative = member[settle:], cumulative[settle:]
        paths.append(
            UnitPath(
                unit=u,
                conversation=str(block.conversation[0]),
                group=str(block.group[member[0]]) if len(member) else "",
                positions=member.astype(np.float64),
                lines=np.ascontiguousarray(block.line[member]),
                points=space.project(cumulative) if len(member) else np.zeros((0, space.n_axes)),
            )
        )
    return paths


def fit_trajectory(path: UnitPath, max_degree: int = 3) -> Trajectory | None:
    """Fit a path's first two coordinates with a polynomial curve in the position.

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
    n = len(path.positions)
    if n < 3:
        return None
    axes = min(2, path.points.shape[1])
    pts = np.zeros((n, 2))
    pts[:, :axes] = path.points[:, :axes]  # a one-axis space fits a flat second coordinate
    degree = max(1, min(max_degree, n - 2))
    fit = trajectory.fit_poly(pts, as_vector(path.positions), max_degree=degree)
    # Own copies: the core's arrays keep the whole fit (its points, basis, ...) alive.
    cx, cy = np.array(fit["coeffs_x"]), np.array(fit["coeffs_y"])
    ends = trajectory.eval_curve(cx, cy, np.array([path.positions[0], path.positions[-1]]))
    return Trajectory(
        unit=path.unit,
        conversation=path.conversation,
        group=path.group,
        first_line=float(path.lines[0]),
        last_line=float(path.lines[-1]),
        first_position=float(path.positions[0]),
        last_position=float(path.positions[-1]),
        n_points=n,
        degree=int(fit["degree"]),
        coeffs_x=cx,
        coeffs_y=cy,
        start=ends[0, :axes].copy(),
        end=ends[1, :axes].copy(),
    )


def pair_distance(a: Trajectory, b: Trajectory, lines: ArrayLike | None = None) -> PairDistance:
    """Mean distance between two fitted curves where both units have a path.

    The curves are compared only between the later start and the earlier end of the two
    paths, never extrapolated.

    Parameters
    ----------
    a, b : Trajectory
        Two units of one conversation.
    lines : array_like, optional
        The conversation's line numbers by position, to name the stretch in line numbers
        (default: the positions themselves).

    Returns
    -------
    PairDistance
    """
    lo, hi = max(a.first_position, b.first_position), min(a.last_position, b.last_position)
    if not lo < hi:
        return PairDistance(a.conversation, a.unit, b.unit, np.nan, np.nan, np.nan)
    total = trajectory.integrated_distance(a.coeffs_x, a.coeffs_y, b.coeffs_x, b.coeffs_y, lo, hi)
    at = np.asarray(lines, dtype=np.float64) if lines is not None else None
    first = float(at[int(lo)]) if at is not None else lo
    last = float(at[int(hi)]) if at is not None else hi
    return PairDistance(a.conversation, a.unit, b.unit, first, last, total / (hi - lo))


def drift(
    trajectories: Sequence[Trajectory], space: Space, conf_level: float = 0.95
) -> Drift | None:
    """The mean end-minus-start move of the trajectories, with its t interval.

    Parameters
    ----------
    trajectories : sequence of Trajectory
        Fitted curves.
    space : Space
        The space they lie in (its loadings name the direction).
    conf_level : float, default 0.95
        Level of the interval.

    Returns
    -------
    Drift or None
        ``None`` with fewer than two trajectories.
    """
    if len(trajectories) < 2:
        return None
    records = Records.of(Trajectory, trajectories)
    # Every curve has as many ends as the space has axes fitted (one or two).
    n = len(records)
    ends = records.column("end").reshape(n, -1)
    moves = np.ascontiguousarray(ends - records.column("start").reshape(n, -1))
    units = len(set(records.column("unit").tolist()))
    ci = modeling.mean_ci(moves, conf_level=conf_level)
    direction = np.zeros(space.n_axes)
    direction[: moves.shape[1]] = ci[:, 0]
    towards, away = space.towards(direction)
    return Drift(
        n_trajectories=len(trajectories),
        n_units=units,
        mean=ci[:, 0].copy(),
        ci_low=ci[:, 1].copy(),
        ci_high=ci[:, 2].copy(),
        conf_level=conf_level,
        towards=towards,
        away=away,
    )
