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

Whether a pair's following is more than chance is tested by permutation
(:mod:`zavorer.significance`); the q-values over all tested pairs of an analysis are added when
the conversations are combined.
"""

from __future__ import annotations

import functools
from collections.abc import Collection, Sequence
from dataclasses import dataclass, replace

import numpy as np
from numpy.typing import ArrayLike, NDArray

from _ovik import normalization, trajectory

from ._arrays import as_matrix, as_vector
from .connections import line_connections
from .groups import benjamini_hochberg
from .records import Records
from .significance import pair_stream, pair_test, row_ids
from .space import Space
from .table import CodedTable

__all__ = [
    "Following",
    "RESULTS",
    "line_positions",
    "line_networks",
    "follow",
    "best_lag",
    "strongest_following",
    "with_q_values",
]

Array = NDArray[np.float64]
RESULTS = ("follows", "precedes", "no following", "not estimable")
# Mean distances of a sweep this close are one value (positions lie within the unit sphere, so
# distances are at most 2 and their rounding some 1e-16 each).
TIE = 1e-12


@dataclass(frozen=True, slots=True)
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
    statistic : float
        The test's statistic: mean distance at the mirror −l* of the best positive lag l*
        minus the mean distance at l* (NaN where not estimable).
    permutations : int
        Permutations the test drew (0: not tested).
    p_value : float
        One-sided permutation p-value of the statistic (NaN: not tested).
    q_value : float
        Benjamini–Hochberg q-value over all tested pairs of the analysis (NaN: not tested).
    sweep : tuple of float
        The mean distance at every lag −max_lag … +max_lag (0.0 where ``sweep_counts`` is 0);
        empty where not estimable.
    sweep_counts : tuple of int
        Follower lines matched at every lag.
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
    statistic: float = float("nan")
    permutations: int = 0
    p_value: float = float("nan")
    q_value: float = float("nan")
    sweep: tuple[float, ...] = ()
    sweep_counts: tuple[int, ...] = ()


def line_networks(values: ArrayLike) -> Array:
    """Every line's own connection vector, normalised to length 1 (zero without a connection).

    Parameters
    ----------
    values : array_like, shape (lines, codes)

    Returns
    -------
    ndarray, shape (lines, connections)
    """
    out: Array = normalization.normalize_networks(as_matrix(line_connections(values)))
    return out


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

    Mean distances within :data:`TIE` of the smallest (relative, or absolute below 1) tie.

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
    # Means equal up to rounding are a tie: the same distances summed in another order (another
    # lag's matches, another route's projection) can differ in their last bits.
    tied = lag[ok & (dist <= low + TIE * max(1.0, abs(float(low))))]
    order = np.lexsort((tied, np.abs(tied)))
    return int(tied[order[0]])


def _pair(
    conversation: str,
    leader: str,
    follower: str,
    lead: NDArray[np.intp],
    fol: NDArray[np.intp],
    positions: Array,
    networks: Array,
    ids: NDArray[np.intp],
    max_lag: int,
    min_lines: int,
    permutations: int,
    seed: int,
    sweeps: bool = True,
) -> Following:
    curve: tuple[tuple[float, ...], tuple[int, ...]] = ((), ())

    def record(result: str, best: int | None, at_best: float, at_zero: float, n: int) -> Following:
        if result == "not estimable":
            return _record(result, best, at_best, at_zero, n)
        test = pair_test(
            networks[fol],
            networks[lead],
            fol.astype(np.float64),
            lead.astype(np.float64),
            max_lag,
            permutations,
            functools.partial(pair_stream, seed, conversation, leader, follower),
            (ids[fol], ids[lead]),
        )
        return replace(
            _record(result, best, at_best, at_zero, n),
            statistic=test.statistic,
            permutations=test.permutations,
            p_value=test.p_value,
            sweep=curve[0],
            sweep_counts=curve[1],
        )

    def _record(result: str, best: int | None, at_best: float, at_zero: float, n: int) -> Following:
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
    if sweeps:
        curve = (tuple(float(d) for d in dist), tuple(int(c) for c in counts))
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
    permutations: int = 0,
    seed: int = 0,
    networks: ArrayLike | None = None,
    sweeps: bool = True,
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
    permutations : int, default 0
        Most permutations of every estimable pair's test (0: the statistic only, no p-value).
    seed : int, default 0
        The run's seed; every pair draws from its own stream of it.
    networks : array_like, shape (lines, connections), optional
        The lines' own networks, normalised, in which the test measures distances
        (:func:`line_networks`); default: the positions.
    sweeps : bool, default True
        Keep every pair's sweep (``sweep``, ``sweep_counts``) in its record; without, they are
        empty (large tables keep them out of the records the driver gathers).

    Returns
    -------
    list of Following
        Every ordered pair of the conversation's units, sorted by leader, then follower.
    """
    pts = as_matrix(positions)
    own = pts if networks is None else as_matrix(networks)
    if pts.shape[1] < 2:  # the sweep measures in the plane; a zero column changes no distance
        pts = np.hstack([pts, np.zeros((pts.shape[0], 2 - pts.shape[1]))])
    lag = max(1, min(max_lag, block.n_lines - 1))
    units = sorted(set(block.unit.tolist()))
    conversation = str(block.conversation[0])
    members = {u: np.flatnonzero(block.unit == u) for u in units}
    # A unit outside the space counts as having no lines to match.
    need = {u: min_lines if placed is None or u in placed else len(block.unit) + 1 for u in units}
    ids = row_ids(own)  # equal networks once for the conversation, not once per pair
    return [
        _pair(
            conversation,
            leader,
            follower,
            members[leader],
            members[follower],
            pts,
            own,
            ids,
            lag,
            max(need[leader], need[follower]),
            permutations,
            seed,
            sweeps,
        )
        for leader in units
        for follower in units
        if leader != follower
    ]


def strongest_following(
    following: Sequence[Following], alpha: float | None = None
) -> dict[str, Following]:
    """Per conversation, the ordered pair that follows most clearly.

    Among the pairs that follow at a lag inside the sweep (a best lag at its edge may lie
    beyond it), the one whose mean distance drops most, relative to lag 0, at its best lag.

    Parameters
    ----------
    following : sequence of Following
    alpha : float, optional
        Consider only the pairs whose q-value is below ``alpha`` (default: every pair).

    Returns
    -------
    dict of str to Following
        At most one per conversation, in the order first met.
    """
    records = Records.of(Following, following)
    lag = records.column("best_lag")
    max_lag = records.column("max_lag")
    at_0 = records.column("distance_at_lag_0")
    # NaN (no lag, no distance, no q-value) compares false: such pairs are left out.
    keep = (records.column("result") == "follows") & (lag < max_lag) & (at_0 > 0)
    if alpha is not None:
        keep &= records.column("q_value") < alpha
    candidates = np.flatnonzero(keep)
    gains = (1.0 - records.column("distance_at_best_lag")[candidates] / at_0[candidates]).tolist()
    conversations = records.column("conversation")[candidates].tolist()
    best: dict[str, tuple[float, int]] = {}
    for k, c, gain in zip(candidates.tolist(), conversations, gains):
        if c not in best or gain > best[c][0]:
            best[c] = (gain, k)
    return {c: records[k] for c, (_, k) in best.items()}


def with_q_values(following: Sequence[Following]) -> Records[Following]:
    """The pairs with Benjamini–Hochberg q-values over every pair that has a p-value."""
    records = Records.of(Following, following)
    q = benjamini_hochberg(np.array(records.column("p_value"), dtype=np.float64))
    return records.with_column("q_value", q)
