"""One validation path from raw parts to conversation tables, in one process or on Dask.

The path has the same steps on every route, so the same data give the same outcome and the same
messages whether a folder is read here or on workers:

1. :func:`profile_part` (per part, where the part lies): the kind of every column.
2. :func:`plan_columns` (once, from all profiles): which columns are codes, which are left out.
3. :func:`validate_part` (per part): cells parsed and checked, lines sorted, a :class:`CodedTable`.
4. :func:`summarize_part` (per part) and :func:`join_parts` (once): the checks across parts (a
   unit in two groups, conversations of one line, conversations split across files) and the
   units, groups and conversations of the whole table.
5. :func:`select_conversations` (per part) and :func:`merge_pieces` (per split conversation):
   tables of whole conversations, ready for the per-conversation steps.
"""

from __future__ import annotations

import datetime as dt
import re
from collections.abc import Sequence
from dataclasses import dataclass, field, replace
from decimal import Decimal, InvalidOperation

import numpy as np
import pandas as pd
from numpy.typing import NDArray

try:
    import pyarrow as pa  # type: ignore[import-untyped]
    import pyarrow.compute as pc  # type: ignore[import-untyped]
except ImportError:  # pyarrow is optional: text is then parsed by pandas alone
    pa = None
    pc = None

from .._memory import refuse_beyond_memory
from ..errors import ZavorerInputError
from ..settings import Columns, Reading
from .files import DeclaredCodes, InputFile
from .read import RawPart
from .replication import Clusters, join_clusters
from .table import CodedTable, concat_tables, conversation_starts

__all__ = [
    "ColumnProfile",
    "PartProfile",
    "Plan",
    "PartSummary",
    "Layout",
    "profile_part",
    "plan_columns",
    "validate_part",
    "check_part",
    "part_table",
    "part_summary",
    "summarize_part",
    "join_parts",
    "select_conversations",
    "merge_pieces",
    "resolve",
    "UNIT_JOIN",
]

Array = NDArray[np.float64]
# Joins the values of a unit named by several columns into one label.
UNIT_JOIN = " / "
KNOWN_CELLS = {"0": 0.0, "1": 1.0, "true": 1.0, "false": 0.0}
# Distinct cells parsed before the rest of a column that may be text.
FIRST_TRIED = 1024
# Whole numbers that every parser reads exactly, as float64 or int64.
PLAIN_WHOLE = r"^[0-9]{1,15}$"
RESTART_HINT = (
    " (if unit ids restart in every conversation, name units by both: "
    "Columns(unit=('conversation', '<unit column>')))"
)
# Text columns with at most this many distinct values may be code labels of a long table.
LONG_HINT_LABELS = 200


# --- profiles ---------------------------------------------------------------------------------


@dataclass(frozen=True)
class ColumnProfile:
    """What a column holds.

    Attributes
    ----------
    kind : {"binary", "count", "number", "text", "blank"}
        "binary": every non-blank cell is 0/1 (TRUE/FALSE and booleans included); "count":
        whole numbers >= 0, not all 0/1; "number": other numbers; "text": anything else;
        "blank": no cell filled.
    blanks : int
        Blank cells.
    example : str
        The first cell that is not 0/1 and its row, for messages ("" for binary columns).
    distinct : int
        Distinct values of a text column (up to a cap), to spot code labels.
    """

    kind: str
    blanks: int
    example: str = ""
    distinct: int = 0


@dataclass(frozen=True)
class LabelSet:
    """The labels of a label column of one part, as they are analysed.

    Attributes
    ----------
    role : str
        What the column is ("unit", "group", ...), for messages.
    names : tuple of str
        Distinct labels, surrounding whitespace removed, in the order they first appear.
    rows : tuple of int
        The row (1-based) where each label first appears.
    stripped : int
        Cells whose label had surrounding whitespace.
    """

    role: str
    names: tuple[str, ...]
    rows: tuple[int, ...]
    stripped: int


@dataclass(frozen=True)
class PartProfile:
    """The columns of one part.

    Attributes
    ----------
    name : str
        The part's name (its file).
    columns : list of str
        Column labels in order.
    kinds : dict of str to ColumnProfile
        Every column that is not a structural one.
    rows : int
        Rows of the part.
    labels : list of str or None
        Distinct code labels of a long table's label column.
    info : InputFile or None
        The file the part was read from.
    declared : DeclaredCodes or None
        The code columns the part names itself (a project's codebook).
    label_sets : dict of str to LabelSet
        The labels of every label column (unit, conversation, group, cluster, code label)
        found in the part, by the name :class:`Columns` gives it.
    """

    name: str
    columns: list[str]
    kinds: dict[str, ColumnProfile]
    rows: int
    labels: list[str] | None = None
    info: InputFile | None = None
    declared: DeclaredCodes | None = None
    label_sets: dict[str, LabelSet] = field(default_factory=dict)


def resolve(name: str, present: Sequence[str]) -> str | None:
    """The column called ``name``: exactly, or else the one column equal to it but for spaces.

    Headers often carry stray spaces ("speaker "), and names typed on a command line lose them.
    """
    if name in present:
        return name
    near = [c for c in present if c.strip() == name.strip()]
    return near[0] if len(near) == 1 else None


def _stringy(series: pd.Series) -> bool:
    return series.dtype == object or pd.api.types.is_string_dtype(series.dtype)


