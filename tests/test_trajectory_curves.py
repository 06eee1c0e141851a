"""Curve evaluation and derivatives."""

import math

import numpy as np
import pytest

from _ovik import trajectory

DERIVATIVE_KEYS = ["t", "vx", "vy", "speed", "ax", "ay", "heading_rate", "curvature"]


def power_sum(c, t):
    """Ascending accumulated powers, term by term, as the library documents (not Horner)."""
    s, p = 0.0, 1.0
    for ck in c:
        s = s + ck * p
        p = p * t
    return s


def arr(*values):
    return np.array(values, dtype=np.float64)


@pytest.mark.parametrize("len_x, len_y", [(6, 3), (3, 6), (0, 4), (4, 0), (5, 5)])
def test_eval_curve_matches_power_sum_bit_for_bit_and_polyval(rng, len_x, len_y):
    cx, cy = rng.normal(size=len_x), rng.normal(size=len_y)
    t = np.concatenate([rng.uniform(-3, 3, 40), [0.0, -0.0, 1.0, np.inf, -np.inf, np.nan]])
    got = trajectory.eval_curve(cx, cy, t)
    assert got.shape == (t.size, 2)
    with np.errstate(invalid="ignore"):
        expected = np.array([[power_sum(cx, ti), power_sum(cy, ti)] for ti in t])
    np.testing.assert_array_equal(got, expected)
    finite = np.isfinite(t)
    for column, c in enumerate((cx, cy)):
        # polyval has no empty polynomial; an empty coefficient vector is zero.
        oracle = np.polynomial.polynomial.polyval(t[finite], c) if len(c) else 0.0
        np.testing.assert_allclose(got[finite, column], oracle, rtol=1e-12, atol=1e-12)


def test_power_sum_differs_from_horner_where_rounding_shows():
    # 1 + t + t² + t³ at t = 1.3: the ascending sum rounds differently from Horner's scheme.
    c, t = arr(1.0, 1.0, 1.0, 1.0), 1.3
    got = trajectory.eval_curve(c, c, arr(t))[0, 0]
    assert got == power_sum(c, t)
    assert got != ((t + 1.0) * t + 1.0) * t + 1.0


@pytest.mark.parametrize(
    "cx, cy, t, expected",
    [
        pytest.param(arr(), arr(), arr(0.5), [[0.0, 0.0]], id="empty-coeffs-zero"),
        pytest.param(
            arr(2.0),
            arr(-3.0),
            arr(7.0, np.nan),
            [[2.0, -3.0], [2.0, -3.0]],
            id="constant-ignores-nan-time",
        ),
        pytest.param(
            arr(1.0, 2.0, 3.0, 4.0),
            arr(5.0, 6.0),
            arr(0.0, 2.0),
            [[1.0, 5.0], [49.0, 17.0]],
            id="different-lengths",
        ),
    ],
)
def test_eval_curve_values(cx, cy, t, expected):
    np.testing.assert_array_equal(trajectory.eval_curve(cx, cy, t), expected)


def test_empty_times_give_empty_results():
    assert trajectory.eval_curve(arr(1.0), arr(2.0), arr()).shape == (0, 2)
    d = trajectory.eval_derivatives(arr(1.0), arr(2.0), arr())
    assert list(d) == DERIVATIVE_KEYS
    assert all(v.shape == (0,) and v.dtype == np.float64 for v in d.values())


def test_parabola_derivatives():
    # x = t, y = t²/2: speed √(1 + t²), heading_rate 1, curvature 1/(1 + t²)^(3/2).
    t = arr(0.0, 1.0)
    d = trajectory.eval_derivatives(arr(0.0, 1.0), arr(0.0, 0.0, 0.5), t)
    assert list(d) == DERIVATIVE_KEYS
    np.testing.assert_array_equal(d["vx"], [1.0, 1.0])
    np.testing.assert_array_equal(d["vy"], [0.0, 1.0])
    np.testing.assert_array_equal(d["ax"], [0.0, 0.0])
    np.testing.assert_array_equal(d["ay"], [1.0, 1.0])
    np.testing.assert_array_equal(d["heading_rate"], [1.0, 1.0])
    np.testing.assert_allclose(d["speed"], [1.0, math.sqrt(2.0)], rtol=1e-15)
    np.testing.assert_allclose(d["curvature"], [1.0, 1.0 / (2.0 * math.sqrt(2.0))], rtol=1e-15)
    np.testing.assert_array_equal(d["t"], t)
    assert d["t"] is not t and not np.shares_memory(d["t"], t)


def test_derivatives_match_polyder(rng):
    cx, cy = rng.normal(size=5), rng.normal(size=4)
    t = rng.uniform(-2, 2, 25)
    d = trajectory.eval_derivatives(cx, cy, t)
    P = np.polynomial.polynomial
    vx, vy = P.polyval(t, P.polyder(cx)), P.polyval(t, P.polyder(cy))
    ax, ay = P.polyval(t, P.polyder(cx, 2)), P.polyval(t, P.polyder(cy, 2))
    for key, ref in [
        ("vx", vx),
        ("vy", vy),
        ("ax", ax),
        ("ay", ay),
        ("speed", np.hypot(vx, vy)),
        ("heading_rate", ay * vx - ax * vy),
    ]:
        np.testing.assert_allclose(d[key], ref, rtol=1e-12, atol=1e-12, err_msg=key)
    np.testing.assert_allclose(
        d["curvature"], (ay * vx - ax * vy) / np.hypot(vx, vy) ** 3, rtol=1e-10
    )


