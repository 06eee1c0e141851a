"""Loading and validating a coded-discourse table.

A coded-discourse table has one row per line of discourse: a column naming the unit (usually
the speaker), one naming the conversation, one naming the group (condition), a line number,
and one column per code holding 0/1 flags or counts.
"""

from __future__ import annotations

import os
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Union

import numpy as np
import pandas as pd
from numpy.typing import NDArray

from .errors import ZavorerInputError

__all__ = ["CodedTable", "Columns", "load_table", "table_from_frame", "data_files", "concat_tables"]

Array = NDArray[np.float64]
Source = Union[str, "os.PathLike[str]", pd.DataFrame]

PARQUET_SUFFIXES = (".parquet", ".pq")
CSV_SUFFIXES = (".csv", ".tsv", ".txt")


@dataclass(frozen=True)
class Columns:
    """Names of the columns that carry the structure of a coded-discourse table.

    Parameters
    ----------
    unit, conversation, group, line : str
        Columns naming the unit (speaker), the conversation, the group (condition) and holding
        the line number within the conversation.
    codes : tuple of str or None
        Code columns; ``None`` takes every other column as a code.
    """

    unit: str = "speaker"
    conversation: str = "conversation"
    group: str = "condition"
    line: str = "line"
    codes: tuple[str, ...] | None = None

    def roles(self) -> list[tuple[str, str]]:
        """(role, column name) of the four structural columns, in a fixed order."""
        return [
            ("unit", self.unit),
            ("conversation", self.conversation),
            ("group", self.group),
            ("line", self.line),
        ]


@dataclass(frozen=True)
class CodedTable:
    """A validated coded-discourse table, lines ordered by conversation and line number.

    Attributes
    ----------
    codes : list of str
        Code names, in column order.
    values : ndarray, shape (lines, codes)
        Code values (0/1 or counts, finite and >= 0), C-ordered float64.
    unit, conversation, group : ndarray of str, shape (lines,)
        Labels of every line.
    line : ndarray, shape (lines,)
        Line number of every line within its conversation (strictly increasing within one).
    source : str
        Where the table came from, for messages.
    """

    codes: list[str]
    values: Array
    unit: NDArray[np.str_]
    conversation: NDArray[np.str_]
    group: NDArray[np.str_]
    line: Array
    source: str = "the table"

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
        starts = np.flatnonzero(np.r_[True, conv[1:] != conv[:-1]])
        ends = np.r_[starts[1:], len(conv)]
        for a, b in zip(starts.tolist(), ends.tolist()):
            yield self.take(slice(a, b))

    def take(self, rows: slice | NDArray[np.intp]) -> CodedTable:
        """A table of the selected rows (kept in the given order)."""
        return CodedTable(
            codes=list(self.codes),
            values=np.ascontiguousarray(self.values[rows]),
            unit=self.unit[rows],
            conversation=self.conversation[rows],
            group=self.group[rows],
            line=np.ascontiguousarray(self.line[rows]),
            source=self.source,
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
        )

    def unit_groups(self) -> dict[str, str]:
        """The group of every unit."""
        return dict(zip(self.unit.tolist(), self.group.tolist()))


def data_files(folder: Path) -> list[Path]:
    """The CSV or Parquet files of a folder, sorted by name (each file is one partition).

    Raises
    ------
    ZavorerInputError
        If the folder holds no such files, or holds both kinds.
    """
    files = sorted(p for p in folder.iterdir() if p.is_file() and not p.name.startswith("."))
    parquet = [p for p in files if p.suffix.lower() in PARQUET_SUFFIXES]
    csv = [p for p in files if p.suffix.lower() in CSV_SUFFIXES]
    if parquet and csv:
        raise ZavorerInputError(f"folder {folder} mixes CSV and Parquet files; keep one kind")
    if not parquet and not csv:
        raise ZavorerInputError(f"folder {folder} holds no .csv or .parquet files")
    return parquet or csv


def read_file(path: Path) -> pd.DataFrame:
    """Read one CSV or Parquet file into a DataFrame, with one-line errors.

    Parameters
    ----------
    path : Path
        A ``.parquet``/``.pq`` file is read as Parquet (needs pyarrow), anything else as CSV
        (``.tsv`` tab-separated).
    """
    if not path.exists():
        raise ZavorerInputError(f"data file not found: {path}")
    if path.is_dir():
        raise ZavorerInputError(f"{path} is a folder; give a CSV or Parquet file")
    try:
        if path.suffix.lower() in PARQUET_SUFFIXES:
            return pd.read_parquet(path)
        sep = "\t" if path.suffix.lower() == ".tsv" else ","
        # Cells as text: labels stay as written ("01" is not 1) and every file parses alike.
        return pd.read_csv(path, sep=sep, dtype=str)
    except ImportError:
        raise ZavorerInputError(
            f"reading {path.name} needs pyarrow: pip install 'zavorer[parquet]'"
        ) from None
    except pd.errors.EmptyDataError:
        raise ZavorerInputError(f"{path} is empty") from None
    except (OSError, UnicodeDecodeError, ValueError, pd.errors.ParserError) as e:
        first = str(e).strip().splitlines()[0] if str(e).strip() else type(e).__name__
        raise ZavorerInputError(f"cannot read {path}: {first}") from None