def _blank(series: pd.Series) -> NDArray[np.bool_]:
    blank = series.isna().to_numpy(dtype=bool)
    if _stringy(series):
        text = series.astype(str).str.strip()
        blank = blank | (text == "").to_numpy(dtype=bool)
    return blank


def _parse(series: pd.Series) -> tuple[Array, NDArray[np.bool_], NDArray[np.bool_]]:
    """Cells as numbers: (values, blank, not a number). TRUE/FALSE read as 1/0."""
    values, blank, bad, _ = _parse_cells(series)
    return values, blank, bad


def _parse_cells(
    series: pd.Series,
) -> tuple[Array, NDArray[np.bool_], NDArray[np.bool_], bool]:
    """:func:`_parse`, and whether every cell is exactly "0" or "1" (most code columns).

    Vectorised: text cells that are exactly "0" or "1" are looked up in one pass (in Arrow
    when pandas holds the strings there); every other cell is read through its distinct value,
    stripped, lowered and parsed once. When a cell is not a number, only the first such cell is
    sure to be marked (it is all any caller reports); the others may not be parsed at all.
    """
    if pd.api.types.is_bool_dtype(series.dtype) or pd.api.types.is_numeric_dtype(series.dtype):
        values: Array = series.to_numpy(dtype=np.float64, na_value=np.nan)
        return values, _blank(series), np.zeros(len(series), dtype=bool), False
    missing = series.isna().to_numpy(dtype=bool)
    text = series.astype(str)
    values = np.full(len(series), np.nan)
    strings = _arrow(text)
    if strings is not None:
        values, complete = _zero_one(strings)
        if complete:
            none = np.zeros(len(series), dtype=bool)
            return values, none, none.copy(), True
    todo = np.flatnonzero(np.isnan(values) & ~missing)
    blank = missing.copy()
    if strings is not None and len(todo) > FIRST_TRIED:
        # Plain whole numbers (line numbers, counts) read in Arrow, exact in any parser.
        rest = strings if len(todo) == len(text) else pc.take(strings, pa.array(todo))
        if pc.all(pc.match_substring_regex(rest, PLAIN_WHOLE)).as_py():
            values[todo] = pc.cast(rest, pa.int64()).to_numpy(zero_copy_only=False)
            todo = todo[:0]
    if len(todo):
        part = text if len(todo) == len(text) else text.iloc[todo]
        codes, uniques = part.factorize()
        distinct_values, distinct_blank = _parse_distinct(pd.Series(uniques))
        gone = codes < 0
        codes = np.where(gone, 0, codes)
        values[todo] = np.where(gone, np.nan, distinct_values[codes] if len(uniques) else np.nan)
        if _stringy(series):  # spaces make a blank cell only of text (as in _blank)
            blank[todo] = gone | (distinct_blank[codes] if len(uniques) else True)
    # A filled cell that is no number (nor TRUE/FALSE) reads as NaN: that is the bad cell.
    bad: NDArray[np.bool_] = np.isnan(values) & ~blank
    return values, blank, bad, False


def _zero_one(strings: pa.ChunkedArray) -> tuple[Array, bool]:
    """Cells that are exactly "0" or "1" as numbers, NaN elsewhere, in one pass; and whether
    every cell is one of them (most code columns)."""
    found = pc.index_in(strings, value_set=pa.array(["0", "1"], type=strings.type))
    # Arrow gives a null where no value matched: NaN once in NumPy.
    values: Array = np.asarray(found.to_numpy(zero_copy_only=False), dtype=np.float64)
    return values, found.null_count == 0


def _flags(mask: pa.ChunkedArray) -> NDArray[np.bool_]:
    """An Arrow boolean mask as a NumPy one, null counted as false."""
    return np.asarray(pc.fill_null(mask, False).to_numpy(zero_copy_only=False), dtype=bool)


def _arrow(series: pd.Series) -> pa.ChunkedArray | None:
    """The Arrow strings behind a text column, when pandas keeps them in Arrow."""
    if pa is None or not isinstance(series.dtype, pd.StringDtype):
        return None
    if series.dtype.storage != "pyarrow":
        return None
    arr = series.array.__arrow_array__()
    return arr if isinstance(arr, pa.ChunkedArray) else pa.chunked_array([arr])


def _parse_distinct(text: pd.Series) -> tuple[Array, NDArray[np.bool_]]:
    """Distinct cells as numbers, as :func:`_parse` reads them: (values, blank)."""
    stripped = text.str.strip()
    blank = (stripped == "").to_numpy(dtype=bool, na_value=False)
    known = pd.Index(list(KNOWN_CELLS)).get_indexer(pd.Index(stripped.str.lower()))
    table = np.array(list(KNOWN_CELLS.values()) + [np.nan])
    values: Array = table[known]  # -1 (unknown) picks the NaN at the end
    rest = np.flatnonzero((known < 0) & ~blank)
    if len(rest):
        values[rest] = _numbers(stripped.iloc[rest])
    return values, blank


def _numbers(text: pd.Series) -> Array:
    """Distinct stripped cells parsed as ``pandas.to_numeric`` parses them (NaN: no number).

    Plain whole numbers of at most 15 digits are exact in any parser and are cast at once. Of
    many distinct cells, the first few are tried first: a column of text is told by them,
    without parsing every word of it.
    """
    if text.str.fullmatch(PLAIN_WHOLE).all():
        whole: Array = np.asarray(text.astype(np.float64), dtype=np.float64)
        return whole
    if len(text) > FIRST_TRIED:
        head = _to_numeric(text.iloc[:FIRST_TRIED])
        if np.isnan(head).any():
            # Distinct cells come in the order they first appear: the first bad cell is here.
            return np.concatenate([head, np.full(len(text) - FIRST_TRIED, np.nan)])
    return _to_numeric(text)


