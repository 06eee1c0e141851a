"""Network analysis of coded discourse data, on top of the numerics of ``_ovik``.

The usual path is :func:`analyze` on a CSV file, a Parquet file, a folder of them or a pandas
DataFrame, then :func:`format_report`, :func:`write_tables` and :func:`draw_figures` on the
result. The steps are public too: :func:`load_table`, :func:`line_connections`,
:func:`window_connections`, :func:`pool_lines`, :func:`fit_space`, :func:`group_summaries`,
:func:`compare_groups`, :func:`unit_paths`, :func:`fit_trajectory`, :func:`follow`.
"""

from __future__ import annotations

import os
from importlib.metadata import PackageNotFoundError, version
from pathlib import Path

from .codes import NestedPair, NestingReport, find_nesting, nesting_from_cooccurrence
from .connections import (
    combine_partials,
    line_connections,
    pool_lines,
    unit_partials,
    window_connections,
)
from .dynamics import (
    Following,
    PairDistance,
    Trajectory,
    UnitPath,
    fit_trajectory,
    follow,
    line_positions,
    pair_distance,
    unit_paths,
)
from .errors import ZavorerInputError
from .groups import GroupComparison, GroupSummary, compare_groups, group_summaries
from .output import write_tables
from .pipeline import Analysis, Drift, Settings, analyze
from .report import format_report
from .space import Space, code_positions, fit_space
from .table import CodedTable, Columns, load_table

try:
    __version__ = version("zavorer")
except PackageNotFoundError:  # running from a source tree that was never installed
    __version__ = "0+unknown"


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
    """
    from .figures import draw_figures as draw

    return draw(analysis, out)


__all__ = [
    "Analysis",
    "CodedTable",
    "Columns",
    "Drift",
    "Following",
    "GroupComparison",
    "GroupSummary",
    "NestedPair",
    "NestingReport",
    "PairDistance",
    "Settings",
    "Space",
    "Trajectory",
    "UnitPath",
    "ZavorerInputError",
    "__version__",
    "analyze",
    "code_positions",
    "combine_partials",
    "compare_groups",
    "draw_figures",
    "find_nesting",
    "fit_space",
    "fit_trajectory",
    "follow",
    "format_report",
    "group_summaries",
    "line_connections",
    "line_positions",
    "load_table",
    "nesting_from_cooccurrence",
    "pair_distance",
    "pool_lines",
    "unit_partials",
    "unit_paths",
    "window_connections",
    "write_tables",
]
