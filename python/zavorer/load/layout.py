"""The checks across parts and the tables of whole conversations they lead to.

:func:`join_parts` reads every part's summary (a unit in two groups, conversations of one line,
conversations split across files, the clusters of the design); :func:`select_conversations` and
:func:`merge_pieces` then make tables of whole conversations.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass, field

import numpy as np

from ..errors import ZavorerInputError
from .cells import UNIT_JOIN, _number
from .part import RESTART_HINT, PartSummary, _blocks
from .plan import Plan
from .replication import Clusters, join_clusters
from .table import CodedTable, concat_tables, conversation_starts

__all__ = ["Layout", "join_parts", "select_conversations", "merge_pieces"]


@dataclass(frozen=True)
class Layout:
    """The conversations and units of the whole table.

    Attributes
    ----------
    conversations : list of str
        Sorted (conversations of a single line left out).
    holders : dict of str to list of int
        The parts holding each conversation (more than one: split across files).
    units : list of str
        Sorted.
    unit_groups : list of str
        The group of every unit ("" without groups).
    unit_lines : list of int
        Lines of every unit.
    unit_conversations : list of int
        Conversations of every unit.
    unit_clusters : list of str
        The cluster (level of replication) of every unit.
    clusters : Clusters
        The clusters, what they are and how many were joined (see :mod:`zavorer.load.replication`).
    groups : list of str
        Sorted (empty without groups).
    n_lines : int
        Lines of the table (those of conversations left out excluded).
    notes : list of str
        What the report should say.
    left_out : list of str
        Conversations of a single line, left out.
    read_as : list of str
        How a long table's gaps were read, for the report's first lines.
    read_counts : dict of str to int
        The counts those lines give, for ``summary.csv``.
    """

    conversations: list[str]
    holders: dict[str, list[int]]
    units: list[str]
    unit_groups: list[str]
    unit_lines: list[int]
    unit_conversations: list[int]
    unit_clusters: list[str]
    clusters: Clusters
    groups: list[str]
    n_lines: int
    notes: list[str]
    left_out: list[str] = field(default_factory=list)
    read_as: list[str] = field(default_factory=list)
    read_counts: dict[str, int] = field(default_factory=dict)


def join_parts(summaries: Sequence[PartSummary], plan: Plan) -> Layout:
    """Check the parts against each other and lay out the whole table.

    A conversation of a single line has no window, no order and no one to follow: it is left
    out (with the lines of its unit there), and the report names it.

    Parameters
    ----------
    summaries : sequence of PartSummary
        One per part, in part order.
    plan : Plan
        The column plan.

    Returns
    -------
    Layout

    Raises
    ------
    ZavorerInputError
        A unit in two groups in different parts, or no conversation of two lines or more.
    """
    groups: dict[str, tuple[str, str, int]] = {}
    convs: dict[str, set[str]] = {}
    lines: dict[str, int] = {}
    labels: dict[str, set[str]] = {}
    lone: dict[str, str] = {}
    for s in summaries:
        for u, (g, row) in s.units.items():
            first = groups.setdefault(u, (g, s.name, row))
            if first[0] != g:
                raise ZavorerInputError(
                    f"unit {u!r} is in group {first[0]!r} in {first[1]} (row {first[2]}) and in "
                    f"group {g!r} in {s.name} (row {row}); a unit belongs to one group"
                    + (RESTART_HINT if UNIT_JOIN not in u else "")
                )
        for u, cs in s.unit_conversations.items():
            convs.setdefault(u, set()).update(cs)
        for u, n in s.unit_lines.items():
            lines[u] = lines.get(u, 0) + n
        for c, ks in s.conversation_clusters.items():
            labels.setdefault(c, set()).update(ks)
        lone.update(s.lone)
    holders: dict[str, list[int]] = {}
    sizes: dict[str, int] = {}
    first_row: dict[str, tuple[str, int]] = {}
    for k, s in enumerate(summaries):
        for c, (n, row) in s.conversations.items():
            holders.setdefault(c, []).append(k)
            sizes[c] = sizes.get(c, 0) + n
            first_row.setdefault(c, (s.name, row))
    read_counts: dict[str, int] = {}
    read_as = _long_gaps(summaries, plan, holders, read_counts)
    notes: list[str] = []
    single = sorted(c for c in holders if sizes[c] == 1)
    if single:
        if len(single) == len(holders):
            name, row = first_row[single[0]]
            raise ZavorerInputError(
                f"{name}: every conversation has only one line (e.g. {single[0]!r}, row {row}); "
                "a conversation needs at least two"
            )
        for c in single:
            u = lone[c]
            lines[u] -= 1
            convs[u].discard(c)
            del holders[c]
        gone = sorted(u for u in lines if lines[u] == 0)
        for u in gone:
            del lines[u], convs[u], groups[u]
        shown = ", ".join(f"{c} (row {first_row[c][1]})" for c in single[:5])
        more = f" and {len(single) - 5} more" if len(single) > 5 else ""
        notes.append(
            f"{len(single)} conversation(s) of a single line left out (no window, no order, no "
            f"one to follow): {shown}{more}"
            + (f"; units left with no line: {', '.join(gone[:5])}" if gone else "")
        )
    conversations = sorted(holders)
    units = sorted(groups)
    reused = sorted((u for u in units if len(convs[u]) > 1), key=lambda u: (-len(convs[u]), u))
    columns = plan.columns
    if reused and columns.conversation not in columns.unit_columns:
        shown = ", ".join(f"{u} in {len(convs[u])}" for u in reused[:3])
        more = f" and {len(reused) - 3} more" if len(reused) > 3 else ""
        notes.append(
            f"{len(reused)} unit id(s) occur in more than one conversation ({shown}{more}); "
            "each is analysed as one unit across its conversations. If ids restart in every "
            "conversation, name units by both columns: "
            f"Columns(unit={[columns.conversation, *columns.unit_columns]!r})"
        )
    level = columns.cluster if columns.cluster is not None else "conversation"
    clusters = join_clusters(
        {u: convs[u] for u in units},
        {c: labels.get(c, set()) for c in conversations} if columns.cluster is not None else None,
        level,
    )
    if clusters.joined:
        what = "conversations" if columns.cluster is None else f"values of {level!r}"
        notes.append(
            f"units that speak in several conversations join them: {clusters.joined} of the "
            f"{len(clusters.names)} clusters (the level of replication of the tests) hold "
            f"several {what}"
        )
    unit_groups = [groups[u][0] for u in units]
    return Layout(
        conversations=conversations,
        holders=holders,
        units=units,
        unit_groups=unit_groups,
        unit_lines=[lines[u] for u in units],
        unit_conversations=[len(convs[u]) for u in units],
        unit_clusters=[clusters.of_unit[u] for u in units],
        clusters=clusters,
        groups=sorted(set(unit_groups)) if plan.has_groups else [],
        n_lines=sum(sizes[c] for c in conversations),
        notes=notes,
        left_out=single,
        read_as=read_as,
        read_counts=read_counts,
    )


def _long_gaps(
    summaries: Sequence[PartSummary],
    plan: Plan,
    holders: dict[str, list[int]],
    counts: dict[str, int],
) -> list[str]:
    """What the report says of a long table's gaps; a gap between two files is refused."""
    if plan.columns.long is None:
        return []
    if plan.long_gaps == "skip":
        return [
            "long table: the listed lines are the whole conversation (missing line numbers are "
            "no lines; Reading(long_gaps='uncoded') reads them as uncoded)"
        ]
    other = [s for s in summaries if s.line_kind != "whole"]
    if other:
        what = "times" if other[0].line_kind == "time" else "not whole numbers"
        return [
            f"long table: the line numbers of {other[0].name} are {what}, so no lines are "
            "missing between them: the listed lines are the whole conversation"
        ]
    for c, parts in holders.items():
        if len(parts) < 2:
            continue
        spans = sorted((summaries[k].spans[c], summaries[k].name) for k in parts)
        for ((_, last), a), ((first, _), b) in zip(spans[:-1], spans[1:]):
            if first - last > 1:
                raise ZavorerInputError(
                    f"long table: conversation {c!r} ends at line {_number(last)} in {a} and "
                    f"goes on at line {_number(first)} in {b}; the lines between them cannot be "
                    "read as uncoded lines across files: put the conversation in one file, or "
                    "take the listed lines as the whole conversation with "
                    "Reading(long_gaps='skip')"
                )
    added = sum(s.added_lines for s in summaries)
    counts["uncoded lines added where a long table's line numbers skip"] = added
    return [
        f"long table: {added:,} uncoded line(s) added where a conversation's line numbers skip "
        "(each of the unit of the line before it), so that windows and lags count every line "
        "(Reading(long_gaps='skip') takes the listed lines as whole)"
    ]


