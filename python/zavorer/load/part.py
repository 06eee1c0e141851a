"""One part checked: its cells parsed (:mod:`zavorer.load.cells`), its lines sorted, its summary.

The part's checks are those a part can make alone; :mod:`zavorer.load.layout` makes the checks
across parts from the summaries.
"""

from __future__ import annotations

from dataclasses import dataclass, field

import numpy as np
import pandas as pd
from numpy.typing import NDArray

from .._memory import refuse_beyond_memory
from ..errors import ZavorerInputError
from ..settings import Reading
from .cells import (
    UNIT_JOIN,
    Array,
    _blank,
    _code_column,
    _joined,
    _label_column,
    _line_column,
    _number,
    _ranked,
    _rows,
    _text_column,
)
from .plan import Plan, resolve
from .read import RawPart
from .table import CodedTable, conversation_starts

__all__ = [
    "RESTART_HINT",
    "validate_part",
    "check_part",
    "part_table",
    "part_summary",
    "PartSummary",
    "summarize_part",
]

RESTART_HINT = (
    " (if unit ids restart in every conversation, name units by both: "
    "Columns(unit=('conversation', '<unit column>')))"
)


def validate_part(raw: RawPart, plan: Plan, reading: Reading) -> CodedTable:
    """Parse and check the cells of one part, and sort its lines.

    :func:`check_part` gives its summary too, from the labels' ranks that the checks found.

    Parameters
    ----------
    raw : RawPart
        The part as read.
    plan : Plan
        What its columns mean.
    reading : Reading
        How blank code cells are read.

    Returns
    -------
    CodedTable
        Lines ordered by conversation and line number.

    Raises
    ------
    ZavorerInputError
        With one line naming the part, column, row and value.
    """
    return _validated(raw, plan, reading)[0]


def check_part(raw: RawPart, plan: Plan, reading: Reading) -> tuple[CodedTable, PartSummary]:
    """:func:`validate_part` and :func:`summarize_part` of one part in one step."""
    table, unit_rank = _validated(raw, plan, reading)
    return table, summarize_part(table, unit_rank)


def part_table(checked: tuple[CodedTable, PartSummary]) -> CodedTable:
    """The table of a :func:`check_part` result."""
    return checked[0]


def part_summary(checked: tuple[CodedTable, PartSummary]) -> PartSummary:
    """The summary of a :func:`check_part` result."""
    return checked[1]


