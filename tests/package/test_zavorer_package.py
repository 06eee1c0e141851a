"""The package as installed: version, typing marker, docstrings, mypy --strict."""

import importlib.metadata
import inspect
import pathlib
import subprocess
import sys
import typing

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


@pytest.mark.parametrize("name", [n for n in zavorer.__all__ if n != "__version__"])
def test_annotations_resolve_at_run_time(name):
    # Tools that read annotations (typer, pydantic, IDEs) call get_type_hints.
    obj = getattr(zavorer, name)
    if inspect.isclass(obj) or inspect.isfunction(obj):
        typing.get_type_hints(obj)
        for member in vars(obj).values() if inspect.isclass(obj) else ():
            if inspect.isfunction(member):
                typing.get_type_hints(member)


def test_importing_the_package_changes_no_global_state():
    # The user's backend, warning filters, logging, NumPy error handling and signal handlers
    # are theirs: importing every submodule (figures included) leaves them as they were.
    script = """
import logging, signal, warnings, numpy, matplotlib, pkgutil, importlib
matplotlib.use("svg")
def state():
    return (matplotlib.get_backend(), dict(matplotlib.rcParams), list(warnings.filters),
            logging.getLogger().handlers[:], logging.getLogger().level, numpy.geterr(),
            signal.getsignal(signal.SIGTERM), signal.getsignal(signal.SIGINT))
before = state()
import zavorer
for m in pkgutil.iter_modules(zavorer.__path__):
    if m.name != "__main__":
        importlib.import_module("zavorer." + m.name)
assert state() == before, [a for a, b in zip(state(), before) if a != b]
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr


def test_a_result_has_a_short_repr_and_labelled_tables(sample_analysis):
    text = repr(sample_analysis)
    assert len(text) < 300 and "2983 lines" in text and "64 units" in text
    assert len(repr(sample_analysis.space)) < 200
    networks = sample_analysis.networks
    assert list(networks.index[:2]) == sample_analysis.units[:2]
    assert list(networks.columns) == sample_analysis.connections
    assert list(sample_analysis.space.points.columns) == ["axis_1", "axis_2"]
    assert list(sample_analysis.space.loadings.index) == sample_analysis.connections
    frames = sample_analysis.tables()
    assert frames.keys() == zavorer.tables(sample_analysis).keys()
    assert "units.csv" in frames and "summary.csv" in frames


@pytest.mark.parametrize("library", ["c", None, "no-such-library.so"])
def test_handing_memory_back_never_fails_whatever_the_c_library(monkeypatch, library):
    import ctypes.util

    from zavorer import _memory

    real = ctypes.util.find_library
    monkeypatch.setattr(
        ctypes.util, "find_library", lambda name: library and real(library) or library
    )
    _memory._trim.cache_clear()
    try:
        _memory.release_memory()
        assert (_memory._trim() is not None) == (library == "c" and real("c") is not None)
    finally:
        _memory._trim.cache_clear()
