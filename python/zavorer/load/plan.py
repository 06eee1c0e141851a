"""What the columns of a table mean, decided once from every part's profile.

The path from raw parts to conversation tables has the same steps on every route, so the same
data give the same outcome and the same messages whether a folder is read here or on workers:

1. :func:`profile_part` (per part, where the part lies): the kind of every column.
2. :func:`plan_columns` (once, from all profiles): which columns are codes, which are left out.
3. :func:`zavorer.load.part.check_part` (per part): cells parsed and checked, lines sorted, a
   :class:`~zavorer.load.table.CodedTable` and its summary.
4. :func:`zavorer.load.layout.join_parts` (once): the checks across parts (a unit in two groups,
   conversations of one line, conversations split across files) and the units, groups and
   conversations of the whole table.
5. :func:`zavorer.load.layout.select_conversations` (per part) and
   :func:`zavorer.load.layout.merge_pieces` (per split conversation): tables of whole
   conversations, ready for the steps.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass, field, replace

import numpy as np
import pandas as pd

from ..errors import ZavorerInputError
from ..settings import Columns, Reading
from .cells import UNIT_JOIN, LabelSet, _alike, _cell, _label_set, _parse_cells
from .files import DeclaredCodes, InputFile
from .read import RawPart

__all__ = [
    "LONG_HINT_LABELS",
    "ColumnProfile",
    "PartProfile",
    "resolve",
    "profile_part",
    "Plan",
    "plan_columns",
]

# Text columns with at most this many distinct values may be code labels of a long table.
LONG_HINT_LABELS = 200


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
