"""Is a following real? A permutation test of one ordered pair's sweep.

The statistic contrasts the best positive lag with its mirror image,

    S = d(−l*) − d(l*),   l* = the lag of 1 … L with the smallest d,

where d(lag) is the mean distance between the follower's lines and the leader's latest lines at
least ``lag`` lines earlier (the matching of the sweep in :mod:`zavorer.following`; a negative
lag looks that many lines ahead). Both lags look the same number of lines away, one back and one ahead: two
units that merely drift together over a conversation are as close to each other at −l* as at
+l*, so S stays near 0 for them, while a follower that picks up what the leader said l* lines
before is closer at +l*. The contrast, not the distance itself, carries the evidence.

Distances are measured between the lines' own networks (every connection, each line's vector
normalised to length 1), not on the two axes the sweep is drawn on: two lines with the same
codes coincide there, while a projection puts many different code sets close together and
hides an echo among them.

The null keeps both units' lines and line positions and the leader's whole path, and breaks the
order relation by permuting the follower's networks among the follower's own lines. Each permutation's sweep is recomputed from the same matches (which line of the leader
each follower line is compared with depends only on the line positions).

P-values are Monte Carlo p-values ``(1 + b)/(1 + n)`` over ``n`` random permutations, of which
``b`` give a statistic at least as large as the observed one; when the follower has so few
lines that all their permutations number no more than ``n``, every permutation is taken and the
p-value is exact. The draws stop early once ``STOP_AFTER`` of them have reached the observed
statistic (Besag and Clifford's sequential rule, p = STOP_AFTER / draws): a pair far from
significance costs a few dozen sweeps instead of ``n``. Every pair draws from its own random
stream, seeded by the run's seed and the pair's names, so a result does not depend on the order
or the place (this process or a Dask worker) in which the pairs are tested.
"""

from __future__ import annotations

import hashlib
import itertools
import math
from collections.abc import Callable
from dataclasses import dataclass

import numpy as np
from numpy.typing import ArrayLike, NDArray

from ._arrays import as_matrix

__all__ = [
    "PairTest",
    "STOP_AFTER",
    "row_ids",
    "pair_stream",
    "lag_matches",
    "distances",
    "sweep_means",
    "pair_test",
]

Array = NDArray[np.float64]
# Exceedances after which the draws stop: p is then STOP_AFTER / draws, clearly not small.
STOP_AFTER = 10
# Permutations computed at once (bounds the memory of one batch).
BATCH = 64
# Statistics equal up to rounding count as reaching the observed one.
TIE_TOLERANCE = 1e-9


@dataclass(frozen=True)
class PairTest:
    """The permutation test of one ordered pair.

    Attributes
    ----------
    statistic : float
        Mean distance at the mirror −l* of the best positive lag l*, minus the mean distance at
        l* (NaN when no positive lag matched a line).
    p_value : float
        One-sided p-value of the statistic (NaN without a statistic or without permutations).
    permutations : int
        Permutations drawn (all of them when ``exact``).
    exact : bool
        Whether every permutation of the follower's lines was taken.
    """

    statistic: float
    p_value: float
    permutations: int
    exact: bool


def pair_stream(seed: int, *names: str) -> np.random.Generator:
    """A random stream of its own for one pair: the run's seed and the pair's names.

    Parameters
    ----------
    seed : int
        The run's seed (non-negative).
    *names : str
        The conversation, the leader and the follower.

    Returns
    -------
    numpy.random.Generator
    """
    digest = hashlib.sha256("\x00".join(names).encode("utf-8")).digest()
    key = [int.from_bytes(digest[k : k + 4], "little") for k in range(0, 16, 4)]
    return np.random.default_rng(np.random.SeedSequence(seed, spawn_key=key))


def lag_matches(
    follower_times: ArrayLike, leader_times: ArrayLike, lags: ArrayLike
) -> tuple[NDArray[np.intp], NDArray[np.bool_]]:
    """For every lag and follower line, the leader's latest line at least ``lag`` earlier.

    Parameters
    ----------
    follower_times, leader_times : array_like, shape (n_f,) and (n_l,)
        Line positions, ascending.
    lags : array_like of int, shape (k,)

    Returns
    -------
    index : ndarray of intp, shape (k, n_f)
        Row of the leader's match (0 where there is none).
    matched : ndarray of bool, shape (k, n_f)
        Whether the follower line has a match at the lag.
    """
    fol = np.asarray(follower_times, dtype=np.float64)
    lead = np.asarray(leader_times, dtype=np.float64)
    target = fol[None, :] - np.asarray(lags, dtype=np.float64)[:, None]
    index = np.searchsorted(lead, target, side="right") - 1
    matched = index >= 0
    return np.where(matched, index, 0), matched


