"""Centring, t confidence intervals and IQR outlier intervals; the result class GroupStatsResult."""

import numpy as np
import pytest

from _ovik import modeling

from conftest import critical_value, reference_iqr


def test_result_class_registration():
    cls = modeling.GroupStatsResult
    members = [k for k in vars(cls) if k not in ("__new__", "__init__", "__doc__", "__module__")]
    assert members == [
        "n1",
        "n2",
        "t",
        "df",
        "pvalue_t",
        "cohens_d",
        "means",
        "sds",
        "U",
        "pvalue_u",
        "effect_r",
        "medians",
        "__repr__",
    ]
    for name in members[:-1]:
        prop = vars(cls)[name]
        assert isinstance(prop, property)
        assert prop.fset is None
        # No docstring of its own: only the getter signature the binding library generates.
        assert prop.__doc__ == ("(self) -> int" if name in ("n1", "n2") else "(self) -> object")


def test_keywords_and_defaults():
    x = np.array([[1.0, 5.0], [2.0, 7.0], [4.0, 8.0], [8.0, 9.0]])
    np.testing.assert_array_equal(modeling.mean_ci(x), modeling.mean_ci(points=x, conf_level=0.95))
    np.testing.assert_array_equal(modeling.outlier_ci(x), modeling.outlier_ci(x, iqr_factor=1.5))
    np.testing.assert_array_equal(modeling.center_points(values=x), modeling.center_points(x))


# --- center_points ---------------------------------------------------------------------------


def test_center_points_worked_example():
    got = modeling.center_points(np.array([[1.0, 2.0], [3.0, 6.0]]))
    np.testing.assert_array_equal(got, [[-1.0, -2.0], [1.0, 2.0]])


def test_center_points_matches_numpy(rng):
    x = rng.normal(3.0, 5.0, size=(40, 6))
    got = modeling.center_points(x)
    np.testing.assert_allclose(got, x - x.mean(axis=0), rtol=0, atol=1e-14)
    np.testing.assert_allclose(got.sum(axis=0), 0.0, atol=1e-12)


@pytest.mark.parametrize(
    "column, expected",
    [
        # The mean of +inf and finite values is +inf (as numpy has it), so the finite entries
        # go to -inf and the infinite one to NaN.
        pytest.param([np.inf, 1.0], [np.nan, -np.inf], id="inf-first"),
        pytest.param([np.inf, np.inf, 3.0], [np.nan, np.nan, -np.inf], id="two-inf"),
        pytest.param([1.0, -np.inf], [np.inf, np.nan], id="minus-inf"),
        pytest.param([np.inf, -np.inf], [np.nan, np.nan], id="both-signs"),
        pytest.param([np.nan, 1.0], [np.nan, np.nan], id="nan"),
        # Overflowing sum: the mean is still the finite 1e308.
        pytest.param([1e308, 1e308], [0.0, 0.0], id="overflowing-sum"),
    ],
)
def test_center_points_non_finite(column, expected):
    got = modeling.center_points(np.array(column).reshape(-1, 1))
    np.testing.assert_array_equal(got.ravel(), expected)


def test_center_points_no_rows_is_armadillo_size_error():
    with pytest.raises(RuntimeError) as excinfo:
        modeling.center_points(np.zeros((0, 3)))
    assert str(excinfo.value) == "each_row(): incompatible size; expected 1x3, got 0x3"


def test_center_points_no_columns():
    assert modeling.center_points(np.zeros((4, 0))).shape == (4, 0)


# --- mean_ci ---------------------------------------------------------------------------------


def test_mean_ci_worked_example():
    got = modeling.mean_ci(np.array([[1.0], [2.0], [3.0], [4.0]]))
    # mean 2.5, s = 1.290994, t(0.975, 3) = 3.182446 (the textbook value)
    assert got.shape == (1, 3)
    assert got[0, 0] == 2.5
    np.testing.assert_allclose(got[0, 1:], [0.445740, 4.554260], rtol=0, atol=5e-7)


