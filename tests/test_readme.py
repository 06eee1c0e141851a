"""Every interactive example of README.md and of the documentation's pages runs and prints what
the page shows."""

import doctest
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
DOCS = ROOT / "docs"

# ```pycon blocks, each with the heading it stands under.
BLOCK = re.compile(r"^```pycon\n(.*?)^```$", re.S | re.M)
HEADING = re.compile(r"^#+ (.+)$", re.M)


def pages() -> list[pathlib.Path]:
    """README.md and every Markdown page of the site (none in a copy of the tests alone)."""
    found = [README] if README.exists() else []
    if DOCS.is_dir():
        found += sorted(DOCS.rglob("*.md"))
    return found


def page_blocks(page: pathlib.Path) -> list[tuple[str, str, str, int]]:
    """(page, heading, code, line of the code in the page) of every block of one page."""
    text = page.read_text(encoding="utf-8")
    name = page.relative_to(ROOT).as_posix()
    blocks = []
    for match in BLOCK.finditer(text):
        headings = HEADING.findall(text, 0, match.start())
        line = text.count("\n", 0, match.start(1))
        blocks.append((name, headings[-1] if headings else "top", match.group(1), line))
    return blocks


BLOCKS = [block for page in pages() for block in page_blocks(page)]


def test_every_pycon_block_is_collected():
    # Every line that opens a pycon block, found line by line, starts a collected example: a
    # block the pattern misses (an indented or unclosed fence, say) would never run.
    if not README.exists():
        pytest.skip("README.md is not beside the tests")
    opened = []
    for page in pages():
        lines = page.read_text(encoding="utf-8").splitlines()
        name = page.relative_to(ROOT).as_posix()
        opened += [
            (name, k + 1) for k, line in enumerate(lines) if line.lstrip().startswith("```pycon")
        ]
    assert opened, "no page has pycon examples"
    assert [(name, line) for name, _, _, line in BLOCKS] == opened


@pytest.mark.parametrize(
    "page, heading, code, line", BLOCKS, ids=[f"{b[0]} [{b[1]}]" for b in BLOCKS]
)
def test_page_example(page, heading, code, line, tmp_path, monkeypatch):
    if "zavorer" in code:
        pytest.importorskip("matplotlib")
    # The examples read data/ and write out/: run them in a scratch folder that sees the data.
    (tmp_path / "data").symlink_to(ROOT / "data")
    monkeypatch.chdir(tmp_path)
    parser = doctest.DocTestParser()
    test = parser.get_doctest(code, {}, f"{page} [{heading}]", str(ROOT / page), line)
    runner = doctest.DocTestRunner(
        optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE | doctest.REPORT_NDIFF
    )
    failures = []
    runner.run(test, out=failures.append)
    assert runner.failures == 0, "".join(failures)
    assert runner.tries > 0
