"""Labels that differ only in spelling, and messages in the words of the caller (API or flags)."""

import numpy as np
import pandas as pd
import pytest

import zavorer
from zavorer import Columns, Reading, ZavorerInputError, load_table
from zavorer.cli import main

CODES = ["A", "B", "C"]


def base():
    """Four conversations of six lines, two speakers each; c1, c2 expert, c3, c4 novice."""
    rng = np.random.default_rng(33)
    rows = []
    for k, conv in enumerate(["c1", "c2", "c3", "c4"]):
        for line in range(1, 7):
            rows.append(
                {
                    "condition": "expert" if k < 2 else "novice",
                    "conversation": conv,
                    "speaker": str(2 * k + 1 + line % 2),
                    "line": str(line),
                    "school": "north" if k % 2 else "south",
                }
            )
    frame = pd.DataFrame(rows)
    for c in CODES:
        frame[c] = rng.integers(0, 2, len(frame)).astype(str)
    return frame


def _set(frame, column, rows, value):
    out = frame.copy()
    out.loc[rows, column] = value
    return out


# name: (the table, its Columns, the column, the look-alikes as the message names them, the
# spelling every look-alike is read as)
LOOKALIKES = {
    "group-by-case": (
        _set(base(), "condition", range(12, 18), "Novice"),
        Columns(),
        "group column 'condition'",
        "'Novice' (row 13) and 'novice' (row 19)",
        ("condition", "novice", "Novice"),
    ),
    "unit-as-a-decimal": (
        _set(base(), "speaker", [2], "2.0"),  # row 3 (line 3 of c1) is speaker "2"
        Columns(),
        "unit column 'speaker'",
        "'2' (row 1) and '2.0' (row 3)",
        ("speaker", "2.0", "2"),
    ),
    "conversation-by-case": (
        _set(base(), "conversation", [9], "C2"),
        Columns(),
        "conversation column 'conversation'",
        "'c2' (row 7) and 'C2' (row 10)",
        ("conversation", "C2", "c2"),
    ),
    "cluster-by-case": (
        _set(base(), "school", [20], "North"),
        Columns(cluster="school"),
        "cluster column 'school'",
        "'north' (row 7) and 'North' (row 21)",
        ("school", "North", "north"),
    ),
}


def _folded(frame, column, spelling, first):
    return frame.replace({column: {spelling: first}})


@pytest.mark.parametrize("case", list(LOOKALIKES), ids=list(LOOKALIKES))
@pytest.mark.parametrize("route", ["dataframe", "file"])
def test_lookalike_labels_are_one_error_or_folded_into_the_first_spelling(tmp_path, case, route):
    frame, columns, column, named, (col, spelling, first) = LOOKALIKES[case]
    data, name = frame, "the DataFrame"
    if route == "file":
        data, name = tmp_path / "t.csv", "t.csv"
        frame.to_csv(data, index=False)
    with pytest.raises(ZavorerInputError) as refused:
        load_table(data, columns)
    message = str(refused.value)
    assert message.startswith(f"{name}: {column} holds labels that differ only in case")
    assert named in message and "Reading(fold_labels=True)" in message
    assert "\n" not in message
    # Folded: the table the first spelling everywhere gives, computed with pandas.
    folded = load_table(data, columns, Reading(fold_labels=True))
    expected = load_table(_folded(frame, col, spelling, first), columns)
    for key in ("unit", "conversation", "group", "line", "values", "cluster"):
        np.testing.assert_array_equal(getattr(folded, key), getattr(expected, key), key)


