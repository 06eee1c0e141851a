"""The validated coded-discourse table.

A :class:`CodedTable` holds one row per line of discourse, ordered by conversation and line
number, with 0/1 (or count) code values and the labels of every line. It is what
:mod:`zavorer.load.part` makes of a file or a DataFrame; every later step trusts it.
"""

from __future__ import annotations

from collections.abc import Iterator, Sequence
from dataclasses import dataclass, field

import numpy as np
from numpy.typing import NDArray

__all__ = ["CodedTable", "concat_tables"]

Array = NDArray[np.float64]


@dataclass(frozen=True, repr=False)
class CodedTable:
    """A validated coded-discourse table, lines ordered by conversation and line number.

    Attributes
    ----------
    codes : list of str
        Code names, in the order of ``values``' columns.
    values : ndarray, shape (lines, codes)
        Code values: 0/1 flags or whole counts >= 0, C-ordered float64.
    unit, conversation, group : ndarray of str, shape (lines,)
        Labels of every line. A unit named by several columns is labelled by their values
        joined with " / ". ``group`` is "" for every line of a table without groups.
    line : ndarray, shape (lines,)
        Line number of every line; strictly increasing within a conversation.
    source : str
        Where the table came from, for messages.
    rows : ndarray of int64, shape (lines,)
        Each line's row in its source (1-based, header excluded), for messages.
    has_groups : bool
        Whether the table has a group column.
    text : ndarray of str, shape (lines,), or None
        What was said on every line, where the table names a text column.
    cluster : ndarray of str, shape (lines,), or None
        The cluster (level of replication) of every line, where the table names a cluster
        column; ``None``: the conversation.
    added_lines : int
        Uncoded lines validation added where a long table's line numbers skip (0 otherwise).
    line_kind : {"whole", "number", "time"}
        What the line column held as validated: whole numbers, other numbers, or times.

    Examples
    --------
    >>> import zavorer
    >>> table = zavorer.load_table("data/discourse.csv")
    >>> table.n_lines, table.codes[:3]
    (2983, ['Data', 'Technical', 'Modeling'])
    >>> table.unit[:2], table.conversation[:2], table.group[:2]
    (array(['E01-S2', 'E01-S1'], dtype='<U6'), array(['E01', 'E01'], dtype='<U3'), array(['expert', 'expert'], dtype='<U6'))
    >>> first = next(table.blocks())   # one conversation at a time
    >>> first.n_lines, first.conversations()
    (195, ['E01'])
    """

    codes: list[str]
    values: Array
    unit: NDArray[np.str_]
    conversation: NDArray[np.str_]
    group: NDArray[np.str_]
    line: Array
    source: str = "the table"
    rows: NDArray[np.int64] = field(default_factory=lambda: np.zeros(0, dtype=np.int64))
    has_groups: bool = True
    text: NDArray[np.str_] | None = None
    cluster: NDArray[np.str_] | None = None
    added_lines: int = 0
    line_kind: str = "whole"

    def __post_init__(self) -> None:
        if len(self.rows) != self.n_lines:
            object.__setattr__(self, "rows", np.arange(1, self.n_lines + 1, dtype=np.int64))

    def __repr__(self) -> str:
        return (
            f"<CodedTable {self.source}: {self.n_lines} lines, "
            f"{len(self.conversations())} conversations, {len(self.codes)} codes>"
        )

    @property
    def n_lines(self) -> int:
        """Number of lines (rows)."""
        return int(self.values.shape[0])

    def conversations(self) -> list[str]:
        """Conversation names in sorted order (the order of the table)."""
        return list(dict.fromkeys(self.conversation.tolist()))

    def blocks(self) -> Iterator[CodedTable]:
        """Yield one table per conversation, in sorted conversation order."""
        conv = self.conversation
        if len(conv) == 0:
            return
        starts = conversation_starts(conv)
        ends = np.r_[starts[1:], len(conv)]
        for a, b in zip(starts.tolist(), ends.tolist()):
            yield self.take(slice(a, b))

    def take(self, rows: slice | NDArray[np.intp]) -> CodedTable:
        """A table of the selected lines (kept in the given order)."""
        return CodedTable(
            codes=list(self.codes),
            values=np.ascontiguousarray(self.values[rows]),
            unit=self.unit[rows],
            conversation=self.conversation[rows],
            group=self.group[rows],
            line=np.ascontiguousarray(self.line[rows]),
            source=self.source,
            rows=self.rows[rows],
            has_groups=self.has_groups,
            text=None if self.text is None else self.text[rows],
            cluster=None if self.cluster is None else self.cluster[rows],
        )

    def select_codes(self, keep: Sequence[int]) -> CodedTable:
        """A table with only the code columns at the positions ``keep``."""
        return CodedTable(
            codes=[self.codes[k] for k in keep],
            values=np.ascontiguousarray(self.values[:, list(keep)]),
            unit=self.unit,
            conversation=self.conversation,
            group=self.group,
            line=self.line,
            source=self.source,
            rows=self.rows,
            has_groups=self.has_groups,
            text=self.text,
            cluster=self.cluster,
        )

    def unit_groups(self) -> dict[str, str]:
        """The group of every unit."""
        return dict(zip(self.unit.tolist(), self.group.tolist()))


def conversation_starts(conversation: NDArray[np.str_]) -> NDArray[np.intp]:
    """Where each conversation of lines grouped by conversation starts (empty for no lines)."""
    if len(conversation) == 0:
        return np.zeros(0, dtype=np.intp)
    starts: NDArray[np.intp] = np.flatnonzero(np.r_[True, conversation[1:] != conversation[:-1]])
    return starts


def concat_tables(tables: Sequence[CodedTable], source: str) -> CodedTable:
    """Join tables that hold different conversations into one, in conversation order.

    Parameters
    ----------
    tables : sequence of CodedTable
        Validated tables with the same codes, no conversation in two of them.
    source : str
        Name of the joined table.

    Returns
    -------
    CodedTable
    """
    first = tables[0]
    if len(tables) == 1:
        return CodedTable(
            first.codes,
            first.values,
            first.unit,
            first.conversation,
            first.group,
            first.line,
            source,
            first.rows,
            first.has_groups,
            first.text,
            first.cluster,
        )
    conversation = np.concatenate([t.conversation for t in tables])
    line = np.concatenate([t.line for t in tables])
    order = np.lexsort((line, conversation))
    return CodedTable(
        codes=list(first.codes),
        values=np.ascontiguousarray(np.concatenate([t.values for t in tables])[order]),
        unit=np.concatenate([t.unit for t in tables])[order],
        conversation=conversation[order],
        group=np.concatenate([t.group for t in tables])[order],
        line=np.ascontiguousarray(line[order]),
        source=source,
        rows=np.concatenate([t.rows for t in tables])[order],
        has_groups=first.has_groups,
        text=None
        if any(t.text is None for t in tables)
        else np.concatenate([t.text for t in tables if t.text is not None])[order],
        cluster=None
        if any(t.cluster is None for t in tables)
        else np.concatenate([t.cluster for t in tables if t.cluster is not None])[order],
    )