def _validated(raw: RawPart, plan: Plan, reading: Reading) -> tuple[CodedTable, NDArray[np.intp]]:
    frame = raw.frame.reset_index(drop=True)
    source = raw.name
    columns = plan.columns
    present = [str(c) for c in frame.columns]

    def col(name: str) -> pd.Series:
        found = resolve(name, present)
        assert found is not None  # the plan checked every part
        return frame[found]

    if len(frame) == 0:
        raise ZavorerInputError(f"{source}: the table has no rows")
    # Labels are kept as sorted distinct names and each row's rank among them: rows are
    # sorted and compared by rank, and the names are spelled out once, in line order.
    fold = plan.fold
    units = [_label_column(col(c), c, source, "unit", fold.get(c)) for c in columns.unit_columns]
    unit = units[0]
    for extra in units[1:]:
        unit = _joined(unit, extra)
    joined = fold.get(UNIT_JOIN.join(columns.unit_columns)) if len(units) > 1 else None
    if joined:
        unit = _ranked(np.asarray([joined.get(str(u), str(u)) for u in unit[0]]), unit[1])
    conversation = _label_column(
        col(columns.conversation),
        columns.conversation,
        source,
        "conversation",
        fold.get(columns.conversation),
    )
    if plan.has_groups and columns.group is not None:
        group = _label_column(
            col(columns.group), columns.group, source, "group", fold.get(columns.group)
        )
    else:
        group = (np.array([""], dtype=np.str_), np.zeros(len(frame), dtype=np.intp))
    line, line_kind = _line_column(col(columns.line), columns.line, source)
    rows = np.arange(1, len(frame) + 1, dtype=np.int64)
    cluster = (
        None
        if columns.cluster is None
        else _label_column(
            col(columns.cluster), columns.cluster, source, "cluster", fold.get(columns.cluster)
        )
    )

    added: NDArray[np.bool_] | None = None
    if columns.long is not None:
        values, order = _reshape_long(
            col(columns.long), plan, source, unit, conversation, group, line, cluster
        )
        if plan.long_gaps == "uncoded" and line_kind == "whole":
            values, order, line, added = _fill_gaps(
                values, order, line[order], conversation[1][order], source, len(plan.codes)
            )
        else:
            line = line[order]
    else:
        values = np.empty((len(frame), len(plan.codes)), dtype=np.float64)
        for k, name in enumerate(plan.codes):
            values[:, k] = _code_column(col(name), name, source, plan.counts, reading)
        # Ranks sort as the names do: the order of sorting by the names themselves.
        order = _line_order(conversation[1], line)
        if not _in_order(order, len(frame)):
            values = values[order]
        line = line if _in_order(order, len(frame)) else line[order]
    # order: the source row that stands for each line, lines in conversation and line order.
    # Rows already in line order (as files often are) are not copied again.
    taken: slice | NDArray[np.intp] = slice(None) if _in_order(order, len(frame)) else order
    unit_rank, group_rank = unit[1][taken], group[1][taken]
    text = None if columns.text is None else _text_column(col(columns.text))[taken]
    if text is not None and added is not None:
        text[added] = ""  # an added line was not said by anyone in the table
    table = CodedTable(
        codes=list(plan.codes),
        values=np.ascontiguousarray(values),
        unit=unit[0][unit_rank],
        conversation=conversation[0][conversation[1][taken]],
        group=group[0][group_rank],
        line=np.ascontiguousarray(line),
        source=source,
        rows=rows[taken],
        has_groups=plan.has_groups,
        text=text,
        cluster=None if cluster is None else cluster[0][cluster[1][taken]],
        added_lines=0 if added is None else int(added.sum()),
        line_kind=line_kind,
    )
    _check_part(table, unit_rank, group_rank)
    return table, unit_rank


def _in_order(order: NDArray[np.intp], rows: int) -> bool:
    """Whether ``order`` takes every one of ``rows`` rows where it stands."""
    return len(order) == rows and (
        rows == 0
        or int(order[0]) == 0
        and int(order[-1]) == rows - 1
        and bool((order[1:] > order[:-1]).all())
    )


def _line_order(rank: NDArray[np.intp], line: Array) -> NDArray[np.intp]:
    """Rows by conversation rank, then line number, then row: ``np.lexsort((line, rank))``.

    Whole line numbers are folded with the rank into one integer key, sorted stably.
    """
    if len(line):
        low, high = float(line.min()), float(line.max())
        span = high - low + 1
        if (
            high - low < 2**31
            and (int(rank.max()) + 1) * span < 2**62
            and (line == np.floor(line)).all()
        ):
            key = rank.astype(np.int64) * np.int64(span) + (line - low).astype(np.int64)
            return np.argsort(key, kind="stable")
    return np.lexsort((line, rank))


