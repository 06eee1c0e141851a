"""Property-based fuzzing of every callable: whatever the input, a documented result or error.

Each call either returns results of the documented kinds and shapes or raises one of the
documented exception types; a crash takes the whole test run down. The number of examples per
callable is FUZZ_EXAMPLES (default 40); the seed is fixed, so a failure reproduces.
"""

import math
import os

import numpy as np
import pytest

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

from _ovik import adjacency, door, modeling, nesting, normalization, trajectory  # noqa: E402

DOCUMENTED = (TypeError, ValueError, IndexError, RuntimeError, MemoryError, OverflowError)
EXAMPLES = int(os.environ.get("FUZZ_EXAMPLES", "40"))
fuzz = settings(
    max_examples=EXAMPLES,
    derandomize=True,
    deadline=None,
    database=None,
    suppress_health_check=list(HealthCheck),
)

INT32 = (-(2**31), 2**31 - 1)
SPECIAL = [
    0.0,
    -0.0,
    1.0,
    -1.0,
    2.0,
    0.5,
    np.nan,
    np.inf,
    -np.inf,
    5e-324,
    1e-310,
    1e308,
    -1e308,
    3.0,
]
values = st.one_of(
    st.sampled_from(SPECIAL),  # ties come from drawing the same special value twice
    st.floats(allow_nan=True, allow_infinity=True),
    st.integers(-3, 3).map(float),
)
dtypes = st.sampled_from([np.float64, np.float64, np.float32, np.int64, np.int32, np.bool_])
layouts = st.sampled_from(["C", "F", "strided"])


@st.composite
def arrays(draw, ndim, max_side=6, min_side=0, cols=None):
    shape = tuple(
        cols if (cols is not None and k == 1) else draw(st.integers(min_side, max_side))
        for k in range(ndim)
    )
    n = int(np.prod(shape))
    data = np.array(draw(st.lists(values, min_size=n, max_size=n)), dtype=np.float64).reshape(shape)
    dtype = draw(dtypes)
    with np.errstate(all="ignore"):
        if np.issubdtype(dtype, np.integer):
            data = np.nan_to_num(data, nan=0, posinf=7, neginf=-7).clip(-1e6, 1e6)
        a = data.astype(dtype)
    layout = draw(layouts)
    if layout == "F":
        a = np.asfortranarray(a)
    elif layout == "strided":
        wide = np.repeat(a, 2, axis=-1)
        a = wide[..., ::2]
    return a


def matrices(**kw):
    return arrays(2, **kw)


def vectors(**kw):
    return arrays(1, **kw)


ints = st.one_of(st.integers(-8, 8), st.sampled_from([INT32[0], INT32[1], 2**31, -(2**31) - 1]))
small_ints = st.integers(-50, 50)
floats = st.one_of(st.floats(allow_nan=True, allow_infinity=True), st.sampled_from(SPECIAL))
bools = st.booleans()
id_lists = st.lists(st.integers(-3, 3), max_size=8)


def call(func, *args):
    try:
        return func(*args), None
    except DOCUMENTED as e:
        return None, e


def is_vector(x, n=None, dtype=np.float64):
    return (
        isinstance(x, np.ndarray)
        and x.ndim == 1
        and x.dtype == dtype
        and (n is None or len(x) == n)
    )


def is_matrix(x, shape=None, dtype=np.float64):
    return (
        isinstance(x, np.ndarray)
        and x.ndim == 2
        and x.dtype == dtype
        and (shape is None or x.shape == shape)
    )


def pair_count(n, diagonal):
    return n * (n + 1) // 2 if diagonal else n * (n - 1) // 2


# --- adjacency -------------------------------------------------------------------------------


@fuzz
@given(ints, bools)
def test_pair_counts(n, diagonal):
    out, err = call(adjacency.n_connections, n, diagonal)
    if not INT32[0] <= n <= INT32[1]:
        assert isinstance(err, TypeError)
    elif abs(n) <= 46340:
        assert out == pair_count(n, diagonal)
    else:
        assert err is None and out == pair_count(n, diagonal) or isinstance(err, OverflowError)


@fuzz
@given(st.one_of(small_ints, st.sampled_from([46342, INT32[1], INT32[0]])), ints, bools)
def test_connection_indices(length, row, diagonal):
    out, err = call(adjacency.connection_indices, length, row, diagonal)
    if err is None:
        k = pair_count(length, diagonal)
        assert is_matrix(out, (2 if row == -1 else 1, k), np.int64)
    else:
        assert isinstance(err, (TypeError, OverflowError))


