"""Loading and validation: what users hold is accepted, bad input gets a one-line error."""

import numpy as np
import pandas as pd
import pytest

import zavorer
from zavorer import Columns, ZavorerInputError, load_table

from .conftest import DATA
from .test_zavorer_labels import LOOKALIKES, _blank_code, _long_hint, _semicolons
from .test_zavorer_lines import _frame as _lines_frame
from .test_zavorer_loading import BASE as _THREE_CODES
from .test_zavorer_loading import _rows


def _csv(tmp_path, text, name="t.csv"):
    path = tmp_path / name
    path.write_text(text)
    return path


HEADER = "condition,conversation,speaker,line,A,B\n"


def _code_cells(first, second):
    """Six rows of three codes, code C of rows 1 and 2 as given (read by the columnar reader)."""

    def make(d):
        rows = list(_THREE_CODES)
        rows[0] = rows[0][:-1] + first
        rows[1] = rows[1][:-1] + second
        path = d / "t.csv"
        path.write_bytes(_rows(*rows))
        return path

    return make


def _line_column(lines):
    """Two conversations of six lines, the line column as given (the same in both)."""

    def make(d):
        path = d / "t.csv"
        _lines_frame(lines).to_csv(path, index=False)
        return path

    return make


class Whole(str):
    """A message the error must be, not only hold."""


THREE = Columns(codes=("A", "B", "C"))


