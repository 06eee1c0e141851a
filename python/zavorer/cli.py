"""The ``zavorer`` command line: ``zavorer analyze``, ``zavorer verify`` and ``zavorer serve``.

Every misuse ends with one line ``error: ...`` on standard error and exit status 2. The option
defaults are read from :class:`~zavorer.settings.Columns`, :class:`~zavorer.settings.Reading`
and :class:`~zavorer.settings.Settings`, so the command line and the API cannot disagree.
"""

from __future__ import annotations

import argparse
import ast
import csv
import errno
import gc
import io
import math
import os
import re
import shlex
import signal
import sys
import threading
from collections.abc import Callable, Sequence
from dataclasses import fields
from pathlib import Path
from types import FrameType
from typing import Any, NoReturn

from ._version import __version__
from .errors import ZavorerInputError
from .serve import DEFAULT_MAX_UPLOAD, DEFAULT_PORT
from .settings import (
    LONG_GAP_CHOICES,
    NETWORK_BUDGET,
    SEGMENT_CHOICES,
    SPEAKER_CHOICES,
    Columns,
    Reading,
    Settings,
)

__all__ = ["main", "build_parser"]

DESCRIPTION = """\
Network analysis of a coded-discourse table: one row per line of discourse, with columns naming
the unit (speaker), the conversation and the group, a line number, and one 0/1 column per code.
Writes tables (CSV), figures (PNG), the report (report.txt) and a manifest (run.json) to --out,
all together or not at all, then prints the report.
"""

EPILOG = """\
examples:
  zavorer analyze data/discourse.csv --out out
  zavorer analyze lines.xlsx --unit conversation,speaker --group team --line turn
  zavorer analyze coded.csv --long code       # one row per coded line and code label
  zavorer analyze project.qdpx --group Condition     # a REFI-QDA project; groups by a variable
  zavorer analyze lines.csv --segments segments.csv  # lines coded from coded segments
  zavorer analyze parts/ --workers 4                 # a folder of files, on a local Dask cluster
  zavorer analyze parts/ --scheduler tcp://host:8786  # ... or on an existing cluster
  zavorer verify out                                  # do out's files match its run.json?

Bad input ends with a one-line "error: ..." and exit status 2.
"""

# Exit statuses of a well-behaved Unix tool.
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130
EXIT_PIPE = 141
EXIT_TERMINATED = 143


def _default(cls: type[Any], name: str) -> Any:
    return next(f.default for f in fields(cls) if f.name == name)


class _Parser(argparse.ArgumentParser):
    """argparse with one-line errors (no usage block), exit status 2."""

    def error(self, message: str) -> NoReturn:
        print(f"error: {message} (see {self.prog} --help)", file=sys.stderr)
        raise SystemExit(EXIT_USAGE)


def _names_list(text: str) -> list[str]:
    """A comma-separated list of names; quote a name that holds a comma ("a, b",c)."""
    try:
        row = next(csv.reader([text], skipinitialspace=True))
    except (csv.Error, StopIteration):
        row = []
    return [name for name in row if name != ""]