@fuzz
@given(vectors(max_side=12))
def test_code_connections(v):
    out, err = call(adjacency.code_connections, v)
    assert err is None and is_vector(out, pair_count(len(v), False))


@fuzz
@given(vectors(max_side=20), bools)
def test_fold_directed_network(v, diagonal):
    out, err = call(adjacency.fold_directed_network, v, diagonal)
    n = round(math.sqrt(len(v)))
    if not diagonal and n <= 1:
        assert isinstance(err, IndexError)
    else:
        assert err is None and is_vector(out, pair_count(n, diagonal))


@fuzz
@given(matrices(), bools, bools)
def test_network_to_vector(x, full, diagonal):
    out, err = call(adjacency.network_to_vector, x, full, diagonal)
    if err is not None:
        assert not full and not diagonal and isinstance(err, (RuntimeError, IndexError))
    else:
        assert is_vector(out)


@fuzz
@given(st.lists(st.text(max_size=4), max_size=8), bools)
def test_connection_names(names, diagonal):
    out, err = call(adjacency.connection_names, names, diagonal)
    if err is not None:  # lone surrogates cannot be encoded as UTF-8
        assert isinstance(err, TypeError)
    else:
        assert isinstance(out, list) and len(out) == pair_count(len(names), diagonal)


# --- normalization and modeling --------------------------------------------------------------


@fuzz
@given(matrices())
def test_row_treatments(m):
    for func in (normalization.normalize_networks, normalization.scale_networks):
        out, err = call(func, m)
        assert err is None and is_matrix(out, m.shape)


@fuzz
@given(matrices(), floats, floats)
def test_centring_and_intervals(m, conf, factor):
    out, err = call(modeling.center_points, m)
    if m.shape[0] == 0:
        assert isinstance(err, RuntimeError)
    else:
        assert err is None and is_matrix(out, m.shape)
    out, err = call(modeling.mean_ci, m, conf)
    assert err is None and is_matrix(out, (m.shape[1], 3))
    out, err = call(modeling.outlier_ci, m, factor)
    assert err is None and is_matrix(out, (m.shape[1], 2))


@fuzz
@given(matrices(), matrices())
def test_group_stats(g1, g2):
    out, err = call(modeling.group_stats, g1, g2)
    if err is not None:
        assert isinstance(err, (RuntimeError, IndexError))
        return
    d = g1.shape[1]
    assert (out.n1, out.n2) == g1.shape[:1] + g2.shape[:1]
    for name in ("t", "df", "pvalue_t", "cohens_d", "U", "pvalue_u", "effect_r"):
        assert is_vector(getattr(out, name), d)
    for name in ("means", "sds", "medians"):
        assert is_matrix(getattr(out, name), (2, d))
    p = out.pvalue_u[~np.isnan(out.pvalue_u)]
    assert np.all((p >= 0) & (p <= 1))


# --- door ------------------------------------------------------------------------------------


@fuzz
@given(matrices(max_side=8), ints, bools, bools, id_lists)
def test_lookback_block(block, size, mean, linear, ids):
    out, err = call(door.lookback_block, block, size, mean, linear, ids)
    if not INT32[0] <= size <= INT32[1]:
        assert isinstance(err, TypeError)
    else:
        assert err is None and is_matrix(out, block.shape)


@fuzz
@given(matrices(max_side=8), floats, id_lists)
def test_ema_block(block, alpha, ids):
    out, err = call(door.ema_block, block, alpha, ids)
    assert err is None and is_matrix(out, block.shape)


def test_segment_ids_beyond_int32_refused():
    for ids in ([2**31], [0, -(2**31) - 1], [1.5], "ab"):
        with pytest.raises(TypeError):
            door.lookback_block(np.ones((2, 2)), segment_ids=ids)


# --- trajectory ------------------------------------------------------------------------------

FIT_KEYS = [
    "degree",
    "coeffs_x",
    "coeffs_y",
    "basis",
    "basis_alpha",
    "basis_norm2",
    "cv_error",
    "aic",
    "t",
    "fitted_points",
]


