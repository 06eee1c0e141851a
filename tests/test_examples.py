"""The bundled analysis and its scale-out run end to end, type-check, and fail politely."""
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"
sys.path.insert(0, str(EXAMPLES))

import analysis  # noqa: E402


@pytest.fixture(scope="module")
def table():
    return analysis.load_table(analysis.DEFAULT_DATA, None, "speaker", "conversation", "condition", "line")


def test_sample_data_has_the_planted_structure(table):
    from _ovik import nesting

    result = nesting.nesting_candidates(table.values)
    named = {(table.codes[s], table.codes[p]) for s, p in result.pairs}
    assert {("Modeling", "Technical"), ("Critique", "Design")} <= named
    assert [(table.codes[a], table.codes[b]) for a, b in result.duplicates] == [("Client", "Stakeholder")]


def test_analysis_writes_report_and_figures(tmp_path, capsys):
    pytest.importorskip("matplotlib")
    assert analysis.main(["--out", str(tmp_path)]) == 0
    report = capsys.readouterr().out
    for heading in ("Nesting", "Connections", "Projected space", "Groups", "Trajectories", "Figures"):
        assert f"\n{heading}\n" in report
    assert "Modeling in Technical" in report
    assert "dropping Stakeholder" in report
    for name in ("space.png", "networks.png", "trajectories.png"):
        assert (tmp_path / name).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def _write(path, text):
    path.write_text(text)
    return str(path)


@pytest.mark.parametrize(
    "make_args, message",
    [
        (lambda d: ["--data", str(d / "missing.csv")], "error: data file not found: "),
        (lambda d: ["--data", str(analysis.DEFAULT_DATA), "--unit", "who"], "error: column 'who' not in "),
        (lambda d: ["--data", str(analysis.DEFAULT_DATA), "--codes", "Data,Nope"], "error: code column 'Nope'"),
        (
            lambda d: ["--data", _write(d / "bad.csv", "condition,conversation,speaker,line,A,B\nx,c,s,1,1,yes\n")],
            "error: column 'B' holds a non-numeric value 'yes' on line 2",
        ),
    ],
)
def test_bad_input_gets_one_line(tmp_path, make_args, message):
    out = subprocess.run(
        [sys.executable, str(EXAMPLES / "analysis.py"), *make_args(tmp_path), "--out", str(tmp_path / "o")],
        capture_output=True,
        text=True,
    )
    assert out.returncode == 2
    assert out.stderr.startswith(message)
    assert out.stderr.count("\n") == 1
    assert "Traceback" not in out.stderr


def test_analysis_type_checks():
    pytest.importorskip("mypy")
    out = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", str(EXAMPLES / "analysis.py")],
        capture_output=True,
        text=True,
        cwd=ROOT,
    )
    assert out.returncode == 0, out.stdout + out.stderr


@pytest.mark.skipif(bool(os.environ.get("OVIK_NO_STUBS")), reason="this build installs no stubs")
def test_stubs_installed_with_marker():
    import importlib.util

    origin = pathlib.Path(importlib.util.find_spec("_ovik").origin)
    stubs = origin.parent / "_ovik"
    assert (stubs / "py.typed").exists()
    for sub in ("__init__", "adjacency", "normalization", "modeling", "door", "trajectory", "nesting"):
        assert (stubs / f"{sub}.pyi").exists()
    assert "def t(self) -> NDArray[numpy.float64]" in (stubs / "modeling.pyi").read_text()


def test_scale_out_on_dask_equals_single_process(table):
    distributed = pytest.importorskip("dask.distributed")
    import scale_out

    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, dashboard_address=None) as cluster:
        with distributed.Client(cluster) as client:
            assert len(client.scheduler_info()["workers"]) == 2
            on_dask = scale_out.networks_on_dask(table, client)
    single = scale_out.networks_single_process(table)
    assert on_dask.shape == (64, 36)
    np.testing.assert_array_equal(on_dask, single)
