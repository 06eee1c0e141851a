"""The columnar loader gives the table a plain reading of the file gives, cell by cell.

Each awkward table below is loaded with :func:`zavorer.load_table` and compared with the table
computed here the slow, obvious way: the file read by pandas' own row parser (every cell a
string, only empty cells blank), every cell parsed in Python, lines sorted by conversation,
line number and row. Files the Arrow reader cannot read as pandas does must fall back to
pandas' parser and still give that table.
"""

import numpy as np
import pandas as pd
import pytest

from zavorer import Columns, Reading, load_table
from zavorer.load import read as zreading
from zavorer.load.plan import profile_part

from .conftest import DATA

KNOWN = {"0": 0.0, "1": 1.0, "true": 1.0, "false": 0.0}
HEADER = "condition,conversation,speaker,line,A,B,C"


def _rows(*rows, header=HEADER, sep=",", end="\n"):
    return (
        end.join([header.replace(",", sep)] + [r.replace(",", sep) for r in rows]) + end
    ).encode()


BASE = [
    "g1,c1,s1,1,1,0,0",
    "g1,c1,s2,2,0,1,1",
    "g1,c1,s1,3,1,1,0",
    "g2,c2,s3,1,0,0,1",
    "g2,c2,s4,2,1,0,1",
    "g2,c2,s3,3,0,1,0",
]


def _cell(text, counts):
    s = text.strip()
    if s.lower() in KNOWN:
        return KNOWN[s.lower()]
    return float(s)


def _expected(data, sep, columns, reading, encoding="utf-8-sig"):
    """The table, computed cell by cell from pandas' row parser."""
    import io

    frame = pd.read_csv(
        io.BytesIO(data),
        sep=sep,
        dtype=str,
        encoding=encoding,
        keep_default_na=False,
        na_values=[""],
    )
    cells = {c: [None if isinstance(v, float) else v for v in frame[c].tolist()] for c in frame}
    n = len(frame)
    units = [" / ".join(cells[c][i] for c in columns.unit_columns) for i in range(n)]
    conv = cells[columns.conversation]
    group = cells[columns.group] if columns.group in cells else [""] * n
    line = [float(x.strip()) for x in cells[columns.line]]
    codes = list(columns.codes) if columns.codes else None
    if codes is None:
        structural = set(columns.unit_columns) | {columns.conversation, columns.group, columns.line}
        codes = []
        for c in frame.columns:
            if c in structural or c == columns.text:
                continue
            try:
                vals = [0.0 if (v is None or not v.strip()) else _cell(v, False) for v in cells[c]]
            except ValueError:
                continue
            if all(v in (0.0, 1.0) for v in vals) and any(
                v is not None and v.strip() for v in cells[c]
            ):
                codes.append(c)
    values = np.array(
        [
            [
                0.0
                if (cells[c][i] is None or not cells[c][i].strip())
                else _cell(cells[c][i], True)
                for c in codes
            ]
            for i in range(n)
        ]
    )
    order = sorted(range(n), key=lambda i: (conv[i], line[i], i))
    text = None
    if columns.text is not None:
        text = [cells[columns.text][i] or "" for i in order]
    return {
        "codes": codes,
        "values": values[order],
        "unit": [units[i] for i in order],
        "conversation": [conv[i] for i in order],
        "group": [group[i] for i in order],
        "line": [line[i] for i in order],
        "rows": [i + 1 for i in order],
        "text": text,
    }


def _same(table, want):
    assert table.codes == want["codes"]
    np.testing.assert_array_equal(table.values, want["values"])
    assert table.values.dtype == np.float64 and table.values.flags.c_contiguous
    for key in ("unit", "conversation", "group"):
        got = getattr(table, key)
        assert got.dtype.kind == "U"
        assert got.tolist() == want[key], key
    assert table.line.tolist() == want["line"]
    assert table.rows.tolist() == want["rows"]
    assert (None if table.text is None else table.text.tolist()) == want["text"]


def _header(data, sep):
    text = data.decode("utf-8-sig", "replace")
    return text.replace("\r", "\n").split("\n")[0].split(sep)


