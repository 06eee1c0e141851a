"""The command line: report, tables and figures; help; one-line errors with exit status 2."""

import json
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pandas as pd
import pytest

from .conftest import DATA
from .test_zavorer_labels import LOOKALIKES, _blank_code, _long_hint, _semicolons

PNG = b"\x89PNG\r\n\x1a\n"


def run(*args, cwd=None):
    return subprocess.run(
        [sys.executable, "-m", "zavorer", *map(str, args)],
        capture_output=True,
        text=True,
        cwd=cwd,
        env={**os.environ, "PYTHONWARNINGS": "ignore"},
    )


@pytest.fixture(scope="module")
def demo(sample_run):
    """One run of the demo as `make demo` does it."""
    run = sample_run()
    return run.done, run.out


def test_analyze_prints_the_report_and_writes_tables_figures_report_and_manifest(demo):
    done, out = demo
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""  # no progress bars when standard error is not a terminal
    assert "Modeling in Technical" in done.stdout
    units = pd.read_csv(out / "units.csv")
    assert list(units.columns) == [
        "unit",
        "group",
        "lines",
        "axis_1",
        "axis_2",
        "conversations",
        "cluster",
        "empty_network",
        "too_few_lines",
        "contribution_axis_1",
        "contribution_axis_2",
    ]
    assert len(units) == 64 and set(units.group) == {"expert", "novice"}
    assert not units.empty_network.any()
    following = pd.read_csv(out / "following.csv")
    assert list(following.columns)[:6] == [
        "conversation",
        "leader",
        "follower",
        "result",
        "best_lag",
        "beyond_lags_tried",
    ]
    assert {"paired_lines", "statistic", "p_value", "q_value"} <= set(following.columns)
    assert len(following) == 16 * 12  # every ordered pair of the four speakers of each conversation
    for name in ("space.png", "networks.png", "trajectories.png"):
        assert (out / name).read_bytes()[:8] == PNG
    # The report file holds what was printed, and the manifest lists every file.
    report = (out / "report.txt").read_text()
    assert done.stdout.startswith(report)
    manifest = json.loads((out / "run.json").read_text())
    listed = set(manifest["outputs"])
    on_disk = {p.name for p in out.iterdir() if not p.name.startswith(".")} - {"run.json"}
    assert listed == on_disk


def test_every_number_in_the_report_header_is_in_a_table(demo):
    _, out = demo
    summary = pd.read_csv(out / "summary.csv").set_index("quantity")["value"]
    assert summary["lines"] == 2983 and summary["conversations"] == 16
    assert summary["units"] == 64 and summary["codes in the table"] == 9
    assert summary["units in group expert"] == 32


def test_console_script_is_installed():
    script = shutil.which("zavorer", path=str(pathlib.Path(sys.executable).parent))
    assert script is not None
    done = subprocess.run([script, "--version"], capture_output=True, text=True)
    import zavorer

    assert done.returncode == 0 and done.stdout.strip() == f"zavorer {zavorer.__version__}"


def test_help_explains_every_option():
    done = run("analyze", "--help")
    assert done.returncode == 0
    for option in (
        "--codes",
        "--long",
        "--unit",
        "--conversation",
        "--group",
        "--line",
        "--sep",
        "--encoding",
        "--blank-as-zero",
        "--window",
        "--connect",
        "--max-lag",
        "--min-lines",
        "--compare",
        "--out",
        "--no-figures",
        "--overwrite",
        "--workers",
        "--scheduler",
    ):
        assert option in done.stdout
    text = " ".join(done.stdout.split())
    assert "(default: speaker)" in text and "(default: 4)" in text


def test_option_defaults_come_from_the_option_classes():
    import zavorer
    from zavorer.cli import build_parser, options

    args = build_parser().parse_args(["analyze", "x.csv"])
    columns, reading, settings = options(args)
    assert columns == zavorer.Columns()
    assert reading == zavorer.Reading()
    assert settings == zavorer.Settings()


def _write(path, text):
    path.write_text(text)
    return path


HEADER = "condition,conversation,speaker,line,A,B\n"


def _frame_as_csv(frame, path):
    frame.to_csv(path, index=False)
    return path


