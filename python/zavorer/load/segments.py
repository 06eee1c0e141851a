"""Lines coded from a table of coded segments, as qualitative-analysis software exports them.

The line table holds one row per line (conversation, unit, line, group, perhaps text) and no
codes; the segment table one row per coded stretch: conversation, code, first line and last
line. A segment codes every line of its conversation whose number lies from its first to its
last line, both included; segments that overlap or repeat code a line once. A segment that
names a conversation the line table does not have, or a line number its conversation does not
have, is refused with one line naming the file, row and value: a segment that points nowhere
would otherwise vanish without a word.

The segments are read once, by the driver; each part of the line table is coded where it lies
(on a Dask worker too), and the driver checks that every segment's conversation and both of
its line numbers were found in some part.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass, replace
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd
from numpy.typing import NDArray

from .._memory import refuse_beyond_memory
from ..errors import ZavorerInputError
from ..settings import Columns, Reading
from .cells import _label_column, _line_column, _number
from .files import Conversion, DeclaredCodes, InputFile
from .plan import resolve
from .read import DATA_SUFFIXES, PROJECT_SUFFIXES, RawPart, Source, read_part

__all__ = [
    "SegmentTable",
    "read_segments",
    "segment_table",
    "code_part",
    "segment_reach",
    "coded_raw",
    "segments_file",
    "ROLES",
]

Array = NDArray[np.float64]
ROLES = ("conversation", "code", "first line", "last line")
# The names exports give these columns, besides the line table's own conversation column;
# compared without regard to case or surrounding spaces.
NAMES = {
    "conversation": ("document", "document name"),
    "code": ("code",),
    "first line": ("start", "begin", "beginning", "first line"),
    "last line": ("end", "last line"),
}
HINT = "name them with Reading(segment_columns=('CONVERSATION', 'CODE', 'FIRST', 'LAST'))"


@dataclass(frozen=True)
class SegmentTable:
    """A checked table of coded segments.

    Attributes
    ----------
    name : str
        The file, for messages.
    info : InputFile
        The file as read.
    columns : tuple of str
        Its conversation, code, first-line and last-line columns.
    codes : list of str
        The codes, sorted.
    conversation : ndarray of str
        Every segment's conversation.
    code : ndarray of int
        Every segment's code (a position in ``codes``).
    first, last : ndarray of float
        Every segment's first and last line number.
    rows : ndarray of int64
        Every segment's row in the file (1-based, header excluded).
    """

    name: str
    info: InputFile
    columns: tuple[str, str, str, str]
    codes: list[str]
    conversation: NDArray[np.str_]
    code: NDArray[np.intp]
    first: Array
    last: Array
    rows: NDArray[np.int64]


def _column(
    present: list[str], given: str | None, role: str, candidates: Sequence[str], name: str
) -> str:
    if given is not None:
        found = resolve(given, present)
        if found is None:
            raise ZavorerInputError(
                f"{name}: {role} column {given!r} not found (columns: {', '.join(present)})"
            )
        return found
    wanted = list(dict.fromkeys(c.strip().lower() for c in candidates))
    matches = [c for c in present if c.strip().lower() in wanted]
    if not matches:
        raise ZavorerInputError(
            f"{name}: no {role} column (looked for {', '.join(wanted)}; columns: "
            f"{', '.join(present)}); {HINT}"
        )
    if len(matches) > 1:
        raise ZavorerInputError(
            f"{name}: {matches[0]!r} and {matches[1]!r} may both be the {role} column; {HINT}"
        )
    return matches[0]


def read_segments(path: str, reading: Reading, columns: Columns) -> SegmentTable:
    """Read and check a table of coded segments.

    Parameters
    ----------
    path : str
        A CSV, text, Parquet or Excel file, read as a line table is (``reading.sep``,
        ``reading.encoding``).
    reading : Reading
        How files are read; ``segment_columns`` names the columns.
    columns : Columns
        The line table's columns (its conversation column is the first default name).

    Returns
    -------
    SegmentTable

    Raises
    ------
    ZavorerInputError
        With one line: a missing file or column, a blank cell, a line number that is no
        number, a first line after the last.
    """
    file = Path(path)
    if not file.exists():
        raise ZavorerInputError(f"segments file not found: {file}")
    if file.is_dir():
        raise ZavorerInputError(f"{file} is a folder; give the table of coded segments")
    suffix = file.suffix.lower()
    if suffix in PROJECT_SUFFIXES or suffix not in DATA_SUFFIXES:
        raise ZavorerInputError(
            f"{file.name}: coded segments are read from a table (.csv, .tsv, .txt, .parquet, .xlsx)"
        )
    raw = read_part(Source(file.name, path=str(file.resolve())), reading)
    assert raw.info is not None
    name = raw.name
    frame = raw.frame.reset_index(drop=True)
    present = [str(c) for c in frame.columns]
    given = reading.segment_columns or (None, None, None, None)
    found = [
        _column(
            present,
            given[k],
            role,
            ((columns.conversation,) if role == "conversation" else ()) + NAMES[role],
            name,
        )
        for k, role in enumerate(ROLES)
    ]
    if len(set(found)) < 4:
        raise ZavorerInputError(
            f"{name}: one column {sorted(found, key=found.count)[-1]!r} cannot hold two of "
            f"{', '.join(ROLES)}; {HINT}"
        )
    if len(frame) == 0:
        raise ZavorerInputError(f"{name}: the table of coded segments has no rows")
    conv_names, conv_rank = _label_column(frame[found[0]], found[0], name, "conversation")
    code_names, code_rank = _label_column(frame[found[1]], found[1], name, "code")
    # A code is its label without surrounding spaces, as in a long table.
    stripped = np.char.strip(code_names)
    codes, code_of = np.unique(stripped, return_inverse=True)
    first = _line_column(frame[found[2]], found[2], name)[0]
    last = _line_column(frame[found[3]], found[3], name)[0]
    after = np.flatnonzero(first > last)
    if len(after):
        r = int(after[0])
        raise ZavorerInputError(
            f"{name}, row {r + 1}: first line {_number(first[r])} is after last line "
            f"{_number(last[r])}"
        )
    return SegmentTable(
        name=name,
        info=raw.info,
        columns=(found[0], found[1], found[2], found[3]),
        codes=[str(c) for c in codes],
        conversation=conv_names[conv_rank],
        code=code_of.reshape(-1)[code_rank].astype(np.intp),
        first=first,
        last=last,
        rows=np.arange(1, len(frame) + 1, dtype=np.int64),
    )


@dataclass(frozen=True)
class CodedPart:
    """A part of the line table with its code columns, and what its lines told the segments.

    Attributes
    ----------
    raw : RawPart
        The part with one 0/1 column per code of the segments.
    present, has_first, has_last : ndarray of bool
        Per segment: whether the part holds its conversation, its first line, its last line.
    lines_coded : int
        Lines of the part that some segment codes.
    """

    raw: RawPart
    present: NDArray[np.bool_]
    has_first: NDArray[np.bool_]
    has_last: NDArray[np.bool_]
    lines_coded: int


def code_part(raw: RawPart, segments: SegmentTable, columns: Columns) -> CodedPart:
    """Code the lines of one part of the line table from the segments.

    Parameters
    ----------
    raw : RawPart
        The part as read.
    segments : SegmentTable
        The coded segments.
    columns : Columns
        The line table's conversation and line columns.

    Returns
    -------
    CodedPart

    Raises
    ------
    ZavorerInputError
        For a part that names codes of its own, lacks the conversation or line column, has a
        column named like a code, or holds a bad conversation or line cell.
    """
    name = raw.name
    if raw.declared is not None:
        raise ZavorerInputError(
            f"{name} brings its own codes ({raw.declared.by}); coded segments code a line table"
        )
    frame = raw.frame.reset_index(drop=True)
    present = [str(c) for c in frame.columns]
    found: list[str] = []
    for role, wanted in (("conversation", columns.conversation), ("line", columns.line)):
        col = resolve(wanted, present)
        if col is None:
            raise ZavorerInputError(
                f"{name}: {role} column {wanted!r} not found (columns: {', '.join(present)})"
            )
        found.append(col)
    for code in segments.codes:
        if resolve(code, present) is not None:
            raise ZavorerInputError(
                f"{name}: column {resolve(code, present)!r} has the name of a code of "
                f"{segments.name}; rename one"
            )
    n, k = len(frame), len(segments.codes)
    refuse_beyond_memory(name, n, k, f"codes of {segments.name}")
    conv_names, conv_rank = _label_column(frame[found[0]], found[0], name, "conversation")
    line = _line_column(frame[found[1]], found[1], name)[0]
    order = np.lexsort((line, conv_rank))
    sorted_line = line[order]
    bounds = np.searchsorted(conv_rank[order], np.arange(len(conv_names) + 1))
    which = pd.Index(conv_names).get_indexer(pd.Index(segments.conversation))
    present_mask = which >= 0
    has_first = np.zeros(len(which), dtype=bool)
    has_last = np.zeros(len(which), dtype=bool)
    flags = np.zeros((k, n), dtype=np.int8)  # codes × lines in sorted order
    for s in np.flatnonzero(present_mask).tolist():
        a, b = int(bounds[which[s]]), int(bounds[which[s] + 1])
        lines = sorted_line[a:b]
        lo = a + int(np.searchsorted(lines, segments.first[s], side="left"))
        hi = a + int(np.searchsorted(lines, segments.last[s], side="right"))
        has_first[s] = lo < b and sorted_line[lo] == segments.first[s]
        has_last[s] = hi > a and sorted_line[hi - 1] == segments.last[s]
        flags[segments.code[s], lo:hi] = 1
    values = np.zeros((n, k), dtype=np.int8)
    values[order] = flags.T
    codes = pd.DataFrame(values, columns=pd.Index(segments.codes), index=frame.index)
    coded = pd.concat([frame, codes], axis=1)
    declared = DeclaredCodes(tuple(segments.codes), f"the segments of {segments.name}")
    return CodedPart(
        RawPart(name, coded, raw.info, declared),
        present_mask,
        has_first,
        has_last,
        int(values.any(axis=1).sum()),
    )


def _overlapping(segments: SegmentTable) -> int:
    """Segments that repeat or overlap an earlier one of their code and conversation."""
    frame = pd.DataFrame(
        {
            "conversation": segments.conversation,
            "code": segments.code,
            "first": segments.first,
            "last": segments.last,
        }
    ).sort_values(["conversation", "code", "first", "last"], kind="stable")
    reach = frame.groupby(["conversation", "code"], sort=False)["last"].cummax()
    before = reach.groupby([frame["conversation"], frame["code"]], sort=False).shift(1)
    return int((frame["first"] <= before).sum())


def segment_table(columns: Columns, reading: Reading) -> SegmentTable:
    """The table of coded segments ``reading.segments`` names, for a line table of ``columns``.

    Raises
    ------
    ZavorerInputError
        When the line table names code columns or a label column of its own, and for the
        problems of :func:`read_segments`.
    """
    if columns.codes is not None or columns.long is not None:
        raise ZavorerInputError(
            "coded segments give the codes: name no code columns (Columns(codes=...)) or label "
            "column (Columns(long=...)) beside them"
        )
    assert reading.segments is not None
    return read_segments(reading.segments, reading, columns)


def segment_reach(
    part: CodedPart,
) -> tuple[NDArray[np.bool_], NDArray[np.bool_], NDArray[np.bool_], int]:
    """Which segments one coded part holds (conversation, first line, last line) and its lines coded."""
    return part.present, part.has_first, part.has_last, part.lines_coded


def coded_raw(part: CodedPart) -> RawPart:
    """The part as read, now with the code columns the segments give."""
    return part.raw


def segments_file(table: SegmentTable, reach: Sequence[Any]) -> InputFile:
    """The segment file, with what the conversion did, once every part is coded.

    Parameters
    ----------
    table : SegmentTable
        The segments, as :func:`segment_table` read them.
    reach : sequence
        :func:`segment_reach` of every part of the line table.

    Returns
    -------
    InputFile
        The segment file, with what the conversion did (segments read, lines coded, codes).

    Raises
    ------
    ZavorerInputError
        For a segment whose conversation or line numbers the line table does not have (naming
        the file, row and value).
    """
    found = list(reach)
    present = np.logical_or.reduce([f[0] for f in found])
    has_first = np.logical_or.reduce([f[1] for f in found])
    has_last = np.logical_or.reduce([f[2] for f in found])
    bad = np.flatnonzero(~(present & has_first & has_last))
    if len(bad):
        s = int(bad[0])
        conv = str(table.conversation[s])
        where = f"{table.name}, row {int(table.rows[s])}: conversation {conv!r}"
        if not present[s]:
            raise ZavorerInputError(f"{where} is not in the line table")
        column, value = (
            (table.columns[2], table.first[s])
            if not has_first[s]
            else (table.columns[3], table.last[s])
        )
        raise ZavorerInputError(f"{where} has no line {_number(value)} (column {column!r})")
    lines_coded = sum(f[3] for f in found)
    overlapping = _overlapping(table)
    n = len(table.rows)
    lines = [
        f"columns: conversation {table.columns[0]!r}, code {table.columns[1]!r}, first line "
        f"{table.columns[2]!r}, last line {table.columns[3]!r} (both included)",
        f"{n} segment{'s' if n != 1 else ''} of {len(table.codes)} codes code "
        f"{lines_coded} line{'s' if lines_coded != 1 else ''}",
    ]
    if overlapping:
        lines.append(
            f"{overlapping} segment{'s' if overlapping != 1 else ''} repeat or overlap another "
            "of their code and conversation; a line shared is coded once"
        )
    counts = {
        "segments": n,
        "codes": len(table.codes),
        "lines coded": lines_coded,
        "segments repeating or overlapping": overlapping,
    }
    info = replace(table.info, conversion=Conversion("segments", tuple(lines), counts))
    return info
