"""Signals held while a step that must not be cut half-way runs."""

from __future__ import annotations

import signal
import threading
from collections.abc import Iterator
from contextlib import contextmanager
from types import FrameType
from typing import Any

__all__ = ["signals_held"]

_SIGNALS = (signal.SIGINT, signal.SIGTERM)


@contextmanager
def signals_held() -> Iterator[None]:
    """Hold SIGINT and SIGTERM back while the block runs, then deliver them.

    The handlers are swapped rather than the signals masked: a mask holds for one thread, and
    in a process with other threads (BLAS, Dask) the kernel hands the signal to one of those,
    after which Python raises it in the main thread all the same.
    """
    if threading.current_thread() is not threading.main_thread():
        yield  # handlers run in the main thread only: this one is never interrupted by them
        return
    caught: list[int] = []

    def hold(signum: int, frame: FrameType | None) -> None:
        caught.append(signum)

    saved: dict[int, Any] = {}
    try:
        for signum in _SIGNALS:
            handler = signal.getsignal(signum)
            # Ignored stays ignored; a handler set from C cannot be put back, so it stays too.
            if handler is not None and handler != signal.SIG_IGN:
                saved[signum] = handler
                signal.signal(signum, hold)
        yield
    finally:
        for held, handler in saved.items():
            signal.signal(held, handler)
        for came in dict.fromkeys(caught):
            signal.raise_signal(came)  # now, with the folder complete
