"""Who follows whom: one test per ordered pair of speakers, in the lines' own networks.

Each line is placed by its own code pairs, normalised to length 1 (a pooled window would mix
the lines of every speaker in it and blur who said what). For an ordered pair (leader,
follower) of one conversation and a lag l = 1 … L (``max_lag``, at most the conversation's
lines − 1), every line of the follower at position t is matched with

- the leader's latest line at or before t − l ("back": what the leader said l or more lines
  earlier; lag 1 is the leader's last line before the follower's — an immediate reply), and
- the leader's earliest line at or after t + l ("ahead": the mirror image).

The mirror contrast C(l) is the mean, over the follower's lines matched both ways, of the
distance to the line ahead minus the distance to the line back: how much closer the follower
comes to what the leader said l lines before than to what the leader says l lines after. Two
speakers whose topics drift together over the conversation are as close ahead as back; picking
up what the other said is closer back. The statistic is S = max_l C(l) and the pair's lag is
l* = the shortest l whose contrast is within 1e-12 of S: the sweep shown (the mean distances
back and ahead at every lag, ``sweep``), the lag reported, the lines matched and the p-value
all come from this one definition (:mod:`zavorer._kernels`).

The null distribution permutes the follower's networks among the follower's own lines within
consecutive blocks of ``permute_within`` lines (:data:`zavorer.settings.PERMUTE_WITHIN`), keeping both speakers' lines and positions and the
leader's whole sequence: what the follower says and roughly when stay as they are, which line
comes exactly when is left to chance. Blocks keep a topic drift the conversation shares (a
permutation over the whole conversation would set early lines among late ones and make drift
look like following). P-values are Monte Carlo ``(1 + b)/(1 + n)``, stopped early after
:data:`STOP_AFTER` exceedances (Besag and Clifford), exact when every arrangement is taken, and
continued for the pairs whose p-value is at its floor until the resolution is what the
Benjamini–Hochberg correction over all tested pairs needs (see
:func:`zavorer.run.assemble.assemble`). A pair "follows" only where its q-value is below ``alpha``;
it "precedes" where the reverse pair follows.
"""

from __future__ import annotations

from collections.abc import Collection, Sequence
from dataclasses import dataclass

import numpy as np
from numpy.typing import ArrayLike, NDArray

from _ovik import normalization

from .._arrays import as_matrix
from ..load.table import CodedTable
from ..records import Records
from ..settings import PERMUTE_WITHIN
from ._kernel_calls import PairsFollowing, follow_pairs, pair_seed
from .connections import line_connections
from .multitest import benjamini_hochberg
from .space import Space

__all__ = [
    "Following",
    "RESULTS",
    "STOP_AFTER",
    "line_positions",
    "line_networks",
    "follow",
    "strongest_following",
    "with_q_values",
]

Array = NDArray[np.float64]
RESULTS = ("follows", "precedes", "not significant", "not tested", "not estimable")
# Exceedances after which the draws stop: p is then STOP_AFTER / draws, clearly not small.
STOP_AFTER = 10


