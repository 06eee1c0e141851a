"""Trajectory callables read their point, time and coefficient arguments in place: arguments
that go through conversion give the results of C-ordered float64 ones, no argument is changed,
and no result shares memory with an argument."""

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


def arrays_of(result):
    if isinstance(result, dict):
        return [v for v in result.values() if isinstance(v, np.ndarray)]
    return [result] if isinstance(result, np.ndarray) else []


def cases(rng):
    """Each callable with its array arguments (C-ordered float64) and its other arguments."""
    n = 9
    t = np.sort(exact(rng, n))
    pts = exact(rng, n, 3)
    c = [exact(rng, k) for k in (4, 3, 5, 2)]
    pa, pb = exact(rng, n, 2), exact(rng, 7, 3)
    ta, tb = np.round(exact(rng, n) * 4), np.sort(np.round(exact(rng, 7) * 4))
    return {
        "fit_poly": (trajectory.fit_poly, [pts, t], dict(max_degree=3)),
        "fit_poly_raw": (trajectory.fit_poly, [pts, t], dict(fixed_degree=2, basis="raw")),
        "eval_curve": (trajectory.eval_curve, [c[0], c[1], t], {}),
        "eval_derivatives": (trajectory.eval_derivatives, [c[0], c[1], t], {}),
        "integrated_distance": (trajectory.integrated_distance, c, dict(t_start=-0.5)),
        "lagged_distance": (trajectory.lagged_distance, c, dict(lag=0.25)),
        "signed_turn_lag": (trajectory.signed_turn_lag, [pa, pb, ta, tb], dict(delta=1)),
        "sweep_signed_turn_lags": (
            trajectory.sweep_signed_turn_lags,
            [pa, pb, ta, tb],
            dict(max_lag=3),
        ),
    }


NAMES = [
    "fit_poly",
    "fit_poly_raw",
    "eval_curve",
    "eval_derivatives",
    "integrated_distance",
    "lagged_distance",
    "signed_turn_lag",
    "sweep_signed_turn_lags",
]


def fortran(a):
    return np.asfortranarray(a)


def strided(a):
    # Every second element of a doubled array: the same values at twice the stride.
    return np.repeat(a, 2, axis=-1)[..., ::2]


def float32(a):
    return a.astype(np.float32)


def reversed_view(a):
    return a[::-1].copy()[::-1]


@pytest.mark.parametrize("convert", [fortran, strided, float32, reversed_view])
@pytest.mark.parametrize("name", NAMES)
def test_converted_arguments_read_like_c_float64(rng, name, convert):
    func, arrays, kwargs = cases(rng)[name]
    converted = [convert(a) for a in arrays]
    before = [a.copy() for a in converted]
    assert as_lists(func(*converted, **kwargs)) == as_lists(func(*arrays, **kwargs))
    for a, b in zip(converted, before):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("name", NAMES)
def test_results_are_fresh_and_arguments_unchanged(rng, name):
    func, arrays, kwargs = cases(rng)[name]
    before = [a.copy() for a in arrays]
    result = func(*arrays, **kwargs)
    produced = arrays_of(result)
    for k, r in enumerate(produced):
        assert r.flags.writeable and r.flags.c_contiguous
        assert not any(np.shares_memory(r, a) for a in arrays)
        assert not any(np.shares_memory(r, other) for other in produced[k + 1 :])
        r[...] = 7.0
    for a, b in zip(arrays, before):
        np.testing.assert_array_equal(a, b)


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
