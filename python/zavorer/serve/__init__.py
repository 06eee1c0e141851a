"""``zavorer serve``: the analysis as a local web app, for researchers who do not program.

The server (:mod:`zavorer.serve.app`, Starlette under uvicorn) only holds files and sessions;
every read and every analysis runs in a worker process (:mod:`zavorer.serve.worker`) through the
package's public API, so the page shows the reader's and the analysis's own messages and the
run's output folder is the command line's. Needs ``pip install 'zavorer[serve]'``.
"""

from __future__ import annotations

import argparse
import re
import sys

__all__ = ["DEFAULT_MAX_UPLOAD", "DEFAULT_PORT", "add_arguments", "main", "size"]

# A coded-discourse table of a million lines is some 50 MB as CSV: twice that leaves room.
DEFAULT_MAX_UPLOAD = 100 * 2**20
DEFAULT_PORT = 8765
_UNITS = {"": 1, "b": 1, "k": 2**10, "kb": 2**10, "kib": 2**10, "m": 2**20, "mb": 2**20}
_UNITS |= {"mib": 2**20, "g": 2**30, "gb": 2**30, "gib": 2**30}
_SIZE = re.compile(r"\s*(\d+(?:\.\d+)?)\s*([a-z]*)\s*", re.IGNORECASE)


def size(text: str) -> int:
    """A size in bytes from ``100M``, ``1.5G``, ``200000`` (K, M, G are powers of 1024)."""
    m = _SIZE.fullmatch(text)
    unit = _UNITS.get(m.group(2).lower()) if m else None
    if m is None or unit is None:
        raise argparse.ArgumentTypeError(f"not a size: {text!r} (write e.g. 100M or 2G)")
    n = int(float(m.group(1)) * unit)
    if n < 1:
        raise argparse.ArgumentTypeError(f"the size must be at least one byte, not {text!r}")
    return n


def add_arguments(parser: argparse.ArgumentParser) -> None:
    """The options of ``zavorer serve``."""
    parser.add_argument(
        "--host",
        default="127.0.0.1",
        help="address to listen on (default: %(default)s, this machine only)",
    )
    parser.add_argument(
        "--port",
        type=int,
        default=DEFAULT_PORT,
        help="port to listen on; 0 picks a free one (default: %(default)s)",
    )
    parser.add_argument(
        "--max-upload",
        type=size,
        default=DEFAULT_MAX_UPLOAD,
        metavar="SIZE",
        help="largest file accepted, e.g. 500M or 2G (default: 100M)",
    )
    parser.add_argument(
        "--open", action="store_true", help="open the app in the default web browser"
    )


def main(args: argparse.Namespace) -> int:
    """Run the server until interrupted; 2 with one line when a part is missing."""
    try:
        from .app import serve
    except ImportError as e:
        missing = e.name or "starlette"
        print(
            f"error: zavorer serve needs starlette, uvicorn and python-multipart ({missing} is "
            "missing): pip install 'zavorer[serve]'",
            file=sys.stderr,
        )
        return 2
    return serve(args.host, args.port, args.max_upload, args.open)