@dataclass(frozen=True, slots=True)
class Following:
    """The test of one ordered pair of speakers of a conversation.

    Attributes
    ----------
    conversation, leader, follower : str
        The ordered pair.
    leader_lines, follower_lines : int
        Lines of each in the conversation.
    result : {"follows", "precedes", "not significant", "not tested", "not estimable"}
        "follows": the pair's test passes after the correction (q < alpha); "precedes": the
        reverse pair's does; "not significant": neither; "not tested": no permutations were
        asked for; "not estimable": a unit has fewer lines than the minimum, lies outside the
        space, or no follower line has the leader's lines on both sides.
    best_lag : int or None
        l*, in lines of the conversation (``None`` when not estimable).
    beyond : bool
        The following may lie beyond the lags tried: where l* lies in the upper half of the
        lags tried, the pair's contrast is looked at further out (up to twice the largest lag,
        its statistic only, no test) and peaks there beyond them; where the conversation allows
        no further lag, l* is the largest lag tried and the contrast still rises there.
    statistic : float
        S = C(l*), the mirror contrast at l* (NaN when not estimable).
    paired_lines : int
        Follower lines matched both back and ahead at l*.
    distance_back, distance_ahead : float
        Mean distance of the follower's lines to the leader's line l* back and l* ahead.
    max_lag : int
        The lags tried: 1 … max_lag each way (never more than the conversation's lines − 1).
    permutations : int
        Arrangements of the follower's lines drawn (0: not tested).
    p_value : float
        One-sided permutation p-value of S (NaN: not tested).
    q_value : float
        Benjamini–Hochberg q-value over all tested pairs of the analysis (NaN: not tested).
    sweep : tuple of float
        Mean distance of the follower's lines to their match at every lag −max_lag … +max_lag
        (NaN where nothing matched, and at lag 0); empty where not kept.
    sweep_counts : tuple of int
        Follower lines matched at every lag.
    contrast : tuple of float
        C(1 … max_lag); empty where not kept.

    Examples
    --------
    >>> import zavorer
    >>> result = zavorer.analyze("data/discourse.csv")
    >>> pair = result.following[0]
    >>> pair.leader, pair.follower, pair.result, pair.best_lag, round(pair.q_value, 4)
    ('E01-S1', 'E01-S2', 'follows', 3, 0.0128)
    >>> result.following.column("result")[:4].tolist()   # a whole field of every pair
    ['follows', 'not significant', 'not significant', 'precedes']
    """

    conversation: str
    leader: str
    follower: str
    leader_lines: int
    follower_lines: int
    result: str
    best_lag: int | None
    beyond: bool
    statistic: float
    paired_lines: int
    distance_back: float
    distance_ahead: float
    max_lag: int
    permutations: int = 0
    p_value: float = float("nan")
    q_value: float = float("nan")
    sweep: tuple[float, ...] = ()
    sweep_counts: tuple[int, ...] = ()
    contrast: tuple[float, ...] = ()


def line_networks(values: ArrayLike) -> Array:
    """Every line's own connection vector, normalised to length 1 (zero without a connection).

    Parameters
    ----------
    values : array_like, shape (lines, codes)

    Returns
    -------
    ndarray, shape (lines, connections)

    Examples
    --------
    >>> import numpy as np
    >>> import zavorer
    >>> zavorer.line_networks(np.array([[1, 1, 0], [1, 1, 1], [1, 0, 0]])).round(4)
    array([[1.    , 0.    , 0.    ],
           [0.5774, 0.5774, 0.5774],
           [0.    , 0.    , 0.    ]])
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

    Examples
    --------
    >>> import zavorer
    >>> block = next(zavorer.load_table("data/discourse.csv").blocks())
    >>> rows = zavorer.pool_lines(zavorer.line_connections(block.values), window=4)
    >>> units, networks = zavorer.unit_partials(rows, block.unit)
    >>> space = zavorer.fit_space(networks, units=units)
    >>> positions = zavorer.line_positions(block.values, space)   # lines × axes
    >>> positions.shape, positions[:2].round(3)
    ((195, 2), array([[ 0.199, -0.05 ],
           [ 0.005,  0.024]]))
    """
    return space.project(line_connections(values))


def _record(
    conversation: str,
    leader: str,
    follower: str,
    n_lead: int,
    n_fol: int,
    max_lag: int,
    sweeps: bool,
    found: PairsFollowing | None = None,
    row: int = 0,
    p: float = float("nan"),
    further: int | None = None,
) -> Following:
    if found is None or int(found.lag[row]) == 0:
        return Following(
            conversation,
            leader,
            follower,
            n_lead,
            n_fol,
            "not estimable",
            None,
            False,
            float("nan"),
            0,
            float("nan"),
            float("nan"),
            max_lag,
        )
    lag = int(found.lag[row])
    contrast = found.contrast[row]
    if further is not None:
        beyond = further > max_lag
    else:
        beyond = bool(
            lag == max_lag
            and max_lag > 1
            and np.isfinite(contrast[max_lag - 2])
            and contrast[max_lag - 1] > contrast[max_lag - 2]
        )
    distance = found.distance[row]
    return Following(
        conversation,
        leader,
        follower,
        n_lead,
        n_fol,
        "not tested",
        lag,
        beyond,
        float(found.statistic[row]),
        int(found.paired[row, lag - 1]),
        float(distance[max_lag + lag]),
        float(distance[max_lag - lag]),
        max_lag,
        int(found.draws[row]),
        p,
        float("nan"),
        tuple(distance.tolist()) if sweeps else (),
        tuple(found.matched[row].tolist()) if sweeps else (),
        tuple(contrast.tolist()) if sweeps else (),
    )