def test_folding_is_said_in_the_report_and_on_the_command_line(tmp_path, capsys):
    frame, *_ = LOOKALIKES["group-by-case"]
    path = tmp_path / "t.csv"
    frame.to_csv(path, index=False)
    args = ["analyze", str(path), "--permutations", "0", "--no-figures", "--no-html"]
    assert main([*args, "--out", str(tmp_path / "a")]) == 2
    err = capsys.readouterr().err
    assert err.startswith("error: t.csv: group column 'condition' holds labels")
    assert err.endswith("or read each set as its first spelling with --fold-labels\n")
    assert "Reading(" not in err
    assert main([*args, "--out", str(tmp_path / "b"), "--fold-labels"]) == 0
    report = (tmp_path / "b" / "report.txt").read_text()
    head = report.split("\n\n")[0]  # the report's first lines
    assert (
        "look-alike labels read as their first spelling: group column 'condition': 'novice' as "
        + ("'Novice'")
        in head
    )
    summary = pd.read_csv(tmp_path / "b" / "summary.csv")
    assert summary.set_index("quantity").loc["look-alike labels folded", "value"] == 1


def test_spaces_around_labels_are_removed_and_counted_once(tmp_path):
    frame = base()
    frame.loc[[0, 2], "speaker"] = frame.loc[[0, 2], "speaker"] + " "
    frame.loc[[5], "conversation"] = " c1"
    frame.loc[[20, 21], "condition"] = "novice\t"
    spaced = sum(
        int((frame[c] != frame[c].str.strip()).sum())
        for c in ("speaker", "conversation", "condition")
    )
    clean = frame.apply(lambda s: s.str.strip())
    table = load_table(frame)
    expected = load_table(clean)
    for key in ("unit", "conversation", "group", "line", "values"):
        np.testing.assert_array_equal(getattr(table, key), getattr(expected, key), key)
    result = zavorer.analyze(frame, settings=zavorer.Settings(permutations=0, min_unit_lines=1))
    report = zavorer.format_report(result)
    head = report.split("\n\n")[0]  # said once, in the report's first lines
    assert report.count("surrounding spaces removed") == 1
    assert f"surrounding spaces removed from {spaced} label cell(s)" in head
    assert "surrounding spaces" not in zavorer.format_report(
        zavorer.analyze(clean, settings=zavorer.Settings(permutations=0, min_unit_lines=1))
    )


def test_a_unit_of_several_columns_is_compared_as_a_whole():
    # Speaker ids restart in every conversation: "S1" in c1 and "s1" in c2 are two units
    # whatever their case, but "S1" and "s1" in one conversation look alike.
    frame = base().assign(speaker=lambda f: "s" + (f.speaker.astype(int) % 2).astype(str))
    frame.loc[frame.conversation == "c1", "speaker"] = frame.speaker.str.upper()
    columns = Columns(unit=("conversation", "speaker"))
    table = load_table(frame, columns)
    assert sorted(set(table.unit.tolist()))[:3] == ["c1 / S0", "c1 / S1", "c2 / s0"]
    frame.loc[2, "speaker"] = "s0"  # beside "S0" of row 1, in c1
    with pytest.raises(ZavorerInputError) as refused:
        load_table(frame, columns)
    assert str(refused.value).startswith(
        "the DataFrame: unit (columns 'conversation', 'speaker') holds labels that differ only "
        "in case or in how a number is written: 'c1 / S0' (row 1) and 'c1 / s0' (row 3)"
    )
    folded = load_table(frame, columns, Reading(fold_labels=True))
    first = frame.copy()
    first.loc[(first.conversation == "c1") & (first.speaker == "s0"), "speaker"] = "S0"
    np.testing.assert_array_equal(folded.unit, load_table(first, columns).unit)


def test_ids_written_with_leading_zeros_are_other_ids():
    frame = _set(base(), "speaker", [0, 2, 4], "01")  # c1's speaker "2", beside speaker "1"
    table = load_table(frame)
    assert sorted(set(table.unit[table.conversation == "c1"].tolist())) == ["01", "1"]


