"""Adjustments of p-values for multiplicity: Holm's step-down and Benjamini–Hochberg's step-up.

NaN p-values (tests that could not be made) stay NaN and do not count in the family.
"""

from __future__ import annotations

import numpy as np
from numpy.typing import ArrayLike, NDArray

from ..errors import ZavorerInputError

Array = NDArray[np.float64]

__all__ = ["holm", "benjamini_hochberg"]


def _p_family(p: ArrayLike) -> tuple[Array, NDArray[np.bool_]]:
    """The p-values as a float vector, and which of them take part (the non-NaN ones)."""
    x = np.array(p, dtype=np.float64)  # a copy: the caller's array is never written
    if x.ndim != 1:
        raise ZavorerInputError(f"expected a 1-D array of p-values, got {x.ndim} dimension(s)")
    keep = ~np.isnan(x)
    outside = x[keep][(x[keep] < 0.0) | (x[keep] > 1.0)]  # ±inf included
    if outside.size:
        raise ZavorerInputError(f"p-values must lie between 0 and 1, got {outside[0]}")
    return x, keep


def holm(p: ArrayLike) -> Array:
    """Holm's step-down adjusted p-values for one family of tests.

    The sorted p-values are multiplied by m, m − 1, ..., 1, capped at 1 and made
    non-decreasing: ``adj_(i) = max_{j≤i} min(1, (m − j + 1)·p_(j))``. Rejecting where the
    adjusted value is at most α controls the family-wise error rate at α.

    Parameters
    ----------
    p : array_like, shape (n,)
        Raw p-values in [0, 1]. NaN entries are not tests of the family: they do not count in m
        and stay NaN.

    Returns
    -------
    ndarray, shape (n,)
        Adjusted p-values, in the order of ``p``.

    Raises
    ------
    ZavorerInputError
        ``p`` is not 1-D or holds a value outside [0, 1] (NaN apart).

    Examples
    --------
    >>> import zavorer
    >>> zavorer.holm([0.01, 0.04, 0.03])
    array([0.03, 0.06, 0.06])
    """
    x, keep = _p_family(p)
    v = x[keep]
    order = np.argsort(v, kind="stable")
    steps = np.arange(v.size, 0, -1, dtype=np.float64)  # m − j + 1 for j = 1 … m
    adjusted = np.empty_like(v)
    adjusted[order] = np.minimum(np.maximum.accumulate(steps * v[order]), 1.0)
    x[keep] = adjusted
    return x


def benjamini_hochberg(p: ArrayLike) -> Array:
    """Benjamini–Hochberg q-values (false discovery rate) for one family of tests.

    Step-up: ``q_(i) = min_{j≥i} m·p_(j)/j``, capped at 1. Rejecting where q is at most α
    controls the false discovery rate at α for independent or positively dependent tests.

    Parameters
    ----------
    p : array_like, shape (n,)
        Raw p-values in [0, 1]. NaN entries do not count in m and stay NaN.

    Returns
    -------
    ndarray, shape (n,)
        q-values, in the order of ``p``.

    Raises
    ------
    ZavorerInputError
        ``p`` is not 1-D or holds a value outside [0, 1] (NaN apart).

    Examples
    --------
    >>> import zavorer
    >>> zavorer.benjamini_hochberg([0.01, 0.04, 0.03, 0.20])
    array([0.04      , 0.05333333, 0.05333333, 0.2       ])
    """
    x, keep = _p_family(p)
    v = x[keep]
    order = np.argsort(v, kind="stable")
    # p·(m/j) rather than m·p/j: the rounding SciPy's false_discovery_control uses, bit for bit.
    scaled = v[order] * (v.size / np.arange(1, v.size + 1, dtype=np.float64))
    adjusted = np.empty_like(v)
    adjusted[order] = np.minimum(np.minimum.accumulate(scaled[::-1])[::-1], 1.0)
    x[keep] = adjusted
    return x
