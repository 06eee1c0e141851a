"""group_stats: Welch's t-test, Cohen's d and the Wilcoxon rank-sum test per dimension."""

import math

import numpy as np
import pytest

from _ovik import modeling

FIELDS = ["t", "df", "pvalue_t", "cohens_d", "means", "sds", "U", "pvalue_u", "effect_r", "medians"]


def col(*values):
    return np.array(values, dtype=np.float64).reshape(-1, 1)


# --- worked examples -------------------------------------------------------------------------


# Reference values worked by hand (R's t.test / wilcox.test(exact=FALSE, correct=TRUE) agree).
@pytest.mark.parametrize(
    "g1, g2, expected",
    [
        pytest.param(
            col(1, 2, 3),
            col(4, 5),
            dict(
                means=[2, 4.5],
                medians=[2, 4.5],
                sds=[1, 0.707107],
                t=-3.273268,
                df=2.882353,
                pvalue_t=0.049416,
                cohens_d=-2.738613,
                U=0,
                pvalue_u=0.148915,
                effect_r=1,
            ),
            id="separated",
        ),
        pytest.param(
            col(1, 1, 2, 2),
            col(2, 3, 3, 4),
            dict(
                means=[1.5, 3],
                t=-3,
                df=5.4,
                pvalue_t=0.027339,
                U=1,
                pvalue_u=0.051508,
                effect_r=0.875,
            ),
            id="ties-across-groups",
        ),
        pytest.param(
            col(1, 1),
            col(2, 2),
            dict(
                sds=[0, 0],
                t=np.nan,
                df=np.nan,
                pvalue_t=np.nan,
                cohens_d=0,
                U=0,
                pvalue_u=0.193931,
                effect_r=1,
            ),
            id="zero-sds",
        ),
        pytest.param(
            col(5, 5, 5),
            col(5, 5),
            dict(U=3, pvalue_u=1, effect_r=0, t=np.nan, cohens_d=0),
            id="all-equal",
        ),
        pytest.param(
            col(1),
            col(2, 3),
            dict(
                means=[1, 2.5],
                medians=[1, 2.5],
                sds=[np.nan, 0.707107],
                t=np.nan,
                df=np.nan,
                pvalue_t=np.nan,
                cohens_d=np.nan,
                U=0,
                pvalue_u=0.540291,
                effect_r=1,
            ),
            id="one-row-group",
        ),
    ],
)
def test_worked_examples(g1, g2, expected):
    r = modeling.group_stats(g1, g2)
    assert (r.n1, r.n2) == (len(g1), len(g2))
    for name, value in expected.items():
        np.testing.assert_allclose(
            getattr(r, name).ravel(), np.ravel(value), rtol=0, atol=5e-7, err_msg=name
        )


@pytest.mark.parametrize(
    "shape1, shape2",
    [((3, 2), (0, 2)), ((0, 2), (3, 2)), ((0, 2), (0, 2))],
    ids=["g2-empty", "g1-empty", "both-empty"],
)
def test_empty_group_gives_all_nan(shape1, shape2):
    r = modeling.group_stats(np.zeros(shape1), np.zeros(shape2))
    assert (r.n1, r.n2) == (shape1[0], shape2[0])
    for name in FIELDS:
        a = getattr(r, name)
        assert a.shape == ((2, 2) if name in ("means", "sds", "medians") else (2,))
        assert np.isnan(a).all(), name


def test_no_columns():
    r = modeling.group_stats(np.zeros((3, 0)), np.zeros((2, 4)))
    for name in FIELDS:
        assert getattr(r, name).shape == ((2, 0) if name in ("means", "sds", "medians") else (0,))


def test_extra_columns_of_g2_are_not_read():
    g1 = np.array([[1.0], [2.0], [3.0]])
    g2 = np.array([[4.0, np.nan], [5.0, np.nan]])
    reference = modeling.group_stats(g1, g2[:, :1].copy())
    r = modeling.group_stats(g1, g2)
    for name in FIELDS:
        np.testing.assert_array_equal(getattr(r, name), getattr(reference, name))


# --- errors ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "g1, g2",
    [
        pytest.param(col(1, np.nan, 3), col(1, 2), id="nan-in-g1"),
        pytest.param(col(1, 2, 3), col(np.nan, 2), id="nan-in-g2"),
    ],
)
def test_nan_is_refused_by_median(g1, g2):
    with pytest.raises(RuntimeError) as excinfo:
        modeling.group_stats(g1, g2)
    assert str(excinfo.value) == "median(): detected NaN"


def test_g2_with_fewer_columns_is_an_index_error():
    with pytest.raises(IndexError) as excinfo:
        modeling.group_stats(np.ones((3, 3)), np.ones((3, 2)))
    assert str(excinfo.value) == "Mat::col(): index out of bounds"


