"""Integrated and lagged distances between curves on the 32-point Gauss–Legendre rule."""

import math

import numpy as np
import pytest

from _ovik import trajectory

E = np.array([], dtype=np.float64)


def arr(*values):
    return np.array(values, dtype=np.float64)


def test_rule_matches_numpy_leggauss():
    # Over [−1, 1] the nodes are used unchanged (h = 1, m = 0) and the distance of (t − c, 0)
    # from the origin is |t − c|: a sum with a kink at c that exposes every node and weight.
    nodes, weights = np.polynomial.legendre.leggauss(32)
    for c in np.concatenate([np.linspace(-1.0, 1.0, 81), nodes + 1e-9, nodes - 1e-9]):
        got = trajectory.integrated_distance(arr(-c, 1.0), E, E, E, -1.0, 1.0)
        ref = float(np.sum(np.abs(nodes - c) * weights))
        assert got == pytest.approx(ref, rel=2e-14, abs=1e-15), c
    assert trajectory.integrated_distance(arr(1.0), E, E, E, -1.0, 1.0) == pytest.approx(
        2.0, rel=1e-14
    )


def test_integrated_distance_matches_quad(rng):
    integrate = pytest.importorskip("scipy.integrate")
    ax, ay, bx, by = (rng.normal(size=k) for k in (4, 3, 2, 5))
    P = np.polynomial.polynomial

    def dist(t):
        return math.hypot(P.polyval(t, ax) - P.polyval(t, bx), P.polyval(t, ay) - P.polyval(t, by))

    for lo, hi in [(0.0, 1.0), (-0.7, 0.4), (0.25, 2.0)]:
        ref = integrate.quad(dist, lo, hi, epsabs=1e-14, epsrel=1e-13, limit=200)[0]
        got = trajectory.integrated_distance(ax, ay, bx, by, lo, hi)
        assert got == pytest.approx(ref, rel=1e-9)


def test_lagged_distance_matches_quad(rng):
    integrate = pytest.importorskip("scipy.integrate")
    fx, fy, lx, ly = (rng.normal(size=k) for k in (3, 4, 2, 3))
    P = np.polynomial.polynomial
    lag = 0.3

    def dist(t):
        s = t - lag
        return math.hypot(P.polyval(t, fx) - P.polyval(s, lx), P.polyval(t, fy) - P.polyval(s, ly))

    ref = integrate.quad(dist, lag, 1.0, epsabs=1e-14, epsrel=1e-13, limit=200)[0] / (1 - lag)
    assert trajectory.lagged_distance(fx, fy, lx, ly, lag) == pytest.approx(ref, rel=1e-9)


@pytest.mark.parametrize(
    "t_start, t_end, expected",
    [
        pytest.param(0.0, 1.0, 5.0, id="unit"),
        pytest.param(0.0, 2.0, 10.0, id="length-2"),
        pytest.param(-3.0, -2.5, 2.5, id="negative"),
        pytest.param(0.5, 0.5, 0.0, id="empty"),
        pytest.param(1.0, 0.0, 0.0, id="swapped"),
        pytest.param(np.nan, 1.0, 0.0, id="nan-start"),
        pytest.param(0.0, np.nan, 0.0, id="nan-end"),
    ],
)
def test_integrated_distance_of_constant_curves(t_start, t_end, expected):
    got = trajectory.integrated_distance(E, E, arr(3.0), arr(4.0), t_start, t_end)
    assert got == pytest.approx(expected, rel=1e-14, abs=0)


def test_default_interval_is_unit():
    a = trajectory.integrated_distance(arr(0.0, 2.0), E, E, arr(1.0))
    assert a == trajectory.integrated_distance(arr(0.0, 2.0), E, E, arr(1.0), 0.0, 1.0)


@pytest.mark.parametrize("lag", [0.0, 0.3, 0.9, 0.998])
def test_lagged_distance_of_constant_curves(lag):
    assert trajectory.lagged_distance(E, E, arr(3.0), arr(4.0), lag) == pytest.approx(
        5.0, rel=1e-14
    )


@pytest.mark.parametrize("lag", [-0.1, -0.0 - 1e-300, 0.999, 1.0, 5.0, np.nan, np.inf, -np.inf])
def test_lagged_distance_out_of_range_is_zero(lag):
    assert trajectory.lagged_distance(E, E, arr(3.0), arr(4.0), lag) == 0.0


def test_lag_near_one_integrates_over_the_tail():
    # Follower (t², 0) against leader at the origin: the mean of t² over [0.998, 1].
    got = trajectory.lagged_distance(arr(0.0, 0.0, 1.0), E, E, E, 0.998)
    assert got == pytest.approx((1 - 0.998**3) / 3 / 0.002, rel=1e-12)


@pytest.mark.parametrize("lag, expected", [(0.2, 0.0), (0.0, 0.2), (0.1, 0.1)])
def test_follower_retracing_the_leader(lag, expected):
    # Leader (t, 0), follower (t − 0.2, 0): the follower is where the leader was 0.2 earlier.
    got = trajectory.lagged_distance(arr(-0.2, 1.0), E, arr(0.0, 1.0), E, lag)
    assert got == pytest.approx(expected, abs=1e-15)


def test_identical_curves_are_zero(rng):
    cx, cy = rng.normal(size=4), rng.normal(size=2)
    assert trajectory.integrated_distance(cx, cy, cx, cy, -1.0, 3.0) == 0.0
    assert trajectory.lagged_distance(cx, cy, cx, cy, 0.0) == 0.0


def test_follower_comes_first(rng):
    f, lead = (rng.normal(size=3), rng.normal(size=3)), (rng.normal(size=2), rng.normal(size=4))
    a = trajectory.lagged_distance(*f, *lead, lag=0.4)
    b = trajectory.lagged_distance(*lead, *f, lag=0.4)
    assert a != b
    assert a == trajectory.lagged_distance(
        coeffs_fol_x=f[0], coeffs_fol_y=f[1], coeffs_ldr_x=lead[0], coeffs_ldr_y=lead[1], lag=0.4
    )


def test_nan_coefficients_propagate():
    assert math.isnan(trajectory.integrated_distance(arr(np.nan), E, E, E))
    assert math.isnan(trajectory.lagged_distance(arr(np.nan), E, E, E, 0.5))