def build_parser() -> argparse.ArgumentParser:
    """The argument parser of the ``zavorer`` command.

    Returns
    -------
    argparse.ArgumentParser
    """
    parser = _Parser(prog="zavorer", description="Network analysis of coded discourse data.")
    parser.add_argument("--version", action="version", version=f"zavorer {__version__}")
    commands = parser.add_subparsers(
        dest="command", metavar="COMMAND", required=True, parser_class=_Parser
    )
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
        help="a CSV, TSV, text, Parquet or Excel (.xlsx) file, a REFI-QDA project (.qdpx), or a "
        "folder of them (each file one part; a conversation may span files)",
    )
    cols = p.add_argument_group("columns")
    cols.add_argument(
        "--codes",
        action="append",
        metavar="A,B,...",
        help="the code columns, comma-separated (quote a name holding a comma: '\"a, b\",c'); "
        "named columns may hold counts. Default: every column whose values are all 0/1 "
        "(TRUE/FALSE too); other columns are left out and named in the report",
    )
    cols.add_argument(
        "--long",
        metavar="COLUMN",
        help="a long table: one row per coded line and code label, the label in COLUMN; "
        "reshaped to one 0/1 code per label",
    )
    cols.add_argument(
        "--unit",
        default=_default(Columns, "unit"),
        metavar="COL[,COL]",
        help="the column naming the unit, or several that do together, e.g. "
        "conversation,speaker when speaker ids restart in every conversation "
        "(default: %(default)s)",
    )
    cols.add_argument(
        "--conversation",
        default=_default(Columns, "conversation"),
        help="the column naming the conversation (default: %(default)s)",
    )
    cols.add_argument(
        "--group",
        default=_default(Columns, "group"),
        help="the column naming the group of each unit; without it, the steps that compare "
        "groups are skipped (default: %(default)s)",
    )
    cols.add_argument(
        "--line",
        default=_default(Columns, "line"),
        help="the column ordering the lines of a conversation; only its order matters "
        "(default: %(default)s)",
    )
    cols.add_argument(
        "--cluster",
        metavar="COLUMN",
        help="the column naming the level of replication for the tests of groups and drift "
        "(plays, classes, schools); conversations that share units are joined either way "
        "(default: the conversation)",
    )
    cols.add_argument(
        "--text",
        metavar="COLUMN",
        help="the column holding what was said on each line, shown beside the lines in "
        "report.html (never analysed)",
    )
    read = p.add_argument_group("reading")
    read.add_argument(
        "--sep",
        default=_default(Reading, "sep"),
        metavar="CHAR",
        help="field separator of text files, one character or 'tab' (default: detected from "
        "the first lines and named in the report)",
    )
    read.add_argument(
        "--encoding",
        default=_default(Reading, "encoding"),
        help="text encoding of text files (default: %(default)s, byte-order mark skipped)",
    )
    read.add_argument(
        "--blank-as-zero",
        action="store_true",
        help="read blank cells of code columns as 0 (default: a blank code cell is an error)",
    )
    read.add_argument(
        "--fold-labels",
        action="store_true",
        help="read labels that differ only in case ('Expert', 'expert') or in how a number is "
        "written ('1', '1.0'; '01' is another id) as their first spelling, named in the report "
        "(default: such look-alikes are an error). Spaces around labels are always removed",
    )
    read.add_argument(
        "--long-gaps",
        choices=LONG_GAP_CHOICES,
        default=_default(Reading, "long_gaps"),
        help="with --long: 'uncoded' reads a whole line number missing between two listed lines "
        "as an uncoded line of the unit of the line before it, so windows and lags count every "
        "line; 'skip' takes the listed lines as the whole conversation (default: %(default)s)",
    )
    qda = p.add_argument_group("projects (.qdpx) and coded segments")
    qda.add_argument(
        "--segment",
        choices=SEGMENT_CHOICES,
        default=_default(Reading, "segment"),
        help="a project's line of discourse: a line of a source's text, or a paragraph (lines "
        "up to a blank line) (default: %(default)s: one turn per line, as a project's plain "
        "text keeps a transcript's paragraphs)",
    )
    qda.add_argument(
        "--speakers",
        choices=SPEAKER_CHOICES,
        default=_default(Reading, "speakers"),
        help="a project's speakers: the name a line starts with (--speaker-pattern), or the "
        "case the project links to the line's selection or else its source; a line without "
        "one continues the last speaker's turn (default: %(default)s)",
    )
    qda.add_argument(
        "--speaker-pattern",
        default=_default(Reading, "speaker_pattern"),
        metavar="REGEX",
        help="regular expression matched at the start of a line; its group 'speaker' (or first "
        "group) is the name (default: a name of one to three words and a colon, 'Anna:')",
    )
    qda.add_argument(
        "--segments",
        metavar="SEGMENTS",
        help="a table of coded segments (conversation, code, first line, last line) that codes "
        "the lines of DATA, a table of one row per line without codes; a segment codes its "
        "first to its last line, both included",
    )
    qda.add_argument(
        "--segment-columns",
        metavar="CONV,CODE,FIRST,LAST",
        help="the segment table's columns (default: the --conversation column or 'document', "
        "'code', 'start' or 'begin', 'end'; any case)",
    )
    model = p.add_argument_group("model")
    model.add_argument(
        "--window",
        type=int,
        default=_default(Settings, "window"),
        metavar="N",
        help="lines in the pooling window: a line and the N-1 before it in its conversation "
        "(default: %(default)s)",
    )
    model.add_argument(
        "--connect",
        choices=["within", "across"],
        default=_default(Settings, "connect"),
        help="'within': pool each line's own code pairs over the window; 'across': connect each "
        "line's codes with those of the lines before it in the window (default: %(default)s)",
    )
    model.add_argument(
        "--max-lag",
        type=int,
        default=_default(Settings, "max_lag"),
        metavar="L",
        help="following: try lags of -L ... +L lines of the conversation (default: %(default)s)",
    )
    model.add_argument(
        "--min-lines",
        type=int,
        default=_default(Settings, "min_lines"),
        metavar="N",
        help="following: a pair is estimated only when both units have N lines or more in the "
        "conversation (default: %(default)s)",
    )
    model.add_argument(
        "--min-unit-lines",
        type=int,
        default=_default(Settings, "min_unit_lines"),
        metavar="N",
        help="units with fewer than N lines are left out of the space and the tests, and named "
        "(default: %(default)s)",
    )
    model.add_argument(
        "--compare",
        metavar="G1,G2",
        help="the two groups whose networks, difference and tests are shown (default: "
        "with two groups, both; with more, the two furthest apart on axis 1)",
    )
    model.add_argument(
        "--rotate",
        metavar="G1,G2",
        help="rotate the space so that axis 1 runs from G2's mean network to G1's; the other "
        "axes are the principal axes of what remains (default: principal axes)",
    )
    infer = p.add_argument_group("inference")
    infer.add_argument(
        "--permutations",
        type=int,
        default=_default(Settings, "permutations"),
        metavar="N",
        help="following: at most N permutations per pair (fewer once a pair is clearly not "
        "significant; 0: no test) (default: %(default)s)",
    )
    infer.add_argument(
        "--permute-within",
        type=int,
        default=_default(Settings, "permute_within"),
        metavar="N",
        help="following: permute each follower's lines within blocks of N of its lines, which "
        "keeps a topic drift the conversation shares; 0 permutes all of them (more power, less "
        "protection against drift) (default: %(default)s)",
    )
    infer.add_argument(
        "--max-permutations",
        type=int,
        default=_default(Settings, "max_permutations"),
        metavar="N",
        help="following: pairs whose p-value is the smallest --permutations can give draw more, "
        "up to N, until the correction over all pairs can tell (default: %(default)s)",
    )
    infer.add_argument(
        "--seed",
        type=int,
        default=_default(Settings, "seed"),
        metavar="S",
        help="seed of the permutations: the same seed gives the same p-values (default: "
        "%(default)s)",
    )
    infer.add_argument(
        "--alpha",
        type=float,
        default=_default(Settings, "alpha"),
        metavar="Q",
        help="following: report the pairs whose Benjamini-Hochberg q-value is below Q "
        "(default: %(default)s)",
    )
    outp = p.add_argument_group("output")
    outp.add_argument(
        "--out",
        default="out",
        metavar="DIR",
        help="folder for the tables, figures, report.txt and run.json (default: %(default)s)",
    )
    outp.add_argument("--no-figures", action="store_true", help="write no figures")
    outp.add_argument(
        "--no-html", action="store_true", help="write no interactive report (report.html)"
    )
    outp.add_argument(
        "--overwrite",
        action="store_true",
        help="write into a folder that holds files no earlier zavorer run wrote (those files "
        "are left alone; same-named ones are replaced)",
    )
    dist = p.add_argument_group("scale-out on Dask (DATA is read by the workers)")
    where = dist.add_mutually_exclusive_group()
    where.add_argument(
        "--workers", type=int, metavar="N", help="start a local Dask cluster of N worker processes"
    )
    where.add_argument(
        "--scheduler", metavar="ADDRESS", help="join an existing Dask cluster, e.g. tcp://host:8786"
    )
    dist.add_argument(
        "--network-budget",
        type=float,
        metavar="GIB",
        help="GiB of unit networks (units × connections × 16 bytes) the driver may hold; above "
        "it they stay on the workers and the space is computed block by block "
        "(default 2; results then agree with one process up to rounding)",
    )
    v = commands.add_parser(
        "verify",
        help="check that a folder's files match its run.json",
        description="Check that the files of an output folder are the ones its run.json lists "
        "(same size and SHA-256). Exit status 0 when they are, 1 when not.",
    )
    v.add_argument("folder", metavar="DIR", help="an output folder of zavorer analyze")
    s = commands.add_parser(
        "serve",
        help="the analysis as a local web app (needs zavorer[serve])",
        description="A local web app for the analysis: upload a table, choose, run, look at the "
        "report, download the output folder. Prints the address (with its token) to open.",
    )
    s.add_argument(
        "--host",
        default="127.0.0.1",
        help="address to listen on (default: %(default)s, this machine only)",
    )
    s.add_argument(
        "--port",
        type=int,
        default=DEFAULT_PORT,
        help="port to listen on; 0 picks a free one (default: %(default)s)",
    )
    s.add_argument(
        "--max-upload",
        type=_size,
        default=DEFAULT_MAX_UPLOAD,
        metavar="SIZE",
        help="largest file accepted, e.g. 500M or 2G (default: 100M)",
    )
    s.add_argument("--open", action="store_true", help="open the app in the default web browser")
    return parser