def select_conversations(table: CodedTable, conversations: Sequence[str]) -> CodedTable:
    """The lines of the given conversations of one part.

    Parameters
    ----------
    table : CodedTable
        A validated part.
    conversations : sequence of str
        The conversations wanted.

    Returns
    -------
    CodedTable
    """
    conv = table.conversation
    starts = conversation_starts(conv)
    if len(set(conversations)) == len(_blocks(conv, starts)[1]):
        return table
    keep = np.flatnonzero(np.isin(table.conversation, np.asarray(conversations, dtype=np.str_)))
    return table.take(keep)


def merge_pieces(pieces: Sequence[CodedTable]) -> CodedTable:
    """Join the pieces of conversations split across parts, checking their line numbers.

    Parameters
    ----------
    pieces : sequence of CodedTable
        The same conversations from several parts, in part order.

    Returns
    -------
    CodedTable

    Raises
    ------
    ZavorerInputError
        When a conversation has the same line number in two parts.
    """
    joined = concat_tables(pieces, ", ".join(dict.fromkeys(p.source for p in pieces)))
    owner = np.concatenate([np.full(p.n_lines, k) for k, p in enumerate(pieces)])
    conversation = np.concatenate([p.conversation for p in pieces])
    line = np.concatenate([p.line for p in pieces])
    rows = np.concatenate([p.rows for p in pieces])
    order = np.lexsort((owner, line, conversation))
    conv_s, line_s = conversation[order], line[order]
    repeated = np.flatnonzero((conv_s[1:] == conv_s[:-1]) & (line_s[1:] == line_s[:-1]))
    if len(repeated):
        k = int(repeated[0])
        a, b = order[k], order[k + 1]
        first, second = pieces[int(owner[a])].source, pieces[int(owner[b])].source
        where = (
            f"twice in {first} (rows {int(rows[a])} and {int(rows[b])})"
            if first == second
            else f"in {first} (row {int(rows[a])}) and in {second} (row {int(rows[b])})"
        )
        raise ZavorerInputError(
            f"conversation {str(conv_s[k])!r} has line {_number(line_s[k])} {where}"
        )
    return joined