# name: (file bytes, separator, Columns, Reading, read by Arrow?)
TABLES = {
    "plain": (_rows(*BASE), ",", Columns(), Reading(), True),
    "labels-as-written": (
        _rows(
            "007,1.0,NA,1,1,0,0",
            "007,1.0,nan,2,0,1,0",
            "007,1.0,NA,3,1,1,1",
            "7,01,null,1,0,1,1",
            "7,01,None,2.0,1,0,1",
        ),
        ",",
        Columns(),
        Reading(),
        True,
    ),
    "extra-columns": (
        _rows(
            *[r + f",{k / 2},word {k},{k}" for k, r in enumerate(BASE)],
            header=HEADER + ",score,note,count",
        ),
        ",",
        Columns(),
        Reading(),
        True,
    ),
    "true-false-spaces": (
        _rows(
            "g1,c1,s1,1,TRUE,false, 1",
            "g1,c1,s2,2,False,True,0 ",
            "g1,c1,s1,3,1,true,FALSE",
            "g2,c2,s3,1,0,0,1",
            "g2,c2,s4,2,true,0,1",
        ),
        ",",
        Columns(),
        Reading(),
        True,
    ),
    "blank-cells": (
        _rows(
            "g1,c1,s1,1,1,,0",
            "g1,c1,s2,2,,1,1",
            "g1,c1,s1,3,1, ,0",
            "g2,c2,s3,1,0,0,1",
            "g2,c2,s4,2,1,0,",
        ),
        ",",
        Columns(codes=("A", "B", "C")),
        Reading(blank_as_zero=True),
        True,
    ),
    "counts": (
        _rows(
            "g1,c1,s1,1,3,0,0",
            "g1,c1,s2,2,0,12,1",
            "g1,c1,s1,3,1,1,2.0",
            "g2,c2,s3,1,0,0,1",
            "g2,c2,s4,2,7,0,1",
        ),
        ",",
        Columns(codes=("A", "B", "C")),
        Reading(),
        True,
    ),
    "quoted-text": (
        _rows(
            *[r + f',"said ""{k}"", then, well\nmore"' for k, r in enumerate(BASE)],
            header=HEADER + ",utterance",
        ),
        ",",
        Columns(text="utterance"),
        Reading(),
        True,
    ),
    "bom-crlf": (b"\xef\xbb\xbf" + _rows(*BASE, end="\r\n"), ",", Columns(), Reading(), True),
    "semicolon": (_rows(*BASE, sep=";"), ";", Columns(), Reading(), True),
    "tab": (_rows(*BASE, sep="\t"), "\t", Columns(), Reading(), True),
    "bar-given": (_rows(*BASE, sep="|"), "|", Columns(), Reading(sep="|"), True),
    "restarting-ids": (
        _rows(
            "g1,c2,s1,3,1,0,0",
            "g1,c1,s1,10,0,1,1",
            "g1,c2,s2,1,1,1,0",
            "g2,c1,s2,2,0,0,1",
            "g1,c1,s1,-4,1,0,1",
            "g2,c2,s1,2,0,1,0",
            "g1,c10,s1,1,0,1,0",
            "g1,c10,s1,0.5,0,1,0",
        ),
        ",",
        Columns(unit=("conversation", "speaker"), group=None),
        Reading(),
        True,
    ),
    "blank-lines": (b"\n" + _rows(*BASE) + b"\n\n", ",", Columns(), Reading(), False),
    # pandas keeps the quote of a"b as a character: Arrow is not asked.
    "odd-quotes": (
        _rows(*[r + ',he said "no' for r in BASE], header=HEADER + ",note"),
        ",",
        Columns(),
        Reading(),
        False,
    ),
    # A short row: pandas leaves its last cells blank, Arrow refuses the file.
    "ragged": (
        _rows(*[r + ",x" for r in BASE[:-1]], BASE[-1], header=HEADER + ",note"),
        ",",
        Columns(),
        Reading(sep=","),
        False,
    ),
    # pandas skips a line of spaces; Arrow would read it as a row.
    "spaces-line": (_rows(*BASE[:3], "   ", *BASE[3:]), ",", Columns(), Reading(), False),
    "latin-1": (
        _rows(*[r.replace("s1", "sé") for r in BASE]).decode().encode("latin-1"),
        ",",
        Columns(),
        Reading(encoding="latin-1"),
        False,
    ),
    "unnamed-column": (
        _rows(*[r + ",x" for r in BASE], header=HEADER + ","),
        ",",
        Columns(),
        Reading(),
        False,
    ),
}