def _to_numeric(text: pd.Series) -> Array:
    parsed = pd.to_numeric(text, errors="coerce")
    values: Array = np.asarray(parsed.to_numpy(dtype=np.float64, na_value=np.nan), dtype=np.float64)
    return values


def _cell(series: pd.Series, r: int) -> str:
    value = series.iloc[r]
    return repr(value) if isinstance(value, str) else repr(_plain(value))


def _plain(value: object) -> object:
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    if isinstance(value, (int, np.integer)):
        return int(value)
    if isinstance(value, (float, np.floating)):
        f = float(value)
        return int(f) if f.is_integer() and abs(f) < 2**53 else f
    return value


def _profile(series: pd.Series) -> ColumnProfile:
    values, blank, bad, zero_one = _parse_cells(series)
    if zero_one:
        return ColumnProfile("binary", 0)
    filled = ~blank
    blanks = int(blank.sum())
    if not filled.any():
        return ColumnProfile("blank", blanks)
    if bad.any():
        r = int(np.flatnonzero(bad)[0])
        distinct = int(series[filled].nunique()) if filled.sum() else 0
        return ColumnProfile("text", blanks, f"{_cell(series, r)} in row {r + 1}", distinct)
    v = values[filled]
    off = np.flatnonzero(filled & ~((values == 0.0) | (values == 1.0)))
    if len(off) == 0:
        return ColumnProfile("binary", blanks)
    example = f"{_cell(series, int(off[0]))} in row {int(off[0]) + 1}"
    whole = np.isfinite(v) & (v >= 0) & (v == np.floor(v))
    return ColumnProfile("count" if whole.all() else "number", blanks, example)


def _structural(frame: pd.DataFrame, columns: Columns) -> dict[str, str]:
    """Column label -> role, for the structural columns present in the frame."""
    present = [str(c) for c in frame.columns]
    found: dict[str, str] = {}
    for role, name in columns.roles():
        col = resolve(name, present)
        if col is not None:
            found.setdefault(col, role)
    if columns.long is not None:
        col = resolve(columns.long, present)
        if col is not None:
            found.setdefault(col, "code label")
    return found


def _repeated_header(frame: pd.DataFrame, name: str) -> None:
    """Refuse a row that repeats the header, as joining files with their headers leaves."""
    text = [c for c in frame.columns if pd.api.types.is_string_dtype(frame[c].dtype)]
    if len(text) < 2 or len(text) < len(frame.columns):
        return
    same = np.ones(len(frame), dtype=bool)
    for c in text:
        same &= (frame[c].astype(str).str.strip() == str(c).strip()).to_numpy(dtype=bool)
        if not same.any():
            return
    r = int(np.flatnonzero(same)[0])
    raise ZavorerInputError(
        f"{name}: row {r + 1} repeats the header (files joined with their headers?); remove it"
    )


def profile_part(raw: RawPart, columns: Columns) -> PartProfile:
    """The kinds of the non-structural columns of one part.

    Parameters
    ----------
    raw : RawPart
        The part as read.
    columns : Columns
        The user's column choices.

    Returns
    -------
    PartProfile
    """
    frame = raw.frame
    _repeated_header(frame, raw.name)
    structural = _structural(frame, columns)
    kinds = {str(c): _profile(frame[c]) for c in frame.columns if str(c) not in structural}
    present = [str(c) for c in frame.columns]
    label_sets: dict[str, LabelSet] = {}
    for role, name in _label_roles(columns):
        if name in label_sets:
            continue
        if role == "unit" and len(columns.unit_columns) > 1:
            found = [resolve(c, present) for c in columns.unit_columns]
            if all(c is not None for c in found):
                label_sets[name] = _label_set([frame[c] for c in found if c is not None], role)
            continue
        col = resolve(name, present)
        if col is not None:
            label_sets[name] = _label_set([frame[col]], role)
    labels = None
    if columns.long is not None and columns.long in label_sets:
        labels = sorted(label_sets[columns.long].names)
    return PartProfile(
        raw.name, present, kinds, len(frame), labels, raw.info, raw.declared, label_sets
    )


def _label_roles(columns: Columns) -> list[tuple[str, str]]:
    """(role, column) of the columns that hold labels, in the order messages name them.

    A unit named by several columns is compared as a whole ("c1 / S1" and "c2 / s1" are two
    units whatever the case), under its columns' names joined as its labels are.
    """
    roles = [(r, n) for r, n in columns.roles() if r not in ("line", "text", "unit")]
    roles.insert(0, ("unit", UNIT_JOIN.join(columns.unit_columns)))
    if columns.long is not None:
        roles.append(("code label", columns.long))
    return roles


# --- the plan ---------------------------------------------------------------------------------