@pytest.mark.parametrize(
    "cx, cy",
    [
        pytest.param(arr(3.0), arr(-1.0), id="constant"),
        pytest.param(arr(1.0, 2.0), arr(-1.0, 0.5), id="straight-line"),
        pytest.param(arr(1.0, 1e-9), arr(0.0), id="slow-line"),
    ],
)
def test_no_acceleration_gives_zero_curvature(cx, cy):
    d = trajectory.eval_derivatives(cx, cy, arr(-1.0, 0.0, 2.5))
    for key in ["ax", "ay", "heading_rate", "curvature"]:
        np.testing.assert_array_equal(d[key], 0.0, err_msg=key)


def test_at_zero_reads_the_coefficients():
    d = trajectory.eval_derivatives(arr(1.0, -2.0, 3.5, 7.0), arr(0.5, 4.0, -1.25), arr(0.0))
    assert (d["vx"][0], d["vy"][0], d["ax"][0], d["ay"][0]) == (-2.0, 4.0, 7.0, -2.5)


def test_tiny_speed_keeps_heading_rate_but_zero_curvature():
    # speed 1e-4 exactly: (speed·speed)·speed is not above 1e-12.
    d = trajectory.eval_derivatives(arr(0.0, 1e-4), arr(0.0, 0.0, 0.5), arr(0.0))
    assert d["speed"][0] == 1e-4
    assert d["heading_rate"][0] == 1e-4
    assert d["curvature"][0] == 0.0


def test_nan_speed_gives_zero_curvature():
    d = trajectory.eval_derivatives(arr(0.0, np.nan), arr(0.0, 0.0, 1.0), arr(1.0))
    assert np.isnan(d["speed"][0]) and np.isnan(d["heading_rate"][0])
    assert d["curvature"][0] == 0.0


def test_second_derivative_factor_is_exact_beyond_32_bits():
    # j·(j − 1) for j = 50000 is 2 499 950 000, past the signed 32-bit range.
    j = 50000
    cx = np.zeros(j + 1)
    cx[j] = 1.0
    d = trajectory.eval_derivatives(cx, arr(), arr(1.0))
    assert d["ax"][0] == float(j * (j - 1))
    assert d["vx"][0] == float(j)


def derivatives_reference(c, t):
    """First and second derivatives in the documented order: terms in ascending j, powers by
    repeated multiplication, j·(j − 1) exact before it multiplies c[j]."""
    d1, p = 0.0, 1.0
    for j in range(1, len(c)):
        d1 = d1 + (j * c[j]) * p
        p = p * t
    d2, p = 0.0, 1.0
    for j in range(2, len(c)):
        d2 = d2 + (float(j * (j - 1)) * c[j]) * p
        p = p * t
    return d1, d2


# Times around the chunks of 256 that are evaluated side by side.
@pytest.mark.parametrize("n", [0, 1, 2, 255, 256, 257, 600])
def test_curve_and_derivatives_bit_for_bit_at_chunk_edges(rng, n):
    cx, cy = rng.normal(size=5), rng.normal(size=3) * 1e3
    t = rng.uniform(-4, 4, n)
    t[::97] = [np.nan, np.inf, -np.inf, -0.0, 1e-310, 1e100, 0.0][: t[::97].size]
    with np.errstate(invalid="ignore", over="ignore"):
        curve = np.array([[power_sum(cx, ti), power_sum(cy, ti)] for ti in t]).reshape(n, 2)
        vx, ax = np.array([derivatives_reference(cx, ti) for ti in t]).reshape(n, 2).T
        vy, ay = np.array([derivatives_reference(cy, ti) for ti in t]).reshape(n, 2).T
        speed = np.sqrt(vy * vy + vx * vx)
        heading = ay * vx - ax * vy
        s3 = (speed * speed) * speed
        curvature = np.where(s3 > 1e-12, heading / np.where(s3 > 1e-12, s3, 1.0), 0.0)
    np.testing.assert_array_equal(trajectory.eval_curve(cx, cy, t), curve)
    d = trajectory.eval_derivatives(cx, cy, t)
    expected = dict(
        t=t, vx=vx, vy=vy, speed=speed, ax=ax, ay=ay, heading_rate=heading, curvature=curvature
    )
    for key in DERIVATIVE_KEYS:
        np.testing.assert_array_equal(d[key], expected[key], err_msg=key)


def test_results_are_fresh_and_arguments_unchanged(rng):
    cx, cy, t = rng.normal(size=4), rng.normal(size=3), rng.normal(size=20)
    before = [a.copy() for a in (cx, cy, t)]
    arrays = [trajectory.eval_curve(cx, cy, t), *trajectory.eval_derivatives(cx, cy, t).values()]
    for k, a in enumerate(arrays):
        assert a.flags.writeable and a.flags.c_contiguous
        assert not any(np.shares_memory(a, b) for b in (cx, cy, t, *arrays[k + 1 :]))
    for a, b in zip((cx, cy, t), before):
        np.testing.assert_array_equal(a, b)