def _reshape_long(
    labels: pd.Series,
    plan: Plan,
    source: str,
    unit: tuple[NDArray[np.str_], NDArray[np.intp]],
    conversation: tuple[NDArray[np.str_], NDArray[np.intp]],
    group: tuple[NDArray[np.str_], NDArray[np.intp]],
    line: Array,
    cluster: tuple[NDArray[np.str_], NDArray[np.intp]] | None = None,
) -> tuple[Array, NDArray[np.intp]]:
    """One row per (line, code label) -> one row per line with a 0/1 column per label.

    Returns the lines' code values, in conversation and line order, and the row that stands for
    each line (its first).
    """
    rows = np.arange(len(labels))
    order = np.lexsort((rows, line, conversation[1]))
    conv_r, line_s = conversation[1][order], line[order]
    new_line = np.r_[True, (conv_r[1:] != conv_r[:-1]) | (line_s[1:] != line_s[:-1])]
    which = np.cumsum(new_line) - 1
    labelled = [("unit", unit), ("group", group)] + ([("cluster", cluster)] if cluster else [])
    for role, (names, ranks) in labelled:
        w = ranks[order]
        differs = np.flatnonzero((w[1:] != w[:-1]) & ~new_line[1:])
        if len(differs):
            k = int(differs[0])
            raise ZavorerInputError(
                f"{source}: conversation {str(conversation[0][conv_r[k]])!r}, line "
                f"{_number(line_s[k])}: rows {int(order[k]) + 1} and {int(order[k + 1]) + 1} "
                f"name different {role}s ({str(names[w[k]])!r} and {str(names[w[k + 1]])!r}); "
                f"the rows of one line share its {role}"
            )
    text = labels.astype(str).str.strip()
    same = plan.fold.get(plan.columns.long or "", {})
    if same:
        text = text.replace(same)
    filled = np.flatnonzero(~_blank(labels)[order])
    column = pd.Index(plan.codes).get_indexer(pd.Index(text.iloc[order[filled]]))
    values = np.zeros((int(which[-1]) + 1 if len(which) else 0, len(plan.codes)))
    values[which[filled], column] = 1.0
    return values, order[np.flatnonzero(new_line)]


def _fill_gaps(
    values: Array,
    order: NDArray[np.intp],
    line: Array,
    conversation: NDArray[np.intp],
    source: str,
    width: int,
) -> tuple[Array, NDArray[np.intp], Array, NDArray[np.bool_]]:
    """The lines of a long table with every whole line number missing between two listed lines
    of a conversation added as an uncoded line, of the unit of the line before it.

    Takes and returns (code values, the row standing for each line, line numbers) of lines in
    conversation and line order, and marks the added lines.
    """
    n = len(line)
    missing = np.zeros(n)
    if n > 1:
        same = conversation[1:] == conversation[:-1]
        missing[:-1] = np.where(same, line[1:] - line[:-1] - 1.0, 0.0)
    # Counted in floats first: line numbers far apart must be refused, not wrap around.
    total = n + float(missing.sum())
    if total == n:
        return values, order, line, np.zeros(n, dtype=bool)
    lines = int(min(total, 2.0**62))
    refuse_beyond_memory(source, lines, width + 4, "codes and labels (gaps in a long table)")
    if total >= 2.0**53:
        raise MemoryError(f"{source}: {total:.3g} lines with the gaps of a long table")
    repeat = missing.astype(np.int64) + 1
    total = int(total)
    which = np.repeat(np.arange(n), repeat)
    starts = np.cumsum(repeat) - repeat
    step = np.arange(total, dtype=np.int64) - starts[which]
    filled = np.zeros((total, values.shape[1]), dtype=np.float64)
    listed = step == 0
    filled[listed] = values
    return filled, order[which], line[which] + step, ~listed


def _check_part(
    table: CodedTable, unit_rank: NDArray[np.intp], group_rank: NDArray[np.intp]
) -> None:
    """Line numbers unique within a conversation; one group per unit.

    ``unit_rank`` and ``group_rank`` number the table's units and groups (equal names, equal
    numbers), line by line.
    """
    conv, line, rows = table.conversation, table.line, table.rows
    repeated = np.flatnonzero((conv[1:] == conv[:-1]) & (line[1:] == line[:-1]))
    if len(repeated):
        k = int(repeated[0])
        raise ZavorerInputError(
            f"{table.source}: conversation {str(conv[k])!r} has line {_number(line[k])} twice "
            f"({_rows(rows, k, k + 1)})"
        )
    if not table.has_groups:
        return
    # Any line whose group is not that of its unit's first line (in any order) at all?
    group_of = np.empty(int(unit_rank.max()) + 1 if len(unit_rank) else 0, dtype=group_rank.dtype)
    group_of[unit_rank[::-1]] = group_rank[::-1]
    if not (group_of[unit_rank] != group_rank).any():
        return
    by_row = np.argsort(rows, kind="stable")
    seen: dict[str, tuple[str, int]] = {}
    for k in by_row.tolist():
        u, g = str(table.unit[k]), str(table.group[k])
        first = seen.setdefault(u, (g, k))
        if first[0] != g:
            raise ZavorerInputError(
                f"{table.source}: unit {u!r} is in group {first[0]!r} ({_rows(rows, first[1])}) "
                f"and in group {g!r} ({_rows(rows, k)}); a unit belongs to one group"
                + _restart_hint(table, u)
            )


