"""What was read: a data file's record, and how a file that is no line table became lines."""

from __future__ import annotations

from dataclasses import dataclass, field

__all__ = ["Conversion", "DeclaredCodes", "InputFile"]


@dataclass(frozen=True)
class Conversion:
    """How a file that is no line table (a project, a table of coded segments) became lines.

    Attributes
    ----------
    kind : {"project", "segments"}
        A project of qualitative-analysis software, or a table of coded segments.
    lines : tuple of str
        What the report prints under the file: what was read, left out or not applied.
    counts : dict of str to int
        The counts those lines give, as ``summary.csv`` lists them.

    Examples
    --------
    >>> import tempfile
    >>> from pathlib import Path
    >>> import pandas as pd
    >>> import zavorer
    >>> frame = pd.read_csv("data/discourse.csv")
    >>> codes = list(frame.columns[4:])   # the bundled table as lines and coded segments
    >>> coded = frame.melt(["conversation", "line"], codes, var_name="code").query("value == 1")
    >>> folder = Path(tempfile.mkdtemp())
    >>> frame.drop(columns=codes).to_csv(folder / "lines.csv", index=False)
    >>> segments = coded.assign(start=coded.line, end=coded.line)
    >>> segments[["conversation", "code", "start", "end"]].to_csv(folder / "segments.csv", index=False)
    >>> reading = zavorer.Reading(segments=folder / "segments.csv")
    >>> result = zavorer.analyze(folder / "lines.csv", reading=reading)
    >>> conversion = result.provenance.inputs[1].conversion
    >>> conversion.kind, conversion.counts["segments"], conversion.counts["lines coded"]
    ('segments', 5962, 2519)
    """

    kind: str
    lines: tuple[str, ...]
    counts: dict[str, int] = field(default_factory=dict)


@dataclass(frozen=True)
class DeclaredCodes:
    """The code columns a part names itself, so that no other 0/1 column is taken for a code.

    Attributes
    ----------
    codes : tuple of str
        The code columns, in order.
    by : str
        Who declares them, for the report ("the project's codebook").
    notes : tuple of str
        What the report's notes should say about the conversion (for a DataFrame that
        :func:`zavorer.read_qdpx` made; a file's conversion is in its :class:`InputFile`).
    """

    codes: tuple[str, ...]
    by: str
    notes: tuple[str, ...] = ()


@dataclass(frozen=True)
class InputFile:
    """A data file as it was read.

    Attributes
    ----------
    name : str
        The file name (messages name files by it).
    path : str
        The absolute path.
    bytes : int
        Size in bytes.
    sha256 : str
        SHA-256 of the bytes that were parsed, in hex.
    format : str
        How it was read, e.g. "CSV, comma-separated, utf-8" or "Excel, sheet 'Lines'".
    rows : int
        Data rows read (the header excluded); the lines a project gives.
    conversion : Conversion or None
        How a project or a table of coded segments became lines (``None`` for a line table).

    Examples
    --------
    >>> import zavorer
    >>> file = zavorer.analyze("data/discourse.csv").provenance.inputs[0]
    >>> file.name, file.rows, file.format
    ('discourse.csv', 2983, 'CSV, comma-separated (detected), utf-8')
    >>> len(file.sha256), file.conversion is None
    (64, True)
    """

    name: str
    path: str
    bytes: int
    sha256: str
    format: str
    rows: int
    conversion: Conversion | None = None
