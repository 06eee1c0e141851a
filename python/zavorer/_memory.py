"""Freed memory handed back to the system between the large steps of a run."""

from __future__ import annotations

import ctypes
import ctypes.util
import functools
from collections.abc import Callable

__all__ = ["release_memory"]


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