_UNITS = {"": 1, "b": 1, "k": 2**10, "kb": 2**10, "kib": 2**10, "m": 2**20, "mb": 2**20}
_UNITS |= {"mib": 2**20, "g": 2**30, "gb": 2**30, "gib": 2**30}
_SIZE = re.compile(r"\s*(\d+(?:\.\d+)?)\s*([a-z]*)\s*", re.IGNORECASE)


def _size(text: str) -> int:
    """A size in bytes from ``100M``, ``1.5G``, ``200000`` (K, M, G are powers of 1024)."""
    m = _SIZE.fullmatch(text)
    unit = _UNITS.get(m.group(2).lower()) if m else None
    if m is None or unit is None:
        raise argparse.ArgumentTypeError(f"not a size: {text!r} (write e.g. 100M or 2G)")
    n = int(float(m.group(1)) * unit)
    if n < 1:
        raise argparse.ArgumentTypeError(f"the size must be at least one byte, not {text!r}")
    return n


_OPTIONS = {
    "window": "--window",
    "connect": "--connect",
    "max_lag": "--max-lag",
    "min_lines": "--min-lines",
    "min_unit_lines": "--min-unit-lines",
    "cluster": "--cluster",
    "compare": "--compare",
    "rotate": "--rotate",
    "permutations": "--permutations",
    "max_permutations": "--max-permutations",
    "permute_within": "--permute-within",
    "seed": "--seed",
    "alpha": "--alpha",
    "unit": "--unit",
    "conversation": "--conversation",
    "group": "--group",
    "line": "--line",
    "text": "--text",
    "codes": "--codes",
    "long": "--long",
    "sep": "--sep",
    "encoding": "--encoding",
    "segment": "--segment",
    "speakers": "--speakers",
    "speaker_pattern": "--speaker-pattern",
    "segments": "--segments",
    "segment_columns": "--segment-columns",
    "blank_as_zero": "--blank-as-zero",
    "fold_labels": "--fold-labels",
    "long_gaps": "--long-gaps",
}


