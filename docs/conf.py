"""Sphinx configuration of the documentation site (``make docs``).

The site is built offline: no intersphinx, no web fonts, no analytics, nothing fetched while it
is built or read; :func:`_check_offline` fails the build when a page would load anything from
another host. Pages in Markdown are read by MyST, docstrings by numpydoc, the command line by
sphinx-argparse from ``zavorer.cli.build_parser``, and the C++ API by Breathe from Doxygen's XML
of ``include/ovik``, which :func:`_run_doxygen` writes under ``build/docs/doxygen``.
"""

from __future__ import annotations

import argparse
import importlib
import re
import shutil
import subprocess
from pathlib import Path

from docutils import nodes
from sphinx.application import Sphinx
from sphinx.util import logging
from sphinx.util.docutils import SphinxDirective

import zavorer

logger = logging.getLogger(__name__)

DOCS = Path(__file__).resolve().parent
ROOT = DOCS.parent
DOXYGEN_OUT = ROOT / "build" / "docs" / "doxygen"

project = "zavorer"
author = "The zavorer developers"
copyright = "the zavorer developers"
release = zavorer.__version__
version = release

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "numpydoc",
    "myst_parser",
    "sphinxarg.ext",
    "breathe",
]

# Markdown pages; the generated benchmark and calibration pages are read as they are.
source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
root_doc = "index"
# Options are written as typed: no "--out" turned into a dash, no curled quotes in names.
smartquotes = False
# Blocks without a language (the command's usage) are shown plain; doctest blocks stay Python.
highlight_language = "none"
templates_path = ["_templates"]
myst_enable_extensions = ["colon_fence", "deflist"]
# Headings up to ### get anchors, so that links such as methods.md#inference resolve.
myst_heading_anchors = 3
# Markdown links resolve to pages, headings and Python objects only.
myst_ref_domains = ["std", "py"]

# One page per public name, written by autosummary at build time (never committed).
autosummary_generate = True
autosummary_imported_members = True
autodoc_typehints = "none"
autodoc_member_order = "bysource"
autodoc_default_options = {"members": True}
# numpydoc renders the sections; members are listed by autodoc, once.
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False

# C++: Doxygen's XML of the public headers.
breathe_projects = {"ovik": str(DOXYGEN_OUT / "xml")}
breathe_default_project = "ovik"
breathe_domain_by_extension = {"hpp": "cpp"}
breathe_default_members = ("members",)

html_theme = "pydata_sphinx_theme"
html_title = f"zavorer {release}"
html_static_path = ["_static"]
html_css_files = ["site.css"]
html_show_sourcelink = False
html_copy_source = False
html_last_updated_fmt = None
# Pages without sub-pages need no section navigation.
html_sidebars = {"index": [], "getting-started": []}
# The theme's colour mode starts from the reader's system setting.
html_context = {"default_mode": "auto"}
html_theme_options = {
    "navigation_with_keys": False,
    "show_toc_level": 2,
    "navbar_align": "left",
    "footer_start": ["copyright"],
    "footer_end": [],
    "secondary_sidebar_items": ["page-toc"],
}

# The public names, grouped as the API page shows them: a name of zavorer.__all__ missing here
# (or listed twice, or gone) fails the build.
API_GROUPS = DOCS / "api.rst"


def _autosummary_names(text: str) -> list[str]:
    """The names listed in the autosummary tables of a reStructuredText page."""
    names: list[str] = []
    inside = False
    for line in text.splitlines():
        if line.startswith(".. autosummary::"):
            inside = True
        elif inside and line.strip() and not line.startswith(" "):
            inside = False
        elif inside and line.strip() and not line.strip().startswith(":"):
            names.append(line.strip())
    return names


def _check_public_names(app: Sphinx) -> None:
    listed = _autosummary_names(API_GROUPS.read_text(encoding="utf-8"))
    public = [name for name in zavorer.__all__ if name != "__version__"]
    for name in sorted(set(public) - set(listed)):
        logger.warning("api.rst: zavorer.%s is public (in __all__) but not listed", name)
    for name in sorted(set(listed) - set(public)):
        logger.warning("api.rst: %s is listed but not in zavorer.__all__", name)
    for name in sorted({n for n in listed if listed.count(n) > 1}):
        logger.warning("api.rst: %s is listed more than once", name)


