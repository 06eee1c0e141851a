"""The ``zavorer`` command line."""

from __future__ import annotations

import argparse
import sys
from collections.abc import Sequence
from pathlib import Path

from . import __version__
from .errors import ZavorerInputError
from .output import write_tables
from .pipeline import Analysis, Settings, analyze
from .report import format_report
from .table import Columns

__all__ = ["main", "build_parser"]

DESCRIPTION = """\
Network analysis of a coded-discourse table: one row per line of discourse, with columns
naming the unit (speaker), the conversation and the group, a line number, and one 0/1 (or
count) column per code. Prints a report and writes figures (PNG) and tables (CSV) to --out.
"""

EPILOG = """\
examples:
  zavorer analyze data/discourse.csv --out out
  zavorer analyze lines.parquet --unit who --conversation meeting --group team --line turn
  zavorer analyze parts/ --workers 4                 # a folder of files, on a local Dask cluster
  zavorer analyze parts/ --scheduler tcp://host:8786  # ... or on an existing cluster

Bad input ends with a one-line "error: ..." and exit status 2.
"""


def build_parser() -> argparse.ArgumentParser:
    """The argument parser of the ``zavorer`` command.

    Returns
    -------
    argparse.ArgumentParser
    """
    parser = argparse.ArgumentParser(
        prog="zavorer", description="Network analysis of coded discourse data."
    )
    parser.add_argument("--version", action="version", version=f"zavorer {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    p = commands.add_parser(
        "analyze",
        help="analyse a coded-discourse table",
        description=DESCRIPTION,
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    p.add_argument(
        "data",
        metavar="DATA",
        help="a CSV or Parquet file, or a folder of them (each file one partition; "
        "a conversation must not be split across files)",
    )
    cols = p.add_argument_group("columns")
    cols.add_argument(
        "--codes",
        help="comma-separated code columns (default: every column that is not one of the four below)",
    )
    cols.add_argument(
        "--unit",
        default="speaker",
        help="column naming the unit, e.g. the speaker (default: %(default)s)",
    )
    cols.add_argument(
        "--conversation",
        default="conversation",
        help="column naming the conversation (default: %(default)s)",
    )
    cols.add_argument(
        "--group",
        default="condition",
        help="column naming the group of each unit (default: %(default)s)",
    )
    cols.add_argument(
        "--line",
        default="line",
        help="column holding the line number within the conversation (default: %(default)s)",
    )
    model = p.add_argument_group("model")
    model.add_argument(
        "--window",
        type=int,
        default=4,
        metavar="N",
        help="lines in the pooling window: a line and the N-1 before it in its conversation (default: %(default)s)",
    )
    model.add_argument(
        "--connect",
        choices=["within", "across"],
        default="within",
        help="'within': pool each line's own code pairs over the window; 'across': connect each "
        "line's codes with those of the lines before it in the window (default: %(default)s)",
    )
    model.add_argument(
        "--max-lag",
        type=int,
        default=10,
        metavar="L",
        help="following: try lags of -L ... +L lines (default: %(default)s)",
    )
    model.add_argument(
        "--compare",
        metavar="G1,G2",
        help="the two groups to compare (default: the first two in sorted order)",
    )
    outp = p.add_argument_group("output")
    outp.add_argument(
        "--out",
        default="out",
        metavar="DIR",
        help="folder for figures and tables (default: %(default)s)",
    )
    outp.add_argument("--no-figures", action="store_true", help="write the tables only")
    dist = p.add_argument_group("scale-out on Dask (DATA is read by the workers)")
    where = dist.add_mutually_exclusive_group()
    where.add_argument(
        "--workers", type=int, metavar="N", help="start a local Dask cluster of N worker processes"
    )
    where.add_argument(
        "--scheduler", metavar="ADDRESS", help="join an existing Dask cluster, e.g. tcp://host:8786"
    )
    return parser


def _settings(args: argparse.Namespace) -> Settings:
    compare = None
    if args.compare:
        names = [x.strip() for x in args.compare.split(",")]
        if len(names) != 2 or not all(names):
            raise ZavorerInputError(
                f"--compare takes two groups separated by a comma, not {args.compare!r}"
            )
        compare = (names[0], names[1])
    return Settings(window=args.window, connect=args.connect, max_lag=args.max_lag, compare=compare)


def _columns(args: argparse.Namespace) -> Columns:
    codes = None
    if args.codes:
        codes = tuple(c.strip() for c in args.codes.split(",") if c.strip())
    return Columns(
        unit=args.unit,
        conversation=args.conversation,
        group=args.group,
        line=args.line,
        codes=codes,
    )


def _run(args: argparse.Namespace) -> Analysis:
    settings = _settings(args)
    columns = _columns(args)
    if args.workers is not None or args.scheduler is not None:
        if args.workers is not None and args.workers < 1:
            raise ZavorerInputError(f"--workers must be at least 1, got {args.workers}")
        try:
            from .distributed import analyze_on_cluster
        except ImportError:
            raise ZavorerInputError("scale-out needs Dask: pip install 'zavorer[dask]'") from None
        return analyze_on_cluster(
            args.data,
            columns,
            settings,
            workers=args.workers,
            scheduler=args.scheduler,
            progress=None,
        )
    return analyze(args.data, columns, settings, progress=None)


def analyze_command(args: argparse.Namespace) -> int:
    """Run ``zavorer analyze``: print the report, write tables and figures."""
    analysis = _run(args)
    print(format_report(analysis))
    out = Path(args.out)
    written = [str(p) for p in write_tables(analysis, out)]
    print(f"\nFiles in {out}/")
    print("  tables: " + ", ".join(Path(p).name for p in written))
    if not args.no_figures:
        try:
            from .figures import draw_figures
        except ImportError:
            print("  figures: none written: they need matplotlib (pip install 'zavorer[plot]')")
        else:
            figures = draw_figures(analysis, out)
            print("  figures: " + ", ".join(p.name for p in figures))
    return 0


def main(argv: Sequence[str] | None = None) -> int:
    """Entry point of the ``zavorer`` command.

    Parameters
    ----------
    argv : sequence of str, optional
        Arguments (default: ``sys.argv[1:]``).

    Returns
    -------
    int
        0 on success, 2 for bad input or usage (after a one-line ``error: ...`` on standard
        error), 130 when interrupted.
    """
    args = build_parser().parse_args(argv)
    try:
        return analyze_command(args)
    except ZavorerInputError as e:
        print(f"error: {e}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        return 0
