"""Row-wise L2 normalisation and scaling by the largest row norm."""

import numpy as np
import pytest

from _ovik import normalization


# Values by hand: 3-4-5 triangle, NaN and infinite rows, float limits.
@pytest.mark.parametrize(
    "m, expected",
    [
        pytest.param([[3, 4], [0, 0]], [[0.6, 0.8], [0, 0]], id="zero-row-stays"),
        pytest.param([[1, np.nan], [2, 0]], [[0, 0], [1, 0]], id="nan-row-zeroed"),
        pytest.param([[1, np.inf], [0, -2]], [[0, 0], [0, -1]], id="inf-row-zeroed"),
        pytest.param([[1e-310, 0]], [[1, 0]], id="subnormal"),
        pytest.param([[1e200, 1e200]], [[2**-0.5, 2**-0.5]], id="huge"),
        pytest.param([[-5e-324, 0]], [[-1, 0]], id="smallest-subnormal"),
    ],
)
def test_normalize_networks(m, expected):
    got = normalization.normalize_networks(np.array(m, dtype=np.float64))
    np.testing.assert_allclose(got, expected, rtol=1e-15, atol=0)


def test_normalize_networks_matches_numpy(rng):
    m = rng.normal(size=(40, 17))
    m[3] = 0.0
    norms = np.linalg.norm(m, axis=1, keepdims=True)
    expected = np.divide(m, norms, out=np.zeros_like(m), where=norms > 0)
    np.testing.assert_allclose(normalization.normalize_networks(m), expected, rtol=1e-15, atol=0)


@pytest.mark.parametrize(
    "m, expected",
    [
        pytest.param([[3, 4], [6, 8]], [[0.3, 0.4], [0.6, 0.8]], id="largest-row"),
        pytest.param([[0, 0], [0, 0]], [[0, 0], [0, 0]], id="all-zero-unchanged"),
        pytest.param([[np.nan, 1], [3, 4]], [[np.nan, 0.2], [0.6, 0.8]], id="nan-row-ignored"),
        pytest.param([[np.inf, 1], [3, 4]], [[np.inf, 0.2], [0.6, 0.8]], id="inf-row-ignored"),
        pytest.param([[np.nan, np.inf]], [[np.nan, np.inf]], id="no-finite-norm"),
        pytest.param([[1e200, 1e200], [1e-300, 0]], [[2**-0.5, 2**-0.5], [0, 0]], id="huge"),
    ],
)
def test_scale_networks(m, expected):
    got = normalization.scale_networks(np.array(m, dtype=np.float64))
    np.testing.assert_allclose(got, expected, rtol=1e-15, atol=0)


def test_scale_networks_divides_by_largest_norm(rng):
    m = rng.normal(size=(30, 9))
    expected = m / np.linalg.norm(m, axis=1).max()
    np.testing.assert_allclose(normalization.scale_networks(m), expected, rtol=1e-15, atol=0)


@pytest.mark.parametrize("func", [normalization.normalize_networks, normalization.scale_networks])
@pytest.mark.parametrize("shape", [(0, 4), (4, 0), (0, 0)])
def test_empty_shapes(func, shape):
    out = func(np.zeros(shape))
    assert out.shape == shape


def _reference_row_norm(row):
    """Row norm as the matrix library computes it: even and odd columns in two sequential
    accumulators, then, when that gives 0 or a non-finite value, rescaled by the largest entry."""
    with np.errstate(over="ignore", invalid="ignore"):
        even = odd = 0.0
        for k, x in enumerate(row):
            if k % 2 == 0:
                even += x * x
            else:
                odd += x * x
        norm = np.sqrt(even + odd)
        if norm != 0 and np.isfinite(norm):
            return norm
        top = np.max(np.abs(row)) if len(row) else 0.0
        if top == 0 or not np.isfinite(top):
            return np.sqrt(np.sum(np.asarray(row) ** 2))
        return np.sqrt(np.sum((np.asarray(row) / top) ** 2)) * top


@pytest.mark.parametrize("cols", [1, 2, 7, 40])
def test_row_norms_bit_for_bit(rng, cols):
    m = rng.normal(size=(25, cols)) * 10.0 ** rng.integers(-5, 5, size=(25, 1))
    m[0] = 0.0
    m[1, 0] = np.nan
    m[2, -1] = np.inf
    m[3] = 1e-170  # squares underflow: rescaled
    m[4] = 1e170  # squares overflow: rescaled
    norms = np.array([_reference_row_norm(r) for r in m])
    ok = np.isfinite(norms) & (norms > 0)
    expected = np.where(ok[:, None], m / np.where(ok, norms, 1.0)[:, None], 0.0)
    np.testing.assert_array_equal(normalization.normalize_networks(m), expected)
    s = norms[ok].max()
    np.testing.assert_array_equal(normalization.scale_networks(m), m / s)


def _reference_normalize(m):
    norms = np.array([_reference_row_norm(r) for r in m])
    ok = np.isfinite(norms) & (norms > 0)
    with np.errstate(invalid="ignore"):
        return np.where(ok[:, None], m / np.where(ok, norms, 1.0)[:, None], 0.0)


def _reference_scale(m):
    norms = np.array([_reference_row_norm(r) for r in m])
    ok = np.isfinite(norms) & (norms > 0)
    return m / norms[ok].max() if ok.any() else m.copy()


def _awkward(rng, rows, cols):
    """Rows of every kind the kernels treat apart, cycled: plain, -0.0, subnormal, huge, NaN, inf."""
    m = rng.normal(size=(rows, cols))
    for i in range(rows):
        kind = i % 7
        if kind == 1:
            m[i] = -0.0
        elif kind == 2:
            m[i] *= 1e-310
        elif kind == 3:
            m[i] *= 1e200
        elif kind == 4:
            m[i, i % cols] = np.nan
        elif kind == 5:
            m[i, (i + 1) % cols] = -np.inf
    return m


# Extents around the SSE2 pair width and the four rows summed side by side.
@pytest.mark.parametrize("rows", [1, 3, 4, 5, 8, 9])
@pytest.mark.parametrize("cols", [1, 2, 3, 4, 5, 33])
def test_kernels_bit_for_bit_at_width_edges(rng, rows, cols):
    m = _awkward(rng, rows, cols)
    with np.errstate(over="ignore", invalid="ignore"):
        np.testing.assert_array_equal(normalization.normalize_networks(m), _reference_normalize(m))
        np.testing.assert_array_equal(normalization.scale_networks(m), _reference_scale(m))
