"""Trajectories of units over their conversations, the distances between them, and drift.

A unit's path in a conversation is its cumulative network after each of its lines, projected
into the space. Time is the line's position in its conversation (0 for the first line, counting
every line of every speaker after sorting by line number), so curves mean the same whatever the
line numbers are (gaps, a start at 1000, timestamps) and their coefficients stay well scaled.
"""

from __future__ import annotations

import cmath
import math
from collections.abc import Mapping, Sequence
from dataclasses import dataclass

import numpy as np
import pandas as pd
from numpy.typing import ArrayLike, NDArray

from _ovik import trajectory

from .._arrays import as_vector
from ..load.table import CodedTable
from ..records import Records
from .space import Space, empty_rows

__all__ = [
    "group_curves",
    "GROUP_FRACTIONS",
    "UnitPath",
    "Trajectory",
    "PairDistance",
    "Move",
    "unit_paths",
    "unit_moves",
    "fit_trajectory",
    "pair_distance",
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

    Examples
    --------
    >>> import zavorer
    >>> block = next(zavorer.load_table("data/discourse.csv").blocks())
    >>> rows = zavorer.pool_lines(zavorer.line_connections(block.values), window=4)
    >>> units, networks = zavorer.unit_partials(rows, block.unit)
    >>> space = zavorer.fit_space(networks, units=units)
    >>> path = zavorer.unit_paths(block, rows, space)[0]
    >>> path.unit, path.conversation, path.group, len(path.positions), path.points.shape
    ('E01-S1', 'E01', 'expert', 46, (46, 2))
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

    Examples
    --------
    >>> import zavorer
    >>> curve = zavorer.analyze("data/discourse.csv").trajectories[0]
    >>> curve
    <Trajectory E01-S1 in E01: 46 points, degree 1>
    >>> curve.first_line, curve.last_line, curve.coeffs_x.shape
    (13.0, 193.0, (2,))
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

    Examples
    --------
    >>> import zavorer
    >>> pair = zavorer.analyze("data/discourse.csv").pairs[0]
    >>> pair.conversation, pair.unit_a, pair.unit_b, pair.from_line, pair.to_line
    ('E01', 'E01-S1', 'E01-S2', 23.0, 191.0)
    >>> round(pair.mean_distance, 3)
    0.111
    """

    conversation: str
    unit_a: str
    unit_b: str
    from_line: float
    to_line: float
    mean_distance: float


@dataclass(frozen=True, slots=True)
class Move:
    """Where a unit's talk stands in the first and in the second half of its lines in one
    conversation.

    Both halves hold the same number of the unit's lines (the middle line of an odd count is
    left out), and each half's network is the sum of its lines' rows, projected like a unit
    network: the same construction on both sides, so only a change of what is said moves it.

    Attributes
    ----------
    unit, conversation, group : str
        Who, where, which group.
    lines : int
        Lines in each half.
    early, late : ndarray, shape (axes,)
        The two halves' networks, projected.

    Examples
    --------
    >>> import zavorer
    >>> move = zavorer.analyze("data/discourse.csv").moves[0]
    >>> move.unit, move.conversation, move.group, move.lines
    ('E01-S1', 'E01', 'expert', 25)
    >>> (move.late - move.early).round(3)   # where the unit's talk went
    array([ 0.25, -0.02])
    """

    unit: str
    conversation: str
    group: str
    lines: int
    early: Array
    late: Array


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

    Examples
    --------
    >>> import zavorer
    >>> table = zavorer.load_table("data/discourse.csv")
    >>> block = next(table.blocks())   # the first conversation
    >>> rows = zavorer.pool_lines(zavorer.line_connections(block.values), window=4)
    >>> units, networks = zavorer.unit_partials(rows, block.unit)
    >>> space = zavorer.fit_space(networks, units=units)   # a space of this conversation's units
    >>> paths = zavorer.unit_paths(block, rows, space)
    >>> [(p.unit, len(p.lines)) for p in paths]
    [('E01-S1', 46), ('E01-S2', 62), ('E01-S3', 34), ('E01-S4', 37)]
    >>> paths[0].lines[:3], paths[0].points.shape
    (array([13., 20., 21.]), (46, 2))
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


def unit_moves(block: CodedTable, rows: Array, space: Space, placed: set[str]) -> list[Move]:
    """The first and second half of every placed unit's lines in one conversation, projected.

    Parameters
    ----------
    block : CodedTable
        One conversation.
    rows : ndarray, shape (lines, connections)
        The row every line adds to its unit's network (``connection_rows``).
    space : Space
        The space to project into.
    placed : set of str
        The units of the space; others have no move.

    Returns
    -------
    list of Move
        One per unit with at least two lines whose halves both have a network, sorted by unit.

    Examples
    --------
    >>> import zavorer
    >>> block = next(zavorer.load_table("data/discourse.csv").blocks())
    >>> rows = zavorer.pool_lines(zavorer.line_connections(block.values), window=4)
    >>> units, networks = zavorer.unit_partials(rows, block.unit)
    >>> space = zavorer.fit_space(networks, units=units)
    >>> moves = zavorer.unit_moves(block, rows, space, placed=set(units))
    >>> [(m.unit, m.lines) for m in moves]
    [('E01-S1', 25), ('E01-S2', 33), ('E01-S3', 19), ('E01-S4', 20)]
    >>> (moves[0].late - moves[0].early).round(3)
    array([-0.217, -0.17 ])
    """
    units, early, late, sizes = [], [], [], []
    for u in sorted(set(block.unit.tolist())):
        if u not in placed:
            continue
        member = np.flatnonzero(block.unit == u)
        half = len(member) // 2
        if half < 1:
            continue
        units.append(u)
        sizes.append(half)
        early.append(rows[member[:half]].sum(axis=0))
        late.append(rows[member[len(member) - half :]].sum(axis=0))
    if not units:
        return []
    first, second = np.array(early), np.array(late)
    # A half without a connection has no direction (the empty network): no move.
    ok = ~(empty_rows(first) | empty_rows(second))
    at_first, at_second = space.project(first[ok]), space.project(second[ok])
    conversation = str(block.conversation[0])
    groups = dict(zip(block.unit.tolist(), block.group.tolist()))
    kept = [k for k in range(len(units)) if ok[k]]
    return [
        Move(units[k], conversation, str(groups[units[k]]), sizes[k], at_first[i], at_second[i])
        for i, k in enumerate(kept)
    ]


def _critical_points(coeffs: Array) -> list[complex]:
    """The roots of a polynomial's derivative (ascending coefficients).

    Curves are of degree 3 at most, so their derivative has a closed-form root: the formula
    (the stable form of the quadratic's) costs microseconds where a companion matrix's
    eigenvalues cost a hundred, once per coordinate of every trajectory.
    """
    d = [k * float(c) for k, c in enumerate(coeffs)][1:]
    while d and d[-1] == 0.0:
        d.pop()
    if len(d) <= 1:
        return []
    if len(d) == 2:
        return [complex(-d[0] / d[1])]
    if len(d) == 3:
        c, b, a = d
        disc = b * b - 4.0 * a * c
        root = cmath.sqrt(disc)
        q = -0.5 * (b + math.copysign(1.0, b) * root) if disc >= 0 else -0.5 * (b + root)
        if q == 0:
            return [complex(0.0), complex(0.0)]
        return [q / a, c / q]
    return [complex(r) for r in np.polynomial.polynomial.polyroots(d)]


def _extremes(coeffs: Array, low: float, high: float) -> tuple[float, float]:
    """The smallest and largest value of a polynomial (ascending coefficients) on [low, high]."""
    at = [low, high]
    if len(coeffs) > 2:
        at += [
            r.real for r in _critical_points(coeffs) if abs(r.imag) < 1e-12 and low < r.real < high
        ]
    values = np.polynomial.polynomial.polyval(np.array(at), coeffs)
    return float(values.min()), float(values.max())


def _inside(cx: Array, cy: Array, pts: Array, low: float, high: float) -> bool:
    """Whether both coordinates of a curve stay within the range of the points on [low, high]."""
    for coeffs, column in ((cx, pts[:, 0]), (cy, pts[:, 1])):
        lo, hi = float(column.min()), float(column.max())
        slack = 1e-9 * (1.0 + hi - lo)
        a, b = _extremes(coeffs, low, high)
        if a < lo - slack or b > hi + slack:
            return False
    return True


def _bounded_line(t: Array, y: Array) -> Array:
    """The least-squares line through (t, y) whose ends on [t_0, t_n] stay within y's range.

    A line's extremes on an interval are its ends, so the line is written by its two end
    values (a at t_0, b at t_n) and the least squares are solved over the box the range of y
    makes for them.
    """
    u = (t - t[0]) / (t[-1] - t[0])
    basis = np.column_stack([1.0 - u, u])
    lo, hi = float(y.min()), float(y.max())
    gram = basis.T @ basis
    rhs = basis.T @ y
    best: tuple[float, float, float] | None = None
    candidates = []
    try:
        candidates.append(tuple(np.linalg.solve(gram, rhs)))
    except np.linalg.LinAlgError:
        pass
    # On each side of the box one end is fixed and the other solves its own least squares.
    for fixed in (0, 1):
        for value in (lo, hi):
            other = 1 - fixed
            free = (rhs[other] - gram[other, fixed] * value) / gram[other, other]
            pair = [0.0, 0.0]
            pair[fixed], pair[other] = value, float(np.clip(free, lo, hi))
            candidates.append((pair[0], pair[1]))
    for a, b in candidates:
        if not (lo <= a <= hi and lo <= b <= hi):
            continue
        residual = y - (a * (1.0 - u) + b * u)
        ss = float(residual @ residual)
        if best is None or ss < best[0]:
            best = (ss, float(a), float(b))
    assert best is not None  # the box's corners are always candidates
    _, a, b = best
    slope = (b - a) / (t[-1] - t[0])
    return np.array([a - slope * t[0], slope])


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

    Examples
    --------
    >>> import zavorer
    >>> block = next(zavorer.load_table("data/discourse.csv").blocks())
    >>> rows = zavorer.pool_lines(zavorer.line_connections(block.values), window=4)
    >>> units, networks = zavorer.unit_partials(rows, block.unit)
    >>> space = zavorer.fit_space(networks, units=units)
    >>> path = zavorer.unit_paths(block, rows, space)[0]
    >>> curve = zavorer.fit_trajectory(path)
    >>> curve.unit, curve.degree, curve.n_points
    ('E01-S1', 3, 46)
    >>> curve.start.round(3), curve.end.round(3)
    (array([0.023, 0.039]), array([-0.011,  0.159]))
    """
    n = len(path.positions)
    if n < 3:
        return None
    axes = min(2, path.points.shape[1])
    pts = np.zeros((n, 2))
    pts[:, :axes] = path.points[:, :axes]  # a one-axis space fits a flat second coordinate
    degree = max(1, min(max_degree, n - 2))
    times = as_vector(path.positions)
    low, high = float(path.positions[0]), float(path.positions[-1])
    fit = trajectory.fit_poly(pts, times, max_degree=degree)
    # Own copies: the core's arrays keep the whole fit (its points, basis, ...) alive.
    cx, cy = np.array(fit["coeffs_x"]), np.array(fit["coeffs_y"])
    chosen = int(fit["degree"])
    if not _inside(cx, cy, pts, low, high):
        # A curve that leaves the range of the points it fits claims places no line reached:
        # the best degree (by the same cross-validation) whose curve stays inside, else the
        # least-squares line held inside the range.
        best: tuple[float, int, Array, Array] | None = None
        for d in range(1, chosen):
            f = trajectory.fit_poly(pts, times, fixed_degree=d)
            fx, fy = np.array(f["coeffs_x"]), np.array(f["coeffs_y"])
            if _inside(fx, fy, pts, low, high) and (best is None or f["cv_error"] < best[0]):
                best = (float(f["cv_error"]), d, fx, fy)
        if best is not None:
            _, chosen, cx, cy = best
        else:
            chosen = 1
            cx = _bounded_line(path.positions, pts[:, 0])
            cy = _bounded_line(path.positions, pts[:, 1])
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
        degree=chosen,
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

    Examples
    --------
    >>> import zavorer
    >>> block = next(zavorer.load_table("data/discourse.csv").blocks())
    >>> rows = zavorer.pool_lines(zavorer.line_connections(block.values), window=4)
    >>> units, networks = zavorer.unit_partials(rows, block.unit)
    >>> space = zavorer.fit_space(networks, units=units)
    >>> a, b = (zavorer.fit_trajectory(p) for p in zavorer.unit_paths(block, rows, space)[:2])
    >>> d = zavorer.pair_distance(a, b)
    >>> d.unit_a, d.unit_b, d.from_line, d.to_line, round(d.mean_distance, 3)
    ('E01-S1', 'E01-S2', 22.0, 190.0, 0.164)
    """
    lo, hi = max(a.first_position, b.first_position), min(a.last_position, b.last_position)
    if not lo < hi:
        return PairDistance(a.conversation, a.unit, b.unit, np.nan, np.nan, np.nan)
    total = trajectory.integrated_distance(a.coeffs_x, a.coeffs_y, b.coeffs_x, b.coeffs_y, lo, hi)
    at = np.asarray(lines, dtype=np.float64) if lines is not None else None
    first = float(at[int(lo)]) if at is not None else lo
    last = float(at[int(hi)]) if at is not None else hi
    return PairDistance(a.conversation, a.unit, b.unit, first, last, total / (hi - lo))


# Fractions of the conversation a group's mean curve is read at, and how many of the group's
# curves must reach a fraction (and what share of them): a mean over the few curves that start
# early or end late would jump.
GROUP_FRACTIONS = 101
GROUP_MIN_COVER = 10
GROUP_MIN_COVER_SHARE = 0.25
# Fractions evaluated at once: nanmean and nanquantile copy what they are given.
_FRACTIONS_AT_ONCE = 8


def group_curves(
    trajectories: Sequence[Trajectory], conversation_lines: Mapping[str, int]
) -> pd.DataFrame:
    """Every group's mean trajectory over the fractions of its conversations.

    Every curve is read at the fractions its fitted interval covers (a curve is not extended
    beyond its own data); at a fraction covered by fewer than ``GROUP_MIN_COVER`` of the group's
    curves, or fewer than ``GROUP_MIN_COVER_SHARE`` of them, the means are NaN.

    Parameters
    ----------
    trajectories : sequence of Trajectory
        The fitted curves.
    conversation_lines : mapping of str to int
        Lines of every conversation (a fraction f of a conversation of n lines is position
        f·(n − 1)).

    Returns
    -------
    pandas.DataFrame
        A row per group and fraction: group, fraction, curves (those reaching it), mean_axis_1,
        mean_axis_2, q25_axis_1, q75_axis_1 (the quartiles of the curves on axis 1).
    """
    fractions = np.linspace(0.0, 1.0, GROUP_FRACTIONS)
    f = len(fractions)
    trajs = Records.of(Trajectory, trajectories)
    members: dict[str, list[int]] = {}
    for k, g in enumerate(trajs.column("group").tolist()):
        members.setdefault(g, []).append(k)
    frames = []
    # One group and one coordinate at a time: the curves of every unit of 10^7 lines at every
    # fraction would be hundreds of MB per coordinate (each curve is evaluated twice instead).
    for g, rows in members.items():
        chosen = trajs.take(rows)
        stats = np.full((4, f), np.nan)
        gx = _coordinate(chosen, len(rows), conversation_lines, fractions, 0)
        covered = np.count_nonzero(np.isfinite(gx), axis=0)
        enough = covered >= max(GROUP_MIN_COVER, GROUP_MIN_COVER_SHARE * len(gx))
        # each column's result does not depend on the others
        blocks = [
            cols
            for a0 in range(0, f, _FRACTIONS_AT_ONCE)
            if len(cols := np.flatnonzero(enough[a0 : a0 + _FRACTIONS_AT_ONCE]) + a0)
        ]
        for cols in blocks:
            stats[0, cols] = np.nanmean(gx[:, cols], axis=0)
            stats[2:4, cols] = np.nanquantile(gx[:, cols], [0.25, 0.75], axis=0)
        del gx
        if blocks:
            gy = _coordinate(chosen, len(rows), conversation_lines, fractions, 1)
            for cols in blocks:
                stats[1, cols] = np.nanmean(gy[:, cols], axis=0)
            del gy
        frames.append(
            pd.DataFrame(
                {
                    "group": g,
                    "fraction": fractions,
                    "curves": covered,
                    "mean_axis_1": stats[0],
                    "mean_axis_2": stats[1],
                    "q25_axis_1": stats[2],
                    "q75_axis_1": stats[3],
                }
            )
        )
    columns = ["group", "fraction", "curves", "mean_axis_1", "mean_axis_2"]
    columns += ["q25_axis_1", "q75_axis_1"]
    return pd.concat(frames, ignore_index=True) if frames else pd.DataFrame(columns=columns)


def _coordinate(
    trajs: Sequence[Trajectory],
    n: int,
    conversation_lines: Mapping[str, int],
    fractions: NDArray[np.float64],
    axis: int,
) -> NDArray[np.float64]:
    """One coordinate of every curve at ``fractions`` of its conversation (NaN outside it)."""
    out = np.full((n, len(fractions)), np.nan)
    for k, t in enumerate(trajs):
        span = max(conversation_lines.get(t.conversation, 2) - 1, 1)
        at = fractions * span
        inside = (at >= t.first_position) & (at <= t.last_position)
        if inside.any():
            out[k, inside] = t.curve(at[inside])[:, axis]
    return out
