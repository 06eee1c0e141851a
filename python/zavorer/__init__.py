"""Network analysis of coded discourse data, on top of the numerics of ``_ovik``.

The usual path is :func:`analyze` on a data file (CSV, TSV, Parquet, Excel, a REFI-QDA project
read as :func:`read_qdpx` reads it), a folder of them or a pandas DataFrame, then
:func:`format_report`, :meth:`Analysis.tables` (or :func:`write_tables`) and
:func:`draw_figures` on the result; :func:`save` writes all of it, with a manifest, as the
command line does. The steps are public too: :func:`load_table`, :func:`find_nesting`,
:func:`line_connections`, :func:`window_connections`, :func:`pool_lines`, :func:`fit_space`,
:func:`group_summaries`, :func:`compare_groups`, :func:`unit_paths`, :func:`fit_trajectory`,
:func:`line_positions`, :func:`follow`.

Importing the package changes no global state (no matplotlib backend is chosen).
"""

from __future__ import annotations

import os
from pathlib import Path

from ._version import __version__
from .errors import ZavorerInputError
from .load.files import Conversion, InputFile
from .load.qdpx import read_qdpx
from .load.table import CodedTable
from .present.report import format_report
from .present.tables import tables
from .results import Analysis, Provenance
from .run.assemble import analyze, load_table
from .settings import Columns, Reading, Settings
from .steps.clustered import (
    DriftTest,
    GroupInterval,
    OverallEffect,
    PairEffect,
    RotationTest,
    drift_test,
    group_effects,
    group_intervals,
    pair_effect,
    rotation_test,
)
from .steps.connections import (
    combine_partials,
    line_connections,
    pool_lines,
    unit_partials,
    window_connections,
)
from .steps.following import Following, follow, line_networks, line_positions
from .steps.groups import (
    GroupComparison,
    GroupSummary,
    OverallTest,
    compare_groups,
    group_summaries,
    overall_tests,
    pairwise_comparisons,
)
from .steps.mixed import ContrastTest, RandomInterceptFit, cluster_sums, fit_random_intercept
from .steps.multitest import benjamini_hochberg, holm
from .steps.nesting import NestedPair, NestingReport, find_nesting, nesting_from_cooccurrence
from .steps.space import Rotation, Space, code_positions, fit_space
from .steps.trajectories import (
    Move,
    PairDistance,
    Trajectory,
    UnitPath,
    fit_trajectory,
    pair_distance,
    unit_moves,
    unit_paths,
)
from .write.files import write_tables


def draw_figures(analysis: Analysis, out: str | os.PathLike[str]) -> list[Path]:
    """Write the figures of an analysis as PNG files (needs matplotlib: ``zavorer[plot]``).

    Parameters
    ----------
    analysis : Analysis
        The result of :func:`analyze`.
    out : str or path
        Folder to write to (created when missing).

    Returns
    -------
    list of Path
        Paths of the files written, like :func:`write_tables`.

    Examples
    --------
    >>> import tempfile
    >>> import zavorer
    >>> result = zavorer.analyze("data/discourse.csv")
    >>> [path.name for path in zavorer.draw_figures(result, tempfile.mkdtemp())]
    ['space.png', 'networks.png', 'trajectories.png']
    """
    from .write.files import draw_figures as draw

    return draw(analysis, out)


def html_report(analysis: Analysis) -> str:
    """The interactive report of an analysis: one self-contained HTML document.

    Parameters
    ----------
    analysis : Analysis
        The result of :func:`analyze`.

    Returns
    -------
    str
        The page (needs plotly: ``pip install 'zavorer[html]'``); ``save`` writes it as
        ``report.html``.

    Examples
    --------
    >>> import zavorer
    >>> page = zavorer.html_report(zavorer.analyze("data/discourse.csv"))
    >>> page.startswith("<!DOCTYPE html>"), "E01-S1" in page   # one file, the units inside
    (True, True)
    """
    from .present.page import html_report as page

    return page(analysis)


def save(
    analysis: Analysis,
    out: str | os.PathLike[str],
    figures: bool = True,
    overwrite: bool = False,
    html: bool = True,
) -> list[Path]:
    """Write everything the command line writes: tables, figures, reports, ``run.json``.

    The files appear together or not at all; ``run.json``, written last, records the versions,
    the choices, the inputs with their SHA-256 and every output's SHA-256.

    Parameters
    ----------
    analysis : Analysis
        The result of :func:`analyze`.
    out : str or path
        Folder (created when missing). Files of an earlier run there are replaced (and those
        it listed that this run does not write are removed).
    figures : bool, default True
        Draw the figures (needs matplotlib).
    overwrite : bool, default False
        Write into a folder that holds files no earlier run wrote (they are left alone).
    html : bool, default True
        Write the interactive report ``report.html`` (needs plotly).

    Returns
    -------
    list of Path
        The files written, ``run.json`` last.

    Raises
    ------
    ZavorerInputError
        When the folder cannot be used or written, with one line.

    Examples
    --------
    >>> import tempfile
    >>> import zavorer
    >>> result = zavorer.analyze("data/discourse.csv")
    >>> written = zavorer.save(result, tempfile.mkdtemp())
    >>> [path.name for path in written][-2:]   # run.json last: the folder is complete
    ['report.txt', 'run.json']
    """
    from .write.publish import save as publish

    return publish(analysis, out, figures=figures, overwrite=overwrite, html=html)


__all__ = [
    "Analysis",
    "CodedTable",
    "Columns",
    "ContrastTest",
    "Conversion",
    "DriftTest",
    "Following",
    "GroupComparison",
    "GroupInterval",
    "GroupSummary",
    "InputFile",
    "Move",
    "NestedPair",
    "NestingReport",
    "OverallEffect",
    "OverallTest",
    "PairDistance",
    "PairEffect",
    "Provenance",
    "RandomInterceptFit",
    "Reading",
    "Rotation",
    "RotationTest",
    "Settings",
    "Space",
    "Trajectory",
    "UnitPath",
    "ZavorerInputError",
    "__version__",
    "analyze",
    "benjamini_hochberg",
    "cluster_sums",
    "code_positions",
    "combine_partials",
    "compare_groups",
    "draw_figures",
    "drift_test",
    "find_nesting",
    "fit_random_intercept",
    "fit_space",
    "fit_trajectory",
    "follow",
    "format_report",
    "group_effects",
    "group_intervals",
    "group_summaries",
    "holm",
    "html_report",
    "line_connections",
    "line_networks",
    "line_positions",
    "load_table",
    "nesting_from_cooccurrence",
    "overall_tests",
    "pair_distance",
    "pair_effect",
    "pairwise_comparisons",
    "pool_lines",
    "read_qdpx",
    "rotation_test",
    "save",
    "tables",
    "unit_moves",
    "unit_partials",
    "unit_paths",
    "window_connections",
    "write_tables",
]
