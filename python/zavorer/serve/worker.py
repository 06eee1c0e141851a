"""What runs in a worker process: reading an upload, and a whole run into its output folder.

Each function talks to the server through one end of a pipe: ``("progress", text)`` while it
works, then ``("done", payload)`` or ``("error", message)``. Only the package's API is called,
so the messages are the reader's and the analysis's own and the folder is ``zavorer.save``'s.
"""

from __future__ import annotations

import io
import os
import signal
import sys
import time
from multiprocessing.connection import Connection
from typing import Any

import zavorer
from zavorer import Analysis, Columns, Reading, Settings, ZavorerInputError

from ._api import Source, read_part

__all__ = ["inspect", "run", "what_was_read"]

# Settings for a look at the data: every step that reports what was read, no permutations.
_LOOK = Settings(permutations=0, max_permutations=0)


class _Progress(io.TextIOBase):
    """Standard error of the worker: the last line of the progress bars, sent on (twice a
    second at most)."""

    def __init__(self, conn: Connection) -> None:
        self.conn = conn
        self.sent = 0.0

    def writable(self) -> bool:
        return True

    def write(self, text: str) -> int:
        shown = text.replace("\r", "\n").strip().splitlines()
        now = time.monotonic()
        if shown and now - self.sent > 0.5:
            self.sent = now
            self.conn.send(("progress", shown[-1][:200]))
        return len(text)


def what_was_read(analysis: Analysis) -> dict[str, Any]:
    """The report's account of the data (its first lines) and the choices the data allow."""
    report = zavorer.format_report(analysis)
    head = report.split("\n\n", 1)[0].splitlines()
    return {
        "read": head,
        "codes": list(analysis.nesting.codes),
        "left_out": [[name, why] for name, why in analysis.left_out],
        "units": len(analysis.units),
        "conversations": len(analysis.conversations),
        "groups": list(analysis.groups),
    }


def _columns_of(path: str, reading: Reading) -> list[str]:
    part = read_part(Source(path, path=os.path.abspath(path)), reading)
    return [str(c) for c in part.frame.columns]


def _here(path: str) -> str:
    """Work beside the upload, so that messages and the report name the file, not the folder.

    Ctrl+C at the server's terminal reaches its workers too: the server ends them itself."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    folder, name = os.path.split(path)
    os.chdir(folder)
    return name


def inspect(conn: Connection, path: str, columns: Columns, reading: Reading) -> None:
    """Read the upload: its columns, and what the reader made of them with these choices."""
    try:
        path = _here(path)
        conn.send(("progress", "reading the table"))
        names = _columns_of(path, reading)
        conn.send(("progress", "checking the table"))
        try:
            analysis = zavorer.analyze(path, columns, _LOOK, reading)
        except ZavorerInputError as e:
            conn.send(("done", {"columns": names, "error": str(e)}))
            return
        conn.send(("done", {"columns": names, **what_was_read(analysis)}))
    except ZavorerInputError as e:
        conn.send(("error", str(e)))
    finally:
        conn.close()


def run(
    conn: Connection,
    path: str,
    columns: Columns,
    reading: Reading,
    settings: Settings,
    out: str,
) -> None:
    """The whole analysis, written by ``zavorer.save`` into ``out``."""
    try:
        path = _here(path)
        conn.send(("progress", "analysing"))
        sys.stderr = _Progress(conn)
        analysis = zavorer.analyze(path, columns, settings, reading, progress=True)
        conn.send(("progress", "writing tables, figures and the report"))
        written = zavorer.save(analysis, out)
        conn.send(("done", {"files": [p.name for p in written], **what_was_read(analysis)}))
    except ZavorerInputError as e:
        conn.send(("error", str(e)))
    finally:
        sys.stderr = sys.__stderr__
        conn.close()