# Library messages name the API's arguments; these phrases are the command line's words for
# the ones that are no field of Columns, Reading or Settings.
_PHRASES = {
    "save(..., overwrite=True)": "--overwrite",
    "output folder ": "--out ",
}
_CALL = re.compile(r"\b(Columns|Reading|Settings)\((\w+)=")


def _as_option(error: ZavorerInputError) -> ZavorerInputError:
    """An error in the command line's words: ``Reading(blank_as_zero=True)`` is
    ``--blank-as-zero``, ``Columns(codes=['A', 'B'])`` is ``--codes A,B``, and a message that
    opens with a field ("Settings: window must be ...") opens with its option."""
    text = re.sub(
        r"^(Settings|Columns|Reading): (\w+)",
        lambda m: _OPTIONS.get(m.group(2), m.group(0)),
        str(error),
    )
    return ZavorerInputError(_in_flags(text))


def _in_flags(text: str) -> str:
    # A message opens with its phrase; the paths after it are the user's and stay as written.
    for phrase, flag in _PHRASES.items():
        text = text.replace(phrase, flag, 1)
    return _calls_in_flags(text)


def _calls_in_flags(text: str) -> str:
    """The API's calls in ``text`` (``Settings(max_lag=...)``) as the options that set them.

    The reports' wording: they hold the user's file names and labels, which no phrase of a
    message may rewrite.
    """
    out: list[str] = []
    at = 0
    for m in _CALL.finditer(text):
        if m.start() < at:
            continue
        end = _closing(text, m.end())
        option = _OPTIONS.get(m.group(2))
        if end is None or option is None:
            continue
        out += [text[at : m.start()], _flag_value(option, text[m.end() : end])]
        at = end + 1
    return "".join(out) + text[at:]


