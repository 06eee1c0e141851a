"""The package as installed: version, typing marker, docstrings, mypy --strict."""

import importlib.metadata
import inspect
import pathlib
import subprocess
import sys

import pytest

import zavorer

from .conftest import ROOT


def test_version_comes_from_the_metadata():
    assert zavorer.__version__ == importlib.metadata.version("zavorer")


def test_typed_package():
    assert (pathlib.Path(zavorer.__file__).parent / "py.typed").exists()


@pytest.mark.parametrize("name", [n for n in zavorer.__all__ if n != "__version__"])
def test_public_names_have_numpydoc_docstrings(name):
    obj = getattr(zavorer, name)
    doc = inspect.getdoc(obj)
    assert doc, f"{name} has no docstring"
    if inspect.isfunction(obj) and inspect.signature(obj).parameters:
        assert "Parameters\n----------" in doc, name
        assert "Returns\n-------" in doc, name
    if inspect.isclass(obj) and not issubclass(obj, Exception):
        assert "Attributes\n----------" in doc or "Parameters\n----------" in doc, name


def test_package_and_example_type_check_strictly(tmp_path):
    # The installed package, so that a wheel is checked as users get it (py.typed included);
    # then the example against it, from the same fresh cache.
    pytest.importorskip("mypy")
    for target in (["-p", "zavorer"], ["examples/from_dataframe.py"]):
        done = subprocess.run(
            [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path), *target],
            capture_output=True,
            text=True,
            cwd=ROOT,
        )
        assert done.returncode == 0, done.stdout + done.stderr