def follow(
    block: CodedTable,
    max_lag: int = 10,
    min_lines: int = 5,
    placed: Collection[str] | None = None,
    permutations: int = 0,
    seed: int = 0,
    networks: ArrayLike | None = None,
    sweeps: bool = True,
    permute_within: int = PERMUTE_WITHIN,
) -> list[Following]:
    """Test every ordered pair of speakers of one conversation for following.

    Parameters
    ----------
    block : CodedTable
        One conversation, lines in order.
    max_lag : int, default 10
        Largest lag, in lines; at most the conversation's lines minus one are tried.
    min_lines : int, default 5
        Lines each unit of a pair needs before its following is estimated.
    placed : collection of str, optional
        The units in the space; pairs with any other unit are not estimable. Default: every
        unit.
    permutations : int, default 0
        Most permutations of every estimable pair's test in this first pass (0: the statistic
        only, no p-value).
    seed : int, default 0
        The run's seed; every pair draws from its own stream of it.
    networks : array_like, shape (lines, connections), optional
        The lines' own networks, normalised (:func:`line_networks`); default: computed from the
        block's codes.
    sweeps : bool, default True
        Keep every pair's sweep and contrasts in its record; without, they are empty (large
        tables keep them out of the records the driver gathers).
    permute_within : int, default 16
        Permute each follower's lines within consecutive blocks of this many (0: all).

    Returns
    -------
    list of Following
        Every ordered pair of the conversation's units, sorted by leader, then follower;
        ``result`` is "not tested" or "not estimable" until the q-values are known
        (:func:`with_q_values`).

    Examples
    --------
    >>> import zavorer
    >>> block = next(zavorer.load_table("data/discourse.csv").blocks())   # conversation E01
    >>> pairs = zavorer.follow(block, permutations=99, seed=1)
    >>> len(pairs)   # every ordered pair of its four speakers
    12
    >>> best = max(pairs, key=lambda f: f.statistic)
    >>> best.leader, best.follower, best.best_lag, round(best.statistic, 3), best.p_value
    ('E01-S1', 'E01-S2', 3, 0.532, 0.01)
    """
    own = line_networks(block.values) if networks is None else as_matrix(networks)
    lag = max(1, min(max_lag, block.n_lines - 1))
    units, index = np.unique(block.unit, return_inverse=True)
    names = [str(u) for u in units]
    counts = np.bincount(index, minlength=len(names))
    conversation = str(block.conversation[0])
    ok = [
        int(counts[k]) >= min_lines and (placed is None or names[k] in placed)
        for k in range(len(names))
    ]
    pairs = [(a, b) for a in range(len(names)) for b in range(len(names)) if a != b]
    tested = [k for k, (a, b) in enumerate(pairs) if ok[a] and ok[b]]
    found = None
    leaders: NDArray[np.int64] | None = None
    followers: NDArray[np.int64] | None = None
    p_values = np.zeros(0)
    if tested:
        leaders = np.array([pairs[k][0] for k in tested], dtype=np.int64)
        followers = np.array([pairs[k][1] for k in tested], dtype=np.int64)
        found = follow_pairs(
            own,
            index.astype(np.int64),
            leaders,
            followers,
            max_lag=lag,
            draws=permutations,
            seeds=np.array(
                [
                    pair_seed(seed, conversation, names[a], names[b])
                    for a, b in zip(leaders, followers)
                ],
                dtype=np.uint64,
            ),
            stop_after=STOP_AFTER,
            block=permute_within,
        )
        p_values = found.p_values()
    further = _further_lags(own, index, found, leaders, followers, lag, block.n_lines, p_values)
    row_of = {k: r for r, k in enumerate(tested)}
    out = []
    for k, (a, b) in enumerate(pairs):
        r = row_of.get(k)
        out.append(
            _record(
                conversation,
                names[a],
                names[b],
                int(counts[a]),
                int(counts[b]),
                lag,
                sweeps,
                found if r is not None else None,
                r or 0,
                float(p_values[r]) if r is not None else float("nan"),
                further.get(r) if r is not None else None,
            )
        )
    return out


