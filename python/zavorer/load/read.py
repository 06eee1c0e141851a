"""Reading data files into raw frames: CSV and text, Parquet, Excel, or a folder of them.

Reading knows file formats only; what the columns mean is decided by :mod:`zavorer.load.plan`.
Text files are read with every cell as a string ("01" stays "01", "NA" is a name, not a missing
value), and only empty cells are blank. Each file is read once into memory: its SHA-256 is taken
from the very bytes that are parsed, so a run's record names exactly the data it analysed.
"""

from __future__ import annotations

import codecs
import csv
import hashlib
import importlib.util
import io
import os
import re
from dataclasses import dataclass
from pathlib import Path

import pandas as pd

from ..errors import ZavorerInputError
from ..settings import Reading
from .files import DeclaredCodes, InputFile
from .qdpx import project_table

__all__ = [
    "Source",
    "RawPart",
    "list_sources",
    "read_part",
    "detect_sep",
]

TEXT_SUFFIXES = (".csv", ".tsv", ".txt")
PARQUET_SUFFIXES = (".parquet", ".pq")
EXCEL_SUFFIXES = (".xlsx", ".xlsm")
PROJECT_SUFFIXES = (".qdpx",)
DATA_SUFFIXES = TEXT_SUFFIXES + PARQUET_SUFFIXES + EXCEL_SUFFIXES + PROJECT_SUFFIXES
SEPARATORS = {",": "comma", ";": "semicolon", "\t": "tab", "|": "bar"}
# Enough lines to see a separator's field counts settle, few enough to read at once.
SNIFF_BYTES = 64 * 1024
BOM = codecs.BOM_UTF8


@dataclass(frozen=True)
class Source:
    """One part of the input: a file to read, or a DataFrame already in memory.

    Attributes
    ----------
    name : str
        Name for messages: the file name, or "the DataFrame".
    path : str or None
        The file (a string, so that a source travels to a worker as it is).
    frame : pandas.DataFrame or None
        The DataFrame, for a source in memory.
    """

    name: str
    path: str | None = None
    frame: pd.DataFrame | None = None


@dataclass(frozen=True)
class RawPart:
    """One part as read, before its columns are given any meaning.

    Attributes
    ----------
    name : str
        Name for messages.
    frame : pandas.DataFrame
        Column labels as strings. Cells of text files are strings (blank cells missing);
        Parquet and Excel cells keep their types.
    info : InputFile or None
        The file read (``None`` for a DataFrame).
    declared : DeclaredCodes or None
        The code columns, where the part names them (a project's codebook, coded segments).
    """

    name: str
    frame: pd.DataFrame
    info: InputFile | None
    declared: DeclaredCodes | None = None


def list_sources(data: str | os.PathLike[str] | pd.DataFrame) -> tuple[list[Source], list[str]]:
    """The parts to read, and the entries of a folder that are not read.

    Parameters
    ----------
    data : str, path or pandas.DataFrame
        A data file, a folder of data files (``.csv``, ``.tsv``, ``.txt``, ``.parquet``,
        ``.pq``, ``.xlsx``, ``.qdpx``; each file is one part), or a DataFrame.

    Returns
    -------
    sources : list of Source
        Files sorted by name.
    skipped : list of str
        Other entries of the folder (subfolders with a trailing "/"); hidden ones are ignored.

    Raises
    ------
    ZavorerInputError
        For a missing path, or a folder without data files.
    """
    if isinstance(data, pd.DataFrame):
        return [Source("the DataFrame", frame=data)], []
    if not isinstance(data, (str, os.PathLike)):
        raise ZavorerInputError(
            f"data must be a file or folder path or a pandas DataFrame, not {type(data).__name__}"
        )
    path = Path(data)
    if not path.exists():
        raise ZavorerInputError(f"data file not found: {path}")
    if not path.is_dir():
        return [Source(path.name, path=str(path.resolve()))], []
    entries = sorted(p for p in path.iterdir() if not p.name.startswith("."))
    files = [p for p in entries if p.is_file() and p.suffix.lower() in DATA_SUFFIXES]
    skipped = [p.name + ("/" if p.is_dir() else "") for p in entries if p not in files]
    if not files:
        raise ZavorerInputError(
            f"folder {path} holds no data files (.csv, .tsv, .txt, .parquet, .xlsx, .qdpx)"
            + (f"; it holds {_some(skipped)}" if skipped else "")
        )
    return [Source(p.name, path=str(p.resolve())) for p in files], skipped


