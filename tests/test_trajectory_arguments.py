"""Trajectory callables read only the columns and entries they need of their point and time
arguments, in place or after a layout conversion (the layouts of every callable are in
test_array_arguments.py)."""

import numpy as np
import pytest

from _ovik import trajectory


def exact(rng, *shape):
    """Values that float32 holds exactly, so every conversion carries the same numbers."""
    return rng.normal(size=shape).astype(np.float32).astype(np.float64)


def as_lists(result):
    """A result as comparable Python values, arrays as lists (NaN-free inputs here)."""
    if isinstance(result, dict):
        return {k: as_lists(v) for k, v in result.items()}
    if isinstance(result, np.ndarray):
        return (result.shape, result.tolist())
    return result


def test_fit_poly_reads_only_the_two_coordinate_columns(rng):
    # A third column of NaN, in place or after a layout conversion, is never read.
    pts = exact(rng, 8, 3)
    pts[:, 2] = np.nan
    t = np.linspace(0.0, 2.0, 8)
    want = as_lists(trajectory.fit_poly(np.ascontiguousarray(pts[:, :2]), t))
    assert as_lists(trajectory.fit_poly(pts, t)) == want
    assert as_lists(trajectory.fit_poly(np.asfortranarray(pts), t)) == want


@pytest.mark.parametrize("rows_a, rows_b", [(0, 4), (4, 0), (1, 1), (5, 3)])
def test_following_lag_reads_rows_in_place(rng, rows_a, rows_b):
    # Points with extra columns and times with extra entries, read row by row in place.
    pa, pb = exact(rng, rows_a, 4), exact(rng, rows_b, 2)
    ta, tb = np.arange(rows_a + 2.0), np.arange(rows_b + 1.0)
    got = trajectory.signed_turn_lag(pa, pb, ta, tb, 1)
    want = trajectory.signed_turn_lag(
        np.ascontiguousarray(pa[:, :2]), pb, ta[:rows_a].copy(), tb[:rows_b].copy(), 1
    )
    assert got == want