def _further_lags(
    own: NDArray[np.float64],
    index: NDArray[np.intp],
    found: PairsFollowing | None,
    leaders: NDArray[np.int64] | None,
    followers: NDArray[np.int64] | None,
    max_lag: int,
    n_lines: int,
    p_values: NDArray[np.float64],
) -> dict[int, int]:
    """Where the contrast of the pairs that may follow peaks when swept further out.

    An echo a few lines beyond the largest lag tried raises the contrast towards the edge and
    may peak just inside it by chance; the statistic alone (no permutations), swept to twice
    the largest lag, says whether the peak lies beyond. Only pairs that can pass the test are
    looked at (p <= 0.05, or every pair when none was tested). Keyed by the pair's row in
    ``found``; pairs not looked at, or without room in the conversation, are absent.
    """
    wider = min(2 * max_lag, n_lines - 1)
    if found is None or leaders is None or followers is None or wider <= max_lag:
        return {}
    untested = not np.isfinite(p_values).any()
    rows = np.flatnonzero((found.lag > 0) & (untested | (p_values <= 0.05)))
    if len(rows) == 0:
        return {}
    far = follow_pairs(
        own,
        index.astype(np.int64),
        leaders[rows],
        followers[rows],
        max_lag=wider,
        draws=0,
        seeds=np.zeros(len(rows), dtype=np.uint64),
        stop_after=0,
    )
    return {int(r): int(far.lag[k]) for k, r in enumerate(rows)}


def retest(
    block: CodedTable,
    pairs: Sequence[tuple[str, str]],
    draws: int,
    max_lag: int,
    seed: int,
    permute_within: int = PERMUTE_WITHIN,
) -> list[tuple[str, str, str, int, int, bool, bool]]:
    """Draw further permutations for some pairs of one conversation.

    The k-th arrangement of a pair depends only on its stream and k, so the first draws repeat
    those of the first pass and the count continues from there.

    Returns
    -------
    list of (conversation, leader, follower, draws, hits, exact, stopped)
    """
    own = line_networks(block.values)
    units, index = np.unique(block.unit, return_inverse=True)
    names = [str(u) for u in units]
    at = {u: k for k, u in enumerate(names)}
    conversation = str(block.conversation[0])
    leaders = np.array([at[a] for a, _ in pairs], dtype=np.int64)
    followers = np.array([at[b] for _, b in pairs], dtype=np.int64)
    found = follow_pairs(
        own,
        index.astype(np.int64),
        leaders,
        followers,
        max_lag=max(1, min(max_lag, block.n_lines - 1)),
        draws=draws,
        seeds=np.array([pair_seed(seed, conversation, a, b) for a, b in pairs], dtype=np.uint64),
        stop_after=STOP_AFTER,
        block=permute_within,
    )
    return [
        (
            conversation,
            a,
            b,
            int(found.draws[k]),
            int(found.hits[k]),
            bool(found.exact[k]),
            bool(found.stopped[k]),
        )
        for k, (a, b) in enumerate(pairs)
    ]


def strongest_following(following: Sequence[Following]) -> dict[str, Following]:
    """Per conversation, the pair that follows most clearly: the largest contrast among the
    pairs that follow (or, where none was tested, among all estimable pairs).

    Parameters
    ----------
    following : sequence of Following

    Returns
    -------
    dict of str to Following
        At most one per conversation, in the order first met.
    """
    records = Records.of(Following, following)
    result = records.column("result")
    untested = not np.any(np.isin(result, ("follows", "precedes", "not significant")))
    keep = (result == "not tested") if untested else (result == "follows")
    statistic = records.column("statistic")
    keep &= np.isfinite(statistic)
    candidates = np.flatnonzero(keep)
    conversations = records.column("conversation")[candidates].tolist()
    best: dict[str, tuple[float, int]] = {}
    for k, c, s in zip(candidates.tolist(), conversations, statistic[candidates].tolist()):
        if c not in best or s > best[c][0]:
            best[c] = (s, k)
    return {c: records[k] for c, (_, k) in best.items()}


def with_q_values(following: Sequence[Following], alpha: float) -> Records[Following]:
    """The pairs with Benjamini–Hochberg q-values over every tested pair, and their results.

    A tested pair follows where its q-value is below ``alpha``, precedes where the reverse pair
    follows, and is not significant otherwise.
    """
    records = Records.of(Following, following)
    q = benjamini_hochberg(np.array(records.column("p_value"), dtype=np.float64))
    result = np.array(records.column("result"), dtype=object)
    tested = np.isfinite(q)
    passes = tested & (q < alpha)
    key = list(
        zip(
            records.column("conversation").tolist(),
            records.column("leader").tolist(),
            records.column("follower").tolist(),
        )
    )
    follows = {k for k, ok in zip(key, passes.tolist()) if ok}
    reverse = np.array([(c, b, a) in follows for c, a, b in key], dtype=bool)
    result[tested] = "not significant"
    result[tested & reverse] = "precedes"
    result[passes] = "follows"
    return records.with_column("q_value", q).with_column("result", result)