def _some(names: list[str], count: int = 3) -> str:
    shown = ", ".join(names[:count])
    return shown + (f" and {len(names) - count} more" if len(names) > count else "")


def read_part(source: Source, reading: Reading) -> RawPart:
    """Read one part.

    Parameters
    ----------
    source : Source
        The file or DataFrame.
    reading : Reading
        Separator, encoding; how a project's text becomes lines.

    Returns
    -------
    RawPart
        A project (``.qdpx``) comes as its line table (:func:`zavorer.read_qdpx`), its codes
        declared; a DataFrame declares the codes its ``attrs["codes"]`` lists.

    Raises
    ------
    ZavorerInputError
        With one line naming the file: unreadable, empty, not text in the encoding, a
        separator that cannot be told, a repeated column name, a missing optional reader, a
        project that is hostile, damaged or not a project.
    """
    if source.frame is not None:
        frame = _string_labels(source.frame, source.name)
        return RawPart(source.name, frame, None, _declared_by_attrs(source.frame))
    assert source.path is not None
    path = Path(source.path)
    name = source.name
    try:
        data = path.read_bytes()
    except IsADirectoryError:
        raise ZavorerInputError(f"{path} is a folder; give a data file") from None
    except OSError as e:
        raise ZavorerInputError(f"cannot read {path}: {e.strerror or e}") from None
    if not data or data.isspace():  # no copy of the file, as strip() would make
        raise ZavorerInputError(f"{name} is empty")
    suffix = path.suffix.lower()
    declared = conversion = None
    if suffix in PROJECT_SUFFIXES:
        frame, fmt, declared, conversion = project_table(data, name, reading)
    elif suffix in PARQUET_SUFFIXES:
        frame, fmt = _read_parquet(data, name), "Parquet"
    elif suffix in EXCEL_SUFFIXES or suffix == ".xls":
        frame, fmt = _read_excel(data, name, suffix)
    else:
        frame, fmt = _read_text(data, name, suffix, reading)
    info = InputFile(
        name=name,
        path=str(path),
        bytes=len(data),
        sha256=hashlib.sha256(data).hexdigest(),
        format=fmt,
        rows=len(frame),
        conversion=conversion,
    )
    return RawPart(name, frame, info, declared)


def _declared_by_attrs(frame: pd.DataFrame) -> DeclaredCodes | None:
    """The codes a DataFrame of :func:`zavorer.read_qdpx` names in its ``attrs``."""
    codes = frame.attrs.get("codes")
    if not isinstance(codes, (list, tuple)) or not all(isinstance(c, str) for c in codes):
        return None
    notes = frame.attrs.get("conversion", ())
    lines = tuple(str(n) for n in notes) if isinstance(notes, (list, tuple)) else ()
    return DeclaredCodes(tuple(codes), "the DataFrame's attrs['codes']", lines)


def _string_labels(frame: pd.DataFrame, name: str) -> pd.DataFrame:
    """The frame with its column labels as strings; two labels that read alike are refused."""
    labels = [str(c) for c in frame.columns]
    _no_repeats(labels, name)
    if list(frame.columns) == labels:
        return frame
    out = frame.copy(deep=False)
    out.columns = labels
    return out


def _no_repeats(labels: list[str], name: str) -> None:
    seen: set[str] = set()
    for label in labels:
        if label == "":
            continue  # unnamed columns get names of their own ("Unnamed: 3")
        if label in seen:
            raise ZavorerInputError(
                f"{name}: column {label!r} appears twice in the header; give every column its own name"
            )
        seen.add(label)


def _looks_binary(data: bytes) -> str | None:
    """The format a text file's bytes reveal, if they are a workbook or a Parquet file."""
    if data[:4] == b"PK\x03\x04":
        return "an Excel workbook (.xlsx)"
    if data[:4] == b"PAR1":
        return "a Parquet file (.parquet)"
    if data[:8] == b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1":
        return "an old Excel workbook (.xls)"
    return None


def _check_encoding(data: bytes, encoding: str, name: str, shown: str) -> None:
    """Decode in chunks to find the first bad byte, without a second copy of the file."""
    decoder = codecs.getincrementaldecoder(encoding)()
    chunk = 1 << 20
    for start in range(0, len(data), chunk):
        try:
            decoder.decode(data[start : start + chunk], final=start + chunk >= len(data))
        except UnicodeDecodeError as e:
            offset = start + e.start
            bad = data[offset : offset + 1].hex()
            hint = (
                "; name its encoding with Reading(encoding=...) (e.g. Reading(encoding='latin-1'))"
                if encoding.lower().replace("_", "-") in ("utf-8", "utf8", "utf-8-sig")
                else ""
            )
            raise ZavorerInputError(
                f"{name}: not {shown} text (byte 0x{bad} at offset {offset}){hint}"
            ) from None


