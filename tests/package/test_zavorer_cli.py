"""The command line: report, tables and figures; help; one-line errors with exit status 2."""

import os
import pathlib
import shutil
import subprocess
import sys

import pandas as pd
import pytest

from .conftest import DATA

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
def demo(tmp_path_factory):
    """One run of the demo as `make demo` does it."""
    out = tmp_path_factory.mktemp("demo")
    return run("analyze", DATA, "--out", out), out


def test_analyze_prints_the_report_and_writes_tables_and_figures(demo):
    done, out = demo
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""  # no progress bars when standard error is not a terminal
    assert "Modeling in Technical" in done.stdout
    units = pd.read_csv(out / "units.csv")
    assert list(units.columns) == ["unit", "group", "lines", "axis_1", "axis_2"]
    assert len(units) == 64 and set(units.group) == {"expert", "novice"}
    following = pd.read_csv(out / "following.csv")
    assert list(following.columns) == [
        "conversation",
        "leader",
        "follower",
        "best_lag",
        "distance_at_best_lag",
        "distance_at_lag_0",
    ]
    assert len(following) == 16 * 12  # every ordered pair of the four speakers of each conversation
    for name in ("space.png", "networks.png", "trajectories.png"):
        assert (out / name).read_bytes()[:8] == PNG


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
        "--unit",
        "--conversation",
        "--group",
        "--line",
        "--window",
        "--connect",
        "--max-lag",
        "--compare",
        "--out",
        "--no-figures",
        "--workers",
        "--scheduler",
    ):
        assert option in done.stdout
    text = " ".join(done.stdout.split())
    assert "(default: speaker)" in text and "(default: 4)" in text


def _write(path, text):
    path.write_text(text)
    return path


HEADER = "condition,conversation,speaker,line,A,B\n"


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
            lambda d: [_write(d / "bad.csv", HEADER + "x,c,s,1,1,0\nx,c,t,2,1,yes\n")],
            "error: bad.csv: code column 'B', row 2: 'yes' is not a number",
            id="non-numeric",
        ),
        pytest.param(
            lambda d: [_write(d / "one.csv", HEADER + "x,c,s,1,1,0\nx,c,t,2,1,1\nx,d,u,7,1,1\n")],
            "error: one.csv: conversation 'd' has only one line (row 3)",
            id="one-line-conversation",
        ),
        pytest.param(
            lambda d: [_write(d / "empty.csv", HEADER)],
            "error: empty.csv: the table has no rows",
            id="empty-table",
        ),
        pytest.param(
            lambda d: [DATA, "--window", "0"],
            "error: window must be at least 1 line, got 0",
            id="bad-window",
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
    ],
)
def test_bad_input_gets_one_line_and_status_2(tmp_path, make_args, message, capsys):
    from zavorer.cli import main

    assert (
        main(
            [
                "analyze",
                *map(str, make_args(tmp_path)),
                "--out",
                str(tmp_path / "o"),
                "--no-figures",
            ]
        )
        == 2
    )
    err = capsys.readouterr().err
    assert err.startswith(message), err
    assert err.count("\n") == 1


def test_a_real_process_exits_2_without_traceback(tmp_path):
    done = run(
        "analyze",
        _write(tmp_path / "bad.csv", HEADER + "x,c,s,1,1,0\nx,c,t,2,1,yes\n"),
        "--out",
        tmp_path,
    )
    assert done.returncode == 2
    assert done.stderr == "error: bad.csv: code column 'B', row 2: 'yes' is not a number\n"
    assert done.stdout == ""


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

    monkeypatch.setitem(sys.modules, "matplotlib", None)  # import matplotlib now fails
    monkeypatch.delitem(sys.modules, "zavorer.figures", raising=False)
    assert zavorer.cli.main(["analyze", str(DATA), "--out", str(tmp_path)]) == 0
    out = capsys.readouterr().out
    assert "figures: none written: they need matplotlib (pip install 'zavorer[plot]')" in out
    assert (tmp_path / "units.csv").exists() and not (tmp_path / "space.png").exists()