@dataclass(frozen=True)
class Plan:
    """What every part's columns mean; the same for all parts.

    Attributes
    ----------
    columns : Columns
        The user's choices.
    codes : list of str
        The codes, in the order of the analysis.
    counts : bool
        Whether code values may be counts (codes named by the user) rather than 0/1.
    has_groups : bool
        Whether the table has a group column.
    left_out : list of (str, str)
        Columns that are neither structural nor codes, with the reason.
    notes : list of str
        What the report should say about the columns.
    codes_by : str
        Who named the codes when the data did ("the project's codebook"), else "".
    fold : dict of str to dict of str to str
        For a label column (by its name in :class:`Columns`), the look-alike labels to read as
        another spelling (``Reading(fold_labels=True)``).
    long_gaps : {"uncoded", "skip"}
        How missing line numbers of a long table are read (see :class:`Reading`).
    read_as : list of str
        What reading did to the cells (spaces removed, labels folded), for the report's first
        lines.
    read_counts : dict of str to int
        The counts those lines give, for ``summary.csv``.
    """

    columns: Columns
    codes: list[str]
    counts: bool
    has_groups: bool
    left_out: list[tuple[str, str]] = field(default_factory=list)
    notes: list[str] = field(default_factory=list)
    codes_by: str = ""
    fold: dict[str, dict[str, str]] = field(default_factory=dict)
    long_gaps: str = "uncoded"
    read_as: list[str] = field(default_factory=list)
    read_counts: dict[str, int] = field(default_factory=dict)


def _listed(columns: Sequence[str]) -> str:
    return ", ".join(columns)


def _why(kind: ColumnProfile) -> str:
    return {
        "count": f"counts, e.g. {kind.example}; name it in Columns(codes=...) to analyse it",
        "number": f"not whole numbers >= 0, e.g. {kind.example}",
        "text": f"not 0/1, e.g. {kind.example}",
        "blank": "empty",
    }.get(kind.kind, kind.kind)


def plan_columns(
    profiles: Sequence[PartProfile], columns: Columns, reading: Reading | None = None
) -> Plan:
    """Decide, from every part's profile, which columns are codes and how labels are read.

    Parameters
    ----------
    profiles : sequence of PartProfile
        One per part, in part order.
    columns : Columns
        The user's choices.
    reading : Reading, optional
        Whether look-alike labels are folded, how a long table's gaps are read.

    Returns
    -------
    Plan

    Raises
    ------
    ZavorerInputError
        A structural or named code column missing from a part, fewer than two codes, or
        labels that differ only in spelling (unless they are folded).
    """
    reading = reading if reading is not None else Reading()
    notes: list[str] = []
    for p in profiles:
        if p.rows == 0:
            raise ZavorerInputError(f"{p.name}: the table has no rows")
    read_as: list[str] = []
    read_counts: dict[str, int] = {}
    fold = _fold_labels(profiles, columns, reading.fold_labels, read_as, read_counts)
    plan = _plan(profiles, columns, notes, fold)
    return replace(
        plan, fold=fold, long_gaps=reading.long_gaps, read_as=read_as, read_counts=read_counts
    )


def _fold_labels(
    profiles: Sequence[PartProfile],
    columns: Columns,
    folding: bool,
    notes: list[str],
    counts: dict[str, int],
) -> dict[str, dict[str, str]]:
    """Look-alike labels of every label column over all parts: an error, or a fold map.

    Labels that differ only in case ("Expert", "expert"), or that write one number in two ways
    ("1", "1.0"), would silently be two units or two groups. Whitespace around labels is
    removed (and counted) before they are compared.
    """
    fold: dict[str, dict[str, str]] = {}
    stripped: dict[str, int] = {}
    folded: list[str] = []
    for role, name in _label_roles(columns):
        if name in fold or name in stripped:
            continue
        first: dict[str, tuple[str, int]] = {}
        count = 0
        for p in profiles:
            found = p.label_sets.get(name)
            if found is None:
                continue
            count += found.stripped
            for label, row in zip(found.names, found.rows):
                first.setdefault(label, (p.name, row))
        stripped[name] = count
        alike: dict[tuple[int, str], list[str]] = {}
        for label in first:
            alike.setdefault(_alike(label), []).append(label)
        sets = [labels for labels in alike.values() if len(labels) > 1]
        if not sets:
            continue
        what = f"{role} column {name!r}"
        if role == "unit" and len(columns.unit_columns) > 1:
            what = f"unit (columns {', '.join(repr(c) for c in columns.unit_columns)})"
        if not folding:
            several = len({p.name for p in profiles if name in p.label_sets}) > 1
            shown = " and ".join(
                f"{label!r} ({first[label][0] + ' ' if several else ''}row {first[label][1]})"
                for label in sets[0][:3]
            )
            more = f" and {len(sets) - 1} more such set(s)" if len(sets) > 1 else ""
            part = "" if several else f"{first[sets[0][0]][0]}: "
            raise ZavorerInputError(
                f"{part}{what} holds labels that differ only in case or in how "
                f"a number is written: {shown}{more}; they would be analysed apart. Correct "
                "the data, or read each set as its first spelling with "
                "Reading(fold_labels=True)"
            )
        fold[name] = {label: labels[0] for labels in sets for label in labels[1:]}
        folded += [
            f"{what}: " + ", ".join(repr(x) for x in labels[1:]) + f" as {labels[0]!r}"
            for labels in sets
        ]
    total = sum(stripped.values())
    if total:
        per = ", ".join(f"{n!r} {c:,}" for n, c in stripped.items() if c)
        notes.append(
            f"surrounding spaces removed from {total:,} label cell(s) ({per}): 'Anna ' is 'Anna'"
        )
        counts["label cells with surrounding spaces removed"] = total
    if folded:
        counts["look-alike labels folded"] = sum(len(m) for m in fold.values())
        shown = "; ".join(folded[:5]) + (f"; and {len(folded) - 5} more" if len(folded) > 5 else "")
        notes.append(f"look-alike labels read as their first spelling: {shown}")
    return fold