def _closing(text: str, start: int) -> int | None:
    """The index of the parenthesis that closes a call whose arguments begin at ``start``."""
    depth, quote = 0, ""
    for k in range(start, len(text)):
        ch = text[k]
        if quote:
            quote = "" if ch == quote else quote
        elif ch in "'\"":
            quote = ch
        elif ch in "([{":
            depth += 1
        elif ch in ")]}":
            if depth == 0:
                return k if ch == ")" else None
            depth -= 1
    return None


def _flag_value(flag: str, written: str) -> str:
    """``flag`` with the value an API argument was written with, as a shell would take it."""
    try:
        value = ast.literal_eval(written)
    except (ValueError, SyntaxError):
        return f"{flag} {written}"
    if value is Ellipsis or value is True:
        return flag
    if isinstance(value, (list, tuple)):
        cells = [str(v) for v in value]
        buffer = io.StringIO()
        csv.writer(buffer, lineterminator="").writerow(cells)
        joined = buffer.getvalue()
    else:
        joined = str(value)
    # A placeholder (<unit column>) is shown as it is, a value as a shell takes it.
    return f"{flag} {joined if '<' in joined else shlex.quote(joined)}"


def _pair_option(text: str | None, option: str) -> tuple[str, str] | None:
    """Two group names separated by a comma (CSV quoting allowed), or ``None``."""
    if text is None:
        return None
    names = _names_list(text)
    if len(names) != 2:
        raise ZavorerInputError(f"{option} takes two groups separated by a comma, not {text!r}")
    return names[0], names[1]


def options(args: argparse.Namespace) -> tuple[Columns, Reading, Settings]:
    """The column, reading and analysis choices of ``zavorer analyze``'s arguments.

    Parameters
    ----------
    args : argparse.Namespace
        Parsed arguments.

    Returns
    -------
    (Columns, Reading, Settings)

    Raises
    ------
    ZavorerInputError
        For a bad value, worded with the option's name.
    """
    compare, rotate = _pair_option(args.compare, "--compare"), _pair_option(args.rotate, "--rotate")
    codes = None
    if args.codes:
        codes = [name for text in args.codes for name in _names_list(text)]
    unit = _names_list(args.unit)
    try:
        columns = Columns(
            unit=unit[0] if len(unit) == 1 else tuple(unit),
            conversation=args.conversation,
            group=args.group,
            line=args.line,
            codes=tuple(codes) if codes is not None else None,
            long=args.long,
            text=args.text,
            cluster=args.cluster,
        )
        reading = Reading(
            sep=args.sep,
            encoding=args.encoding,
            blank_as_zero=args.blank_as_zero,
            fold_labels=args.fold_labels,
            long_gaps=args.long_gaps,
            segment=args.segment,
            speakers=args.speakers,
            speaker_pattern=args.speaker_pattern,
            segments=args.segments,
            segment_columns=None
            if args.segment_columns is None
            else tuple(_names_list(args.segment_columns)),
        )
        settings = Settings(
            window=args.window,
            connect=args.connect,
            max_lag=args.max_lag,
            min_lines=args.min_lines,
            min_unit_lines=args.min_unit_lines,
            compare=compare,
            rotate=rotate,
            permutations=args.permutations,
            permute_within=args.permute_within,
            max_permutations=max(args.max_permutations, args.permutations)
            if args.max_permutations == _default(Settings, "max_permutations")
            else args.max_permutations,
            seed=args.seed,
            alpha=args.alpha,
        )
    except ZavorerInputError as e:
        raise _as_option(e) from None
    return columns, reading, settings


