"""The example runs (tests/package type-checks it); the extension module ships its stubs."""
import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXAMPLE = ROOT / "examples" / "from_dataframe.py"


def test_example_from_a_dataframe_runs(tmp_path):
    pytest.importorskip("matplotlib")
    done = subprocess.run([sys.executable, str(EXAMPLE), str(tmp_path)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert "Modeling in Technical" in done.stdout
    assert "axis 1: expert − novice: t = " in done.stdout
    for name in ("units.csv", "following.csv", "space.png", "networks.png", "trajectories.png"):
        assert (tmp_path / name).exists()


@pytest.mark.skipif(bool(os.environ.get("OVIK_NO_STUBS")), reason="this build installs no stubs")
def test_stubs_installed_with_marker():
    import importlib.util

    origin = pathlib.Path(importlib.util.find_spec("_ovik").origin)
    stubs = origin.parent / "_ovik"
    assert (stubs / "py.typed").exists()
    for sub in ("__init__", "adjacency", "normalization", "modeling", "door", "trajectory", "nesting"):
        assert (stubs / f"{sub}.pyi").exists()
    assert "def t(self) -> NDArray[numpy.float64]" in (stubs / "modeling.pyi").read_text()
