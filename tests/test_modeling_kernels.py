"""Column statistics read row by row from the caller's array: bit for bit against plain
references written in Armadillo's order of summation, awkward values, block edges, and
arguments that go through conversion."""

import math

import numpy as np
import pytest

from _ovik import modeling

from conftest import arma_mean, critical_value, reference_iqr

# --- references in Armadillo's order, one column at a time, with Python floats ----------------


def column_mean(x):
    """The library's column mean: Armadillo's, or the plain sum where that comes out NaN (so an
    infinity among finite values gives an infinite mean)."""
    m = arma_mean(x)
    if not math.isnan(m):
        return m
    s = 0.0
    for v in x:
        s += v
    return s / len(x)


def ieee_sqrt(v):
    return math.sqrt(v) if v >= 0 or math.isnan(v) else math.nan


def arma_sd(x):
    """Armadillo's sample standard deviation: two passes about its mean, the deviations summed
    in pairs, a running variance when that is not finite."""
    n = len(x)
    mu = arma_mean(x)
    acc2 = acc3 = 0.0
    for k in range(0, n - 1, 2):
        ti, tj = mu - x[k], mu - x[k + 1]
        acc2 += ti * ti + tj * tj
        acc3 += ti + tj
    if n % 2:
        ti = mu - x[n - 1]
        acc2 += ti * ti
        acc3 += ti
    var = (acc2 - acc3 * acc3 / n) / (n - 1)
    if not math.isfinite(var):
        r_mean, var = x[0], 0.0
        for i in range(1, n):
            tmp = x[i] - r_mean
            var = (i - 1) / i * var + (tmp * tmp) / (i + 1)
            r_mean = r_mean + tmp / (i + 1)
    return ieee_sqrt(var)


def column_sd(x):
    """The library's standard deviation: Armadillo's, NaN when an infinity makes it undefined."""
    s = arma_sd(x)
    if not math.isfinite(s) and any(math.isinf(v) for v in x):
        return math.nan
    return s


def reference_center(m):
    means = np.array([column_mean(m[:, j].tolist()) for j in range(m.shape[1])])
    with np.errstate(invalid="ignore"):
        return m - means


def reference_mean_ci(m, conf_level):
    """Rows [mean, mean − h, h + mean] with h = sd/√n·tq, sd/√n divided first."""
    n, d = m.shape
    out = np.full((d, 3), np.nan)
    if n == 0:
        return out
    tq = critical_value(conf_level, n - 1) if n > 1 else math.nan
    root_n = math.sqrt(n)
    for j in range(d):
        x = m[:, j].tolist()
        mu = column_mean(x)
        if n == 1:
            out[j] = [mu, -math.inf, math.inf]
        else:
            h = column_sd(x) / root_n * tq
            out[j] = [mu, mu - h, h + mu]
    return out


def awkward(rng, rows, cols):
    """Columns of every kind the kernels treat apart: plain, −0.0, subnormal, huge (the sum
    overflows), NaN, +inf, −inf, +inf with −inf, ties, ±1e200 (a finite mean but squares that
    overflow)."""
    m = rng.normal(size=(rows, cols))
    for j in range(cols):
        kind = j % 10
        if kind == 1:
            m[:, j] = -0.0
        elif kind == 2:
            m[:, j] *= 1e-310
        elif kind == 3:
            m[:, j] = 1e308 + np.abs(m[:, j]) * 1e307
        elif kind == 4:
            m[j % rows, j] = np.nan
        elif kind == 5:
            m[(j + 1) % rows, j] = np.inf
        elif kind == 6:
            m[j % rows, j] = -np.inf
        elif kind == 7 and rows > 1:
            m[0, j], m[-1, j] = np.inf, -np.inf
        elif kind == 8:
            m[:, j] = np.round(m[:, j])
        elif kind == 9:
            m[:, j] = np.where(np.arange(rows) % 2, 1e200, -1e200) * (1 + m[:, j] * 1e-3)
    return m


# Rows around the eight rows summed per visit of the accumulators and the pairs; columns around
# the SSE2 width and the blocks of eight columns that are gathered together.
ROWS = [1, 2, 3, 7, 8, 9, 16, 17, 23]
COLS = [1, 2, 3, 8, 9, 20]


@pytest.mark.parametrize("rows", ROWS)
@pytest.mark.parametrize("cols", COLS)
def test_center_points_bit_for_bit(rng, rows, cols):
    m = awkward(rng, rows, cols)
    np.testing.assert_array_equal(modeling.center_points(m), reference_center(m))


@pytest.mark.parametrize("conf_level", [0.95, 0.5])
@pytest.mark.parametrize("rows", ROWS)
@pytest.mark.parametrize("cols", COLS)
def test_mean_ci_bit_for_bit(rng, rows, cols, conf_level):
    m = awkward(rng, rows, cols)
    with np.errstate(invalid="ignore", over="ignore"):
        expected = reference_mean_ci(m, conf_level)
    np.testing.assert_array_equal(modeling.mean_ci(m, conf_level), expected)


@pytest.mark.parametrize("rows", ROWS)
@pytest.mark.parametrize("cols", COLS)
def test_outlier_ci_bit_for_bit(rng, rows, cols):
    m = awkward(rng, rows, cols)
    with np.errstate(invalid="ignore", over="ignore"):
        h = np.array([reference_iqr(m[:, j].tolist()) * 1.5 for j in range(cols)])
    np.testing.assert_array_equal(modeling.outlier_ci(m), np.column_stack([-h, h]))


@pytest.mark.parametrize("n1, n2, d", [(1, 2, 1), (2, 3, 3), (9, 8, 9), (17, 16, 2)])
def test_group_stats_descriptives_bit_for_bit(rng, n1, n2, d):
    # The awkward columns without NaN, which the median refuses; g2 has a column more, unread.
    g1 = awkward(rng, n1, 20)[:, [j for j in range(20) if j % 10 != 4][:d]]
    g2 = rng.normal(size=(n2, d + 1)) * 1e300
    r = modeling.group_stats(g1, g2)
    for w in range(d):
        x, y = g1[:, w].tolist(), g2[:, w].tolist()
        sds = [column_sd(x) if n1 > 1 else math.nan, column_sd(y) if n2 > 1 else math.nan]
        np.testing.assert_array_equal(r.means[:, w], [column_mean(x), column_mean(y)])
        np.testing.assert_array_equal(r.sds[:, w], sds)


@pytest.mark.parametrize(
    "bad_column, error, message",
    [
        # The missing column of g2 is found before the NaN of g1 in that column is looked at...
        pytest.param(2, IndexError, "Mat::col(): index out of bounds", id="missing-column-first"),
        # ...while a NaN in an earlier column stops the call before it gets there.
        pytest.param(1, RuntimeError, "median(): detected NaN", id="earlier-nan-first"),
    ],
)
def test_group_stats_order_of_checks(bad_column, error, message):
    g1 = np.arange(12.0).reshape(4, 3)
    g1[0, bad_column] = np.nan
    g2 = np.arange(10.0).reshape(5, 2)
    with pytest.raises(error) as excinfo:
        modeling.group_stats(g1, g2)
    assert str(excinfo.value) == message