@pytest.mark.parametrize(
    "make_args, message",
    [
        pytest.param(
            lambda d: [d / "missing.csv"], "error: data file not found: ", id="missing-file"
        ),
        pytest.param(
            lambda d: [DATA, "--unit", "who"],
            "error: discourse.csv: unit column 'who' not found",
            id="unknown-column",
        ),
        pytest.param(
            lambda d: [
                _write(d / "bad.csv", HEADER + "x,c,s,1,1,0\nx,c,t,2,1,yes\n"),
                "--codes",
                "A,B",
            ],
            "error: bad.csv: code column 'B', row 2: 'yes' is not a number",
            id="non-numeric",
        ),
        pytest.param(
            lambda d: [_write(d / "empty.csv", HEADER)],
            "error: empty.csv: the table has no rows",
            id="empty-table",
        ),
        pytest.param(
            lambda d: [DATA, "--window", "0"],
            "error: --window must be at least 1, got 0",
            id="bad-window",
        ),
        pytest.param(
            lambda d: [DATA, "--window", "3000000000"],
            "error: --window must be at most 2147483647, got 3000000000",
            id="window-beyond-32-bits",
        ),
        pytest.param(
            lambda d: [DATA, "--window", "2.5"],
            "error: argument --window: invalid int value: '2.5' (see zavorer analyze --help)",
            id="window-not-an-integer",
        ),
        pytest.param(
            lambda d: [DATA, "--compare", "expert"],
            "error: --compare takes two groups",
            id="bad-compare",
        ),
        pytest.param(
            lambda d: [DATA, "--compare", "expert,pros"],
            "error: group 'pros' to compare not found",
            id="unknown-group",
        ),
        pytest.param(
            lambda d: [DATA, "--codes", "Data,Data,Design"],
            "error: --codes names code 'Data' twice",
            id="code-named-twice",
        ),
        pytest.param(
            lambda d: [DATA, "--sep", ";;"],
            "error: --sep must be one character (or 'tab'), not ';;'",
            id="long-separator",
        ),
        pytest.param(
            lambda d: [DATA, "--encoding", "klingon"],
            "error: --encoding 'klingon' is unknown",
            id="unknown-encoding",
        ),
        # The way out a message names is a flag (the loader's table has them as arguments).
        pytest.param(
            lambda d: [_blank_code(d)[0], "--codes", "A,B,C"],
            "error: t.csv: code column 'B', row 4: blank cell; to read blank code cells as 0, "
            "use --blank-as-zero\n",
            id="blank-code-names-the-flag",
        ),
        pytest.param(
            lambda d: [_long_hint(d)[0]],
            "error: t.csv: need at least two code columns (columns of 0/1 values), found 0; if "
            "each row holds one code label in 'code' (a long table), use --long code\n",
            id="long-table-names-the-flag",
        ),
        pytest.param(
            lambda d: [_semicolons(d)[0]],
            "error: t.txt: cannot tell the field separator from the first lines; give it with "
            "--sep (e.g. --sep ';')\n",
            id="separator-names-the-flag",
        ),
        pytest.param(
            lambda d: [_frame_as_csv(LOOKALIKES["group-by-case"][0], d / "t.csv")],
            "error: t.csv: group column 'condition' holds labels that differ only in case or in "
            "how a number is written: 'Novice' (row 13) and 'novice' (row 19); they would be "
            "analysed apart. Correct the data, or read each set as its first spelling with "
            "--fold-labels\n",
            id="lookalikes-name-the-flag",
        ),
    ],
)
def test_bad_input_gets_one_line_and_status_2(tmp_path, make_args, message, capsys):
    from zavorer.cli import main

    out = tmp_path / "o"
    code = main(["analyze", *map(str, make_args(tmp_path)), "--out", str(out), "--no-figures"])
    err = capsys.readouterr().err
    assert code == 2, err
    assert err.startswith(message), err
    assert err.count("\n") == 1
    assert "Reading(" not in err and "Columns(" not in err and "Settings(" not in err
    assert not out.exists()  # a refused run leaves no folder behind


def test_a_real_process_exits_2_without_traceback(tmp_path):
    done = run(
        "analyze",
        _write(tmp_path / "bad.csv", HEADER + "x,c,s,1,1,0\nx,c,t,2,1,yes\n"),
        "--codes",
        "A,B",
        "--out",
        tmp_path / "o",
    )
    assert done.returncode == 2
    assert done.stderr == "error: bad.csv: code column 'B', row 2: 'yes' is not a number\n"
    assert done.stdout == ""


def test_codes_may_hold_commas_and_spaces_at_their_ends(tmp_path):
    frame = pd.read_csv(DATA).rename(columns={"Data": "Data, raw", "Design": "Design "})
    frame.to_csv(tmp_path / "t.csv", index=False)
    done = run(
        "analyze",
        tmp_path / "t.csv",
        "--codes",
        '"Data, raw",Design,Technical',
        "--out",
        tmp_path / "o",
        "--no-figures",
    )
    assert done.returncode == 0, done.stderr
    assert "codes (named with --codes): Data, raw, Design, Technical" in done.stdout