def _plan(
    profiles: Sequence[PartProfile],
    columns: Columns,
    notes: list[str],
    fold: dict[str, dict[str, str]],
) -> Plan:
    has_groups = columns.group is not None
    if columns.group is not None and columns.group_is_default:
        if all(resolve(columns.group, p.columns) is None for p in profiles):
            has_groups = False
            notes.append(
                f"no group column ({columns.group!r} not found): the steps that compare groups "
                "are skipped; name one with Columns(group=...)"
            )
    for p in profiles:
        for role, name in columns.roles():
            if role == "group" and not has_groups:
                continue
            if resolve(name, p.columns) is None:
                raise ZavorerInputError(
                    f"{p.name}: {role} column {name!r} not found (columns: {_listed(p.columns)})"
                )
        if columns.long is not None and resolve(columns.long, p.columns) is None:
            raise ZavorerInputError(
                f"{p.name}: code label column {columns.long!r} not found "
                f"(columns: {_listed(p.columns)})"
            )

    candidates: list[str] = []
    for p in profiles:
        candidates += [c for c in p.kinds if c not in candidates]

    if columns.long is not None:
        same = fold.get(columns.long, {})
        labels = sorted({same.get(label, label) for p in profiles for label in p.labels or []})
        if len(labels) < 2:
            raise ZavorerInputError(
                f"{profiles[0].name}: code label column {columns.long!r} holds "
                f"{len(labels)} label(s){' (' + labels[0] + ')' if labels else ''}; "
                "need at least two codes"
            )
        left = [(c, "not a structural column") for c in candidates]
        return Plan(columns, labels, False, has_groups, left, notes)

    if columns.codes is None and any(p.declared is not None for p in profiles):
        return _declared_plan(profiles, columns, candidates, has_groups, notes)

    if columns.codes is not None:
        codes = list(columns.codes)
        for p in profiles:
            for name in codes:
                if resolve(name, p.columns) is None:
                    raise ZavorerInputError(
                        f"{p.name}: code column {name!r} not found (columns: {_listed(p.columns)})"
                    )
                if resolve(name, p.columns) not in p.kinds:
                    raise ZavorerInputError(
                        f"{p.name}: column {name!r} cannot be both a code and a structural column"
                    )
        if len(codes) < 2:
            raise ZavorerInputError(
                f"need at least two codes, Columns(codes=...) names one ({codes[0]})"
                if codes
                else "need at least two codes"
            )
        named = {resolve(n, profiles[0].columns) for n in codes}
        left = [(c, "not named in Columns(codes=...)") for c in candidates if c not in named]
        return Plan(columns, codes, True, has_groups, left, notes)

    codes = []
    left = []
    for c in candidates:
        missing = [p.name for p in profiles if c not in p.kinds]
        if missing:
            left.append((c, f"not in {missing[0]}"))
            continue
        off = [(p.name, p.kinds[c]) for p in profiles if p.kinds[c].kind != "binary"]
        if off:
            name, kind = off[0]
            why = _why(kind)
            if len(profiles) > 1 and kind.example:
                why = why.replace(" in row ", f" in {name} row ")
            left.append((c, why))
        else:
            codes.append(c)
    if len(codes) < 2:
        where = profiles[0].name
        found = f"found {len(codes)}" + (f" ({', '.join(codes)})" if codes else "")
        hint = ""
        counted = [
            c for c, _ in left if any(c in p.kinds and p.kinds[c].kind == "count" for p in profiles)
        ]
        labels = [
            c
            for c in candidates
            if all(
                c in p.kinds
                and p.kinds[c].kind == "text"
                and 2 <= p.kinds[c].distinct <= LONG_HINT_LABELS
                and p.kinds[c].distinct < p.rows
                for p in profiles
            )
        ]
        if labels:
            hint = (
                f"; if each row holds one code label in {labels[0]!r} (a long table), "
                f"use Columns(long={labels[0]!r})"
            )
        elif counted:
            hint = (
                "; columns of counts are codes only when named, e.g. "
                f"Columns(codes={counted[:3]!r})"
            )
        raise ZavorerInputError(
            f"{where}: need at least two code columns (columns of 0/1 values), {found}{hint}"
        )
    return Plan(columns, codes, False, has_groups, left, notes)