def test_row_counts_beyond_32_bits_overflow():
    # Zero columns make a group of 2^31 rows cost no memory; the count is what overflows.
    edge = modeling.group_stats(np.empty((2**31 - 1, 0)), np.empty((1, 0)))
    assert edge.n1 == 2**31 - 1
    with pytest.raises(OverflowError) as excinfo:
        modeling.group_stats(np.empty((1, 0)), np.empty((2**31, 0)))
    assert str(excinfo.value) == (
        "group_stats: g2 has 2147483648 rows, more than a 32-bit count holds"
    )


# --- infinite values -------------------------------------------------------------------------


def test_infinite_values():
    stats = pytest.importorskip("scipy.stats")
    g1 = col(np.inf, 1, 2)
    g2 = col(np.inf, np.inf, 3, -np.inf)
    r = modeling.group_stats(g1, g2)
    # The mean is infinite, NaN when both signs occur; the standard deviation is NaN, so there
    # is no t, df, p or d. Medians are those of numpy.
    np.testing.assert_array_equal(r.means.ravel(), [np.inf, np.nan])
    np.testing.assert_array_equal(r.sds.ravel(), [np.nan, np.nan])
    np.testing.assert_array_equal(r.medians.ravel(), [2.0, np.inf])
    for name in ("t", "df", "pvalue_t", "cohens_d"):
        assert np.isnan(getattr(r, name)).all()
    # Infinities rank normally (+inf ties with +inf).
    mw = stats.mannwhitneyu(g1.ravel(), g2.ravel(), method="asymptotic", use_continuity=True)
    assert r.U[0] == mw.statistic == 5.0
    assert r.pvalue_u[0] == pytest.approx(mw.pvalue, rel=1e-14)


@pytest.mark.parametrize(
    "column, median",
    [
        pytest.param([1.0, np.inf], np.inf, id="inf-beside-finite"),
        pytest.param([np.inf, np.inf], np.inf, id="two-inf"),
        pytest.param([-np.inf, -np.inf, 0.0, 5.0], -np.inf, id="two-minus-inf"),
        pytest.param([-np.inf, np.inf], np.nan, id="both-signs"),
        pytest.param([1e308, 1.7e308], 1.35e308, id="huge-finite"),
    ],
)
def test_median_of_infinite_values(column, median):
    r = modeling.group_stats(col(*column), col(0.0, 1.0))
    np.testing.assert_array_equal(r.medians[0, 0], median)


# --- the result object -----------------------------------------------------------------------


def test_result_object():
    r = modeling.group_stats(np.arange(12.0).reshape(4, 3), np.arange(9.0).reshape(3, 3) ** 2)
    assert repr(r) == "<GroupStatsResult n1=4 n2=3>"
    assert type(r.n1) is int and type(r.n2) is int
    for name in FIELDS:
        a = getattr(r, name)
        assert getattr(r, name) is a  # the stored array, not a copy
        assert a.dtype == np.float64 and a.flags.c_contiguous and a.flags.writeable
        assert a.shape == ((2, 3) if name in ("means", "sds", "medians") else (3,))
    other = modeling.group_stats(np.arange(12.0).reshape(4, 3), np.arange(9.0).reshape(3, 3))
    assert other.t is not r.t


@pytest.mark.parametrize("name", ["n1", "t", "medians"])
def test_attributes_are_read_only(name):
    r = modeling.group_stats(col(1, 2), col(3, 4))
    with pytest.raises(AttributeError):
        setattr(r, name, 1)


def test_result_has_no_constructor():
    with pytest.raises(TypeError):
        modeling.GroupStatsResult()


def test_result_outlives_its_call_and_stays_intact():
    import gc

    r = modeling.group_stats(col(1, 2, 3), col(4, 5))
    t = r.t
    del r
    gc.collect()
    assert t[0] == pytest.approx(-3.273268, abs=5e-7)


# --- peers on seeded random data -------------------------------------------------------------


def _groups(rng, kind, n1, n2, d=3):
    if kind == "normal":
        return rng.normal(size=(n1, d)), rng.normal(0.4, 2.0, size=(n2, d))
    if kind == "counts":
        return (
            rng.integers(0, 5, size=(n1, d)).astype(float),
            rng.integers(0, 6, size=(n2, d)).astype(float),
        )
    if kind == "coded":
        return (
            (rng.random((n1, d)) < 0.3).astype(float),
            (rng.random((n2, d)) < 0.35).astype(float),
        )
    raise ValueError(kind)


GROUPS = [
    pytest.param("normal", 2, 2, id="normal-2x2"),
    pytest.param("normal", 5, 8, id="normal-5x8"),
    pytest.param("normal", 40, 25, id="normal-40x25"),
    pytest.param("counts", 300, 200, id="counts-300x200"),
    pytest.param("coded", 30, 45, id="coded-30x45"),
    # Tie runs of a few thousand equal 0/1 values: (c² − 1)·c leaves 32 bits from c = 1291.
    pytest.param("coded", 3000, 2500, id="coded-3000x2500"),
]