def test_one_group_is_a_note_not_an_error(tmp_path):
    frame = pd.read_csv(DATA)
    frame[frame.conversation.isin(["E01", "E02"])].to_csv(tmp_path / "experts.csv", index=False)
    done = run("analyze", tmp_path / "experts.csv", "--out", tmp_path / "o", "--no-figures")
    assert done.returncode == 0, done.stderr
    assert "only one group (expert): the group comparison is skipped" in done.stdout
    assert not (tmp_path / "o" / "comparison.csv").exists()


def test_without_matplotlib_the_tables_are_written_and_the_way_to_figures_is_named(
    tmp_path, monkeypatch, capsys
):
    import zavorer.cli

    # import matplotlib now fails, also of a submodule that an earlier test imported
    for name in [m for m in sys.modules if m.split(".")[0] == "matplotlib"] + ["matplotlib"]:
        monkeypatch.setitem(sys.modules, name, None)
    monkeypatch.delitem(sys.modules, "zavorer.present.figures", raising=False)
    assert zavorer.cli.main(["analyze", str(DATA), "--out", str(tmp_path / "o")]) == 0
    out = capsys.readouterr().out
    assert "figures: none written: they need matplotlib (pip install 'zavorer[plot]')" in out
    assert (tmp_path / "o" / "units.csv").exists() and not (tmp_path / "o" / "space.png").exists()


def test_without_plotly_the_rest_is_written_and_the_way_to_the_page_is_named(
    tmp_path, monkeypatch, capsys
):
    import zavorer.cli

    for name in [m for m in sys.modules if m.split(".")[0] == "plotly"] + ["plotly"]:
        monkeypatch.setitem(sys.modules, name, None)
    monkeypatch.delitem(sys.modules, "zavorer.present.page", raising=False)
    argv = ["analyze", str(DATA), "--out", str(tmp_path / "o"), "--no-figures"]
    assert zavorer.cli.main(argv) == 0
    out = capsys.readouterr().out
    assert "interactive report: none written: it needs plotly (pip install 'zavorer[html]')" in out
    assert (tmp_path / "o" / "report.txt").exists() and not (
        tmp_path / "o" / "report.html"
    ).exists()


@pytest.mark.parametrize("html", [True, False])
def test_every_run_writes_the_page_unless_told_not_to(sample_run, html):
    run = sample_run("--no-figures", *([] if html else ["--no-html"]))
    done, out = run.done, run.out
    assert done.returncode == 0, done.stderr
    page = out / "report.html"
    assert page.exists() == html
    assert ("interactive report: report.html" in done.stdout) == html
    manifest = json.loads((out / "run.json").read_text())
    assert ("report.html" in manifest["outputs"]) == html and manifest["output"]["html"] == html
    if html:
        text = page.read_text(encoding="utf-8")
        # Self-contained: plotly.js and the data are inside; nothing is fetched.
        assert "connect-src" not in text and "default-src 'none'" in text
        assert not re.search(r"<(script|link|img)[^>]*(src|href)=", text[:2000] + text[-200_000:])


def test_verify_says_whether_a_folder_matches_its_manifest(demo, tmp_path):
    _, out = demo
    copy = tmp_path / "copy"
    shutil.copytree(out, copy)
    done = run("verify", copy)
    assert done.returncode == 0 and "match run.json" in done.stdout, done.stdout + done.stderr
    (copy / "units.csv").write_text("unit\n")
    done = run("verify", copy)
    assert done.returncode == 1
    assert done.stderr.count("\n") == 1 and "units.csv" in done.stderr


def test_paths_holding_an_options_phrase_are_printed_as_written(tmp_path):
    # The command line words the library's phrases in its options; a user's folder named like
    # one ("output folder") is a path, in the report as in an error.
    folder = tmp_path / "my output folder 2"
    folder.mkdir()
    data = folder / "discourse.csv"
    shutil.copy(DATA, data)
    done = run("analyze", data, "--out", tmp_path / "out", "--permutations", "0", "--no-figures")
    assert done.returncode == 0, done.stderr
    report = (tmp_path / "out" / "report.txt").read_text(encoding="utf-8")
    assert report.startswith(f"{data}: 2983 lines") and done.stdout.startswith(f"{data}: ")
    blocked = tmp_path / "output folder here"
    blocked.write_text("a file, not a folder")
    refused = run("analyze", DATA, "--out", blocked)
    assert refused.returncode == 2
    assert refused.stderr == f"error: --out {blocked} is a file, not a folder\n"