def _declared_plan(
    profiles: Sequence[PartProfile],
    columns: Columns,
    candidates: list[str],
    has_groups: bool,
    notes: list[str],
) -> Plan:
    """The plan of parts that name their code columns: those, and no other 0/1 column."""
    first = next(p for p in profiles if p.declared is not None)
    assert first.declared is not None
    for p in profiles:
        if p.declared is None:
            raise ZavorerInputError(
                f"{p.name} names no codes of its own, unlike {first.name}; read them apart"
            )
        if p.declared.codes != first.declared.codes:
            other = sorted(set(p.declared.codes) ^ set(first.declared.codes))
            raise ZavorerInputError(
                f"{first.name} and {p.name} have different codes"
                + (f" ({other[0]!r} is in one only)" if other else " (in another order)")
                + "; read them apart"
            )
        declared = p.declared.codes
        for code in declared:
            if code not in p.kinds:
                raise ZavorerInputError(
                    f"{p.name}: code column {code!r} not found (columns: {_listed(p.columns)})"
                    if code not in p.columns
                    else f"{p.name}: column {code!r} cannot be both a code and a structural column"
                )
        notes += [n for n in p.declared.notes if n not in notes]
    codes = list(first.declared.codes)
    if len(codes) < 2:
        raise ZavorerInputError(
            f"{first.name}: need at least two codes, {first.declared.by} has "
            f"{len(codes)}" + (f" ({codes[0]})" if codes else "")
        )
    named = set(codes)
    left = [(c, f"not a code of {first.declared.by}") for c in candidates if c not in named]
    return Plan(columns, codes, False, has_groups, left, notes, first.declared.by)


# --- one part --------------------------------------------------------------------------------


def _code_column(
    series: pd.Series, name: str, source: str, counts: bool, reading: Reading
) -> Array:
    values, blank, bad, zero_one = _parse_cells(series)
    if zero_one:
        return values  # 0 and 1 are codes whether counts are allowed or not
    if bad.any():
        r = int(np.flatnonzero(bad)[0])
        raise ZavorerInputError(
            f"{source}: code column {name!r}, row {r + 1}: {_cell(series, r)} is not a number"
        )
    if blank.any():
        if not reading.blank_as_zero:
            r = int(np.flatnonzero(blank)[0])
            raise ZavorerInputError(
                f"{source}: code column {name!r}, row {r + 1}: blank cell; "
                "to read blank code cells as 0, use Reading(blank_as_zero=True)"
            )
        values = np.where(blank, 0.0, values)
    with np.errstate(invalid="ignore"):
        ok = np.isfinite(values) & (values >= 0) & (values == np.floor(values))
        if not counts:
            ok &= values <= 1
    if not ok.all():
        r = int(np.flatnonzero(~ok)[0])
        what = "a count (codes are 0/1 or whole numbers >= 0)" if counts else "0 or 1"
        raise ZavorerInputError(
            f"{source}: code column {name!r}, row {r + 1}: {_cell(series, r)} is not {what}"
        )
    return values


# Forms of an order column written as text, tried in this order; a column holds one of them.
# Only the order of lines counts, so "0:05" may be minutes and seconds or hours and minutes.
TIME_FORMS: tuple[tuple[str, str, str | None], ...] = (
    ("a time hh:mm:ss", r"\d{1,6}:[0-5]\d:[0-5]\d(?:\.\d{1,9})?", None),
    ("a time mm:ss", r"\d{1,8}:[0-5]\d(?:\.\d{1,9})?", None),
    ("a date-time YYYY-MM-DD hh:mm:ss", r".*", "%Y-%m-%d %H:%M:%S"),
    ("a date-time YYYY-MM-DD hh:mm:ss.f", r".*", "%Y-%m-%d %H:%M:%S.%f"),
    ("a date-time YYYY-MM-DDThh:mm:ss", r".*", "%Y-%m-%dT%H:%M:%S"),
    ("a date-time YYYY-MM-DDThh:mm:ss.f", r".*", "%Y-%m-%dT%H:%M:%S.%f"),
    ("a date-time YYYY-MM-DD hh:mm", r".*", "%Y-%m-%d %H:%M"),
    ("a date YYYY-MM-DD", r".*", "%Y-%m-%d"),
    ("an elapsed time 'N days hh:mm:ss'", r"\d+ days? \d{1,2}:[0-5]\d:[0-5]\d(?:\.\d{1,9})?", None),
)
TIME_HINT = "a number or a time (hh:mm:ss, mm:ss, YYYY-MM-DD hh:mm:ss)"


def _line_column(series: pd.Series, name: str, source: str) -> tuple[Array, str]:
    """The order of lines: (values, kind), kind "whole", "number" or "time".

    Numbers are read as numbers; times of day, date-times and elapsed times (typed, or text
    of one of :data:`TIME_FORMS`) as seconds, of which only the order counts.
    """
    where = f"{source}: line column {name!r}"
    if pd.api.types.is_datetime64_any_dtype(series.dtype) or pd.api.types.is_timedelta64_dtype(
        series.dtype
    ):
        missing = np.flatnonzero(series.isna().to_numpy())
        if len(missing):
            raise ZavorerInputError(f"{where}, row {int(missing[0]) + 1}: missing value")
        return _seconds(series), "time"
    values, blank, bad = _parse(series)
    if bad.any():
        return _times(series, where, int(np.flatnonzero(bad)[0])), "time"
    if blank.any():
        r = int(np.flatnonzero(blank)[0])
        raise ZavorerInputError(f"{where}, row {r + 1}: missing value")
    if pd.api.types.is_bool_dtype(series.dtype):
        raise ZavorerInputError(f"{where} holds TRUE/FALSE, not numbers")
    infinite = np.flatnonzero(~np.isfinite(values))
    if len(infinite):
        raise ZavorerInputError(
            f"{where}, row {int(infinite[0]) + 1}: "
            f"{_cell(series, int(infinite[0]))} is not a finite number"
        )
    return values, "whole" if bool((values == np.floor(values)).all()) else "number"