@pytest.mark.parametrize("kind, n1, n2", GROUPS)
def test_descriptives_match_numpy(rng, kind, n1, n2):
    g1, g2 = _groups(rng, kind, n1, n2)
    r = modeling.group_stats(g1, g2)
    np.testing.assert_allclose(r.means, [g1.mean(0), g2.mean(0)], rtol=1e-13, atol=1e-15)
    np.testing.assert_allclose(r.sds, [g1.std(0, ddof=1), g2.std(0, ddof=1)], rtol=1e-12)
    # Armadillo takes the midpoint as a + (b − a)/2, numpy as (a + b)/2.
    np.testing.assert_allclose(r.medians, [np.median(g1, 0), np.median(g2, 0)], rtol=1e-15)
    s1, s2 = g1.std(0, ddof=1), g2.std(0, ddof=1)
    sp = np.sqrt(((n2 - 1) * s2**2 + (n1 - 1) * s1**2) / (n1 + n2 - 2))
    with np.errstate(invalid="ignore", divide="ignore"):
        d = np.where(sp > 0, (g1.mean(0) - g2.mean(0)) / sp, 0.0)
    np.testing.assert_allclose(r.cohens_d, d, rtol=1e-12, atol=1e-15)


@pytest.mark.parametrize("kind, n1, n2", GROUPS)
def test_welch_matches_scipy(rng, kind, n1, n2):
    stats = pytest.importorskip("scipy.stats")
    g1, g2 = _groups(rng, kind, n1, n2)
    r = modeling.group_stats(g1, g2)
    tt = stats.ttest_ind(g1, g2, equal_var=False, axis=0)
    np.testing.assert_allclose(r.t, tt.statistic, rtol=1e-12)
    np.testing.assert_allclose(r.df, tt.df, rtol=1e-12)
    # t differs from SciPy's in the last bits (another summation order), and ln p moves
    # about t² times as much as ln t does; 1e-10 is the p-value function's own accuracy.
    rtol = 1e-10 + 1e-14 * np.max(r.t**2)
    np.testing.assert_allclose(r.pvalue_t, tt.pvalue, rtol=rtol)


@pytest.mark.parametrize(
    "kind, n1, n2",
    GROUPS
    + [
        # (n1 + 1)·n1 and n1·n2 leave 32 bits from about 46,341 rows.
        pytest.param("coded", 50000, 50000, id="coded-50000x50000"),
        pytest.param("normal", 1, 3, id="normal-1x3"),
        pytest.param("counts", 1, 1, id="counts-1x1"),
    ],
)
def test_rank_sum_matches_scipy(rng, kind, n1, n2):
    stats = pytest.importorskip("scipy.stats")
    g1, g2 = _groups(rng, kind, n1, n2)
    r = modeling.group_stats(g1, g2)
    mw = stats.mannwhitneyu(g1, g2, method="asymptotic", use_continuity=True, axis=0)
    np.testing.assert_allclose(r.U, mw.statistic, rtol=1e-12, atol=0)
    np.testing.assert_allclose(r.pvalue_u, mw.pvalue, rtol=1e-12, atol=0)
    np.testing.assert_allclose(r.effect_r, 1 - 2 * mw.statistic / (n1 * n2), rtol=1e-12)


def reference_rank_sum(x, y):
    """The rank-sum test written out straight: pooled ranks by a full sort, then the formulas."""
    z = np.concatenate([x, y])
    order = np.argsort(z, kind="stable")
    ranks = np.empty(len(z))
    ties = 0.0
    w = 0
    while w < len(z):
        k = w
        while k + 1 < len(z) and z[order[k + 1]] == z[order[w]]:
            k += 1
        ranks[order[w : k + 1]] = (w + k) / 2 + 1
        c = float(k - w + 1)
        ties += (c * c - 1.0) * c
        w = k + 1
    n1, n2, s = float(len(x)), float(len(y)), float(len(z))
    u = float(np.sum(ranks[: len(x)])) - (n1 + 1.0) * n1 * 0.5
    mu = n2 * n1 * 0.5
    tau = ties / ((s - 1.0) * s) if s >= 2 else 0.0
    var = max(0.0, (n2 * n1 / 12.0) * ((s + 1.0) - tau))
    if var == 0.0:
        return u, 1.0 if u == mu else 0.0
    z_score = (abs(u - mu) - 0.5) / math.sqrt(var)
    return u, min(1.0, math.erfc(max(0.0, z_score) / math.sqrt(2.0)))


@pytest.mark.parametrize("n1, n2", [(1, 1), (1, 4), (3, 2), (7, 7), (20, 33), (150, 90)])
def test_rank_sum_merge_matches_full_sort(rng, n1, n2):
    # Integers with many ties, infinities of both signs, signed zeros, unsorted input.
    pool = np.array([-np.inf, -1.0, -0.0, 0.0, 1.0, 2.0, 2.5, np.inf])
    g1 = rng.choice(pool, size=(n1, 4))
    g2 = rng.choice(pool, size=(n2, 4))
    g1[:, 3] = rng.normal(size=n1)
    g2[:, 3] = rng.normal(size=n2)
    r = modeling.group_stats(g1, g2)
    for w in range(4):
        u, p = reference_rank_sum(g1[:, w], g2[:, w])
        assert r.U[w] == u
        assert r.pvalue_u[w] == p
