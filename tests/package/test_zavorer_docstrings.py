"""The Examples section of every public name's docstring runs and prints what it shows.

The API reference renders these docstrings, so an example that no longer runs would teach a
reader something false. They read ``data/discourse.csv`` by a path relative to the repository's
root and may write into ``out/``: they run in a scratch folder that sees the data.
"""

import doctest
import pathlib

import pytest

import zavorer

ROOT = pathlib.Path(__file__).resolve().parents[2]
PUBLIC = [name for name in zavorer.__all__ if name != "__version__"]
FLAGS = doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE | doctest.REPORT_NDIFF


def examples(name):
    """The doctest of a public name's own docstring (a class's, not its members')."""
    obj = getattr(zavorer, name)
    finder = doctest.DocTestFinder(recurse=False)
    found = finder.find(obj, f"zavorer.{name}", globs={})
    return [test for test in found if test.examples]


@pytest.mark.parametrize("name", PUBLIC)
def test_public_name_has_an_example_that_runs(name, tmp_path, monkeypatch):
    pytest.importorskip("matplotlib")
    found = examples(name)
    assert found, f"zavorer.{name} has no Examples section with >>> lines"
    skipped = [
        ex.source
        for test in found
        for ex in test.examples
        if ex.options.get(doctest.SKIP) or "# doctest: +SKIP" in ex.source
    ]
    assert not skipped, f"zavorer.{name}: examples that never run: {skipped}"
    (tmp_path / "data").symlink_to(ROOT / "data")
    monkeypatch.chdir(tmp_path)
    runner = doctest.DocTestRunner(optionflags=FLAGS)
    failures = []
    for test in found:
        runner.run(test, out=failures.append)
    assert runner.failures == 0, "".join(failures)
