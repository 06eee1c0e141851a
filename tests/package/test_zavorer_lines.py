"""The order of lines: times in any input, and the missing line numbers of a long table."""

import datetime as dt

import numpy as np
import pandas as pd
import pytest

import zavorer
from zavorer import Columns, Reading, ZavorerInputError, load_table
from zavorer.cli import _as_option, main

# --- times -------------------------------------------------------------------------------------

# Six lines per conversation, written out of order; the order the times give is ORDER.
SECONDS = [5, 1, 3600 * 25, 30, 61, 3599]
ORDER = list(np.argsort(SECONDS, kind="stable"))


def _frame(lines):
    """Two conversations of six lines each, the line column as given (the same in both)."""
    rng = np.random.default_rng(4)
    frame = pd.DataFrame(
        {
            "condition": ["g"] * 12,
            "conversation": ["c1"] * 6 + ["c2"] * 6,
            "speaker": [f"s{k % 2}" for k in range(6)] + [f"t{k % 3}" for k in range(6)],
            "line": pd.Series(list(lines) * 2),
            "A": rng.integers(0, 2, 12),
            "B": rng.integers(0, 2, 12),
        }
    )
    return frame


def _expected():
    """The same table with line numbers that put the lines in the times' order."""
    rank = np.empty(6, dtype=int)
    rank[ORDER] = np.arange(1, 7)
    return load_table(_frame([str(r) for r in rank]))


def _same_order(table):
    want = _expected()
    for key in ("unit", "conversation", "values", "rows"):
        np.testing.assert_array_equal(getattr(table, key), getattr(want, key), key)
    assert (np.diff(table.line[:6]) > 0).all()


TEXT_TIMES = {
    "hh:mm:ss": ["00:00:05", "00:00:01", "25:00:00", "00:00:30", "00:01:01", "00:59:59"],
    "h:mm:ss.f": ["0:00:05.0", "0:00:01.0", "25:00:00.0", "0:00:30.0", "0:01:01.5", "0:59:59.0"],
    "mm:ss": ["0:05", "0:01", "1500:00", "0:30", "1:01", "59:59"],
    "date-time": [
        f"2024-03-{1 + s // 86400:02d} {s % 86400 // 3600:02d}:{s % 3600 // 60:02d}:{s % 60:02d}"
        for s in SECONDS
    ],
    "iso-date-time": [
        f"2024-03-{1 + s // 86400:02d}T{s % 86400 // 3600:02d}:{s % 3600 // 60:02d}:{s % 60:02d}"
        for s in SECONDS
    ],
    "elapsed-days": [str(pd.Timedelta(seconds=s)) for s in SECONDS],
}


@pytest.mark.parametrize("route", ["csv", "dataframe"])
@pytest.mark.parametrize("form", list(TEXT_TIMES))
def test_times_written_as_text_order_the_lines(tmp_path, form, route):
    frame = _frame(TEXT_TIMES[form])
    data = frame
    if route == "csv":
        data = tmp_path / "t.csv"
        frame.to_csv(data, index=False)
    _same_order(load_table(data))


