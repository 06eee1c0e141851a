"""The lines of an analysis in a compact form: who said them, where, and with which codes.

The HTML report leads from every number back to the lines behind it; it needs each line's
conversation, unit, line number and codes (and, where the table names one, what was said), not
the whole table. Codes are kept as lists of code indices per line (most lines carry few codes).
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

from .table import CodedTable, conversation_starts

# Beyond this many lines the report's page would weigh hundreds of megabytes: it leaves them out.
LINES_IN_REPORT = 250_000

__all__ = [
    "LINES_IN_REPORT",
    "LineDigest",
    "digest_conversation",
    "digest_table",
    "join_digests",
    "join_table_digests",
]


@dataclass(frozen=True)
class LineDigest:
    """Every line, in conversation and line order.

    Attributes
    ----------
    conversations : list of str
        Names; ``conversation`` indexes them.
    units : list of str
        Names; ``unit`` indexes them.
    conversation, unit : ndarray of int32, shape (lines,)
        Each line's conversation and unit.
    line : ndarray of float64, shape (lines,)
        Each line's number in the table.
    code_offsets : ndarray of int64, shape (lines + 1,)
        Line ``i`` carries the codes ``code_index[code_offsets[i]:code_offsets[i + 1]]``.
    code_index : ndarray of int32
        Indices into the analysed codes (those with a value above 0 on the line).
    text : list of str or None
        What was said on each line, where the table names a text column.
    """

    conversations: list[str]
    units: list[str]
    conversation: NDArray[np.int32]
    unit: NDArray[np.int32]
    line: NDArray[np.float64]
    code_offsets: NDArray[np.int64]
    code_index: NDArray[np.int32]
    text: list[str] | None

    @property
    def n_lines(self) -> int:
        """Number of lines."""
        return int(len(self.line))

    def codes_of(self, k: int) -> NDArray[np.int32]:
        """The code indices of line ``k``."""
        return self.code_index[self.code_offsets[k] : self.code_offsets[k + 1]]


def digest_conversation(block: CodedTable, keep: Sequence[int]) -> LineDigest:
    """The lines of one conversation (codes ``keep`` of the table, in that order)."""
    values = block.values[:, list(keep)]
    rows, cols = np.nonzero(values > 0)
    counts = np.bincount(rows, minlength=block.n_lines)
    units = sorted(set(block.unit.tolist()))
    index = {u: k for k, u in enumerate(units)}
    return LineDigest(
        conversations=[str(block.conversation[0])],
        units=units,
        conversation=np.zeros(block.n_lines, dtype=np.int32),
        unit=np.array([index[u] for u in block.unit.tolist()], dtype=np.int32),
        line=np.asarray(block.line, dtype=np.float64),
        code_offsets=np.concatenate([[0], np.cumsum(counts)]).astype(np.int64),
        code_index=cols.astype(np.int32),
        text=None if block.text is None else block.text.tolist(),
    )


def join_digests(parts: Sequence[LineDigest], units: Sequence[str]) -> LineDigest:
    """The digests of single conversations, in order, as one (units indexed into ``units``)."""
    where = {u: k for k, u in enumerate(units)}
    offsets = [np.zeros(1, dtype=np.int64)]
    base = 0
    for p in parts:
        offsets.append(p.code_offsets[1:] + base)
        base += int(p.code_offsets[-1])
    return LineDigest(
        conversations=[c for p in parts for c in p.conversations],
        units=list(units),
        conversation=np.concatenate(
            [np.full(p.n_lines, k, dtype=np.int32) for k, p in enumerate(parts)]
            or [np.zeros(0, dtype=np.int32)]
        ),
        unit=np.concatenate(
            [
                np.array([where[u] for u in p.units], dtype=np.int32)[p.unit]
                if p.units
                else np.zeros(0, dtype=np.int32)
                for p in parts
            ]
            or [np.zeros(0, dtype=np.int32)]
        ),
        line=np.concatenate([p.line for p in parts] or [np.zeros(0)]),
        code_offsets=np.concatenate(offsets),
        code_index=np.concatenate(
            [p.code_index for p in parts] or [np.zeros(0, dtype=np.int32)]
        ).astype(np.int32),
        text=None
        if not parts or any(p.text is None for p in parts)
        else [t for p in parts for t in p.text or []],
    )


def digest_table(table: CodedTable, keep: Sequence[int]) -> LineDigest:
    """The lines of a table of whole conversations (codes ``keep``), in table order."""
    values = table.values[:, list(keep)]
    rows, cols = np.nonzero(values > 0)
    counts = np.bincount(rows, minlength=table.n_lines)
    units, unit = np.unique(table.unit, return_inverse=True)
    conv = table.conversation
    starts = conversation_starts(conv)
    ids = np.zeros(len(conv), dtype=np.int32)
    ids[starts[1:]] = 1
    return LineDigest(
        conversations=conv[starts].tolist(),
        units=units.tolist(),
        conversation=np.cumsum(ids, dtype=np.int32),
        unit=unit.reshape(-1).astype(np.int32),
        line=np.asarray(table.line, dtype=np.float64),
        code_offsets=np.concatenate([[0], np.cumsum(counts)]).astype(np.int64),
        code_index=cols.astype(np.int32),
        text=None if table.text is None else table.text.tolist(),
    )


def join_table_digests(parts: Sequence[LineDigest], units: Sequence[str]) -> LineDigest:
    """Digests of tables of whole conversations as one, conversations in sorted order."""
    joined = join_digests(parts, units)
    names = [c for p in parts for c in p.conversations]
    # join_digests numbers the parts, not their conversations: renumber per conversation.
    local = np.concatenate(
        [p.conversation.astype(np.int64) for p in parts] or [np.zeros(0, dtype=np.int64)]
    )
    base = np.cumsum([0] + [len(p.conversations) for p in parts])
    part_of = joined.conversation.astype(np.int64)
    global_id = local + base[part_of] if len(local) else local
    rank = np.empty(len(names), dtype=np.int64)
    order_of_names = sorted(range(len(names)), key=names.__getitem__)
    rank[order_of_names] = np.arange(len(names))
    line_rank = rank[global_id] if len(global_id) else global_id
    order = np.argsort(line_rank, kind="stable")
    counts = np.diff(joined.code_offsets)[order]
    offsets = np.concatenate([[0], np.cumsum(counts)]).astype(np.int64)
    # Gather each line's codes in the new order.
    starts = joined.code_offsets[:-1][order]
    gather = np.repeat(starts - offsets[:-1], counts) + np.arange(int(offsets[-1]))
    return LineDigest(
        conversations=[names[k] for k in order_of_names],
        units=list(units),
        conversation=line_rank[order].astype(np.int32),
        unit=joined.unit[order],
        line=joined.line[order],
        code_offsets=offsets,
        code_index=joined.code_index[gather].astype(np.int32),
        text=None if joined.text is None else [joined.text[k] for k in order.tolist()],
    )
