"""Hand user data to ``_ovik`` in the one form it accepts, copying only when needed."""

from __future__ import annotations

import numpy as np
from numpy.typing import ArrayLike, NDArray

Array = NDArray[np.float64]


def as_matrix(x: ArrayLike) -> Array:
    """Return ``x`` as a 2-D, C-ordered, writable float64 array.

    ``_ovik`` refuses read-only arrays (pandas 3 hands out read-only ``to_numpy()`` views),
    lists and DataFrames; ``np.require`` copies only when the dtype, order or writability
    is not already right.
    """
    a = np.require(x, np.float64, ["C", "W"])
    if a.ndim != 2:
        raise ValueError(f"expected a 2-D array, got {a.ndim} dimension(s)")
    return a


def as_vector(x: ArrayLike) -> Array:
    """Return ``x`` as a 1-D, contiguous, writable float64 array (see :func:`as_matrix`)."""
    a = np.require(x, np.float64, ["C", "W"])
    if a.ndim != 1:
        raise ValueError(f"expected a 1-D array, got {a.ndim} dimension(s)")
    return a