def _run_doxygen(app: Sphinx) -> None:
    """Doxygen's XML of the public headers; each warning of Doxygen is a warning of the build."""
    if shutil.which("doxygen") is None:
        logger.warning("doxygen is not installed (apt-get install doxygen): no C++ API")
        return
    DOXYGEN_OUT.mkdir(parents=True, exist_ok=True)
    config = "\n".join(
        [
            "PROJECT_NAME = ovik",
            f"OUTPUT_DIRECTORY = {DOXYGEN_OUT}",
            f"INPUT = {ROOT / 'include' / 'ovik'}",
            "FILE_PATTERNS = *.hpp",
            "GENERATE_XML = YES",
            "GENERATE_HTML = NO",
            "GENERATE_LATEX = NO",
            "XML_PROGRAMLISTING = NO",
            "EXTRACT_ALL = NO",
            "EXTRACT_PRIVATE = NO",
            "ENABLE_PREPROCESSING = YES",
            "MACRO_EXPANSION = NO",
            "SEARCH_INCLUDES = NO",
            "QUIET = YES",
            "WARNINGS = YES",
            "WARN_IF_UNDOCUMENTED = NO",
            "WARN_IF_DOC_ERROR = YES",
            "WARN_NO_PARAMDOC = YES",
            f"STRIP_FROM_PATH = {ROOT / 'include'}",
            "WARN_FORMAT = $file:$line: $text",
        ]
    )
    run = subprocess.run(
        ["doxygen", "-"], input=config, text=True, capture_output=True, check=False
    )
    for line in run.stderr.splitlines():
        if line.strip():
            logger.warning("doxygen: %s", line)
    if run.returncode != 0:
        logger.warning("doxygen failed with exit status %d", run.returncode)


class OvikSubmodule(SphinxDirective):
    """One submodule of ``_ovik``: its docstring, and each callable's signature and docstring.

    The compiled module's docstrings are plain text laid out for ``help()``, so they are shown
    as written (not parsed as reStructuredText or numpydoc); each signature is the one nanobind
    puts on a docstring's first line, which ``help()`` and the installed stubs show too.
    """

    required_arguments = 1

    def run(self) -> list[nodes.Node]:
        name = self.arguments[0]
        module = importlib.import_module(f"_ovik.{name}")
        lines = [f".. py:module:: _ovik.{name}", ""]
        # In the order the module registers them, as help() lists them.
        for attr in vars(module):
            obj = getattr(module, attr)
            if attr.startswith("_"):
                continue
            if isinstance(obj, type):
                # The class docstring lists its read-only attributes.
                lines += [f".. py:class:: {attr}", ""]
                lines += self._text(obj.__doc__ or "", "   ")
            elif callable(obj):
                signature, _, doc = (obj.__doc__ or "").partition("\n")
                if not signature.startswith(f"{attr}("):
                    logger.warning("_ovik.%s.%s: no signature on its docstring", name, attr)
                lines += [f".. py:function:: {signature}", ""]
                lines += self._text(doc.strip("\n"), "   ")
        summary = nodes.paragraph(text=(module.__doc__ or "").strip())
        return [summary, *self.parse_text_to_nodes("\n".join(lines))]

    @staticmethod
    def _text(doc: str, indent: str) -> list[str]:
        if not doc.strip():
            return []
        body = [f"{indent}   {line}" if line.strip() else "" for line in doc.splitlines()]
        return [f"{indent}.. code-block:: none", f"{indent}   :class: ovik-doc", ""] + body + [""]


class CommandEpilog(SphinxDirective):
    """A subcommand's epilog (its examples) as ``--help`` lays it out: sphinx-argparse reflows it."""

    required_arguments = 1

    def run(self) -> list[nodes.Node]:
        from zavorer.cli import build_parser

        commands = next(
            a for a in build_parser()._actions if isinstance(a, argparse._SubParsersAction)
        )
        epilog = commands.choices[self.arguments[0]].epilog
        return [nodes.literal_block(text=epilog.strip("\n"))] if epilog else []


# Pages may load only what the build put beside them: a script, style sheet, font or image from
# another host would break the offline promise (and tell that host who reads what).
EXTERNAL = re.compile(
    r"""<(?:script|link|img|iframe|source)\b[^>]*\b(?:src|href)\s*=\s*["']((?:https?:)?//[^"']+)""",
    re.I,
)
EXTERNAL_CSS = re.compile(r"""(?:url\(|@import)\s*["']?((?:https?:)?//[^"')\s]+)""", re.I)


def _check_offline(app: Sphinx, exception: Exception | None) -> None:
    if exception is not None or app.builder.format != "html":
        return
    out = Path(app.outdir)
    for page in sorted([*out.rglob("*.html"), *out.rglob("*.css")]):
        text = page.read_text(encoding="utf-8")
        for url in EXTERNAL.findall(text) + EXTERNAL_CSS.findall(text):
            logger.warning("%s loads %s from another host", page.relative_to(out), url)


def setup(app: Sphinx) -> dict[str, object]:
    app.connect("builder-inited", _check_public_names)
    app.connect("builder-inited", _run_doxygen)
    app.connect("build-finished", _check_offline)
    app.add_directive("ovik-submodule", OvikSubmodule)
    app.add_directive("command-epilog", CommandEpilog)
    return {"parallel_read_safe": True}