@dataclass(frozen=True)
class _Sweep:
    """The matches of a sweep, fixed by the line positions: only the points move under the null.

    A follower line meets the same few leader lines at all lags (the latest one before a
    position changes only where the leader speaks), so each draw needs the distances of the
    distinct (follower line, leader line) matches only; a 0/1 matrix sums them per lag.
    """

    distances: Array  # (n_f · n_l,): follower line a to leader line b at a · n_l + b
    slot: NDArray[np.intp]  # (c,): the follower line of each distinct match
    leader: NDArray[np.intp]  # (c,): its leader line
    at_lag: Array  # (c, k): 1 where the match is the one taken at the lag
    counts: Array  # (k,): lines matched at every lag
    n_leader: int


def row_ids(rows: ArrayLike) -> NDArray[np.intp]:
    """An id per row, equal for rows with equal numbers (-0.0 and 0.0 alike).

    Compared by their bytes: one sort of n keys, not a lexicographic sort of n rows.
    """
    m = np.ascontiguousarray(as_matrix(rows) + 0.0)  # -0.0 made 0.0: equal numbers, equal bytes
    if m.shape[1] == 0:
        return np.zeros(m.shape[0], dtype=np.intp)
    keys = m.view(np.dtype((np.void, m.dtype.itemsize * m.shape[1])))
    _, ids = np.unique(keys.reshape(-1), return_inverse=True)
    out: NDArray[np.intp] = ids.reshape(-1).astype(np.intp)
    return out


def distances(
    follower: ArrayLike,
    leader: ArrayLike,
    ids: tuple[NDArray[np.intp], NDArray[np.intp]] | None = None,
) -> Array:
    """Euclidean distances between every row of one matrix and every row of another.

    Computed as ``a·a + b·b − 2 a·b`` with one matrix product, so that lines with many
    connections cost no more memory than their distance table; equal rows are exactly 0
    (rounding would leave about 1e-8 there, and an echo is an exact copy).

    Parameters
    ----------
    follower, leader : array_like, shape (n_f, p) and (n_l, p)
    ids : (ndarray, ndarray), optional
        :func:`row_ids` of the follower's and the leader's rows, computed over any set of rows
        that holds both (a conversation's lines, say); default: computed here.

    Returns
    -------
    ndarray, shape (n_f, n_l)
    """
    a, b = as_matrix(follower), as_matrix(leader)
    square = (a * a).sum(axis=1)[:, None] + (b * b).sum(axis=1)[None, :] - 2.0 * (a @ b.T)
    out: Array = np.sqrt(np.maximum(square, 0.0))
    if ids is None:
        both = row_ids(np.vstack([a, b]))
        ids = (both[: len(a)], both[len(a) :])
    out[ids[0][:, None] == ids[1][None, :]] = 0.0
    return out


