"""Publishing an analysis: its tables, figures, report and manifest, together or not at all.

The command line opens the output folder (:class:`~zavorer.write.folder.OutputFolder`) before it
computes anything (a folder that cannot be
used fails at once), runs the analysis, then stages every file and commits them with the
manifest ``run.json`` last (:mod:`zavorer.write.folder`).
"""

from __future__ import annotations

import hashlib
import os
import platform
from collections.abc import Callable
from dataclasses import asdict
from pathlib import Path
from typing import Any

import _ovik

from .._memory import release_memory
from .._version import __version__
from ..present.report import format_report
from ..present.tables import each_table
from ..results import Analysis, now
from .files import csv_writer, writer
from .folder import OutputFolder
from .signals import signals_held

__all__ = ["publish", "save", "manifest"]

REPORT = "report.txt"


def _file_sha256(path: str) -> str | None:
    try:
        with open(path, "rb") as f:
            return hashlib.file_digest(f, "sha256").hexdigest()
    except OSError:
        return None


def manifest(
    analysis: Analysis,
    command: list[str] | None = None,
    execution: dict[str, Any] | None = None,
    figures: bool = True,
    html: bool = True,
) -> dict[str, Any]:
    """What ``run.json`` records of a run, but for its output files.

    Parameters
    ----------
    analysis : Analysis
        The result.
    command : list of str, optional
        The command line (``None`` from the API).
    execution : dict, optional
        Where the run ran (Dask workers or scheduler).
    figures : bool
        Whether figures were asked for.
    html : bool
        Whether the interactive report was asked for.

    Returns
    -------
    dict
        Versions, command, every setting (defaults included), inputs with size and SHA-256,
        counts and times.
    """
    p = analysis.provenance
    columns = asdict(p.columns)
    columns["codes_analysed"] = list(analysis.codes)
    return {
        "zavorer": __version__,
        # _ovik ships inside the zavorer distribution; its build is pinned by the hash of the
        # module file itself.
        "_ovik": {
            "version": __version__,
            "file": os.path.basename(_ovik.__file__ or ""),
            "sha256": _file_sha256(_ovik.__file__ or ""),
        },
        "python": platform.python_version(),
        "command": command,
        "settings": asdict(analysis.settings),
        "columns": columns,
        "reading": asdict(p.reading),
        "output": {"figures": figures, "html": html},
        "execution": execution or {"workers": None, "scheduler": None},
        "source": p.source,
        "inputs": [asdict(f) for f in p.inputs],
        "skipped": list(p.skipped),
        "counts": {
            "rows": analysis.n_rows,
            "lines": analysis.n_lines,
            "units": len(analysis.units),
            "conversations": len(analysis.conversations),
            "groups": len(analysis.groups),
            "codes": len(analysis.nesting.codes),
            "codes_analysed": len(analysis.codes),
        },
        "started": p.started,
        "analysed": p.finished,
    }


def publish(
    folder: OutputFolder,
    analysis: Analysis,
    figures: bool = True,
    command: list[str] | None = None,
    execution: dict[str, Any] | None = None,
    checkpoint: Callable[[], None] | None = None,
    page: bool = True,
    wording: Callable[[str], str] | None = None,
) -> tuple[list[Path], str, str, str]:
    """Stage every output of an analysis in an opened folder and commit them.

    Parameters
    ----------
    folder : OutputFolder
        Opened (entered as a context manager).
    analysis : Analysis
        The result.
    figures : bool, default True
        Draw the figures (skipped with a reason when matplotlib is missing).
    command : list of str, optional
        The command line, for the manifest.
    execution : dict, optional
        Where the run ran, for the manifest.
    checkpoint : callable, optional
        Called before the commit (and when figures cannot be imported): raises to stop the run
        there, e.g. for a signal whose exception was lost.
    page : bool, default True
        Write the interactive report ``report.html`` (skipped with a reason when plotly is
        missing).
    wording : callable, optional
        Puts the reports' references to choices in the caller's words
        (:func:`zavorer.format_report`).

    Returns
    -------
    written : list of Path
        The files, ``run.json`` last.
    report : str
        The report (also in ``report.txt``).
    missing : str
        Why figures were not drawn ("" when they were or were not asked for).
    missing_page : str
        Why ``report.html`` was not written ("" when it was or was not asked for).
    """

    def check() -> None:
        if checkpoint is not None:
            checkpoint()

    for name, frame in each_table(analysis):
        folder.stage(name, csv_writer(frame))
        del frame
    release_memory()  # before the figures: what the analysis and the tables freed
    missing = ""
    if figures:
        try:
            # matplotlib's compiled modules must not be interrupted half-made (see signals_held)
            with signals_held():
                from ..present.figures import figures as make_figures
                from ..present.figures import png_bytes
        except ImportError:
            check()  # an import interrupted anyway (a handler of the caller's) is no missing module
            missing = "they need matplotlib (pip install 'zavorer[plot]')"
        else:
            for name, fig in make_figures(analysis).items():
                folder.stage(name, writer(png_bytes(fig)))
    missing_page = ""
    if page:
        try:
            with signals_held():
                from ..present.page import HTML_NAME, html_report
        except ImportError:
            check()
            missing_page = "it needs plotly (pip install 'zavorer[html]')"
        else:
            folder.stage(HTML_NAME, writer(html_report(analysis, wording).encode("utf-8")))
    report = format_report(analysis, wording)
    folder.stage(REPORT, writer((report + "\n").encode("utf-8")))
    record = manifest(analysis, command, execution, figures, page)
    record["finished"] = now()
    check()
    return folder.commit(record), report, missing, missing_page


def save(
    analysis: Analysis,
    out: str | os.PathLike[str],
    figures: bool = True,
    overwrite: bool = False,
    html: bool = True,
) -> list[Path]:
    """Write tables, figures, the reports and ``run.json`` of an analysis, all together.

    Parameters
    ----------
    analysis : Analysis
        The result.
    out : str or path
        The folder.
    figures : bool, default True
        Draw the figures.
    overwrite : bool, default False
        Accept a folder holding files no earlier run wrote.
    html : bool, default True
        Write the interactive report ``report.html`` (needs plotly).

    Returns
    -------
    list of Path
        The files written, ``run.json`` last.
    """
    with OutputFolder(out, overwrite=overwrite) as folder:
        written, _, _, _ = publish(folder, analysis, figures=figures, page=html)
    return written