def test_mean_ci_matches_scipy_interval(rng):
    stats = pytest.importorskip("scipy.stats")
    x = rng.normal(-2.0, 3.0, size=(25, 4))
    m = x.mean(axis=0)
    sem = x.std(axis=0, ddof=1) / 5.0
    for conf in (0.5, 0.9, 0.95, 0.99):
        got = modeling.mean_ci(x, conf)
        np.testing.assert_allclose(got[:, 0], m, rtol=1e-14)
        # The quantile's own accuracy is checked against a sharper oracle in
        # test_modeling_accuracy.py; here only the assembly of the interval.
        np.testing.assert_allclose(got[:, 0] - got[:, 1], got[:, 2] - got[:, 0], rtol=1e-14)
        half = stats.t.ppf(1 - (1 - conf) / 2, 24) * sem
        np.testing.assert_allclose(got[:, 2] - got[:, 0], half, rtol=1e-8)


def test_mean_ci_one_row_is_unbounded():
    got = modeling.mean_ci(np.array([[3.0, -1.5, 0.0]]))
    np.testing.assert_array_equal(
        got, [[3.0, -np.inf, np.inf], [-1.5, -np.inf, np.inf], [0.0, -np.inf, np.inf]]
    )


def test_mean_ci_constant_column_has_zero_width():
    got = modeling.mean_ci(np.full((5, 1), 7.25))
    np.testing.assert_array_equal(got, [[7.25, 7.25, 7.25]])


@pytest.mark.parametrize(
    "shape, expected_shape", [((0, 3), (3, 3)), ((4, 0), (0, 3)), ((0, 0), (0, 3))]
)
def test_mean_ci_empty(shape, expected_shape):
    got = modeling.mean_ci(np.zeros(shape))
    assert got.shape == expected_shape
    assert np.isnan(got).all()


def test_mean_ci_non_finite_columns():
    x = np.array([[np.inf, 1.0, np.nan, 1.0], [1.0, 2.0, 3.0, 2.0], [2.0, 3.0, 4.0, 3.0]])
    got = modeling.mean_ci(x)
    # An infinite value makes the mean infinite and the bounds NaN; NaN makes the row NaN;
    # other columns are untouched.
    np.testing.assert_array_equal(got[0], [np.inf, np.nan, np.nan])
    assert np.isnan(got[2]).all()
    np.testing.assert_array_equal(got[1], got[3])
    assert np.isfinite(got[1]).all()


@pytest.mark.parametrize(
    "conf_level, check",
    [
        pytest.param(0.0, lambda m, lo, hi: lo == m == hi, id="zero-gives-mean"),
        pytest.param(1.0, lambda m, lo, hi: lo == -np.inf and hi == np.inf, id="one-gives-inf"),
        pytest.param(1.5, lambda m, lo, hi: lo == -np.inf and hi == np.inf, id="above-one"),
        pytest.param(-0.5, lambda m, lo, hi: lo > m > hi, id="negative-swaps"),
    ],
)
def test_mean_ci_conf_level_not_validated(conf_level, check):
    m, lo, hi = modeling.mean_ci(np.array([[1.0], [2.0], [4.0]]), conf_level)[0]
    assert m == pytest.approx(7 / 3)
    assert check(m, lo, hi)


def test_mean_ci_conf_level_one_with_zero_sd_is_nan():
    got = modeling.mean_ci(np.full((3, 1), 2.0), 1.0)
    assert got[0, 0] == 2.0
    assert np.isnan(got[0, 1:]).all()


# The t quantiles listed with the distribution functions, read back from mean_ci through a
# column whose mean is 0 and whose s/√n is known: the upper bound is then (s/√n)·tq.
@pytest.mark.parametrize(
    "p, df, expected",
    [
        (0.975, 1, 12.706205),
        (0.975, 2, 4.302653),
        (0.975, 9, 2.262157),
        (0.975, 10, 2.228139),
        (0.975, 30, 2.042272),
        (0.995, 4, 4.604095),
        (0.95, 1000, 1.646379),
        (0.025, 5, -2.570582),
    ],
)
def test_t_quantile_reference_values(p, df, expected):
    assert critical_value(1.0 - 2.0 * (1.0 - p), df) == pytest.approx(expected, abs=5e-7)


