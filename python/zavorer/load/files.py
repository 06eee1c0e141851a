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
    """

    name: str
    path: str
    bytes: int
    sha256: str
    format: str
    rows: int
    conversion: Conversion | None = None
