"""Every interactive example of README.md runs and prints what the README shows."""

import doctest
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = ROOT / "README.md"

# ```pycon blocks, each with the heading it stands under.
BLOCK = re.compile(r"^```pycon\n(.*?)^```$", re.S | re.M)
HEADING = re.compile(r"^#+ (.+)$", re.M)


def readme_blocks() -> list[tuple[str, str, int]]:
    """(heading, code, line of the code in README.md) of every block."""
    if not README.exists():  # a copy of the tests without the source tree
        return []
    text = README.read_text(encoding="utf-8")
    blocks = []
    for match in BLOCK.finditer(text):
        headings = HEADING.findall(text, 0, match.start())
        line = text.count("\n", 0, match.start(1))
        blocks.append((headings[-1] if headings else "top", match.group(1), line))
    return blocks


BLOCKS = readme_blocks()


def test_every_pycon_block_is_collected():
    # Every line that opens a pycon block, found line by line, starts a collected example: a
    # block the pattern misses (an indented or unclosed fence, say) would never run.
    if not README.exists():
        pytest.skip("README.md is not beside the tests")
    lines = README.read_text(encoding="utf-8").splitlines()
    opened = [k + 1 for k, line in enumerate(lines) if line.lstrip().startswith("```pycon")]
    assert opened, "README.md has no pycon examples"
    assert [line for _, _, line in BLOCKS] == opened


@pytest.mark.parametrize("heading, code, line", BLOCKS, ids=[b[0] for b in BLOCKS])
def test_readme_example(heading, code, line, tmp_path, monkeypatch):
    if "zavorer" in code:
        pytest.importorskip("matplotlib")
    # The examples read data/ and write out/: run them in a scratch folder that sees the data.
    (tmp_path / "data").symlink_to(ROOT / "data")
    monkeypatch.chdir(tmp_path)
    parser = doctest.DocTestParser()
    test = parser.get_doctest(code, {}, f"README.md [{heading}]", str(README), line)
    runner = doctest.DocTestRunner(
        optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE | doctest.REPORT_NDIFF
    )
    failures = []
    runner.run(test, out=failures.append)
    assert runner.failures == 0, "".join(failures)
    assert runner.tries > 0
