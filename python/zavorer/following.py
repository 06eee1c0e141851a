"""Who follows whom: the lag, in lines, at which one unit's lines come closest to another's.

Each line is placed by its own code pairs (a pooled window would mix the lines of every speaker
in it and blur who said what). For an ordered pair (leader, follower) of one conversation, every
line of the follower is matched with the leader's latest line at least ``lag`` lines earlier and
the mean distance of the matched lines is taken for every lag from −L to +L
(``sweep_signed_turn_lags``). Lags count lines of the conversation — positions after sorting by
line number — whatever values the line numbers have.

Reading the sweep:

- the best lag is the one with the smallest mean distance; ties go to the smallest |lag| (then
  to the negative one), so a flat sweep never claims a lag;
- a pair whose best distance does not fall below its lag-0 distance shows "no following";
- a pair where either unit has fewer than ``min_lines`` lines is "not estimable": a handful of
  lines can lie close to anything by chance.
"""

from __future__ import annotations

from collections.abc import Collection, Sequence
from dataclasses import dataclass

import numpy as np
from numpy.typing import ArrayLike, NDArray

from _ovik import trajectory

from ._arrays import as_matrix, as_vector
from .connections import line_connections
from .space import Space
from .table import CodedTable

__all__ = ["Following", "RESULTS", "line_positions", "follow", "best_lag", "strongest_following"]

Array = NDArray[np.float64]
RESULTS = ("follows", "precedes", "no following", "not estimable")


@dataclass(frozen=True)
class Following:
    """How closely one unit's lines follow another's in the space.

    Attributes
    ----------
    conversation, leader, follower : str
        The ordered pair.
    leader_lines, follower_lines : int
        Lines of each in the conversation.
    result : {"follows", "precedes", "no following", "not estimable"}
        "follows": the follower's lines lie closest to the leader's ``best_lag`` lines earlier;
        "precedes": closest to the leader's lines that come later (the reverse pair follows);
        "no following": no lag comes closer than lag 0; "not estimable": a unit has fewer
        lines than the minimum.
    best_lag : int or None
        The lag, in lines, of the closest match; 0 for "no following"; ``None`` when not
        estimable or when nothing matched.
    distance_at_best_lag, distance_at_lag_0 : float
        Mean distance between matched lines at the best lag and at lag 0 (NaN where nothing
        was matched or the pair is not estimable).
    matched_lines : int
        Lines of the follower matched at the best lag.
    max_lag : int
        The sweep covered lags −max_lag … +max_lag (never more than the conversation's lines
        minus one).
    """

    conversation: str
    leader: str
    follower: str
    leader_lines: int
    follower_lines: int
    result: str
    best_lag: int | None
    distance_at_best_lag: float
    distance_at_lag_0: float
    matched_lines: int
    max_lag: int