def detect_sep(sample: str) -> str | None:
    """The separator of a text table, from its first lines.

    Every candidate (comma, semicolon, tab, bar) splits the lines with the CSV rules (quotes
    respected); a candidate qualifies when the header has more than one field and every
    complete line of the sample has as many. Among those the one giving the most fields wins.

    Parameters
    ----------
    sample : str
        The first lines of the file.

    Returns
    -------
    str or None
        The separator, or ``None`` when no candidate qualifies.
    """
    lines = sample.splitlines()
    if len(sample) >= SNIFF_BYTES and len(lines) > 1:
        lines = lines[:-1]  # the last line may be cut short
    lines = [ln for ln in lines if ln.strip()]
    if not lines:
        return None
    best: tuple[int, str] | None = None
    for sep in SEPARATORS:
        try:
            counts = [len(row) for row in csv.reader(lines, delimiter=sep)]
        except csv.Error:
            continue
        if counts[0] > 1 and all(c == counts[0] for c in counts):
            if best is None or counts[0] > best[0]:
                best = (counts[0], sep)
    return None if best is None else best[1]


def _read_text(data: bytes, name: str, suffix: str, reading: Reading) -> tuple[pd.DataFrame, str]:
    binary = _looks_binary(data)
    if binary:
        raise ZavorerInputError(f"{name} is {binary}, not text; give it the matching extension")
    encoding = reading.encoding
    # A UTF-8 byte-order mark is no part of the first column's name.
    if codecs.lookup(encoding).name == "utf-8":
        encoding = "utf-8-sig"
    _check_encoding(data, encoding, name, reading.encoding)
    sep = reading.sep
    how = "given"
    if sep is None:
        if suffix == ".tsv":
            sep, how = "\t", "by its extension"
        else:
            sample = data[:SNIFF_BYTES].decode(encoding, errors="replace")
            sep, how = detect_sep(sample), "detected"
            if sep is None:
                raise ZavorerInputError(
                    f"{name}: cannot tell the field separator from the first lines; "
                    "give it with Reading(sep=...) (e.g. Reading(sep=';'))"
                )
    try:
        header = next(
            csv.reader(io.StringIO(data[:SNIFF_BYTES].decode(encoding, "replace")), delimiter=sep)
        )
    except (StopIteration, csv.Error):
        header = []
    _no_repeats(header, name)
    frame = _read_columnar(data, sep, encoding, header)
    if frame is None:
        frame = _read_rows(data, name, sep, encoding)
    label = SEPARATORS.get(sep, repr(sep))
    kind = "TSV" if sep == "\t" else "CSV"
    return frame, f"{kind}, {label}-separated ({how}), {reading.encoding}"


def _text_dtype() -> object:
    """The dtype pandas gives a text column read with ``dtype=str`` (``str`` or object)."""
    global _TEXT_DTYPE
    if _TEXT_DTYPE is None:
        _TEXT_DTYPE = pd.read_csv(io.StringIO("a\nx\n"), dtype=str)["a"].dtype
    return _TEXT_DTYPE


_TEXT_DTYPE: object = None


def _odd_quotes(body: bytes, sep: str) -> bool:
    """Whether a quote stands anywhere but around a whole field (``"a""b"``, not ``a"b``)."""
    s = re.escape(sep.encode())
    whole = rb"(?:(?<=[" + s + rb'\r\n])|^)"(?:[^"]|"")*"(?=[' + s + rb"\r\n]|\Z)"
    return b'"' in re.sub(whole, b"", body)