def _restart_hint(table: CodedTable, unit: str) -> str:
    if UNIT_JOIN in unit or len(set(table.conversation[table.unit == unit].tolist())) < 2:
        return ""
    return RESTART_HINT


@dataclass(frozen=True)
class PartSummary:
    """What the checks across parts need of one part.

    Attributes
    ----------
    name : str
        The part.
    conversations : dict of str to (int, int)
        Lines and first row of every conversation.
    units : dict of str to (str, int)
        Group and first row of every unit.
    unit_conversations : dict of str to list of str
        Conversations of every unit.
    unit_lines : dict of str to int
        Lines of every unit.
    lone : dict of str to str
        The unit of every conversation that has a single line in this part.
    conversation_clusters : dict of str to list of str
        The cluster labels of every conversation, where the table names a cluster column.
    spans : dict of str to (float, float)
        The first and last line number of every conversation.
    added_lines : int
        Uncoded lines added where a long table's line numbers skip.
    line_kind : str
        What the line column held (see :class:`~zavorer.load.table.CodedTable`).
    """

    name: str
    conversations: dict[str, tuple[int, int]]
    units: dict[str, tuple[str, int]]
    unit_conversations: dict[str, list[str]]
    unit_lines: dict[str, int]
    lone: dict[str, str] = field(default_factory=dict)
    conversation_clusters: dict[str, list[str]] = field(default_factory=dict)
    spans: dict[str, tuple[float, float]] = field(default_factory=dict)
    added_lines: int = 0
    line_kind: str = "whole"


def summarize_part(table: CodedTable, unit_rank: NDArray[np.intp] | None = None) -> PartSummary:
    """The conversations and units of one validated part.

    Parameters
    ----------
    table : CodedTable
    unit_rank : ndarray of intp, optional
        Each line's rank among the part's sorted unit labels, where validation found it (spares
        hashing the labels again).

    Returns
    -------
    PartSummary
    """
    conversations: dict[str, tuple[int, int]] = {}
    units: dict[str, tuple[str, int]] = {}
    unit_convs: dict[str, list[str]] = {}
    unit_lines: dict[str, int] = {}
    n = table.n_lines
    if n == 0:
        return PartSummary(table.source, conversations, units, unit_convs, unit_lines)
    conv, rows = table.conversation, table.rows
    starts = conversation_starts(conv)
    sizes = np.diff(np.r_[starts, n])
    lowest = np.minimum.reduceat(rows, starts)
    lone: dict[str, str] = {}
    spans: dict[str, tuple[float, float]] = {}
    for c, size, low, first in zip(
        conv[starts].tolist(), sizes.tolist(), lowest.tolist(), starts.tolist()
    ):
        conversations[c] = (size, low)
        spans[c] = (float(table.line[first]), float(table.line[first + size - 1]))
        if size == 1:
            lone[c] = str(table.unit[first])
    clusters: dict[str, list[str]] = {}
    if table.cluster is not None:
        pairs = pd.DataFrame({"c": conv, "k": table.cluster}).drop_duplicates()
        for c, k in zip(pairs["c"].tolist(), pairs["k"].tolist()):
            clusters.setdefault(str(c), []).append(str(k))
    # Units numbered in the order they first appear, as the dictionaries list them.
    rank = unit_rank
    if rank is None:
        unit, firsts = _factorize(table.unit)
    else:
        unit, firsts = _first_seen(rank)
    count = len(firsts)
    top = np.full(count, np.iinfo(np.int64).max, dtype=np.int64)
    np.minimum.at(top, unit, rows)
    at_top = np.flatnonzero(rows == top[unit])
    home = np.empty(count, dtype=np.intp)
    home[unit[at_top][::-1]] = at_top[::-1]  # the first line of the unit's lowest row
    lines = np.bincount(unit, minlength=count)
    names = table.unit[firsts].tolist()
    for u, g, r, k in zip(names, table.group[home].tolist(), top.tolist(), lines.tolist()):
        units[u] = (g, r)
        unit_convs[u] = []
        unit_lines[u] = k
    # Each unit's conversations in line order, a conversation listed again only after another.
    conv_code, conv_firsts = _blocks(conv, starts)
    by_unit = np.argsort(unit, kind="stable")
    u_s, c_s = unit[by_unit], conv_code[by_unit]
    keep = np.flatnonzero(np.r_[True, (u_s[1:] != u_s[:-1]) | (c_s[1:] != c_s[:-1])])
    conv_names = conv[conv_firsts].tolist()
    for u_k, c_k in zip(u_s[keep].tolist(), c_s[keep].tolist()):
        unit_convs[names[u_k]].append(conv_names[c_k])
    return PartSummary(
        table.source,
        conversations,
        units,
        unit_convs,
        unit_lines,
        lone,
        clusters,
        spans,
        table.added_lines,
        table.line_kind,
    )