@pytest.mark.parametrize(
    "make, columns, message",
    [
        pytest.param(lambda d: d / "missing.csv", None, "data file not found: ", id="missing-file"),
        pytest.param(
            lambda d: DATA,
            Columns(unit="who"),
            "discourse.csv: unit column 'who' not found (columns: condition,",
            id="unknown-column",
        ),
        pytest.param(
            lambda d: DATA,
            Columns(codes=("Data", "Nope")),
            "discourse.csv: code column 'Nope' not found",
            id="unknown-code",
        ),
        pytest.param(
            lambda d: _csv(d, HEADER + "x,c,s,1,1,0\nx,c,t,2,1,yes\n"),
            Columns(codes=("A", "B")),
            "t.csv: code column 'B', row 2: 'yes' is not a number",
            id="non-numeric-code",
        ),
        pytest.param(
            lambda d: _csv(d, HEADER + "x,c,s,1,1,0\nx,c,t,2,,1\n"),
            None,
            "t.csv: code column 'A', row 2: blank cell; to read blank code cells as 0, "
            "use Reading(blank_as_zero=True)",
            id="blank-code",
        ),
        pytest.param(
            lambda d: _csv(d, HEADER + "x,c,s,1,1,-1\nx,c,t,2,1,1\n"),
            Columns(codes=("A", "B")),
            "t.csv: code column 'B', row 1: '-1' is not a count (codes are 0/1 or whole numbers >= 0)",
            id="negative-code",
        ),
        pytest.param(
            lambda d: _csv(d, HEADER + "x,c,s,1,1,4.2\nx,c,t,2,1,1\n"),
            Columns(codes=("A", "B")),
            "t.csv: code column 'B', row 1: '4.2' is not a count (codes are 0/1 or whole numbers >= 0)",
            id="non-whole-code",
        ),
        pytest.param(
            lambda d: _csv(d, HEADER + "x,c,s,one,1,0\nx,c,t,2,1,1\n"),
            None,
            "t.csv: line column 'line', row 1: 'one' is not a number",
            id="non-numeric-line",
        ),
        pytest.param(
            lambda d: _csv(d, HEADER + "x,d,u,7,1,1\n"),
            None,
            "t.csv: every conversation has only one line (e.g. 'd', row 1); a conversation needs "
            "at least two",
            id="only-one-line-conversations",
        ),
        pytest.param(
            lambda d: _csv(d, HEADER + "x,c,s,1,1,0\nx,c,t,1,1,1\n"),
            None,
            "t.csv: conversation 'c' has line 1 twice (rows 1 and 2)",
            id="repeated-line",
        ),
        pytest.param(
            lambda d: _csv(d, HEADER + "x,c,s,1,1,0\ny,c,s,2,1,1\n"),
            None,
            "t.csv: unit 's' is in group 'x' (row 1) and in group 'y' (row 2)",
            id="unit-in-two-groups",
        ),
        pytest.param(
            lambda d: _csv(d, HEADER), None, "t.csv: the table has no rows", id="header-only"
        ),
        pytest.param(lambda d: _csv(d, ""), None, "t.csv is empty", id="empty-file"),
        pytest.param(
            lambda d: _csv(d, "condition,conversation,speaker,line,A\nx,c,s,1,1\n"),
            None,
            "t.csv: need at least two code columns (columns of 0/1 values), found 1 (A)",
            id="one-code",
        ),
        pytest.param(
            lambda d: _csv(d, "condition,conversation,speaker,line,A,A\nx,c,s,1,1,0\n"),
            None,
            "t.csv: column 'A' appears twice in the header; give every column its own name",
            id="repeated-header",
        ),
        pytest.param(lambda d: d, None, "folder ", id="empty-folder"),
        # The way out a message names is an argument of the API (the command line's own table
        # has the same inputs with its flags).
        pytest.param(
            lambda d: _blank_code(d)[0],
            THREE,
            "t.csv: code column 'B', row 4: blank cell; to read blank code cells as 0, "
            "use Reading(blank_as_zero=True)",
            id="blank-code-names-the-argument",
        ),
        pytest.param(
            lambda d: _long_hint(d)[0],
            None,
            "if each row holds one code label in 'code' (a long table), use Columns(long='code')",
            id="long-table-names-the-argument",
        ),
        pytest.param(
            lambda d: _semicolons(d)[0],
            None,
            "t.txt: cannot tell the field separator from the first lines; give it with "
            "Reading(sep=...) (e.g. Reading(sep=';'))",
            id="separator-names-the-argument",
        ),
        pytest.param(
            lambda d: LOOKALIKES["group-by-case"][0],
            None,
            "Correct the data, or read each set as its first spelling with "
            "Reading(fold_labels=True)",
            id="lookalikes-name-the-argument",
        ),
        # Code cells on the columnar path.
        *[
            pytest.param(_code_cells(*cells), THREE, message, id=f"cells-{name}")
            for name, cells, message in [
                ("text", ("1", "x"), "code column 'C', row 2: 'x' is not a number"),
                ("decimal", ("1", "2.5"), "code column 'C', row 2: '2.5' is not a count"),
                ("negative", ("-1", "1"), "code column 'C', row 1: '-1' is not a count"),
                ("blank", ("1", ""), "code column 'C', row 2: blank cell"),
                ("inf", ("inf", "1"), "code column 'C', row 1: 'inf' is not a count"),
                ("nan", ("1", " NaN "), "code column 'C', row 2: ' NaN ' is not a number"),
                ("hex", ("0x1", "1"), "code column 'C', row 1: '0x1' is not a number"),
            ]
        ],
        # A line column mixing forms: the whole message names the row and both forms.
        pytest.param(
            _line_column(["5", "00:00:01", "3", "4", "6", "7"]),
            None,
            Whole(
                "t.csv: line column 'line', row 2: '00:00:01' is a time hh:mm:ss, but row 1 "
                "holds a number ('5'); the column must hold numbers or times of one form"
            ),
            id="line-number-then-time",
        ),
        pytest.param(
            _line_column(["00:00:05", "00:00:01", "0:30", "00:00:03", "00:00:04", "00:00:06"]),
            None,
            Whole(
                "t.csv: line column 'line', row 3: '0:30' is not a time hh:mm:ss like row 1 "
                "('00:00:05'); the column must hold times of one form"
            ),
            id="line-two-time-forms",
        ),
        pytest.param(
            _line_column(
                ["2024-03-01 00:00:05", "2024-03-01T00:00:01", "2024-03-01 00:00:02"] + ["x"] * 3
            ),
            None,
            Whole(
                "t.csv: line column 'line', row 2: '2024-03-01T00:00:01' is not a date-time "
                "YYYY-MM-DD hh:mm:ss like row 1 ('2024-03-01 00:00:05'); the column must hold "
                "times of one form"
            ),
            id="line-two-date-forms",
        ),
        pytest.param(
            _line_column(["soon", "00:00:01", "2", "3", "4", "5"]),
            None,
            Whole(
                "t.csv: line column 'line', row 1: 'soon' is not a number or a time (hh:mm:ss, "
                "mm:ss, YYYY-MM-DD hh:mm:ss)"
            ),
            id="line-no-form",
        ),
        pytest.param(
            _line_column(["1", "2", "later", "4", "5", "6"]),
            None,
            Whole("t.csv: line column 'line', row 3: 'later' is not a number"),
            id="line-not-a-number",
        ),
    ],
)
def test_bad_input_is_one_line(tmp_path, make, columns, message):
    with pytest.raises(ZavorerInputError) as info:
        load_table(make(tmp_path), columns)
    text = str(info.value)
    assert text == message if isinstance(message, Whole) else message in text, text
    assert "\n" not in text
    assert "--" not in text  # the library's words: options, never the command line's flags


def test_dataframe_with_read_only_columns_is_accepted(tiny_frame):
    # pandas 3 hands out read-only arrays; _ovik refuses them, the package copies where needed.
    values = tiny_frame[["Data", "Design", "Tools"]].to_numpy()
    values.flags.writeable = False
    frozen = tiny_frame.copy()
    table = load_table(frozen)
    assert table.codes == ["Data", "Design", "Tools"]
    assert table.values.flags.writeable and table.values.flags.c_contiguous
    np.testing.assert_array_equal(
        zavorer.line_connections(values), zavorer.line_connections(values.tolist())
    )
    np.testing.assert_array_equal(
        zavorer.line_connections(values),
        zavorer.line_connections(tiny_frame[["Data", "Design", "Tools"]]),
    )


def test_lines_are_ordered_by_conversation_and_line(tiny_frame):
    shuffled = tiny_frame.sample(frac=1.0, random_state=3)
    a, b = load_table(tiny_frame), load_table(shuffled)
    np.testing.assert_array_equal(a.values, b.values)
    assert a.unit.tolist() == b.unit.tolist() == ["a", "b", "a", "b", "c", "d", "c", "d"]