def _seconds(stamps: pd.Series) -> Array:
    """Typed times as seconds: date-times since the epoch (in UTC when zoned), durations."""
    if pd.api.types.is_timedelta64_dtype(stamps.dtype):
        elapsed = stamps.dt.total_seconds()
    else:
        if stamps.dt.tz is not None:
            stamps = stamps.dt.tz_convert(None)  # instants, not wall times, order the lines
        elapsed = (stamps - pd.Timestamp(0)) / pd.Timedelta(seconds=1)
    return np.asarray(elapsed.to_numpy(dtype=np.float64), dtype=np.float64)


def _times(series: pd.Series, where: str, bad: int) -> Array:
    """A line column that is not all numbers, read as times of one form, or a one-line error.

    ``bad`` is the first row that is no number. The form is the first cell's: a number (then
    ``bad`` is a time or no value at all), a typed time, or the first of :data:`TIME_FORMS`
    that reads it; every other cell must be of the same form.
    """
    blank = _blank(series)
    if blank.any():
        r = int(np.flatnonzero(blank)[0])
        raise ZavorerInputError(f"{where}, row {r + 1}: missing value")
    first = series.iloc[0]
    if series.dtype == object and not isinstance(first, str):
        typed = _typed_times(series, where)
        if typed is not None:
            return typed
    text = series.astype(str).str.strip()
    head = str(text.iloc[0])
    if not np.isnan(_parse(series.iloc[:1])[0][0]):
        form = _time_form(str(text.iloc[bad]))
        if form is None:
            raise ZavorerInputError(f"{where}, row {bad + 1}: {_cell(series, bad)} is not a number")
        raise ZavorerInputError(
            f"{where}, row {bad + 1}: {_cell(series, bad)} is {form[0]}, but row 1 holds a "
            f"number ({_cell(series, 0)}); the column must hold numbers or times of one form"
        )
    form = _time_form(head)
    if form is None:
        raise ZavorerInputError(f"{where}, row 1: {_cell(series, 0)} is not {TIME_HINT}")
    label, pattern, fmt = form
    codes, uniques = text.factorize()
    distinct = pd.Series(uniques)
    parsed = _read_times(distinct, pattern, fmt)
    failed = np.flatnonzero(parsed.isna().to_numpy())
    if len(failed):
        r = int(np.flatnonzero(np.isin(codes, failed))[0])
        raise ZavorerInputError(
            f"{where}, row {r + 1}: {_cell(series, r)} is not {label} like row 1 "
            f"({_cell(series, 0)}); the column must hold times of one form"
        )
    seconds = _seconds(parsed)
    return np.asarray(seconds[codes], dtype=np.float64)


def _time_form(cell: str) -> tuple[str, str, str | None] | None:
    """The first of :data:`TIME_FORMS` that reads ``cell``."""
    for form in TIME_FORMS:
        if not _read_times(pd.Series([cell]), form[1], form[2]).isna().iloc[0]:
            return form
    return None


def _read_times(text: pd.Series, pattern: str, fmt: str | None) -> pd.Series:
    """Text cells read with one form (NaT where a cell is not of it)."""
    match = text.str.fullmatch(pattern).fillna(False).to_numpy(dtype=bool)
    if fmt is not None:
        stamps = pd.to_datetime(text.where(match), format=fmt, errors="coerce")
        return stamps
    cells = text.where(match)
    if pattern == TIME_FORMS[1][1]:
        # mm:ss, minutes past 59 too (or hh:mm: the order is the same).
        parts = cells.str.extract(r"^(\d+):(\d\d(?:\.\d+)?)$")
        return pd.to_timedelta(pd.to_numeric(parts[0]), unit="m") + pd.to_timedelta(
            pd.to_numeric(parts[1]), unit="s"
        )
    return pd.to_timedelta(cells, errors="coerce")


def _typed_times(series: pd.Series, where: str) -> Array | None:
    """An object column of typed times (as Excel and Parquet give them), or ``None``.

    Times of day are seconds since midnight, date-times and durations as for typed columns;
    a cell of another type than the first is an error naming it.
    """
    cells = series.tolist()
    kinds = (
        (dt.time, "a time of day"),
        ((dt.datetime, dt.date), "a date-time"),
        (dt.timedelta, "an elapsed time"),
    )
    found = next(((k, what) for k, what in kinds if isinstance(cells[0], k)), None)
    if found is None:
        return None
    kind, label = found
    for r, value in enumerate(cells):
        if not isinstance(value, kind):
            raise ZavorerInputError(
                f"{where}, row {r + 1}: {_cell(series, r)} is not {label} like row 1 "
                f"({_cell(series, 0)}); the column must hold times of one form"
            )
    if kind is dt.time:
        return np.array(
            [v.hour * 3600.0 + v.minute * 60.0 + v.second + v.microsecond / 1e6 for v in cells],
            dtype=np.float64,
        )
    try:
        typed = pd.to_timedelta(series) if kind is dt.timedelta else pd.to_datetime(series)
    except (ValueError, TypeError) as e:  # zoned and plain date-times, or several zones
        raise ZavorerInputError(f"{where}: date-times that cannot be ordered ({e})") from None
    return _seconds(pd.Series(typed))