def _first_seen(rank: NDArray[np.intp]) -> tuple[NDArray[np.intp], NDArray[np.intp]]:
    """:func:`_factorize` of labels known by their ranks (equal labels, equal ranks)."""
    n = len(rank)
    firsts = np.full(int(rank.max()) + 1 if n else 0, n, dtype=np.intp)
    firsts[rank[::-1]] = np.arange(n - 1, -1, -1)
    present = np.flatnonzero(firsts < n)
    seen = present[np.argsort(firsts[present], kind="stable")]
    code = np.empty(len(firsts), dtype=np.intp)
    code[seen] = np.arange(len(seen))
    return code[rank], firsts[seen]


def _blocks(
    labels: NDArray[np.str_], starts: NDArray[np.intp]
) -> tuple[NDArray[np.intp], NDArray[np.intp]]:
    """:func:`_factorize` of labels that run in blocks, read off the blocks when they are sorted."""
    heads = labels[starts]
    if (heads[1:] > heads[:-1]).all():
        flags = np.zeros(len(labels), dtype=np.intp)
        flags[starts] = 1
        return np.cumsum(flags) - 1, starts
    return _factorize(labels)


def _factorize(labels: NDArray[np.str_]) -> tuple[NDArray[np.intp], NDArray[np.intp]]:
    """Number labels in the order they first appear: (each label's number, first lines).

    Labels are hashed from their characters, numbered by hash, and checked against the first
    label of their number; should two labels share a hash, pandas numbers them instead.
    """
    n = len(labels)
    width = labels.dtype.itemsize // 4
    if n == 0 or width == 0:
        return np.zeros(n, dtype=np.intp), np.zeros(min(n, 1), dtype=np.intp)
    chars = np.ascontiguousarray(labels).view(np.uint32).reshape(n, width)
    hashed = np.zeros(n, dtype=np.uint64)
    for k in range(width):
        hashed *= np.uint64(1_000_003)
        hashed += chars[:, k]
    codes, uniques = pd.factorize(hashed)
    firsts = np.empty(len(uniques), dtype=np.intp)
    firsts[codes[::-1]] = np.arange(n - 1, -1, -1)
    if not (labels[firsts][codes] == labels).all():
        codes, uniques = pd.factorize(labels.astype(object))
        firsts = np.empty(len(uniques), dtype=np.intp)
        firsts[codes[::-1]] = np.arange(n - 1, -1, -1)
    return codes.astype(np.intp), firsts