def test_t_quantile_median_is_exactly_zero():
    # conf_level 0 asks for the quantile at p = 0.5, which is 0 exactly.
    got = modeling.mean_ci(np.array([[1.0], [2.0], [6.0]]), 0.0)
    assert got[0, 1] == got[0, 0] == got[0, 2]


# --- outlier_ci ------------------------------------------------------------------------------


def test_outlier_ci_worked_example():
    # Q1 = 1.75, Q3 = 3.25, IQR = 1.5, times the default 1.5
    got = modeling.outlier_ci(np.array([[1.0], [2.0], [3.0], [4.0]]))
    np.testing.assert_array_equal(got, [[-2.25, 2.25]])


def test_outlier_ci_one_row_is_zero():
    np.testing.assert_array_equal(modeling.outlier_ci(np.array([[5.0, -3.0]])), [[-0.0, 0.0]] * 2)


@pytest.mark.parametrize("shape, expected_shape", [((0, 3), (3, 2)), ((4, 0), (0, 2))])
def test_outlier_ci_empty(shape, expected_shape):
    got = modeling.outlier_ci(np.zeros(shape))
    assert got.shape == expected_shape
    assert np.isnan(got).all()


@pytest.mark.parametrize("func, width", [(modeling.mean_ci, 3), (modeling.outlier_ci, 2)])
def test_many_rows_without_columns(func, width):
    # Nothing to compute, so nothing may be allocated for the rows.
    assert func(np.empty((2**31, 0))).shape == (0, width)


def test_outlier_ci_nan_column_gives_nan_bounds():
    # A NaN has no place in a sort order: that dimension has no IQR, the others are unaffected.
    x = np.array([[1.0, np.nan, 1.0], [2.0, 2.0, 2.0], [3.0, 3.0, 3.0], [4.0, 4.0, np.nan]])
    got = modeling.outlier_ci(x)
    np.testing.assert_array_equal(got[0], [-2.25, 2.25])
    assert np.isnan(got[1:]).all()
    assert np.isnan(modeling.outlier_ci(np.array([[np.nan]]))).all()


def test_outlier_ci_negative_factor_swaps_signs():
    got = modeling.outlier_ci(np.array([[1.0], [2.0], [3.0], [4.0]]), -2.0)
    np.testing.assert_array_equal(got, [[3.0, -3.0]])


def _columns(rng, n):
    """Columns of n values: continuous, many ties, infinities, unsorted and sorted."""
    cols = [
        rng.normal(size=n),
        rng.integers(0, 4, size=n).astype(float),
        np.where(rng.random(n) < 0.2, np.inf, rng.normal(size=n)),
        np.where(rng.random(n) < 0.2, -np.inf, rng.normal(size=n)),
        np.sort(rng.normal(size=n)),
        np.sort(rng.normal(size=n))[::-1],
        np.full(n, 2.5),
    ]
    return np.column_stack(cols)


@pytest.mark.parametrize("n", [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 17, 50, 101, 1000])
def test_outlier_ci_selection_matches_full_sort(rng, n):
    x = _columns(rng, n)
    factor = 1.5
    got = modeling.outlier_ci(x, factor)
    with np.errstate(invalid="ignore"):
        expected = np.array([reference_iqr(x[:, j]) * factor for j in range(x.shape[1])])
    # Same order statistics, same arithmetic: bit for bit, NaN where an infinity meets 0·inf.
    np.testing.assert_array_equal(got[:, 1], expected)
    np.testing.assert_array_equal(got[:, 0], -expected)


def test_outlier_ci_matches_numpy_percentile(rng):
    x = np.column_stack([rng.normal(size=37), rng.integers(0, 5, size=37).astype(float)])
    q75, q25 = np.percentile(x, [75, 25], axis=0, method="linear")
    np.testing.assert_allclose(modeling.outlier_ci(x)[:, 1], 1.5 * (q75 - q25), rtol=1e-14)