@pytest.mark.parametrize("name", list(TABLES))
def test_loaded_table_equals_a_plain_reading(tmp_path, name):
    data, sep, columns, reading, columnar = TABLES[name]
    path = tmp_path / ("t.tsv" if sep == "\t" else "t.csv")
    path.write_bytes(data)
    encoding = "utf-8-sig" if reading.encoding == "utf-8" else reading.encoding
    table = load_table(path, columns, reading)
    _same(table, _expected(data, sep, columns, reading, encoding))
    arrow = zreading._read_columnar(data, sep, encoding, _header(data, sep))
    assert (arrow is not None) == columnar
    if arrow is not None:
        # Arrow's frame is the frame pandas' row parser gives, dtypes and all.
        pd.testing.assert_frame_equal(arrow, zreading._read_rows(data, "t", sep, encoding))


def test_bundled_data_loads_as_a_plain_reading():
    data = DATA.read_bytes()
    assert zreading._read_columnar(data, ",", "utf-8-sig", _header(data, ",")) is not None
    _same(load_table(DATA), _expected(data, ",", Columns(), Reading()))


def test_parquet_and_csv_load_the_same_table(tmp_path):
    frame = pd.read_csv(DATA, dtype=str)
    for c in frame.columns[4:]:
        frame[c] = frame[c].astype(np.int64)
    frame["line"] = frame["line"].astype(np.int64)
    frame.to_parquet(tmp_path / "t.parquet")
    a, b = load_table(DATA), load_table(tmp_path / "t.parquet")
    for key in ("values", "unit", "conversation", "group", "line", "rows"):
        np.testing.assert_array_equal(getattr(a, key), getattr(b, key))


def test_columnar_reader_falls_back_without_pyarrow(tmp_path, monkeypatch):
    """Without pyarrow (an optional dependency) files are read by pandas, to the same table."""
    path = tmp_path / "t.csv"
    path.write_bytes(_rows(*BASE))
    want = load_table(path)
    real = zreading.importlib.util.find_spec
    monkeypatch.setattr(
        zreading.importlib.util,
        "find_spec",
        lambda name, *a: None if name == "pyarrow" else real(name, *a),
    )
    assert zreading._read_columnar(path.read_bytes(), ",", "utf-8-sig", HEADER.split(",")) is None
    got = load_table(path)
    for key in ("values", "unit", "conversation", "group", "line", "rows"):
        np.testing.assert_array_equal(getattr(got, key), getattr(want, key))


@pytest.mark.parametrize(
    "cells, values",
    [
        (("0", "1", "1", "0", "1", "0"), [0, 1, 1, 0, 1, 0]),  # only "0" and "1": one pass
        ((" 1", "01", "TRUE", "false", "1.0", "0"), [1, 1, 1, 0, 1, 0]),
    ],
)
def test_code_cells_read_the_same_on_every_path(tmp_path, cells, values):
    rows = [r[:-1] + c for r, c in zip(BASE, cells)]
    path = tmp_path / "t.csv"
    path.write_bytes(_rows(*rows))
    got = load_table(path, Columns(codes=("A", "B", "C")))
    by_row = dict(zip(got.rows.tolist(), got.values[:, 2].tolist()))
    assert [by_row[r] for r in range(1, 7)] == values


def test_a_column_of_many_words_is_left_out_and_named(tmp_path):
    """A text column: the first of its many distinct cells that is no number is the example."""
    n = 3000
    rows = [f"g{k % 2},c{k // 50},s{k % 2},{k},{k % 2},{(k // 2) % 2},word{k}" for k in range(n)]
    rows[5] = rows[5].rsplit(",", 1)[0] + ",12"
    path = tmp_path / "t.csv"
    path.write_bytes(_rows(*rows))
    assert load_table(path).codes == ["A", "B"]
    raw = zreading.read_part(zreading.Source("t.csv", path=str(path)), Reading())
    kinds = profile_part(raw, Columns()).kinds
    assert kinds["C"].kind == "text" and kinds["C"].example == "'word0' in row 1"
    assert kinds["C"].distinct == n
    assert kinds["A"].kind == "binary" and kinds["A"].blanks == 0
