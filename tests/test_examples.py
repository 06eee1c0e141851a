"""The example runs (tests/package type-checks it)."""

import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXAMPLE = ROOT / "examples" / "from_dataframe.py"


def test_example_from_a_dataframe_runs(tmp_path):
    pytest.importorskip("matplotlib")
    done = subprocess.run(
        [sys.executable, str(EXAMPLE), str(tmp_path)], capture_output=True, text=True
    )
    assert done.returncode == 0, done.stderr
    assert "Modeling in Technical" in done.stdout
    assert "axis 1: expert − novice: t = " in done.stdout
    for name in ("units.csv", "following.csv", "space.png", "networks.png", "trajectories.png"):
        assert (tmp_path / name).exists()
