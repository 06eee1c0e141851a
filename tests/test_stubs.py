"""The type stubs installed with _ovik: present, marked, and equal to the committed references,
so that any change of a signature, default or docstring shows up as a diff in review.

After an intended change, refresh the references from the installed stubs:
    cp .venv/lib/python3.12/site-packages/_ovik/*.pyi tests/stubs/  (renamed to *.pyi.ref)
"""

import difflib
import importlib.util
import os
import pathlib

import pytest

STUBS = ["__init__", "adjacency", "normalization", "modeling", "door", "trajectory", "nesting"]
REFERENCES = pathlib.Path(__file__).resolve().parent / "stubs"

pytestmark = pytest.mark.skipif(
    bool(os.environ.get("OVIK_NO_STUBS")), reason="this build installs no stubs"
)


def installed_stubs() -> pathlib.Path:
    return pathlib.Path(importlib.util.find_spec("_ovik").origin).parent / "_ovik"


def test_stubs_installed_with_marker():
    assert (installed_stubs() / "py.typed").exists()
    assert sorted(p.stem for p in installed_stubs().glob("*.pyi")) == sorted(STUBS)


@pytest.mark.parametrize("name", STUBS)
def test_stub_equals_reference(name):
    got = (installed_stubs() / f"{name}.pyi").read_text().splitlines(keepends=True)
    want = (REFERENCES / f"{name}.pyi.ref").read_text().splitlines(keepends=True)
    diff = "".join(
        difflib.unified_diff(want, got, f"tests/stubs/{name}.pyi.ref", f"_ovik/{name}.pyi")
    )
    assert not diff, "generated stub differs from its reference:\n" + diff
