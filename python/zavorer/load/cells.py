"""Cells parsed and checked: code values, line numbers and times, labels.

Every parser names the part, column, row and value of the first cell it cannot read, in one line.
Labels are kept as sorted distinct names and each row's rank among them.
"""

from __future__ import annotations

import datetime as dt
import re
from dataclasses import dataclass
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

from ..errors import ZavorerInputError
from ..settings import Reading

__all__ = [
    "UNIT_JOIN",
    "KNOWN_CELLS",
    "FIRST_TRIED",
    "PLAIN_WHOLE",
    "LabelSet",
    "TIME_FORMS",
    "TIME_HINT",
]

Array = NDArray[np.float64]


# Joins the values of a unit named by several columns into one label.
UNIT_JOIN = " / "


KNOWN_CELLS = {"0": 0.0, "1": 1.0, "true": 1.0, "false": 0.0}


# Distinct cells parsed before the rest of a column that may be text.
FIRST_TRIED = 1024


# Whole numbers that every parser reads exactly, as float64 or int64.
PLAIN_WHOLE = r"^[0-9]{1,15}$"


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


def _text_column(series: pd.Series) -> NDArray[np.str_]:
    """What was said on each line, as text; a blank cell is an empty string."""
    out: NDArray[np.str_] = (
        series.astype(object).where(series.notna(), "").astype(str).to_numpy(dtype=np.str_)
    )
    return out