def _sweep(
    follower: Array,
    leader: Array,
    index: NDArray[np.intp],
    matched: NDArray[np.bool_],
    ids: tuple[NDArray[np.intp], NDArray[np.intp]] | None = None,
) -> _Sweep:
    n_l = leader.shape[0]
    slots = np.broadcast_to(np.arange(index.shape[1], dtype=np.intp), index.shape)
    code = slots * n_l + index
    distinct, where = np.unique(code[matched], return_inverse=True)
    at_lag = np.zeros((len(distinct), index.shape[0]))
    at_lag[where, np.nonzero(matched)[0]] = 1.0
    return _Sweep(
        distances(follower, leader, ids).ravel(),
        (distinct // n_l).astype(np.intp),
        (distinct % n_l).astype(np.intp),
        at_lag,
        matched.sum(axis=1).astype(np.float64),
        n_l,
    )


def sweep_means(
    follower: Array,
    leader: Array,
    index: NDArray[np.intp],
    matched: NDArray[np.bool_],
    order: NDArray[np.intp],
) -> Array:
    """Mean matched distance at every lag, for a batch of arrangements of the follower's points.

    Parameters
    ----------
    follower, leader : ndarray, shape (n_f, p) and (n_l, p)
        The lines' networks.
    index, matched : ndarray, shape (k, n_f)
        From :func:`lag_matches`.
    order : ndarray of intp, shape (b, n_f)
        Row ``r`` puts the follower's network ``order[r, i]`` at its line ``i``.

    Returns
    -------
    ndarray, shape (b, k)
        NaN at lags that matched nothing.
    """
    return _means(_sweep(follower, leader, index, matched), order)


def _means(sw: _Sweep, order: NDArray[np.intp]) -> Array:
    taken = np.take(sw.distances, order[:, sw.slot] * sw.n_leader + sw.leader)  # (b, c)
    with np.errstate(invalid="ignore", divide="ignore"):
        means: Array = (taken @ sw.at_lag) / sw.counts
    return means


def _statistics(means: Array, lags: NDArray[np.int64]) -> Array:
    """S for every row of a batch of sweeps (NaN where no positive lag or its mirror matched)."""
    ahead = means[:, lags > 0]  # lags 1 … L
    behind = means[:, lags < 0][:, ::-1]  # lags −1 … −L, in the same order
    found = np.isfinite(ahead)
    # The first smallest: ties go to the shortest lag.
    best = np.argmin(np.where(found, ahead, np.inf), axis=1)
    rows = np.arange(means.shape[0])
    out = behind[rows, best] - ahead[rows, best]
    out[~found.any(axis=1)] = np.nan
    return out


def pair_test(
    follower: ArrayLike,
    leader: ArrayLike,
    follower_times: ArrayLike,
    leader_times: ArrayLike,
    max_lag: int,
    permutations: int,
    rng: np.random.Generator | Callable[[], np.random.Generator],
    ids: tuple[NDArray[np.intp], NDArray[np.intp]] | None = None,
) -> PairTest:
    """Test whether the follower follows the leader at a positive lag.

    Parameters
    ----------
    follower, leader : array_like, shape (n, p)
        The lines' networks, normalised (:func:`zavorer.connections.line_connections`).
    follower_times, leader_times : array_like, shape (n,)
        Line positions in the conversation, ascending.
    max_lag : int
        Lags −max_lag … +max_lag (at least 1).
    permutations : int
        Most random permutations to draw; 0 computes the statistic only.
    rng : numpy.random.Generator or callable
        The pair's stream (:func:`pair_stream`), or a function that makes it: called only
        when random permutations are drawn.
    ids : (ndarray, ndarray), optional
        :func:`row_ids` of the follower's and the leader's networks (see :func:`distances`).

    Returns
    -------
    PairTest
    """
    fol = np.ascontiguousarray(as_matrix(follower))
    lead = np.ascontiguousarray(as_matrix(leader))
    lags = np.arange(-max(1, max_lag), max(1, max_lag) + 1, dtype=np.int64)
    index, matched = lag_matches(follower_times, leader_times, lags)
    sw = _sweep(fol, lead, index, matched, ids)
    n = fol.shape[0]
    identity = np.arange(n, dtype=np.intp)[None, :]
    observed = float(_statistics(_means(sw, identity), lags)[0])
    if math.isnan(observed) or permutations == 0 or n < 2:
        return PairTest(observed, float("nan"), 0, False)
    reach = observed - TIE_TOLERANCE * (1.0 + abs(observed))
    if n <= 12 and math.factorial(n) <= permutations:
        every = np.array(list(itertools.permutations(range(n))), dtype=np.intp)
        stats = np.concatenate(
            [
                _statistics(_means(sw, every[k : k + BATCH]), lags)
                for k in range(0, len(every), BATCH)
            ]
        )
        hits = int(np.count_nonzero(stats >= reach))
        return PairTest(observed, hits / len(every), len(every), True)
    hits = drawn = 0
    if not isinstance(rng, np.random.Generator):
        rng = rng()
    base = np.broadcast_to(identity, (BATCH, n))
    while drawn < permutations:
        order = rng.permuted(base, axis=1)[: permutations - drawn]
        stats = _statistics(_means(sw, order), lags)
        reached = np.cumsum(stats >= reach)
        if hits + int(reached[-1]) >= STOP_AFTER:
            # Besag and Clifford: stop at the draw that brings the STOP_AFTER-th exceedance.
            at = int(np.searchsorted(reached, STOP_AFTER - hits))
            drawn += at + 1
            return PairTest(observed, STOP_AFTER / drawn, drawn, False)
        hits += int(reached[-1])
        drawn += len(order)
    return PairTest(observed, (1 + hits) / (1 + drawn), drawn, False)