def _run(args: argparse.Namespace, command: list[str], checkpoint: Callable[[], None]) -> int:
    from .write.folder import OutputFolder
    from .write.signals import signals_held

    # A signal inside a compiled module's initialisation leaves a half-made module behind that
    # crashes the interpreter at exit: the imports finish first, then the signal ends the run.
    with signals_held():
        from .run.assemble import analyze
        from .write.publish import publish

    columns, reading, settings = options(args)
    if args.workers is not None and args.workers < 1:
        raise ZavorerInputError(f"--workers must be at least 1, got {args.workers}")
    budget = NETWORK_BUDGET
    if args.network_budget is not None:
        if args.workers is None and args.scheduler is None:
            raise ZavorerInputError(
                "--network-budget applies to a Dask cluster (--workers or --scheduler)"
            )
        if not (math.isfinite(args.network_budget) and args.network_budget >= 0):
            raise ZavorerInputError(
                f"--network-budget must be a number of GiB (0 or more), got {args.network_budget:g}"
            )
        budget = int(args.network_budget * 2**30)
    data = Path(args.data)
    out = Path(args.out)
    if data.is_dir() and out.resolve() == data.resolve():
        raise ZavorerInputError("--out must not be the data folder")
    with OutputFolder(out, overwrite=args.overwrite) as folder:
        if args.workers is not None or args.scheduler is not None:
            try:
                with signals_held():
                    from .run.distributed import analyze_on_cluster
            except ImportError:
                raise ZavorerInputError(
                    "scale-out needs Dask: pip install 'zavorer[dask]'"
                ) from None
            analysis = analyze_on_cluster(
                args.data,
                columns,
                settings,
                reading,
                workers=args.workers,
                scheduler=args.scheduler,
                progress=None,
                network_budget=budget,
            )
        else:
            analysis = analyze(args.data, columns, settings, reading, progress=None)
        execution: dict[str, object] = {"workers": args.workers, "scheduler": args.scheduler}
        if args.workers is not None or args.scheduler is not None:
            # Above it the results agree with one process to rounding, not bit for bit.
            execution["network_budget_bytes"] = budget
            execution["networks_complete"] = analysis.networks_complete
        written, report, missing, missing_page = publish(
            folder,
            analysis,
            figures=not args.no_figures,
            page=not args.no_html,
            command=command,
            execution=execution,
            checkpoint=checkpoint,
            wording=_calls_in_flags,
        )
    lines = [report, "", f"Files in {out}/"]
    names = [p.name for p in written]
    lines.append("  tables: " + ", ".join(n for n in names if n.endswith(".csv")))
    if not args.no_figures:
        pngs = [n for n in names if n.endswith(".png")]
        shown = ", ".join(pngs) if pngs else "none for these data"
        lines.append(f"  figures: none written: {missing}" if missing else f"  figures: {shown}")
    if not args.no_html:
        html = "report.html" if "report.html" in names else f"none written: {missing_page}"
        lines.append(f"  interactive report: {html}")
    lines.append("  report.txt, run.json (the manifest: zavorer verify " + str(out) + ")")
    return _print("\n".join(lines))


def _print(text: str) -> int:
    """Print the report; a closed standard output (``| head``, ``>&-``) is no failure of the run."""
    if sys.stdout is None:  # started with standard output closed
        return EXIT_PIPE
    try:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()
    except (BrokenPipeError, OSError) as e:
        if not isinstance(e, BrokenPipeError) and e.errno != errno.EBADF:
            raise
        # Point stdout at /dev/null so that the interpreter's own flush at exit is quiet.
        try:
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
            os.close(devnull)
        except (OSError, ValueError):
            sys.stdout = None
        return EXIT_PIPE
    return 0