@fuzz
@given(
    matrices(max_side=9),
    st.one_of(st.none(), vectors(max_side=9)),
    st.one_of(st.integers(-2, 8), st.sampled_from([INT32[1], INT32[0]])),
    st.one_of(st.integers(-2, 8), st.sampled_from([INT32[1], INT32[0]])),
    st.sampled_from(["loocv", "aic", "AIC", ""]),
    st.sampled_from(["orthogonal", "raw", "Raw", " raw"]),
)
def test_fit_poly(points, t, max_degree, fixed_degree, criterion, basis):
    out, err = call(trajectory.fit_poly, points, t, max_degree, fixed_degree, criterion, basis)
    if err is not None:
        assert isinstance(err, (ValueError, RuntimeError))
        return
    assert list(out) == FIT_KEYS
    n, d = points.shape[0], out["degree"]
    if out["coeffs_x"].size:
        assert is_vector(out["coeffs_x"], d + 1) and is_vector(out["coeffs_y"], d + 1)
        assert is_vector(out["t"], n) and is_matrix(out["fitted_points"], (n, 2))
    else:
        assert out["fitted_points"].shape == (0, 0)


@fuzz
@given(vectors(max_side=7), vectors(max_side=7), vectors(max_side=10))
def test_curve_evaluation(cx, cy, t):
    out, err = call(trajectory.eval_curve, cx, cy, t)
    assert err is None and is_matrix(out, (len(t), 2))
    out, err = call(trajectory.eval_derivatives, cx, cy, t)
    assert err is None
    assert list(out) == ["t", "vx", "vy", "speed", "ax", "ay", "heading_rate", "curvature"]
    assert all(is_vector(a, len(t)) for a in out.values())


@fuzz
@given(
    vectors(max_side=6),
    vectors(max_side=6),
    vectors(max_side=6),
    vectors(max_side=6),
    floats,
    floats,
)
def test_curve_distances(ax, ay, bx, by, a, b):
    out, err = call(trajectory.integrated_distance, ax, ay, bx, by, a, b)
    assert err is None and isinstance(out, float)
    out, err = call(trajectory.lagged_distance, ax, ay, bx, by, a)
    assert err is None and isinstance(out, float)


@fuzz
@given(
    matrices(max_side=7),
    matrices(max_side=7),
    vectors(max_side=8),
    vectors(max_side=8),
    st.one_of(small_ints, st.sampled_from([INT32[0], INT32[1], 2**31])),
)
def test_following(pa, pb, ta, tb, delta):
    out, err = call(trajectory.signed_turn_lag, pa, pb, ta, tb, delta)
    if err is not None:
        assert isinstance(err, (TypeError, ValueError, IndexError))
    else:
        assert list(out) == ["mean_distance", "valid_count"]
        assert 0 <= out["valid_count"] <= pa.shape[0]
    lag = max(min(delta, 6), -6) if isinstance(delta, int) else 3
    out, err = call(trajectory.sweep_signed_turn_lags, pa, pb, ta, tb, lag)
    if err is not None:
        assert isinstance(err, (ValueError, IndexError))
    else:
        n = 2 * max(lag, 1) + 1
        assert list(out) == [
            "best_lag",
            "min_mean_distance",
            "lags",
            "mean_distances",
            "valid_counts",
        ]
        assert all(is_vector(out[k], n) for k in ("lags", "mean_distances", "valid_counts"))


@pytest.mark.parametrize("max_lag", [2**31 - 1, 2**31 - 2])
def test_sweep_with_absurd_lag_count_fails_cleanly(max_lag):
    p = np.zeros((3, 2))
    t = np.arange(3.0)
    with pytest.raises((MemoryError, OverflowError)):
        trajectory.sweep_signed_turn_lags(p, p, t, t, max_lag)


@fuzz
@given(matrices(max_side=7), matrices(max_side=7))
def test_dist_dist_correlation(x, y):
    out, err = call(trajectory.dist_dist_correlation, x, y)
    assert err is None and isinstance(out, float)
    assert math.isnan(out) or -1.0 - 1e-12 <= out <= 1.0 + 1e-12


# --- nesting ---------------------------------------------------------------------------------


@fuzz
@given(matrices(max_side=8), floats, ints)
def test_nesting_candidates(codes, threshold, min_rows):
    out, err = call(nesting.nesting_candidates, codes, threshold, min_rows)
    if err is not None:
        assert isinstance(err, (ValueError, TypeError))
        return
    n = codes.shape[1]
    assert is_matrix(out.cooccurrence, (n, n), np.int64)
    assert is_matrix(out.pairs, dtype=np.int64) and out.pairs.shape[1] == 2
    assert is_vector(out.containment, len(out.pairs))
    assert is_matrix(out.duplicates, dtype=np.int64) and out.duplicates.shape[1] == 2
