"""The steps of the analysis that read lines.

Windows and following never cross a conversation, but the steps run on many conversations per
call: ``table_*`` take a :class:`~zavorer.load.table.CodedTable` of whole conversations (a part of
the data, on any worker), cut it into contiguous chunks of whole conversations of about
:data:`CHUNK_LINES` lines, and build every line's connections once per chunk with a few
vectorised calls whose windows restart at each conversation. What stays per conversation
(trajectories, following) loops over slices of those arrays. Every connection and every sum of
connections is a sum of products of whole code counts, exact in any order, so the records equal
those of one conversation at a time bit for bit (the tests hold them equal to the same records computed one conversation at a time).
The steps are top-level functions of plain arguments, so that they travel to Dask
workers; :mod:`zavorer.run.assemble` combines their records in sorted conversation order.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

from _ovik import adjacency, normalization

from ..load.lines import LineDigest, digest_table
from ..load.table import CodedTable, conversation_starts
from ..records import Records
from ..settings import Settings
from .connections import (
    across_rows,
    line_connections,
    pool_lines,
    rows_from_own,
    unit_sums,
)
from .following import Following, follow, retest
from .nesting import cooccurrence
from .space import Space
from .trajectories import (
    Move,
    PairDistance,
    Trajectory,
    fit_trajectory,
    pair_distance,
    unit_moves,
    unit_paths,
)

__all__ = [
    "ConversationDynamics",
    "dynamics_of",
    "TableCounts",
    "TableNetworks",
    "count_table",
    "table_networks",
    "TableDynamics",
    "table_dynamics",
    "join_dynamics",
    "table_retest",
    "CHUNK_LINES",
]

# Lines per chunk of whole conversations: long enough that the core's calls see long arrays,
# short enough that a chunk's few arrays of (lines × connections) stay small.
CHUNK_LINES = 1 << 16

Array = NDArray[np.float64]


@dataclass(frozen=True)
class ConversationDynamics:
    """Trajectories, curve distances and following of one conversation.

    Attributes
    ----------
    trajectories : list of Trajectory
    pairs : list of PairDistance
    following : list of Following
    too_short : int
        Unit paths too short for a curve.
    moves : list of Move
        Every placed unit's first and second half, projected (drift).
    """

    trajectories: list[Trajectory]
    pairs: list[PairDistance]
    following: list[Following]
    too_short: int
    moves: list[Move]


def dynamics_of(
    part: CodedTable,
    rows: Array,
    own: Array,
    settings: Settings,
    space: Space,
    placed: set[str],
    sweeps: bool = True,
) -> ConversationDynamics:
    """Trajectories, pair distances and following of one conversation from its lines' rows.

    Parameters
    ----------
    part : CodedTable
        One conversation, over the codes of the space.
    rows : ndarray, shape (lines, connections)
        What every line adds to its unit's network (``connection_rows``).
    own : ndarray, shape (lines, connections)
        Every line's own connections (``line_connections``).
    settings, space
        The run's choices and the fitted space.
    placed : set of str
        The units of the space.
    sweeps : bool, default True
        Keep the following sweeps in the records.
    """
    fits = [
        fit_trajectory(p, settings.max_degree)
        for p in unit_paths(part, rows, space, settings.settle)
        if p.unit in placed
    ]
    kept = [f for f in fits if f is not None]
    pairs = [pair_distance(a, b, part.line) for i, a in enumerate(kept) for b in kept[i + 1 :]]
    following = follow(
        part,
        settings.max_lag,
        settings.min_lines,
        placed,
        settings.permutations,
        settings.seed,
        normalization.normalize_networks(own),
        sweeps,
        settings.permute_within,
    )
    return ConversationDynamics(
        trajectories=kept,
        pairs=pairs,
        following=following,
        too_short=len(fits) - len(kept),
        moves=unit_moves(part, rows, space, placed),
    )


# -- many conversations per call ------------------------------------------------------------


def _chunks(conversation: NDArray[np.str_], size: int) -> list[tuple[int, int, NDArray[np.intp]]]:
    """Contiguous chunks of whole conversations of about ``size`` lines.

    Returns (start, stop, starts) per chunk: its lines and where each of its conversations
    starts, relative to the chunk.
    """
    n = len(conversation)
    if n == 0:
        return []
    starts = conversation_starts(conversation)
    bounds = np.r_[starts, n]
    out = []
    first = 0
    while first < len(starts):
        begin = int(bounds[first])
        # The last conversation that still ends within the chunk; at least one.
        last = int(np.searchsorted(bounds, begin + size, side="right")) - 1
        last = max(last, first + 1)
        out.append((begin, int(bounds[last]), starts[first:last] - begin))
        first = last
    return out


def _segments(n_lines: int, starts: NDArray[np.intp]) -> list[int]:
    """One id per line: the index of its conversation within the chunk."""
    ids = np.zeros(n_lines, dtype=np.int64)
    ids[starts[1:]] = 1
    out: list[int] = np.cumsum(ids).tolist()
    return out


@dataclass(frozen=True)
class TableCounts:
    """Lines per conversation and code co-occurrence of a table of whole conversations.

    Attributes
    ----------
    lines : dict of str to int
        Lines of every conversation, in table order.
    cooccurrence : ndarray of int64, shape (codes, codes)
    """

    lines: dict[str, int]
    cooccurrence: NDArray[np.int64]


def count_table(table: CodedTable) -> TableCounts:
    """Lines per conversation and the co-occurrence of the codes over the whole table."""
    conv = table.conversation
    starts = conversation_starts(conv)
    sizes = np.diff(np.r_[starts, len(conv)]).tolist()
    names = conv[starts].tolist()
    return TableCounts(dict(zip(names, sizes)), cooccurrence(table.values))


@dataclass(frozen=True)
class TableNetworks:
    """Partial unit networks of a table of whole conversations, under both readings.

    Attributes
    ----------
    units : list of str
        The table's units, sorted.
    within, across : ndarray, shape (units, connections)
        Their networks over the table's lines.
    lines : LineDigest or None
        The table's lines, compactly, in conversation order (``None`` when not asked for).
    """

    units: list[str]
    within: Array
    across: Array
    lines: LineDigest | None


def table_networks(
    table: CodedTable, keep: Sequence[int], window: int, digest: bool = True
) -> TableNetworks:
    """Partial networks of the units of a table of whole conversations, over the codes ``keep``.

    Each chunk's lines' own connections are built once and serve both readings. ``digest``:
    whether to keep the lines' digest (``lines`` is ``None`` otherwise).
    """
    part = table.select_codes(keep)
    units, inverse = np.unique(part.unit, return_inverse=True)
    k = adjacency.n_connections(len(keep))
    within = np.zeros((len(units), k))
    across = np.zeros((len(units), k))
    for start, stop, starts in _chunks(part.conversation, CHUNK_LINES):
        values = part.values[start:stop]
        own = line_connections(values)
        segments = _segments(stop - start, starts)
        idx = inverse[start:stop]
        within += unit_sums(pool_lines(own, window, segments), idx, len(units))
        across += unit_sums(across_rows(values, own, window, segments), idx, len(units))
        del own
    return TableNetworks(
        units=units.tolist(),
        within=within,
        across=across,
        lines=digest_table(table, keep) if digest else None,
    )


@dataclass(frozen=True)
class TableDynamics:
    """Trajectories, curve distances and following of a table of whole conversations, as columns.

    Attributes
    ----------
    conversations : list of str
        The table's conversations, in table order.
    counts : ndarray of int64, shape (conversations, 4)
        Trajectories, pairs, following records and moves of each conversation.
    too_short : int
        Unit paths too short for a curve.
    trajectories : Records of Trajectory
    pairs : Records of PairDistance
    following : Records of Following
    moves : Records of Move
        Each conversation's records together, in the table's order of conversations.
    """

    conversations: list[str]
    counts: NDArray[np.int64]
    too_short: int
    trajectories: Records[Trajectory]
    pairs: Records[PairDistance]
    following: Records[Following]
    moves: Records[Move]


def table_dynamics(
    table: CodedTable,
    keep: Sequence[int],
    settings: Settings,
    space: Space,
    sweeps: bool = True,
) -> TableDynamics:
    """Trajectories, pair distances and following of every conversation of a table.

    ``sweeps``: keep the following sweeps in the records. The records of each conversation are
    those of :func:`conversation_dynamics`, kept as columns (a tenth of their memory as objects).
    """
    part = table.select_codes(keep)
    placed = set(space.units)
    names: list[str] = []
    counts: list[tuple[int, int, int, int]] = []
    trajectories: list[Trajectory] = []
    pairs: list[PairDistance] = []
    following: list[Following] = []
    moves: list[Move] = []
    too_short = 0
    for start, stop, starts in _chunks(part.conversation, CHUNK_LINES):
        values = part.values[start:stop]
        own = line_connections(values)
        rows = rows_from_own(
            values, own, settings.window, settings.connect, _segments(stop - start, starts)
        )
        ends = np.r_[starts[1:], stop - start]
        for a, b in zip(starts.tolist(), ends.tolist()):
            block = part.take(slice(start + a, start + b))
            d = dynamics_of(block, rows[a:b], own[a:b], settings, space, placed, sweeps)
            names.append(str(block.conversation[0]))
            counts.append((len(d.trajectories), len(d.pairs), len(d.following), len(d.moves)))
            trajectories += d.trajectories
            pairs += d.pairs
            following += d.following
            moves += d.moves
            too_short += d.too_short
    return TableDynamics(
        conversations=names,
        counts=np.array(counts, dtype=np.int64).reshape(len(names), 4),
        too_short=too_short,
        trajectories=Records.from_records(Trajectory, trajectories),
        pairs=Records.from_records(PairDistance, pairs),
        following=Records.from_records(Following, following),
        moves=Records.from_records(Move, moves),
    )


def join_dynamics(
    parts: Sequence[TableDynamics],
) -> tuple[Records[Trajectory], Records[PairDistance], Records[Following], Records[Move], int]:
    """The records of several tables in sorted conversation order, and the short paths.

    Every conversation lies whole in one table, so sorting conversations, not records, gives
    one order whatever the tables.
    """
    names = [c for p in parts for c in p.conversations]
    order = np.array(sorted(range(len(names)), key=names.__getitem__), dtype=np.int64)
    counts = (
        np.concatenate([p.counts for p in parts]) if parts else np.zeros((0, 4), dtype=np.int64)
    )
    joined = []
    kinds: tuple[tuple[type, str], ...] = (
        (Trajectory, "trajectories"),
        (PairDistance, "pairs"),
        (Following, "following"),
        (Move, "moves"),
    )
    for k, (kind, field) in enumerate(kinds):
        sizes = counts[:, k]
        starts = np.r_[np.int64(0), np.cumsum(sizes)[:-1]]
        # The records of each conversation, conversations in sorted order.
        lengths = sizes[order]
        index = np.repeat(starts[order] - np.r_[np.int64(0), np.cumsum(lengths)[:-1]], lengths)
        index += np.arange(int(lengths.sum()), dtype=np.int64)
        joined.append(Records.gather(kind, [getattr(p, field) for p in parts], index))
    return joined[0], joined[1], joined[2], joined[3], sum(p.too_short for p in parts)


def table_retest(
    table: CodedTable,
    keep: Sequence[int],
    selection: dict[str, list[tuple[str, str]]],
    draws: int,
    settings: Settings,
) -> list[tuple[str, str, str, int, int, bool, bool]]:
    """Further permutations for the selected pairs of the conversations of a table.

    ``selection``: conversation -> its (leader, follower) pairs; conversations of other tables
    are skipped. Returns (conversation, leader, follower, draws, hits, exact, stopped).
    """
    part = table.select_codes(keep)
    out: list[tuple[str, str, str, int, int, bool, bool]] = []
    conv = part.conversation
    starts = conversation_starts(conv)
    ends = np.r_[starts[1:], len(conv)]
    for a, b in zip(starts.tolist(), ends.tolist()):
        name = str(conv[a])
        if name in selection:
            out += retest(
                part.take(slice(a, b)),
                selection[name],
                draws,
                settings.max_lag,
                settings.seed,
                settings.permute_within,
            )
    return out