def line_positions(values: ArrayLike, space: Space) -> Array:
    """Every line's own position: its connection vector, normalised and projected.

    Lines with fewer than two codes have no connection and sit at the point of the empty
    network.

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


def best_lag(lags: ArrayLike, distances: ArrayLike, counts: ArrayLike) -> int | None:
    """The lag of the smallest mean distance; ties to the smallest |lag|, then the negative one.

    Parameters
    ----------
    lags, distances, counts : array_like, shape (k,)
        A sweep: the lags, the mean distance at each and the lines matched.

    Returns
    -------
    int or None
        ``None`` when no lag matched a line.
    """
    lag = np.asarray(lags, dtype=np.float64)
    dist = np.asarray(distances, dtype=np.float64)
    ok = (np.asarray(counts) > 0) & np.isfinite(dist)
    if not ok.any():
        return None
    low = np.min(dist[ok])
    tied = lag[ok & (dist == low)]
    order = np.lexsort((tied, np.abs(tied)))
    return int(tied[order[0]])


def _pair(
    conversation: str,
    leader: str,
    follower: str,
    lead: NDArray[np.intp],
    fol: NDArray[np.intp],
    positions: Array,
    max_lag: int,
    min_lines: int,
) -> Following:
    def record(result: str, best: int | None, at_best: float, at_zero: float, n: int) -> Following:
        return Following(
            conversation,
            leader,
            follower,
            len(lead),
            len(fol),
            result,
            best,
            at_best,
            at_zero,
            n,
            max_lag,
        )

    if len(lead) < min_lines or len(fol) < min_lines:
        return record("not estimable", None, float("nan"), float("nan"), 0)
    sweep = trajectory.sweep_signed_turn_lags(
        as_matrix(positions[fol]),
        as_matrix(positions[lead]),
        as_vector(fol.astype(np.float64)),
        as_vector(lead.astype(np.float64)),
        max_lag=max_lag,
    )
    lags, dist, counts = sweep["lags"], sweep["mean_distances"], sweep["valid_counts"]
    zero = int(np.flatnonzero(lags == 0)[0])
    at_zero = float(dist[zero]) if counts[zero] > 0 else float("nan")
    best = best_lag(lags, dist, counts)
    if best is None:
        return record("no following", None, float("nan"), at_zero, 0)
    k = int(np.flatnonzero(lags == best)[0])
    if best != 0 and counts[zero] > 0 and dist[k] < at_zero:
        return record(
            "follows" if best > 0 else "precedes", best, float(dist[k]), at_zero, int(counts[k])
        )
    # Nothing comes closer than lag 0: no lag is claimed.
    return record(
        "no following", 0 if counts[zero] > 0 else None, at_zero, at_zero, int(counts[zero])
    )


def follow(
    block: CodedTable,
    positions: Array,
    max_lag: int = 10,
    min_lines: int = 5,
    placed: Collection[str] | None = None,
) -> list[Following]:
    """Sweep the lags at which each unit of a conversation follows each other unit.

    Parameters
    ----------
    block : CodedTable
        One conversation, lines in order.
    positions : ndarray, shape (lines, axes)
        The lines' positions in the space (:func:`line_positions`).
    max_lag : int, default 10
        Largest lag, in lines; at most the conversation's lines minus one are swept.
    min_lines : int, default 5
        Lines each unit of a pair needs before its following is estimated.
    placed : collection of str, optional
        The units in the space; pairs with any other unit (an empty network: every line at
        the empty point) are not estimable. Default: every unit.

    Returns
    -------
    list of Following
        Every ordered pair of the conversation's units, sorted by leader, then follower.
    """
    pts = as_matrix(positions)
    if pts.shape[1] < 2:  # the sweep measures in the plane; a zero column changes no distance
        pts = np.hstack([pts, np.zeros((pts.shape[0], 2 - pts.shape[1]))])
    lag = max(1, min(max_lag, block.n_lines - 1))
    units = sorted(set(block.unit.tolist()))
    conversation = str(block.conversation[0])
    members = {u: np.flatnonzero(block.unit == u) for u in units}
    # A unit outside the space counts as having no lines to match.
    need = {u: min_lines if placed is None or u in placed else len(block.unit) + 1 for u in units}
    return [
        _pair(
            conversation,
            leader,
            follower,
            members[leader],
            members[follower],
            pts,
            lag,
            max(need[leader], need[follower]),
        )
        for leader in units
        for follower in units
        if leader != follower
    ]


def strongest_following(following: Sequence[Following]) -> dict[str, Following]:
    """Per conversation, the ordered pair that follows most clearly.

    Among the pairs that follow at a lag inside the sweep (a best lag at its edge may lie
    beyond it), the one whose mean distance drops most, relative to lag 0, at its best lag.

    Parameters
    ----------
    following : sequence of Following

    Returns
    -------
    dict of str to Following
        At most one per conversation, in the order first met.
    """
    best: dict[str, tuple[float, Following]] = {}
    for f in following:
        if f.result != "follows" or f.best_lag is None or f.best_lag >= f.max_lag:
            continue
        if not f.distance_at_lag_0 > 0:
            continue
        gain = 1.0 - f.distance_at_best_lag / f.distance_at_lag_0
        if f.conversation not in best or gain > best[f.conversation][0]:
            best[f.conversation] = (gain, f)
    return {c: f for c, (_, f) in best.items()}