def test_labels_stay_as_written(tmp_path):
    # Conversation "01" is not the number 1, and the codes parse the same either way.
    path = _csv(tmp_path, HEADER + "x,01,s,1,1,0\nx,01,t,2,1,1\nx,1,u,1,0,1\nx,1,v,2,1,1\n")
    assert load_table(path).conversations() == ["01", "1"]


def test_parquet_folder_and_file_load_the_same_table(tmp_path):
    pytest.importorskip("pyarrow")
    df = pd.read_csv(DATA)
    df.to_parquet(tmp_path / "all.parquet")
    folder = tmp_path / "parts"
    folder.mkdir()
    for k, (_, part) in enumerate(df.groupby("conversation")):
        part.to_csv(folder / f"part{k:02d}.csv", index=False)
    base = load_table(DATA)
    for other in (load_table(tmp_path / "all.parquet"), load_table(folder)):
        np.testing.assert_array_equal(other.values, base.values)
        np.testing.assert_array_equal(other.line, base.line)
        assert other.unit.tolist() == base.unit.tolist()


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: zavorer.Settings(window=0), "Settings: window must be at least 1, got 0"),
        (
            lambda: zavorer.Settings(window=2.5),
            "Settings: window must be a whole number, not 2.5 (float)",
        ),
        (
            lambda: zavorer.Settings(window=True),
            "Settings: window must be a whole number, not True (bool)",
        ),
        (
            lambda: zavorer.Settings(max_lag=2**31),
            "Settings: max_lag must be at most 2147483647, got 2147483648",
        ),
        (lambda: zavorer.Settings(settle=-1), "Settings: settle must be at least 0, got -1"),
        (lambda: zavorer.Settings(max_degree=0), "Settings: max_degree must be at least 1, got 0"),
        (
            lambda: zavorer.Settings(iqr_factor=-1),
            "Settings: iqr_factor must be greater than 0, got -1",
        ),
        (
            lambda: zavorer.Settings(conf_level=float("nan")),
            "Settings: conf_level must be finite, got nan",
        ),
        (
            lambda: zavorer.Settings(conf_level=1.0),
            "Settings: conf_level must be between 0 and 1, got 1",
        ),
        (
            lambda: zavorer.Settings(threshold="high"),
            "Settings: threshold must be a number, not 'high' (str)",
        ),
        (
            lambda: zavorer.Settings(connect="between"),
            "Settings: connect must be 'within' or 'across', not 'between'",
        ),
        (
            lambda: zavorer.Settings(compare=("a", "a")),
            "Settings: compare needs two different groups, not 'a' twice",
        ),
        (
            lambda: zavorer.Settings(compare="a,b"),
            "Settings: compare must be two group names, not 'a,b'",
        ),
        (
            lambda: Columns(codes="Data"),
            "Columns: codes must be a list of column names, not 'Data' (write codes=['Data', ...])",
        ),
        (lambda: Columns(codes=["A", 3]), "Columns: codes must hold column names"),
        (lambda: Columns(unit=""), "Columns: unit must not be an empty string"),
        (lambda: Columns(unit=["a", "a"]), "Columns: unit names column 'a' twice"),
        (
            lambda: Columns(line="speaker"),
            "column 'speaker' cannot be both the unit and the line column",
        ),
        (
            lambda: Columns(codes=("line", "A")),
            "column 'line' cannot be both a code and the line column",
        ),
        (lambda: zavorer.Reading(sep="ab"), "Reading: sep must be one character (or 'tab')"),
        (lambda: zavorer.Reading(encoding="nope"), "Reading: encoding 'nope' is unknown"),
        (
            lambda: zavorer.Reading(blank_as_zero="yes"),
            "Reading: blank_as_zero must be True or False",
        ),
        (
            lambda: zavorer.analyze(DATA, settings={"window": 3}),
            "expected a Settings object, got dict",
        ),
    ],
)
def test_every_option_is_checked_with_one_line(make, message):
    with pytest.raises(ZavorerInputError) as info:
        make()
    assert str(info.value).startswith(message), str(info.value)
    assert "\n" not in str(info.value)


def test_options_accept_what_users_write():
    # A unit named within its conversation, a list of codes, a tab given by name.
    columns = Columns(unit=["conversation", "speaker"], codes=["A", "B"])
    assert columns.unit == ("conversation", "speaker") and columns.codes == ("A", "B")
    assert Columns(unit=["speaker"]).unit == "speaker"
    assert zavorer.Reading(sep="tab").sep == "\t"
    assert zavorer.Settings(conf_level=1 - 1e-9, compare=["a", "b"]).compare == ("a", "b")


def test_one_group_skips_the_comparison_with_a_note(tiny_frame):
    frame = tiny_frame.assign(condition="all")
    result = zavorer.analyze(frame)
    assert result.comparison is None
    assert any("only one group (all)" in n for n in result.notes)
    assert "only one group (all): the group comparison is skipped" in zavorer.format_report(result)