TYPED_TIMES = {
    "datetime64": lambda: pd.to_datetime("2024-03-01") + pd.to_timedelta(SECONDS, unit="s"),
    "zoned-datetime64": lambda: (
        pd.to_datetime("2024-10-27 00:00").tz_localize("Europe/Berlin")
        + pd.to_timedelta(SECONDS, unit="s")
    ),
    "timedelta64": lambda: pd.to_timedelta(SECONDS, unit="s"),
    "time-objects": lambda: pd.Series(
        [dt.time(s // 3600 % 24, s % 3600 // 60, s % 60) for s in SECONDS[:2]]
        + [dt.time(23, 59, 59)]
        + [dt.time(s // 3600 % 24, s % 3600 // 60, s % 60) for s in SECONDS[3:]],
        dtype=object,
    ),
    "datetime-objects": lambda: pd.Series(
        [dt.datetime(2024, 3, 1) + dt.timedelta(seconds=s) for s in SECONDS], dtype=object
    ),
    "timedelta-objects": lambda: pd.Series(
        [dt.timedelta(seconds=s) for s in SECONDS], dtype=object
    ),
}


@pytest.mark.parametrize("route", ["dataframe", "parquet", "excel"])
@pytest.mark.parametrize("kind", list(TYPED_TIMES))
def test_typed_times_order_the_lines(tmp_path, kind, route):
    frame = _frame(TYPED_TIMES[kind]())
    data = frame
    if route == "parquet":
        pytest.importorskip("pyarrow")
        data = tmp_path / "t.parquet"
        frame.to_parquet(data)
    elif route == "excel":
        pytest.importorskip("openpyxl")
        if kind.startswith("zoned") or kind == "timedelta-objects":
            pytest.skip("Excel holds no time zones; openpyxl writes durations as numbers")
        data = tmp_path / "t.xlsx"
        frame.to_excel(data, index=False)
    _same_order(load_table(data))


def test_typed_times_mixed_with_text_are_one_line():
    cells = [dt.time(0, 0, 5), "00:00:01"] + [dt.time(0, 0, k) for k in range(2, 6)]
    with pytest.raises(ZavorerInputError) as refused:
        load_table(_frame(pd.Series(cells, dtype=object)))
    assert str(refused.value) == (
        "the DataFrame: line column 'line', row 2: '00:00:01' is not a time of day like row 1 "
        "(datetime.time(0, 0, 5)); the column must hold times of one form"
    )


# --- long tables --------------------------------------------------------------------------------


def _long():
    """A long table that lists coded lines only: gaps in c1 (3, 5-6) and c2 (11-13)."""
    rows = [
        ("c1", "ann", 1, "Data"),
        ("c1", "ann", 1, "Design"),
        ("c1", "bob", 2, "Design"),
        ("c1", "ann", 4, "Data"),
        ("c1", "bob", 7, "Tools"),
        ("c1", "bob", 7, "Data"),
        ("c1", "ann", 8, "Design"),
        ("c2", "cat", 10, "Tools"),
        ("c2", "dan", 14, "Data"),
        ("c2", "dan", 14, "Tools"),
        ("c2", "cat", 15, "Design"),
        ("c2", "dan", 16, "Data"),
    ]
    frame = pd.DataFrame(rows, columns=["conversation", "speaker", "line", "code"])
    frame.insert(0, "condition", frame.conversation.map({"c1": "x", "c2": "y"}))
    return frame.sample(frac=1.0, random_state=2).reset_index(drop=True)


def _wide(long, fill):
    """The wide table pandas makes of the long one: a 0/1 column per label, and with ``fill``
    every missing line number between two listed lines an uncoded line of the speaker before."""
    codes = sorted(long.code.unique())
    wide = (
        pd.crosstab([long.condition, long.conversation, long.speaker, long.line], long.code)
        .clip(upper=1)
        .reindex(columns=codes, fill_value=0)
        .reset_index()
        .sort_values(["conversation", "line"])
    )
    if fill:
        parts = []
        for _, part in wide.groupby("conversation"):
            every = pd.RangeIndex(part.line.min(), part.line.max() + 1, name="line")
            part = part.set_index("line").reindex(every)
            part[codes] = part[codes].fillna(0).astype(int)
            part[["condition", "conversation", "speaker"]] = part[
                ["condition", "conversation", "speaker"]
            ].ffill()
            parts.append(part.reset_index())
        wide = pd.concat(parts, ignore_index=True)
    return wide.reset_index(drop=True), codes


@pytest.mark.parametrize("gaps", ["uncoded", "skip"])
def test_a_long_table_equals_the_wide_table_pandas_makes(gaps):
    long = _long()
    wide, codes = _wide(long, fill=gaps == "uncoded")
    table = load_table(long, Columns(long="code"), Reading(long_gaps=gaps))
    assert table.codes == codes
    np.testing.assert_array_equal(table.values, wide[codes].to_numpy(dtype=float))
    np.testing.assert_array_equal(table.line, wide.line.to_numpy(dtype=float))
    assert table.unit.tolist() == wide.speaker.tolist()
    assert table.group.tolist() == wide.condition.tolist()
    # The analysis of the long table is that of the wide one: windows and lags count the
    # same lines.
    settings = zavorer.Settings(permutations=0, min_unit_lines=1, min_lines=1)
    a = zavorer.analyze(long, Columns(long="code"), settings, Reading(long_gaps=gaps))
    b = zavorer.analyze(wide, Columns(codes=tuple(codes)), settings)
    np.testing.assert_array_equal(a.networks, b.networks)
    assert a.n_lines == len(wide)
    head = zavorer.format_report(a).split("\n\n")[0]
    if gaps == "uncoded":
        added = len(wide) - long[["conversation", "line"]].drop_duplicates().shape[0]
        assert added == 6
        assert f"long table: {added} uncoded line(s) added where a conversation's line" in head
        summary = zavorer.tables(a)["summary.csv"].set_index("quantity").value
        assert summary["uncoded lines added where a long table's line numbers skip"] == added
    else:
        assert "long table: the listed lines are the whole conversation" in head


@pytest.mark.parametrize(
    "lines, said",
    [
        ([1.5, 1.5, 2.5, 4.0, 7.0, 7.0, 8.0, 10.0, 14.0, 14.0, 15.0, 16.0], "not whole numbers"),
        (
            [f"00:00:{s:02d}" for s in (1, 1, 2, 4, 7, 7, 8, 10, 14, 14, 15, 16)],
            "times",
        ),
    ],
    ids=["decimals", "times"],
)
def test_a_long_table_of_times_or_decimals_has_no_gaps_and_says_so(lines, said):
    long = _long().sort_values(["conversation", "line"], kind="stable").reset_index(drop=True)
    long["line"] = lines
    table = load_table(long, Columns(long="code"))
    assert table.n_lines == 9
    a = zavorer.analyze(
        long, Columns(long="code"), zavorer.Settings(permutations=0, min_unit_lines=1)
    )
    head = zavorer.format_report(a).split("\n\n")[0]
    assert f"are {said}, so no lines are missing between them" in head


def test_a_gap_between_two_files_is_refused_unless_the_listed_lines_are_whole(tmp_path):
    long = _long().sort_values(["conversation", "line"], kind="stable")
    folder = tmp_path / "parts"
    folder.mkdir()
    long[long.line <= 2].to_csv(folder / "a.csv", index=False)
    long[long.line > 2].to_csv(folder / "b.csv", index=False)
    with pytest.raises(ZavorerInputError) as refused:
        load_table(folder, Columns(long="code"))
    assert str(refused.value) == (
        "long table: conversation 'c1' ends at line 2 in a.csv and goes on at line 4 in b.csv; "
        "the lines between them cannot be read as uncoded lines across files: put the "
        "conversation in one file, or take the listed lines as the whole conversation with "
        "Reading(long_gaps='skip')"
    )
    assert str(_as_option(refused.value)).endswith("with --long-gaps skip")
    skipped = load_table(folder, Columns(long="code"), Reading(long_gaps="skip"))
    assert skipped.n_lines == 9
    # Files that meet without a gap are one conversation, filled within each file.
    long[long.line <= 7].to_csv(folder / "a.csv", index=False)  # c1: 1-7 here, 8 there
    long[long.line > 7].to_csv(folder / "b.csv", index=False)
    whole = load_table(folder, Columns(long="code"))
    np.testing.assert_array_equal(whole.values, load_table(long, Columns(long="code")).values)


def test_line_numbers_too_far_apart_to_fill_are_refused_in_one_line():
    long = _long()
    long.loc[long.line == 16, "line"] = 10**15  # a time in microseconds, say
    with pytest.raises(
        ZavorerInputError, match=r"^the DataFrame: 999,999,999,999,999 lines × .*; refused$"
    ):
        load_table(long, Columns(long="code"))
    assert load_table(long, Columns(long="code"), Reading(long_gaps="skip")).n_lines == 9


@pytest.mark.parametrize("gaps, lines", [(None, 15), ("skip", 9)])
def test_the_command_line_reads_gaps_as_asked(tmp_path, gaps, lines):
    path = tmp_path / "long.csv"
    _long().to_csv(path, index=False)
    out = tmp_path / "out"
    argv = ["analyze", str(path), "--long", "code", "--out", str(out), "--permutations", "0"]
    argv += ["--no-figures", "--no-html", "--min-unit-lines", "1"]
    assert main([*argv, *(["--long-gaps", gaps] if gaps else [])]) == 0
    head = (out / "report.txt").read_text().split("\n\n")[0]
    assert head.startswith(f"{path}: {lines} lines, 2 conversations")