def _read_columnar(data: bytes, sep: str, encoding: str, header: list[str]) -> pd.DataFrame | None:
    """The table read by Arrow's multithreaded CSV reader, every cell a string as written.

    ``None`` whenever that reader might not read the file exactly as :func:`_read_rows` does
    (no pyarrow or no Arrow-backed strings in pandas, an encoding other than UTF-8, a header
    with blank or repeated names, quotes that do not enclose whole fields, NUL bytes, rows
    of another length than the header, no data rows): the caller then reads it row by row.
    """
    if importlib.util.find_spec("pyarrow") is None:
        return None
    dtype = _text_dtype()
    if not (isinstance(dtype, pd.StringDtype) and dtype.storage == "pyarrow"):
        return None
    if codecs.lookup(encoding).name != "utf-8-sig":
        return None
    if len(header) < 2 or "" in header or len(set(header)) != len(header):
        return None
    body = data[len(BOM) :] if data.startswith(BOM) else data
    if body.startswith(BOM) or b"\x00" in body:
        return None
    quoted = b'"' in body
    if quoted and _odd_quotes(body, sep):
        return None
    import pyarrow as pa  # type: ignore[import-untyped]
    import pyarrow.csv as pacsv  # type: ignore[import-untyped]

    try:
        table = pacsv.read_csv(
            pa.BufferReader(body),
            parse_options=pacsv.ParseOptions(
                delimiter=sep,
                quote_char='"',
                double_quote=True,
                escape_char=False,
                newlines_in_values=quoted,
                ignore_empty_lines=True,
            ),
            convert_options=pacsv.ConvertOptions(
                column_types={h: pa.large_string() for h in header},
                strings_can_be_null=True,
                null_values=[""],
                quoted_strings_can_be_null=True,
            ),
        )
    except (pa.ArrowException, ValueError):
        return None
    if (
        table.column_names != header
        or table.num_rows == 0
        or not all(pa.types.is_large_string(t) for t in table.schema.types)
    ):
        return None
    # Large strings, as pandas keeps them: the columns pass to pandas without a copy.
    frame: pd.DataFrame = table.to_pandas(types_mapper={pa.large_string(): dtype}.get)
    if list(frame.dtypes) != [dtype] * len(header):
        return None
    return frame


def _read_rows(data: bytes, name: str, sep: str, encoding: str) -> pd.DataFrame:
    """The table read by pandas' own parser: any quoting, ragged rows, any encoding."""
    try:
        frame = pd.read_csv(
            io.BytesIO(data),
            sep=sep,
            dtype=str,
            encoding=encoding,
            keep_default_na=False,
            na_values=[""],
            skip_blank_lines=True,
        )
    except pd.errors.EmptyDataError:
        raise ZavorerInputError(f"{name} is empty") from None
    except (pd.errors.ParserError, ValueError, UnicodeDecodeError) as e:
        first = str(e).strip().splitlines()[0] if str(e).strip() else type(e).__name__
        raise ZavorerInputError(f"cannot read {name}: {first}") from None
    return frame


def _read_parquet(data: bytes, name: str) -> pd.DataFrame:
    try:
        frame = pd.read_parquet(io.BytesIO(data))
    except ImportError:
        raise ZavorerInputError(
            f"reading {name} needs pyarrow: pip install 'zavorer[parquet]'"
        ) from None
    except Exception as e:  # pyarrow raises its own error types for damaged files
        first = str(e).strip().splitlines()[0] if str(e).strip() else type(e).__name__
        raise ZavorerInputError(f"cannot read {name} as Parquet: {first}") from None
    return _string_labels(frame, name)


def _read_excel(data: bytes, name: str, suffix: str) -> tuple[pd.DataFrame, str]:
    if suffix == ".xls":
        raise ZavorerInputError(f"{name}: old .xls workbooks are not read; save it as .xlsx or CSV")
    if importlib.util.find_spec("openpyxl") is None:
        raise ZavorerInputError(f"reading {name} needs openpyxl: pip install 'zavorer[excel]'")
    try:
        book = pd.ExcelFile(io.BytesIO(data), engine="openpyxl")
        sheets = [str(s) for s in book.sheet_names]
        header = pd.read_excel(book, sheet_name=sheets[0], header=None, nrows=1)
        frame = pd.read_excel(book, sheet_name=sheets[0], dtype=object)
    except Exception as e:  # openpyxl and zipfile raise many kinds for damaged workbooks
        first = str(e).strip().splitlines()[0] if str(e).strip() else type(e).__name__
        raise ZavorerInputError(f"cannot read {name} as an Excel workbook: {first}") from None
    cells = header.iloc[0].tolist() if len(header) else []
    _no_repeats([str(c) for c in cells if not pd.isna(c)], name)
    where = f"sheet {sheets[0]!r}" + (f" (the first of {len(sheets)})" if len(sheets) > 1 else "")
    return _string_labels(frame, name), f"Excel, {where}"
