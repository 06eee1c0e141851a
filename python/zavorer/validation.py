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

from collections.abc import Sequence
from dataclasses import dataclass, field

import numpy as np
import pandas as pd
from numpy.typing import NDArray

from .errors import ZavorerInputError
from .reading import InputFile, RawPart
from .settings import Columns, Reading
from .table import CodedTable, concat_tables

__all__ = [
    "ColumnProfile",
    "PartProfile",
    "Plan",
    "PartSummary",
    "Layout",
    "profile_part",
    "plan_columns",
    "validate_part",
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
RESTART_HINT = (
    " (if unit ids restart in every conversation, name units by both: "
    "--unit conversation,<unit column>)"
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
    """

    name: str
    columns: list[str]
    kinds: dict[str, ColumnProfile]
    rows: int
    labels: list[str] | None = None
    info: InputFile | None = None


def resolve(name: str, present: Sequence[str]) -> str | None:
    """The column called ``name``: exactly, or else the one column equal to it but for spaces.

    Headers often carry stray spaces ("speaker "), and names typed on a command line lose them.
    """
    if name in present:
        return name
    near = [c for c in present if c.strip() == name.strip()]
    return near[0] if len(near) == 1 else None


def _blank(series: pd.Series) -> NDArray[np.bool_]:
    blank = series.isna().to_numpy(dtype=bool)
    if series.dtype == object or pd.api.types.is_string_dtype(series.dtype):
        text = series.astype(str).str.strip()
        blank = blank | (text == "").to_numpy(dtype=bool)
    return blank


def _parse(series: pd.Series) -> tuple[Array, NDArray[np.bool_], NDArray[np.bool_]]:
    """Cells as numbers: (values, blank, not a number). TRUE/FALSE read as 1/0."""
    blank = _blank(series)
    none = np.zeros(len(series), dtype=bool)
    if pd.api.types.is_bool_dtype(series.dtype) or pd.api.types.is_numeric_dtype(series.dtype):
        values: Array = series.to_numpy(dtype=np.float64, na_value=np.nan)
        return values, blank, none
    text = series.astype(str).str.strip()
    # Code cells are mostly 0, 1, TRUE or FALSE: look those up, parse only the rest.
    known = text.str.lower().map(KNOWN_CELLS)
    values = np.array(known.to_numpy(dtype=np.float64, na_value=np.nan), dtype=np.float64)
    rest = np.isnan(values) & ~blank
    if rest.any():
        parsed = pd.to_numeric(text[rest], errors="coerce")
        values[rest] = parsed.to_numpy(dtype=np.float64, na_value=np.nan)
    # A filled cell that is no number (nor TRUE/FALSE) reads as NaN: that is the bad cell.
    bad: NDArray[np.bool_] = np.isnan(values) & ~blank
    return values, blank, bad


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
    values, blank, bad = _parse(series)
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
    labels = None
    if columns.long is not None:
        col = resolve(columns.long, [str(c) for c in frame.columns])
        if col is not None:
            text = frame[col].dropna().astype(str).str.strip()
            labels = sorted(set(text[text != ""].tolist()))
    return PartProfile(
        raw.name, [str(c) for c in frame.columns], kinds, len(frame), labels, raw.info
    )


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
    """

    columns: Columns
    codes: list[str]
    counts: bool
    has_groups: bool
    left_out: list[tuple[str, str]] = field(default_factory=list)
    notes: list[str] = field(default_factory=list)


def _listed(columns: Sequence[str]) -> str:
    return ", ".join(columns)


def _why(kind: ColumnProfile) -> str:
    return {
        "count": f"counts, e.g. {kind.example}; name it in --codes to analyse it",
        "number": f"not whole numbers >= 0, e.g. {kind.example}",
        "text": f"not 0/1, e.g. {kind.example}",
        "blank": "empty",
    }.get(kind.kind, kind.kind)


def plan_columns(profiles: Sequence[PartProfile], columns: Columns) -> Plan:
    """Decide, from every part's profile, which columns are codes.

    Parameters
    ----------
    profiles : sequence of PartProfile
        One per part, in part order.
    columns : Columns
        The user's choices.

    Returns
    -------
    Plan

    Raises
    ------
    ZavorerInputError
        A structural or named code column missing from a part, or fewer than two codes.
    """
    notes: list[str] = []
    for p in profiles:
        if p.rows == 0:
            raise ZavorerInputError(f"{p.name}: the table has no rows")
    has_groups = columns.group is not None
    if columns.group is not None and columns.group_is_default:
        if all(resolve(columns.group, p.columns) is None for p in profiles):
            has_groups = False
            notes.append(
                f"no group column ({columns.group!r} not found): the steps that compare groups "
                "are skipped; name one with --group"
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
        labels = sorted({label for p in profiles for label in p.labels or []})
        if len(labels) < 2:
            raise ZavorerInputError(
                f"{profiles[0].name}: code label column {columns.long!r} holds "
                f"{len(labels)} label(s){' (' + labels[0] + ')' if labels else ''}; "
                "need at least two codes"
            )
        left = [(c, "not a structural column") for c in candidates]
        return Plan(columns, labels, False, has_groups, left, notes)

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
                f"need at least two codes, --codes names one ({codes[0]})"
                if codes
                else "need at least two codes"
            )
        named = {resolve(n, profiles[0].columns) for n in codes}
        left = [(c, "not named in --codes") for c in candidates if c not in named]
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
                f"use --long {labels[0]}"
            )
        elif counted:
            hint = f"; columns of counts are codes only when named, e.g. --codes {','.join(counted[:3])}"
        raise ZavorerInputError(
            f"{where}: need at least two code columns (columns of 0/1 values), {found}{hint}"
        )
    return Plan(columns, codes, False, has_groups, left, notes)


# --- one part --------------------------------------------------------------------------------


def _code_column(
    series: pd.Series, name: str, source: str, counts: bool, reading: Reading
) -> Array:
    values, blank, bad = _parse(series)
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
                "to read blank code cells as 0, use --blank-as-zero"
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


def _line_column(series: pd.Series, name: str, source: str) -> Array:
    if pd.api.types.is_datetime64_any_dtype(series.dtype):
        # Only the order of lines matters: times become seconds since the epoch.
        missing = np.flatnonzero(series.isna().to_numpy())
        if len(missing):
            raise ZavorerInputError(
                f"{source}: line column {name!r}, row {int(missing[0]) + 1}: missing value"
            )
        stamps = series.dt.tz_localize(None) if series.dt.tz is not None else series
        seconds = (stamps - pd.Timestamp(0)) / pd.Timedelta(seconds=1)
        return np.asarray(seconds.to_numpy(dtype=np.float64), dtype=np.float64)
    values, blank, bad = _parse(series)
    if bad.any():
        r = int(np.flatnonzero(bad)[0])
        raise ZavorerInputError(
            f"{source}: line column {name!r}, row {r + 1}: {_cell(series, r)} is not a number"
        )
    if blank.any():
        r = int(np.flatnonzero(blank)[0])
        raise ZavorerInputError(f"{source}: line column {name!r}, row {r + 1}: missing value")
    if pd.api.types.is_bool_dtype(series.dtype):
        raise ZavorerInputError(f"{source}: line column {name!r} holds TRUE/FALSE, not numbers")
    infinite = np.flatnonzero(~np.isfinite(values))
    if len(infinite):
        raise ZavorerInputError(
            f"{source}: line column {name!r}, row {int(infinite[0]) + 1}: "
            f"{_cell(series, int(infinite[0]))} is not a finite number"
        )
    return values


def _label_column(series: pd.Series, name: str, source: str, role: str) -> NDArray[np.str_]:
    blank = _blank(series)
    if blank.any():
        r = int(np.flatnonzero(blank)[0])
        raise ZavorerInputError(f"{source}: {role} column {name!r}, row {r + 1}: missing value")
    if pd.api.types.is_float_dtype(series.dtype):
        # 3.0 from a typed file is the id 3, as it would read in a CSV file.
        series = series.map(lambda x: str(int(x)) if float(x).is_integer() else str(x))
    return np.asarray(series.astype(str).tolist(), dtype=np.str_)


def _number(x: float) -> str:
    return str(int(x)) if float(x).is_integer() and abs(x) < 2**53 else repr(float(x))


def _rows(rows: NDArray[np.int64], *ks: int) -> str:
    return f"row{'s' if len(ks) > 1 else ''} " + " and ".join(str(int(rows[k])) for k in ks)


def validate_part(raw: RawPart, plan: Plan, reading: Reading) -> CodedTable:
    """Parse and check the cells of one part, and sort its lines.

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
    unit_parts = [_label_column(col(c), c, source, "unit") for c in columns.unit_columns]
    unit = unit_parts[0]
    for extra in unit_parts[1:]:
        unit = np.char.add(np.char.add(unit, UNIT_JOIN), extra)
    conversation = _label_column(
        col(columns.conversation), columns.conversation, source, "conversation"
    )
    if plan.has_groups and columns.group is not None:
        group = _label_column(col(columns.group), columns.group, source, "group")
    else:
        group = np.full(len(frame), "", dtype=np.str_)
    line = _line_column(col(columns.line), columns.line, source)
    rows = np.arange(1, len(frame) + 1, dtype=np.int64)

    if columns.long is not None:
        values, order = _reshape_long(
            col(columns.long), plan, source, unit, conversation, group, line
        )
    else:
        values = np.empty((len(frame), len(plan.codes)), dtype=np.float64)
        for k, name in enumerate(plan.codes):
            values[:, k] = _code_column(col(name), name, source, plan.counts, reading)
        order = np.lexsort((line, conversation))
        values = values[order]
    # order: the source row that stands for each line, lines in conversation and line order.
    table = CodedTable(
        codes=list(plan.codes),
        values=np.ascontiguousarray(values),
        unit=unit[order],
        conversation=conversation[order],
        group=group[order],
        line=np.ascontiguousarray(line[order]),
        source=source,
        rows=rows[order],
        has_groups=plan.has_groups,
        text=None if columns.text is None else _text_column(col(columns.text))[order],
    )
    _check_part(table)
    return table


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
    unit: NDArray[np.str_],
    conversation: NDArray[np.str_],
    group: NDArray[np.str_],
    line: Array,
) -> tuple[Array, NDArray[np.intp]]:
    """One row per (line, code label) -> one row per line with a 0/1 column per label.

    Returns the lines' code values, in conversation and line order, and the row that stands for
    each line (its first).
    """
    rows = np.arange(len(labels))
    order = np.lexsort((rows, line, conversation))
    conv_s, line_s = conversation[order], line[order]
    new_line = np.r_[True, (conv_s[1:] != conv_s[:-1]) | (line_s[1:] != line_s[:-1])]
    which = np.cumsum(new_line) - 1
    for role, labelled in (("unit", unit), ("group", group)):
        w = labelled[order]
        differs = np.flatnonzero((w[1:] != w[:-1]) & ~new_line[1:])
        if len(differs):
            k = int(differs[0])
            raise ZavorerInputError(
                f"{source}: conversation {str(conv_s[k])!r}, line {_number(line_s[k])}: rows "
                f"{int(order[k]) + 1} and {int(order[k + 1]) + 1} name different {role}s "
                f"({str(w[k])!r} and {str(w[k + 1])!r}); the rows of one line share its {role}"
            )
    text = labels.astype(str).str.strip().to_numpy()[order]
    filled = ~_blank(labels)[order]
    index = {c: k for k, c in enumerate(plan.codes)}
    values = np.zeros((int(which[-1]) + 1 if len(which) else 0, len(plan.codes)))
    for k in np.flatnonzero(filled).tolist():
        values[which[k], index[str(text[k])]] = 1.0
    return values, order[np.flatnonzero(new_line)]


def _check_part(table: CodedTable) -> None:
    """Line numbers unique within a conversation; one group per unit."""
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
    """

    name: str
    conversations: dict[str, tuple[int, int]]
    units: dict[str, tuple[str, int]]
    unit_conversations: dict[str, list[str]]
    unit_lines: dict[str, int]


def summarize_part(table: CodedTable) -> PartSummary:
    """The conversations and units of one validated part.

    Parameters
    ----------
    table : CodedTable

    Returns
    -------
    PartSummary
    """
    conversations: dict[str, tuple[int, int]] = {}
    for block in table.blocks():
        conversations[str(block.conversation[0])] = (block.n_lines, int(block.rows.min()))
    units: dict[str, tuple[str, int]] = {}
    unit_convs: dict[str, list[str]] = {}
    unit_lines: dict[str, int] = {}
    for u, g, c, r in zip(
        table.unit.tolist(), table.group.tolist(), table.conversation.tolist(), table.rows.tolist()
    ):
        if u not in units or r < units[u][1]:
            units[u] = (g, int(r))
        convs = unit_convs.setdefault(u, [])
        if not convs or convs[-1] != c:
            convs.append(c)
        unit_lines[u] = unit_lines.get(u, 0) + 1
    return PartSummary(table.source, conversations, units, unit_convs, unit_lines)


@dataclass(frozen=True)
class Layout:
    """The conversations and units of the whole table.

    Attributes
    ----------
    conversations : list of str
        Sorted.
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
    unit_homes : list of str
        The conversation of every unit that speaks in one only ("" for the others).
    groups : list of str
        Sorted (empty without groups).
    n_lines : int
        Lines of the table.
    notes : list of str
        What the report should say.
    """

    conversations: list[str]
    holders: dict[str, list[int]]
    units: list[str]
    unit_groups: list[str]
    unit_lines: list[int]
    unit_conversations: list[int]
    unit_homes: list[str]
    groups: list[str]
    n_lines: int
    notes: list[str]


def join_parts(summaries: Sequence[PartSummary], plan: Plan) -> Layout:
    """Check the parts against each other and lay out the whole table.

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
        A unit in two groups in different parts, or a conversation of one line.
    """
    groups: dict[str, tuple[str, str, int]] = {}
    convs: dict[str, set[str]] = {}
    lines: dict[str, int] = {}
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
    holders: dict[str, list[int]] = {}
    sizes: dict[str, int] = {}
    first_row: dict[str, tuple[str, int]] = {}
    for k, s in enumerate(summaries):
        for c, (n, row) in s.conversations.items():
            holders.setdefault(c, []).append(k)
            sizes[c] = sizes.get(c, 0) + n
            first_row.setdefault(c, (s.name, row))
    conversations = sorted(holders)
    for c in conversations:
        if sizes[c] == 1:
            name, row = first_row[c]
            raise ZavorerInputError(
                f"{name}: conversation {c!r} has only one line (row {row}); "
                "a conversation needs at least two"
            )
    units = sorted(groups)
    notes: list[str] = []
    reused = sorted((u for u in units if len(convs[u]) > 1), key=lambda u: (-len(convs[u]), u))
    columns = plan.columns
    if reused and columns.conversation not in columns.unit_columns:
        shown = ", ".join(f"{u} in {len(convs[u])}" for u in reused[:3])
        more = f" and {len(reused) - 3} more" if len(reused) > 3 else ""
        notes.append(
            f"{len(reused)} unit id(s) occur in more than one conversation ({shown}{more}); "
            "each is analysed as one unit across its conversations. If ids restart in every "
            f"conversation, name units by both columns: --unit {columns.conversation},"
            f"{','.join(columns.unit_columns)}"
        )
    unit_groups = [groups[u][0] for u in units]
    return Layout(
        conversations=conversations,
        holders=holders,
        units=units,
        unit_groups=unit_groups,
        unit_lines=[lines[u] for u in units],
        unit_conversations=[len(convs[u]) for u in units],
        unit_homes=[next(iter(convs[u])) if len(convs[u]) == 1 else "" for u in units],
        groups=sorted(set(unit_groups)) if plan.has_groups else [],
        n_lines=sum(sizes.values()),
        notes=notes,
    )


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
    if len(set(conversations)) == len(set(table.conversation.tolist())):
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