@pytest.mark.parametrize(
    "cells, refused",
    [
        ([1, "1", 1.0], False),  # the number 1 three ways, as a float column has it: one id
        ([1, "1", "1.0"], True),  # the text "1.0" is another spelling of the id "1"
        ([1, "1", "01"], False),  # "01" is an id of its own: two units, no error
    ],
)
def test_an_object_column_mixing_numbers_and_text_is_read_as_a_float_column(cells, refused):
    frame = base()
    c1 = frame.conversation == "c1"
    ids = frame.loc[c1, "speaker"].astype(object).to_numpy()
    mixed = [cells[k % 3] if i == "2" else i for k, i in enumerate(ids)]
    frame["speaker"] = frame["speaker"].astype(object)
    frame.loc[c1, "speaker"] = pd.Series(mixed, index=frame.index[c1], dtype=object)
    if refused:
        with pytest.raises(
            ZavorerInputError, match=r"unit column 'speaker' holds labels.*'1'.*'1\.0'"
        ):
            load_table(frame)
        return
    units = set(load_table(frame).unit[:6].tolist())
    assert units == ({"1"} if cells[2] != "01" else {"1", "01"})


def test_lookalikes_in_different_parts_are_seen_on_dask(tmp_path, client):
    from zavorer.run.distributed import analyze_distributed

    folder = tmp_path / "parts"
    folder.mkdir()
    frame = base()
    frame.loc[frame.conversation == "c4", "condition"] = "Novice"
    for k, conv in enumerate(["c1", "c2", "c3", "c4"]):
        frame[frame.conversation == conv].to_csv(folder / f"part{k}.csv", index=False)
    settings = zavorer.Settings(permutations=0, min_unit_lines=1)
    message = (
        "group column 'condition' holds labels that differ only in case or in how a number is "
        "written: 'novice' (part2.csv row 1) and 'Novice' (part3.csv row 1)"
    )
    for analyze in (
        lambda **kw: zavorer.analyze(folder, settings=settings, **kw),
        lambda **kw: analyze_distributed(folder, client, settings=settings, **kw),
    ):
        with pytest.raises(ZavorerInputError) as refused:
            analyze()
        assert str(refused.value).startswith(message)
    one = zavorer.analyze(folder, settings=settings, reading=Reading(fold_labels=True))
    many = analyze_distributed(folder, client, settings=settings, reading=Reading(fold_labels=True))
    assert one.groups == many.groups == ["expert", "novice"]
    np.testing.assert_array_equal(one.networks, many.networks)


def test_long_table_code_labels_that_differ_by_case_are_one_error_or_one_code():
    long = pd.DataFrame(
        {
            "speaker": ["a", "b", "a", "b", "a", "b"],
            "conversation": "c1",
            "condition": "g",
            "line": [1, 2, 3, 4, 5, 6],
            "code": ["Data", "data ", "Design", "Data", "design", "Tools"],
        }
    )
    with pytest.raises(ZavorerInputError, match="code label column 'code' holds labels"):
        load_table(long, Columns(long="code"))
    table = load_table(long, Columns(long="code"), Reading(fold_labels=True))
    assert table.codes == ["Data", "Design", "Tools"]
    np.testing.assert_array_equal(
        table.values, [[1, 0, 0], [1, 0, 0], [0, 1, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]]
    )


# --- messages in the caller's words ------------------------------------------------------------
# Inputs whose message names the way out: with the API's argument in the loader's table of bad
# input (test_zavorer_input.py), with the flag in the command line's (test_zavorer_cli.py).


def _blank_code(tmp_path):
    frame = base()
    frame.loc[3, "B"] = ""
    path = tmp_path / "t.csv"
    frame.to_csv(path, index=False)
    return path, Columns(codes=("A", "B", "C"))


def _long_hint(tmp_path):
    frame = base().drop(columns=[*CODES, "school"])
    frame["code"] = ["x", "y", "z"] * 8
    path = tmp_path / "t.csv"
    frame.to_csv(path, index=False)
    return path, Columns()


def _semicolons(tmp_path):
    path = tmp_path / "t.txt"
    path.write_text("condition\nexpert\n")
    return path, Columns()
