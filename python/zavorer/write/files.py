"""Writing an analysis's files one by one, each whole or not at all, and the writers they share.

:func:`zavorer.save` writes all of them together with a manifest (:mod:`zavorer.write.publish`).
"""

from __future__ import annotations

import io
import os
from collections.abc import Callable
from pathlib import Path
from typing import BinaryIO

import pandas as pd

from ..present.tables import each_table
from ..results import Analysis
from .folder import atomic_write

__all__ = ["writer", "csv_writer", "write_tables", "draw_figures"]


def writer(data: bytes) -> Callable[[BinaryIO], None]:
    """A callback that writes ``data`` to a binary file (for staged and atomic writes)."""

    def write(f: BinaryIO) -> None:
        f.write(data)

    return write


def csv_writer(frame: pd.DataFrame) -> Callable[[BinaryIO], None]:
    """A callback that writes a table's CSV file (the bytes of :func:`csv_bytes`) as it goes.

    pandas writes a file object in chunks of rows, so a table of millions of rows never exists
    as one string in memory.
    """

    def write(f: BinaryIO) -> None:
        text = io.TextIOWrapper(f, encoding="utf-8", newline="", write_through=True)
        try:
            frame.to_csv(text, index=False, lineterminator="\n")
            text.flush()
        finally:
            text.detach()  # the caller closes its own file

    return write


def write_tables(analysis: Analysis, out: str | os.PathLike[str]) -> list[Path]:
    """Write the tables of :func:`zavorer.tables` as CSV files into a folder.

    Each file is written whole or not at all (a temporary file moved into place).

    Parameters
    ----------
    analysis : Analysis
        The result of :func:`zavorer.analyze`.
    out : str or path
        Folder (created when missing).

    Returns
    -------
    list of Path
        The files written.

    Examples
    --------
    >>> import tempfile
    >>> import zavorer
    >>> result = zavorer.analyze("data/discourse.csv")
    >>> written = zavorer.write_tables(result, tempfile.mkdtemp())
    >>> [path.name for path in written][:3]
    ['units.csv', 'following.csv', 'loadings.csv']
    """
    folder = Path(out)
    folder.mkdir(parents=True, exist_ok=True)
    written = []
    for name, frame in each_table(analysis):
        written.append(atomic_write(folder / name, csv_writer(frame)))
    return written


def draw_figures(analysis: Analysis, out: str | os.PathLike[str]) -> list[Path]:
    """Draw the figures of :func:`zavorer.present.figures.figures` as PNG files; each written whole or not at all.

    Parameters
    ----------
    analysis : Analysis
        The result of :func:`zavorer.analyze`.
    out : str or path
        Folder (created when missing).

    Returns
    -------
    list of Path
        The files written, in the order of ``zavorer.present.figures.FIGURE_NAMES``.
    """
    from ..present.figures import figures, png_bytes  # matplotlib is optional

    folder = Path(out)
    folder.mkdir(parents=True, exist_ok=True)
    written = []
    for name, fig in figures(analysis).items():
        written.append(atomic_write(folder / name, writer(png_bytes(fig))))
    return written