def _verify(args: argparse.Namespace) -> int:
    from .write.verify import verify

    ok, message = verify(args.folder)
    if ok:
        return _print(message)
    print(f"error: {message}", file=sys.stderr)
    return 1


class _Terminated(BaseException):
    """SIGTERM, raised where the run stands so that its clean-up runs."""


class _Signals:
    """SIGINT and SIGTERM end the run through its clean-up, and are remembered.

    The handlers raise where the run stands. Python drops an exception raised inside a
    finalizer or a weakref callback (and an import may turn it into an ImportError), so the run
    asks :meth:`check` again before it commits its files and before it reports success. Errors
    in finalizers after a signal are not printed: the run still ends with its one line.
    """

    def __init__(self) -> None:
        self.received: int | None = None
        self.installed: dict[int, Any] = {}
        self.unraisable: Callable[[Any], object] | None = None

    def install(self) -> None:
        if threading.current_thread() is not threading.main_thread():
            return  # only the main thread may set handlers
        defaults = {signal.SIGINT: signal.default_int_handler, signal.SIGTERM: signal.SIG_DFL}
        for signum, default in defaults.items():
            if signal.getsignal(signum) in (default, None):
                self.installed[signum] = signal.signal(signum, self._handle)
        if self.installed:
            self.unraisable = sys.unraisablehook
            sys.unraisablehook = self._unraisable

    def restore(self) -> None:
        for signum, previous in self.installed.items():
            signal.signal(signum, previous)
        if self.unraisable is not None:
            if self.received is not None:
                gc.collect()  # the finalizers a signal left half-done run while still quiet
            sys.unraisablehook = self.unraisable

    def _unraisable(self, unraisable: Any) -> None:
        # After a signal, an error in a finalizer is the signal's own exception (remembered:
        # check() raises it again) or what it left half-done (a callback registry of matplotlib's).
        if self.received is not None:
            return
        assert self.unraisable is not None
        self.unraisable(unraisable)

    def _handle(self, signum: int, frame: FrameType | None) -> None:
        if self.received is None:
            self.received = signum
        raise self._exception(signum)

    @staticmethod
    def _exception(signum: int) -> BaseException:
        return KeyboardInterrupt() if signum == signal.SIGINT else _Terminated()

    def check(self) -> None:
        """Raise the signal received, if any, here."""
        if self.received is not None:
            raise self._exception(self.received)


def main(argv: Sequence[str] | None = None) -> int:
    """Entry point of the ``zavorer`` command.

    Parameters
    ----------
    argv : sequence of str, optional
        Arguments (default: ``sys.argv[1:]``).

    Returns
    -------
    int
        0 on success; 1 when ``verify`` finds a mismatch; 2 for bad input or usage (after a
        one-line ``error: ...`` on standard error); 130 when interrupted, 143 when terminated;
        141 when the report could not be printed because standard output was closed (the files
        are written).
    """
    try:
        args = build_parser().parse_args(argv)
    except SystemExit as e:
        return int(e.code) if isinstance(e.code, int) else EXIT_USAGE
    signals = _Signals()
    signals.install()
    try:
        if args.command == "verify":
            return _verify(args)
        if args.command == "serve":
            from .serve import main as serve

            return serve(args.host, args.port, args.max_upload, args.open)
        command = ["zavorer", *(sys.argv[1:] if argv is None else argv)]
        status = _run(args, command, signals.check)
        signals.check()  # a signal whose exception Python dropped still ends the run
        return status
    except BaseException as e:
        # A signal's exception may reach here as another error (a compiled library that a
        # handler interrupts raises its own): once a signal came, it is what ended the run.
        if signals.received == signal.SIGINT or (
            signals.received is None and isinstance(e, KeyboardInterrupt)
        ):
            print("interrupted", file=sys.stderr)
            return EXIT_INTERRUPTED
        if signals.received == signal.SIGTERM or isinstance(e, _Terminated):
            print("terminated", file=sys.stderr)
            return EXIT_TERMINATED
        if isinstance(e, ZavorerInputError):
            print(f"error: {_as_option(e)}", file=sys.stderr)
            return EXIT_USAGE
        raise
    finally:
        signals.restore()
