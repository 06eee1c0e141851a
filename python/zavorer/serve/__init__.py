"""``zavorer serve``: the analysis as a local web app, for researchers who do not program.

The server (:mod:`zavorer.serve.app`, Starlette under uvicorn) only holds files and sessions;
every read and every analysis runs in a worker process (:mod:`zavorer.serve.worker`) through the
package's public API, so the page shows the reader's and the analysis's own messages and the
run's output folder is the command line's. Needs ``pip install 'zavorer[serve]'``.
"""

from __future__ import annotations

import sys

__all__ = ["DEFAULT_MAX_UPLOAD", "DEFAULT_PORT", "main"]

# A coded-discourse table of a million lines is some 50 MB as CSV: twice that leaves room.
DEFAULT_MAX_UPLOAD = 100 * 2**20
DEFAULT_PORT = 8765


def main(host: str, port: int, max_upload: int, open_browser: bool) -> int:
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
    return serve(host, port, max_upload, open_browser)
