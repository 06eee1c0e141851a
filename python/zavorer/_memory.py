"""Freed memory handed back to the system between the large steps of a run; tables refused
before they are made when this machine could not hold them."""

from __future__ import annotations

import ctypes
import ctypes.util
import functools
import os
from collections.abc import Callable

from .errors import ZavorerInputError

__all__ = ["release_memory", "refuse_beyond_memory"]


@functools.cache
def _trim() -> Callable[[int], int] | None:
    name = ctypes.util.find_library("c")
    try:
        trim = ctypes.CDLL(name).malloc_trim if name else None
    except (OSError, AttributeError):  # not glibc: nothing to hand back this way
        return None
    if trim is None:
        return None
    trim.argtypes = [ctypes.c_size_t]
    trim.restype = ctypes.c_int
    out: Callable[[int], int] = trim
    return out


def release_memory() -> None:
    """Return the C heap's free pages to the system, where the C library can (glibc).

    glibc keeps the pages of freed arrays of a few MB in its heap, so a process's resident
    memory after a large step stays at that step's peak even though the memory is free; the
    next step's arrays then come on top of it. Elsewhere this does nothing.
    """
    trim = _trim()
    if trim is not None:
        trim(0)


def refuse_beyond_memory(name: str, lines: int, width: int, what: str) -> None:
    """Refuse, with one line, a table of 0/1 cells that this machine's memory could not hold.

    Codes given by ranges (selections, segments) make a dense lines × codes table from a few
    bytes each; the analysis holds it as float64, so a small file could ask for more memory
    than there is, and the system would kill the process instead of a clear refusal.

    Parameters
    ----------
    name : str
        The file, for the message.
    lines, width : int
        Rows and columns of the table.
    what : str
        What the columns are ("codes").

    Raises
    ------
    ZavorerInputError
        When ``lines × width × 8`` bytes exceed the physical memory.
    """
    try:
        memory = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (ValueError, OSError):  # not known here: the allocation itself will tell
        return
    need = lines * width * 8
    if need > memory:
        raise ZavorerInputError(
            f"{name}: {lines:,} lines × {width:,} {what} need {need / 2**30:.1f} GiB as a table, "
            f"more than this machine's {memory / 2**30:.1f} GiB; refused"
        )