def load_table(source: Source, columns: Columns | None = None) -> CodedTable:
    """Load and validate a coded-discourse table.

    Parameters
    ----------
    source : str, path or pandas.DataFrame
        A CSV file, a Parquet file, a folder of CSV or Parquet files (read one by one and
        joined), or a DataFrame.
    columns : Columns, optional
        Column names; the default expects ``speaker``, ``conversation``, ``condition``,
        ``line`` and takes every other column as a code.

    Returns
    -------
    CodedTable
        Lines ordered by conversation and line number.

    Raises
    ------
    ZavorerInputError
        With a one-line message naming the file, column, row and problem: a missing file, an
        unknown column, a non-numeric, missing, negative or infinite code value, a missing
        label, a repeated line number within a conversation, a conversation with one line, a
        unit in two groups, or an empty table.

    Examples
    --------
    >>> import pandas as pd
    >>> from zavorer import Columns, load_table
    >>> df = pd.DataFrame({"speaker": ["a", "b", "a"], "conversation": "c1",
    ...                    "condition": "g", "line": [1, 2, 3],
    ...                    "Data": [1, 0, 1], "Design": [1, 1, 0]})
    >>> load_table(df).codes
    ['Data', 'Design']
    """
    columns = columns or Columns()
    if isinstance(source, pd.DataFrame):
        return table_from_frame(source, columns, "the DataFrame")
    path = Path(source)
    if path.is_dir():
        tables = [table_from_frame(read_file(f), columns, f.name) for f in data_files(path)]
        return concat_tables(tables, source=str(path))
    return table_from_frame(read_file(path), columns, path.name)


def _numbers(frame: pd.DataFrame, column: str, source: str, what: str) -> Array:
    """The column as float64, or a one-line error at its first bad row."""
    series = frame[column]
    if pd.api.types.is_bool_dtype(series.dtype) or pd.api.types.is_numeric_dtype(series.dtype):
        values = series.to_numpy(dtype=np.float64, na_value=np.nan)
    else:
        converted = pd.to_numeric(series, errors="coerce")
        values = converted.to_numpy(dtype=np.float64, na_value=np.nan)
        bad = np.flatnonzero(np.isnan(values) & series.notna().to_numpy())
        if len(bad):
            r = int(bad[0])
            raise ZavorerInputError(
                f"{source}: {what} column {column!r}, row {r + 1}: "
                f"{series.iloc[r]!r} is not a number"
            )
    missing = np.flatnonzero(np.isnan(values))
    if len(missing):
        raise ZavorerInputError(
            f"{source}: {what} column {column!r}, row {int(missing[0]) + 1}: missing value"
        )
    return np.array(values, dtype=np.float64)


def _labels(frame: pd.DataFrame, column: str, source: str, role: str) -> NDArray[np.str_]:
    series = frame[column]
    missing = np.flatnonzero(series.isna().to_numpy())
    if len(missing):
        raise ZavorerInputError(
            f"{source}: {role} column {column!r}, row {int(missing[0]) + 1}: missing value"
        )
    return np.array(series.astype(str).tolist(), dtype=np.str_)