def _label_values(series: pd.Series) -> tuple[NDArray[np.intp], list[str], NDArray[np.bool_]]:
    """A label column as (each row's distinct label, the labels as written, blank rows).

    Distinct labels come in the order they first appear. A typed number is written as a CSV
    file would hold it: 3.0 (in a float or an object column) is the id "3".
    """
    strings = _arrow(series)
    if strings is not None and strings.null_count == 0:
        distinct = pc.unique(strings)
        codes = np.asarray(
            pc.index_in(strings, value_set=distinct).to_numpy(zero_copy_only=False), dtype=np.intp
        )
        return codes, distinct.to_pylist(), np.zeros(len(codes), dtype=bool)
    found, uniques = pd.factorize(series)
    codes = np.asarray(found, dtype=np.intp)
    missing = codes < 0
    return np.where(missing, 0, codes), [_label_text(x) for x in uniques.tolist()], missing


def _label_text(value: object) -> str:
    if isinstance(value, str):
        return value
    if isinstance(value, (float, np.floating)) and not isinstance(value, bool):
        return _float_label(float(value))
    return str(value)


def _label_column(
    series: pd.Series,
    name: str,
    source: str,
    role: str,
    fold: dict[str, str] | None = None,
) -> tuple[NDArray[np.str_], NDArray[np.intp]]:
    """A column of labels as (sorted distinct labels, each row's position among them).

    Surrounding whitespace is removed ("Anna " is "Anna"), and ``fold`` maps look-alike labels
    to the one spelling they are analysed under.
    """
    codes, written, missing = _label_values(series)
    names = [w.strip() for w in written]
    if fold:
        names = [fold.get(n, n) for n in names]
    empty = np.array([n == "" for n in names], dtype=bool)
    blank = missing | (empty[codes] if empty.any() else False)
    if blank.any():
        r = int(np.flatnonzero(blank)[0])
        raise ZavorerInputError(f"{source}: {role} column {name!r}, row {r + 1}: missing value")
    return _ranked(np.asarray(names, dtype=np.str_), codes)


def _label_set(columns: list[pd.Series], role: str) -> LabelSet:
    """The distinct labels of a column (or of columns joined as a unit's are), stripped, with
    their first rows; rows with a blank cell are skipped."""
    n = len(columns[0])
    combined = np.zeros(n, dtype=np.int64)
    missing = np.zeros(n, dtype=bool)
    parts: list[tuple[NDArray[np.intp], list[str]]] = []
    stripped = 0
    for series in columns:
        found, written, blank = _label_values(series)
        spaced = [k for k, w in enumerate(written) if w != w.strip()]
        if spaced:
            counts = np.bincount(found[~blank], minlength=len(written))
            stripped += int(counts[spaced].sum())
        # Kept dense (below the rows) so that the next column's codes fit beside them.
        combined = pd.factorize(combined * (len(written) + 1) + found)[0].astype(np.int64)
        missing |= blank
        parts.append((found, [w.strip() for w in written]))
    valid = np.flatnonzero(~missing)
    _, firsts = np.unique(combined[valid], return_index=True)
    first: dict[str, int] = {}
    for r in valid[firsts].tolist():
        cells = [names[int(found[r])] for found, names in parts]
        label = UNIT_JOIN.join(cells)
        if all(cells) and r < first.get(label, n):
            first[label] = r
    ordered = sorted(first.items(), key=lambda item: item[1])
    return LabelSet(role, tuple(k for k, _ in ordered), tuple(r + 1 for _, r in ordered), stripped)


# A number written without leading zeros: "1", "1.0", "-2.50", "1e3" (but not "01", an id).
_NUMBER = re.compile(r"[+-]?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?")


def _alike(label: str) -> tuple[int, str]:
    """What a label is but for its spelling: its number, or its letters in any case."""
    if _NUMBER.fullmatch(label):
        try:
            return 0, str(Decimal(label).normalize())
        except InvalidOperation:
            pass
    return 1, label.casefold()


def _float_label(x: float) -> str:
    return str(int(x)) if x.is_integer() else str(x)


def _ranked(
    names: NDArray[np.str_], codes: NDArray[np.intp]
) -> tuple[NDArray[np.str_], NDArray[np.intp]]:
    """Labels given by distinct names and codes, as sorted distinct labels and ranks."""
    distinct, inverse = np.unique(names, return_inverse=True)
    return distinct, inverse.reshape(-1)[codes]


def _joined(
    a: tuple[NDArray[np.str_], NDArray[np.intp]], b: tuple[NDArray[np.str_], NDArray[np.intp]]
) -> tuple[NDArray[np.str_], NDArray[np.intp]]:
    """Two label columns joined cell by cell with " / ", as sorted labels and ranks."""
    pair = a[1].astype(np.int64) * len(b[0]) + b[1]
    pairs, codes = np.unique(pair, return_inverse=True)
    names = np.char.add(np.char.add(a[0][pairs // len(b[0])], UNIT_JOIN), b[0][pairs % len(b[0])])
    return _ranked(names, codes.reshape(-1))


def _number(x: float) -> str:
    return str(int(x)) if float(x).is_integer() and abs(x) < 2**53 else repr(float(x))


def _rows(rows: NDArray[np.int64], *ks: int) -> str:
    return f"row{'s' if len(ks) > 1 else ''} " + " and ".join(str(int(rows[k])) for k in ks)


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


def _text_column(series: pd.Series) -> NDArray[np.str_]:
    """What was said on each line, as text; a blank cell is an empty string."""
    out: NDArray[np.str_] = (
        series.astype(object).where(series.notna(), "").astype(str).to_numpy(dtype=np.str_)
    )
    return out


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


# --- across parts ----------------------------------------------------------------------------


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