def table_from_frame(frame: pd.DataFrame, columns: Columns, source: str) -> CodedTable:
    """Validate a DataFrame and build a :class:`CodedTable` from it.

    Parameters
    ----------
    frame : pandas.DataFrame
        One row per line of discourse. Row numbers in messages count its rows from 1.
    columns : Columns
        Column names.
    source : str
        Name of the data for messages (a file name, or "the DataFrame").

    Returns
    -------
    CodedTable

    Raises
    ------
    ZavorerInputError
        See :func:`load_table`.
    """
    present = [str(c) for c in frame.columns]
    listed = ", ".join(present)
    for role, name in columns.roles():
        if name not in present:
            raise ZavorerInputError(
                f"{source}: {role} column {name!r} not found (columns: {listed})"
            )
    structural = {name for _, name in columns.roles()}
    if columns.codes is not None:
        codes = list(columns.codes)
        for name in codes:
            if name not in present:
                raise ZavorerInputError(
                    f"{source}: code column {name!r} not found (columns: {listed})"
                )
            if name in structural:
                raise ZavorerInputError(
                    f"{source}: column {name!r} cannot be both a code and a label"
                )
    else:
        codes = [c for c in present if c not in structural]
    if len(codes) < 2:
        raise ZavorerInputError(
            f"{source}: need at least two code columns, found {len(codes)}"
            + (f" ({', '.join(codes)})" if codes else "")
        )
    if len(frame) == 0:
        raise ZavorerInputError(f"{source}: the table has no rows")

    frame = frame.reset_index(drop=True)
    values = np.empty((len(frame), len(codes)), dtype=np.float64)
    for k, name in enumerate(codes):
        col = _numbers(frame, name, source, "code")
        bad = np.flatnonzero(~np.isfinite(col) | (col < 0))
        if len(bad):
            r = int(bad[0])
            raise ZavorerInputError(
                f"{source}: code column {name!r}, row {r + 1}: {float(col[r])!r} is not a count "
                "(codes must be finite and >= 0)"
            )
        values[:, k] = col
    line = _numbers(frame, columns.line, source, "line")
    infinite = np.flatnonzero(~np.isfinite(line))
    if len(infinite):
        raise ZavorerInputError(
            f"{source}: line column {columns.line!r}, row {int(infinite[0]) + 1}: "
            "line numbers must be finite"
        )
    unit = _labels(frame, columns.unit, source, "unit")
    conversation = _labels(frame, columns.conversation, source, "conversation")
    group = _labels(frame, columns.group, source, "group")

    order = np.lexsort((line, conversation))
    table = CodedTable(
        codes=codes,
        values=np.ascontiguousarray(values[order]),
        unit=unit[order],
        conversation=conversation[order],
        group=group[order],
        line=np.ascontiguousarray(line[order]),
        source=source,
    )
    _check_structure(table, rows=order + 1)
    return table


def _check_structure(table: CodedTable, rows: NDArray[np.intp] | None) -> None:
    """Line numbers unique within a conversation, at least two lines each, one group per unit.

    ``rows`` gives each (sorted) line's row number in the source, for messages (``None`` when
    the lines come from several sources).
    """

    def where(*ks: int) -> str:
        if rows is None:
            return ""
        return f" (row{'s' if len(ks) > 1 else ''} {' and '.join(str(int(rows[k])) for k in ks)})"

    conv, line = table.conversation, table.line
    same_conv = conv[1:] == conv[:-1]
    repeated = np.flatnonzero(same_conv & (line[1:] == line[:-1]))
    if len(repeated):
        k = int(repeated[0])
        raise ZavorerInputError(
            f"{table.source}: conversation {str(conv[k])!r} has line {line[k]:g} twice"
            + where(k, k + 1)
        )
    starts = np.flatnonzero(np.r_[True, ~same_conv])
    sizes = np.diff(np.r_[starts, len(conv)])
    single = np.flatnonzero(sizes == 1)
    if len(single):
        k = int(starts[single[0]])
        raise ZavorerInputError(
            f"{table.source}: conversation {str(conv[k])!r} has only one line{where(k)}; "
            "a conversation needs at least two"
        )
    seen: dict[str, tuple[str, int]] = {}
    for k, (u, g) in enumerate(zip(table.unit.tolist(), table.group.tolist())):
        first = seen.setdefault(u, (g, k))
        if first[0] != g:
            raise ZavorerInputError(
                f"{table.source}: unit {u!r} is in group {first[0]!r}{where(first[1])} "
                f"and in group {g!r}{where(k)}; a unit belongs to one group"
            )


def concat_tables(tables: Sequence[CodedTable], source: str) -> CodedTable:
    """Join validated tables (for example one per file) into one, re-sorted.

    Raises
    ------
    ZavorerInputError
        If the tables have different codes, a unit is in two groups, or a conversation's line
        numbers repeat across tables.
    """
    if not tables:
        raise ZavorerInputError(f"{source}: no data")
    codes = tables[0].codes
    for t in tables[1:]:
        if t.codes != codes:
            raise ZavorerInputError(
                f"{t.source} has codes {', '.join(t.codes)} but {tables[0].source} has "
                f"{', '.join(codes)}"
            )
    groups: dict[str, tuple[str, str]] = {}
    for t in tables:
        for u, g in t.unit_groups().items():
            first = groups.setdefault(u, (g, t.source))
            if first[0] != g:
                raise ZavorerInputError(
                    f"unit {u!r} is in group {first[0]!r} in {first[1]} and in group {g!r} "
                    f"in {t.source}; a unit belongs to one group"
                )
    values = np.concatenate([t.values for t in tables])
    unit = np.concatenate([t.unit for t in tables])
    conversation = np.concatenate([t.conversation for t in tables])
    group = np.concatenate([t.group for t in tables])
    line = np.concatenate([t.line for t in tables])
    order = np.lexsort((line, conversation))
    joined = CodedTable(
        codes=list(codes),
        values=np.ascontiguousarray(values[order]),
        unit=unit[order],
        conversation=conversation[order],
        group=group[order],
        line=np.ascontiguousarray(line[order]),
        source=source,
    )
    _check_structure(joined, rows=None)
    return joined
