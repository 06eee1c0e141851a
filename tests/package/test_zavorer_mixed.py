"""Tests of the random-intercept REML fit from per-cluster sums (zavorer.steps.mixed)."""

import math
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
from numpy.testing import assert_allclose
from scipy import stats

from zavorer.errors import ZavorerInputError
from zavorer.steps.mixed import _f_denominator_df, cluster_sums, fit_random_intercept

from .conftest import ROOT

# Degenerate data end in NaN and a note, never in a warning.
pytestmark = pytest.mark.filterwarnings("error")

DATA = ROOT / "tests" / "package" / "data"

# R 4.2.2 (Debian), lme4 1.1-31, lmerTest 3.1-3: data/mixed_reference.R on data/mixed_fixtures.csv
# (written by data/mixed_fixtures.py), lmer(y ~ group [+ x] + (1 | cluster), REML = TRUE) with
# tight optimiser tolerances. Per fixture: fixed effects, τ², σ², REMLcrit, then its contrasts:
# one row (L, estimate, SE, df, t, p, 95 % CI) from contest(joint = FALSE, confint = TRUE), or
# several rows (L, NumDF, DenDF, F, p) from contest(joint = TRUE), which is also what anova()
# prints for the groups. lme4's default fit gives the same df and p to the bound after each entry.
LMER = {
    "between_balanced": {
        "beta": [-0.28335, 0.951525],
        "tau2": 0.846379193428,
        "sigma2": 0.228427859608,
        "deviance": 75.5530066886,
        "tests": [
            (
                [0, 1],
                0.951525,
                0.667856558458,
                5.99999987021,
                1.42474456221,
                0.204105216025,
                -0.682661136324,
                2.58571113632,
            ),
            (
                [1, 1],
                0.668175,
                0.472245901345,
                5.99999987052,
                1.41488787536,
                0.206842747101,
                -0.487369098701,
                1.8237190987,
            ),
        ],
    },  # lme4 default fit: df and p within 4.9e-08
    "between_unbalanced": {
        "beta": [0.202042066387, 0.75982494317],
        "tau2": 0.730652383235,
        "sigma2": 0.335793612499,
        "deviance": 101.670118986,
        "tests": [
            (
                [0, 1],
                0.75982494317,
                0.601390741248,
                6.91389177087,
                1.26344636034,
                0.247362505279,
                -0.665836398388,
                2.18548628473,
            ),
            (
                [1, 1],
                0.961867009556,
                0.440566400674,
                6.45899731887,
                2.18325094262,
                0.0685429700494,
                -0.0978596321019,
                2.02159365121,
            ),
        ],
    },  # lme4 default fit: df and p within 4.0e-08
    "within": {
        "beta": [-0.365483946695, 0.805311521022],
        "tau2": 1.28702331651,
        "sigma2": 0.38661908909,
        "deviance": 128.335647744,
        "tests": [
            (
                [0, 1],
                0.805311521022,
                0.19659962476,
                43.4335816156,
                4.09620070235,
                0.000179967269652,
                0.408945018188,
                1.20167802386,
            ),
            (
                [1, 1],
                0.439827574328,
                0.385350493846,
                10.4997903253,
                1.14137021063,
                0.279078645862,
                -0.413279063685,
                1.29293421234,
            ),
        ],
    },  # lme4 default fit: df and p within 1.5e-09
    "three_groups": {
        "beta": [-0.0439464565244, -0.111518293307, 0.597654458508],
        "tau2": 0.633416842244,
        "sigma2": 0.149578258715,
        "deviance": 83.1324754108,
        "tests": [
            (
                [0, 1, 0],
                -0.111518293307,
                0.57894394141,
                9.20051164008,
                -0.192623646834,
                0.851438626707,
                -1.41684252267,
                1.19380593606,
            ),
            (
                [0, 0, 1],
                0.597654458508,
                0.577217421937,
                9.09324091355,
                1.03540613258,
                0.327228827277,
                -0.706063946149,
                1.90137286316,
            ),
            (
                [0, -1, 1],
                0.709172751815,
                0.578694922063,
                9.18601127945,
                1.22546911123,
                0.250889128894,
                -0.595896398761,
                2.01424190239,
            ),
            ([[0, 1, 0], [0, 0, 1]], 2, 9.15958225544, 0.870897834439, 0.45054850633),
        ],
    },  # lme4 default fit: df and p within 1.9e-07
    "four_groups": {
        "beta": [-0.195750015665, 0.22337000204, 0.332695642019, -0.621266940533],
        "tau2": 0.239408689933,
        "sigma2": 0.307348875246,
        "deviance": 124.236902618,
        "tests": [
            (
                [0, 0, 1, -1],
                0.953962582552,
                0.210934308868,
                51.3363452891,
                4.52255769899,
                3.63472866032e-05,
                0.530561641515,
                1.37736352359,
            ),
            (
                [[0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]],
                3,
                51.9564695695,
                7.97479624118,
                0.000181394408013,
            ),
            (
                [[0, 1, 0, 0], [0, 0, 1, 0], [0, 1, 1, 0]],
                2,
                52.0284257206,
                1.51406443685,
                0.229548176826,
            ),
        ],
    },  # lme4 default fit: df and p within 3.3e-08
    "intercept_only": {
        "beta": [0.235048501399],
        "tau2": 0.0234285803473,
        "sigma2": 0.145843372149,
        "deviance": 31.8814618707,
        "tests": [
            (
                [1],
                0.235048501399,
                0.0929490513973,
                2.96207844521,
                2.52878859833,
                0.0865870305467,
                -0.062910834394,
                0.533007837193,
            ),
        ],
    },  # lme4 default fit: df and p within 7.4e-09
    "few_clusters": {
        "beta": [-0.145385714286, 0.650003896104],
        "tau2": 0,
        "sigma2": 0.264313994058,
        "deviance": 28.4599583061,
        "tests": [
            (
                [0, 1],
                0.650003896104,
                0.248571291429,
                15.9999999999,
                2.61495964545,
                0.0187615968902,
                0.123056298169,
                1.17695149404,
            ),
            (
                [1, 1],
                0.504618181818,
                0.155011434786,
                15.9999999995,
                3.25536101588,
                0.00496468479694,
                0.176008619775,
                0.833227743862,
            ),
        ],
    },  # lme4 default fit: df and p within 0.0e+00
    "few_within": {
        "beta": [0.118339875658, 0.696580219142],
        "tau2": 0.414236011274,
        "sigma2": 0.521995690934,
        "deviance": 61.4544241097,
        "tests": [
            (
                [0, 1],
                0.696580219142,
                0.316245838619,
                21.1891620341,
                2.20265418253,
                0.0388221829914,
                0.0392683084363,
                1.35389212985,
            ),
            (
                [1, 1],
                0.8149200948,
                0.364653613121,
                6.32016464179,
                2.23477861038,
                0.064590037032,
                -0.0665121087694,
                1.69635229837,
            ),
        ],
    },  # lme4 default fit: df and p within 1.7e-08
    "boundary": {
        "beta": [0.2368875, 0.186875],
        "tau2": 3.61231415215e-16,
        "sigma2": 0.273046473833,
        "deviance": 51.7380915029,
        "tests": [
            (
                [0, 1],
                0.186875,
                0.184745254957,
                29.9999999994,
                1.01152800944,
                0.319853056022,
                -0.190425145632,
                0.564175145632,
            ),
            (
                [1, 1],
                0.4237625,
                0.130634622572,
                29.9999999994,
                3.24387587039,
                0.00289154403685,
                0.156971008481,
                0.690553991519,
            ),
        ],
    },  # lme4 default fit: df and p within 7.7e-13
    "singletons": {
        "beta": [-0.140069569411, 0.658933300283],
        "tau2": 0.427832651396,
        "sigma2": 0.163920015576,
        "deviance": 53.1382475187,
        "tests": [
            (
                [0, 1],
                0.658933300283,
                0.162305296116,
                22.4787140688,
                4.05983856382,
                0.000503193564661,
                0.322747849209,
                0.995118751358,
            ),
            (
                [1, 1],
                0.518863730873,
                0.246340052673,
                12.6370454722,
                2.10629057371,
                0.0557731228182,
                -0.0148795627007,
                1.05260702445,
            ),
        ],
    },  # lme4 default fit: df and p within 2.3e-08
    "covariate": {
        "beta": [-3.86942323749, 1.41233875448, 0.0668219264342],
        "tau2": 0.412384128105,
        "sigma2": 0.220615732807,
        "deviance": 95.2507084873,
        "tests": [
            (
                [0, 1, 0],
                1.41233875448,
                0.451921142996,
                7.04732986749,
                3.12518849001,
                0.0165775969846,
                0.345168222165,
                2.4795092868,
            ),
            (
                [0, 0, 1],
                0.0668219264342,
                0.016657359411,
                43.1997014415,
                4.01155578056,
                0.000235310017223,
                0.0332336499083,
                0.10041020296,
            ),
            ([[0, 1, 0], [0, 0, 1]], 2, 10.9970900956, 12.3587279897, 0.00153859342526),
        ],
    },  # lme4 default fit: df and p within 1.9e-07
}

# statsmodels 0.15: data/mixed_statsmodels.py. Its MixedLM optimisers stop 1e-6 … 1e-4 short of
# the maximum on these tables (and L-BFGS with a tight tolerance claims convergence on
# intercept_only at cov_re = 0, a wrong mean and a log-likelihood of +inf), so the values are
# statsmodels' own REML likelihood maximised to rounding over cov_re/scale, with its own
# get_fe_params and get_scale there: (fe_params, cov_re, scale). On the two boundary fixtures
# 1e-12·scale stands for cov_re = 0 (statsmodels cannot evaluate 0).
STATSMODELS = {
    "between_balanced": ([-0.28335, 0.951525], 0.846379179933, 0.22842786025),
    "between_unbalanced": ([0.202042066386, 0.759824943121], 0.73065239102, 0.335793611916),
    "within": ([-0.365483946357, 0.80531152081], 1.28702326771, 0.386619092001),
    "three_groups": (
        [-0.0439464565186, -0.111518293307, 0.597654458505],
        0.633416843339,
        0.149578258663,
    ),
    "four_groups": (
        [-0.195750015325, 0.223370002024, 0.332695641604, -0.62126694093],
        0.239408686813,
        0.307348875814,
    ),
    "intercept_only": ([0.235048501474], 0.0234285806808, 0.145843371963),
    "few_clusters": ([-0.145385714292, 0.650003896105], 2.64313994053e-11, 0.264313994053),
    "few_within": ([0.118339875692, 0.696580219058], 0.414236011712, 0.521995690848),
    "boundary": ([0.2368875, 0.186875], 2.73046473816e-11, 0.273046473816),
    "singletons": ([-0.140069569824, 0.658933300171], 0.427832643992, 0.163920016568),
    "covariate": ([-3.86942321962, 1.41233875317, 0.0668219260967], 0.412384095537, 0.220615735409),
}

BOUNDARY = {"few_clusters", "boundary"}


@pytest.fixture(scope="module")
def tables():
    frame = pd.read_csv(DATA / "mixed_fixtures.csv")
    return {name: part for name, part in frame.groupby("fixture", sort=False)}


def design(frame, name):
    """Intercept, one indicator per group after the first (R's treatment coding), x if used."""
    levels = sorted(frame["group"].unique())
    columns = [np.ones(len(frame))] + [(frame["group"] == g).to_numpy(float) for g in levels[1:]]
    if name == "covariate":
        columns.append(frame["x"].to_numpy())
    return np.column_stack(columns)


def fitted(tables, name):
    frame = tables[name]
    X = design(frame, name)
    return fit_random_intercept(cluster_sums(frame["y"].to_numpy(), X, frame["cluster"]))


# --- against statsmodels and R ------------------------------------------------------------------


@pytest.mark.parametrize("name", list(STATSMODELS))
def test_reml_estimates_are_statsmodels(tables, name):
    beta, tau2, sigma2 = STATSMODELS[name]
    fit = fitted(tables, name)
    assert_allclose(fit.beta, beta, rtol=1e-6, atol=0)
    assert fit.residual_variance == pytest.approx(sigma2, rel=1e-6)
    assert fit.cluster_variance == pytest.approx(tau2, rel=1e-6, abs=1e-9 * sigma2)


@pytest.mark.parametrize("name", list(LMER))
def test_reml_criterion_and_boundary_are_lme4s(tables, name):
    ref = LMER[name]
    fit = fitted(tables, name)
    assert (fit.note == "") == (name not in BOUNDARY)
    assert fit.deviance == pytest.approx(ref["deviance"], abs=1e-6)
    assert_allclose(fit.beta, ref["beta"], rtol=1e-6, atol=0)
    assert fit.boundary == (name in BOUNDARY)
    assert (fit.cluster_variance == 0.0) == (name in BOUNDARY)
    assert (fit.n_obs, fit.n_clusters, fit.n_params) == (
        len(tables[name]),
        tables[name]["cluster"].nunique(),
        len(ref["beta"]),
    )


CONTRASTS = [
    pytest.param(name, test, id=f"{name}-{np.array(test[0]).tolist()}")
    for name, ref in LMER.items()
    for test in ref["tests"]
]


@pytest.mark.parametrize("name, test", CONTRASTS)
def test_contrasts_are_lmertests(tables, name, test):
    got = fitted(tables, name).contrast(test[0])
    if len(test) == 8:
        _, estimate, se, df, t, p, low, high = test
        assert got.numerator_df == 1 and got.note == ""
        assert got.estimate[0] == pytest.approx(estimate, rel=1e-6)
        assert got.se == pytest.approx(se, rel=1e-6)
        assert [got.df, got.statistic, got.p] == pytest.approx([df, t, p], rel=1e-4)
        assert [got.ci_low, got.ci_high] == pytest.approx([low, high], rel=1e-5)
    else:
        _, ndf, ddf, f, p = test
        assert got.numerator_df == ndf
        assert [got.df, got.statistic, got.p] == pytest.approx([ddf, f, p], rel=1e-4)
        assert math.isnan(got.se) and math.isnan(got.ci_low) and math.isnan(got.ci_high)
        dependent = ndf < len(test[0])
        assert ("independent contrasts" in got.note) == dependent


@pytest.mark.parametrize("groups", [1, 2])
@pytest.mark.parametrize("tau, sigma", [(1.0, 1e-6), (1.0, 1e-3), (1.0, 1.0), (0.5, 1.0)])
def test_a_balanced_design_is_the_anova_solution(tau, sigma, groups):
    # Equal clusters, groups (if two) between them: where the ANOVA estimate of τ² is positive
    # it is the REML one, σ² = MS within, τ² = (MS between − σ²)/n, and the test of the mean (or
    # of the group difference) is a t test on cluster means with k − groups df, which
    # Satterthwaite's df reproduce. Over σ from 1e-6 to 1: with σ = 1e-5 lmerTest (3.1-3) drops
    # θ's Hessian eigenvalue, which a large θ̂ puts under its cut, and reports 29 df for 9.
    rng = np.random.default_rng(17)
    k, n = 10, 4
    cluster = np.repeat(np.arange(k), n)
    group = (cluster % groups).astype(float)
    y = 3.0 + tau * rng.normal(size=k)[cluster] + sigma * rng.normal(size=k * n) + 0.2 * group
    X = np.column_stack([np.ones(k * n), group])[:, :groups]
    fit = fit_random_intercept(cluster_sums(y, X, cluster))
    means = y.reshape(k, n).mean(axis=1)
    fitted_means = pd.Series(means).groupby(np.arange(k) % groups).transform("mean").to_numpy()
    ms_within = ((y.reshape(k, n) - means[:, None]) ** 2).sum() / (k * (n - 1))
    ms_between = n * ((means - fitted_means) ** 2).sum() / (k - groups)
    assert ms_between > ms_within
    assert fit.residual_variance == pytest.approx(ms_within, rel=1e-9)
    assert fit.cluster_variance == pytest.approx((ms_between - ms_within) / n, rel=1e-9)
    L = [1.0] if groups == 1 else [0.0, 1.0]
    estimate = means.mean() if groups == 1 else means[1::2].mean() - means[::2].mean()
    se = math.sqrt(ms_between / (k * n) * (1 if groups == 1 else 4))
    got = fit.contrast(L)
    assert got.estimate[0] == pytest.approx(estimate, rel=1e-12)
    assert [got.se, got.df] == pytest.approx([se, k - groups], rel=1e-8)
    assert got.p == pytest.approx(2 * stats.t.sf(abs(estimate / se), k - groups), rel=1e-7)


@pytest.mark.parametrize("name", sorted(BOUNDARY))
def test_a_boundary_fit_has_the_fixed_effects_df(tables, name):
    # τ² = 0: the Satterthwaite df are those of the fixed-effects model, N − p, as lmerTest's.
    fit = fitted(tables, name)
    assert fit.boundary and "boundary" in fit.note
    got = fit.contrast([0.0, 1.0])
    assert got.df == pytest.approx(len(tables[name]) - 2, rel=1e-12)
    ols = np.linalg.lstsq(design(tables[name], name), tables[name]["y"], rcond=None)[0]
    assert_allclose(fit.beta, ols, rtol=1e-12)


def test_confidence_level_and_the_interval_agree_with_t(tables):
    fit = fitted(tables, "within")
    narrow, wide = fit.contrast([0, 1], conf_level=0.8), fit.contrast([0, 1], conf_level=0.99)
    for got, level in ((narrow, 0.8), (wide, 0.99)):
        half = stats.t.ppf(0.5 + level / 2, got.df) * got.se
        assert [got.ci_low, got.ci_high] == pytest.approx(
            [got.estimate[0] - half, got.estimate[0] + half], rel=1e-12
        )
        assert got.conf_level == level
    assert wide.ci_low < narrow.ci_low < narrow.ci_high < wide.ci_high


# lmerTest's rule for the denominator df of F, values by hand: one direction keeps its ν; equal
# ν (to 1e-8) give their mean; any ν ≤ 2 gives 2; else E = Σ ν/(ν − 2), df = 2E/(E − q):
# ν = 4, 6: E = 2 + 1.5 = 3.5, df = 7/1.5; ν = 10, 10, 22: E = 1.25·2 + 1.1 = 3.6, df = 7.2/0.6.
@pytest.mark.parametrize(
    "nu, df",
    [
        ([7.5], 7.5),
        ([5.0, 5.0 + 1e-9, 5.0], 5.0 + 1e-9 / 3),
        ([1.5, 30.0], 2.0),
        ([4.0, 6.0], 7.0 / 1.5),
        ([10.0, 10.0, 22.0], 12.0),
    ],
)
def test_f_denominator_df_follows_lmertest(nu, df):
    assert _f_denominator_df(np.array(nu)) == pytest.approx(df, rel=1e-14)


# --- the sums -----------------------------------------------------------------------------------


@pytest.fixture
def awkward(rng):
    """Two responses; string labels out of order; singletons, a pair and larger clusters; a
    column that varies only between clusters, one only within, and a covariate far from 0."""
    labels = np.array(["z", "a", "a", "m", "q", "z", "z", "b", "m", "m", "m", "k", "b", "z"])
    n = labels.size
    within = np.tile([0.0, 1.0], n // 2)
    between = np.isin(labels, ["a", "m", "k"]).astype(float)
    X = np.column_stack([np.ones(n), between, within, 1e3 + rng.normal(size=n)])
    y = np.column_stack([rng.normal(size=n), 5.0 + rng.normal(size=n)])
    return y, X, labels


def test_cluster_sums_are_the_direct_computation(awkward):
    y, X, labels = awkward
    sums = cluster_sums(y, X, labels)
    frame = pd.DataFrame(np.column_stack([X, y])).assign(cluster=labels)
    means = frame.groupby("cluster", sort=False).mean()
    sizes = frame.groupby("cluster", sort=False).size()
    # Ordered by size, equal sizes in order of first appearance.
    order = sorted(sizes.index, key=lambda c: (sizes[c], list(sizes.index).index(c)))
    assert sums.labels.tolist() == order == ["q", "k", "a", "b", "z", "m"]
    assert sums.sizes.tolist() == [1, 1, 2, 2, 4, 4]
    assert (sums.size_values.tolist(), sums.size_counts.tolist()) == ([1, 2, 4], [2, 2, 2])
    assert_allclose(sums.x_mean, means.loc[order].to_numpy()[:, :4], rtol=1e-15)
    assert_allclose(sums.y_mean, means.loc[order].to_numpy()[:, 4:], rtol=1e-15, atol=1e-15)
    # Sums of squares are of each column over its largest |value|.
    assert_allclose(sums.x_unit, np.abs(X).max(axis=0), rtol=0)
    assert_allclose(sums.y_unit, np.abs(y).max(axis=0), rtol=0)
    Xn, yn = X / sums.x_unit, y / sums.y_unit
    code = pd.Index(order).get_indexer(labels)
    xc, yc = Xn - sums.x_mean[code] / sums.x_unit, yn - sums.y_mean[code] / sums.y_unit
    assert_allclose(sums.within_root.T @ sums.within_root, xc.T @ xc, rtol=1e-10, atol=1e-15)
    assert_allclose(sums.within_yy, (yc**2).sum(axis=0), rtol=1e-13)
    beta, _, rank, _ = np.linalg.lstsq(xc, yc, rcond=None)
    assert sums.within_rank == rank == 2  # the intercept and the between column vanish
    assert_allclose(sums.within_rss, ((yc - xc @ beta) ** 2).sum(axis=0), rtol=1e-10)
    assert_allclose(xc @ sums.within_beta, xc @ beta, rtol=1e-10, atol=1e-12)
    assert sums.x_rank == np.linalg.matrix_rank(X) == 4
    for s, want in zip([1, 2, 4], [[0, 1], [2, 3], [4, 5]]):
        xm = sums.x_mean[want] / sums.x_unit
        assert_allclose(sums.size_x_cross[[1, 2, 4].index(s)], xm.T @ xm, rtol=1e-14)
    assert_allclose(sums.y_ss, (yn**2).sum(axis=0), rtol=1e-14)
    assert_allclose([sums.y_min, sums.y_max], [y.min(axis=0), y.max(axis=0)], rtol=1e-15)


def reference_fit(y, X, clusters):
    fit = fit_random_intercept(cluster_sums(y, X, clusters))
    assert fit.note == ""
    return fit


def test_the_fit_depends_on_the_data_not_on_their_layout(rng):
    # Rows shuffled, clusters renamed (ints, other strings), y shifted by 1e6 and a column
    # rescaled give the same model: variances and df equal, β moved as the change dictates.
    k = 9
    clusters = np.repeat(np.arange(k), rng.integers(1, 7, size=k))
    n = clusters.size
    X = np.column_stack([np.ones(n), clusters % 3 == 0, rng.normal(size=n)]).astype(float)
    y = rng.normal(size=k)[clusters] + 0.4 * rng.normal(size=n)
    base = reference_fit(y, X, clusters)
    base_t = base.contrast([0, 1, 0])
    perm = rng.permutation(n)
    names = np.array([f"talk {c * 7 % k}" for c in clusters])
    for fit, shift, scale in [
        (reference_fit(y[perm], X[perm], clusters[perm]), 0.0, 1.0),
        (reference_fit(y, X, names), 0.0, 1.0),
        (reference_fit(y + 1e6, X, clusters), 1e6, 1.0),
        (reference_fit(y, X * [1.0, 1.0, 1e4], clusters), 0.0, 1e4),
    ]:
        assert fit.residual_variance == pytest.approx(base.residual_variance, rel=1e-9)
        assert fit.cluster_variance == pytest.approx(base.cluster_variance, rel=1e-8)
        want = base.beta + [shift, 0.0, 0.0]
        assert_allclose(fit.beta * [1.0, 1.0, scale], want, rtol=1e-9)
        t = fit.contrast([0, 1, 0])
        assert [t.df, t.statistic, t.p] == pytest.approx(
            [base_t.df, base_t.statistic, base_t.p], rel=1e-8
        )


@pytest.mark.parametrize("y_by, x_by", [(1e-150, 1.0), (1e150, 1e150), (1.0, 1e-100), (1e100, 1.0)])
def test_the_scale_of_the_data_changes_no_test(tables, y_by, x_by):
    # REML is equivariant: y·a and a column·b scale the variances by a², β by a/b, and leave
    # t, df and p alone, also where squares of the values leave double precision's range.
    frame = tables["within"]
    X = design(frame, "within")
    y = frame["y"].to_numpy()
    base = fit_random_intercept(cluster_sums(y, X, frame["cluster"]))
    fit = fit_random_intercept(cluster_sums(y * y_by, X * [1.0, x_by], frame["cluster"]))
    assert fit.note == ""
    assert fit.residual_variance == pytest.approx(base.residual_variance * y_by**2, rel=1e-10)
    assert fit.cluster_variance == pytest.approx(base.cluster_variance * y_by**2, rel=1e-9)
    assert_allclose(fit.beta, base.beta * [y_by, y_by / x_by], rtol=1e-10)
    got, want = fit.contrast([0, 1]), base.contrast([0, 1])
    assert [got.df, got.statistic, got.p] == pytest.approx(
        [want.df, want.statistic, want.p], rel=1e-9
    )
    # log det XᵀH⁻¹X gains 2·log b, (N − p)·log r gains 2·(N − p)·log a.
    moved = 2 * math.log(x_by) + 2 * (len(y) - 2) * math.log(y_by)
    assert fit.deviance == pytest.approx(base.deviance + moved, rel=1e-10, abs=1e-9)


@pytest.mark.parametrize("y_by, x_by", [(1e200, 1.0), (1e-200, 1.0), (1.0, 1e-200)])
def test_variances_beyond_double_precision_are_nan_with_a_note(tables, y_by, x_by):
    frame = tables["within"]
    X = design(frame, "within") * [1.0, x_by]
    fit = fit_random_intercept(cluster_sums(frame["y"].to_numpy() * y_by, X, frame["cluster"]))
    assert fit.note == "the variances lie outside the range of double precision"
    assert np.isnan(fit.beta).all() and math.isnan(fit.contrast([0, 1]).p)


def test_each_response_is_fitted_as_if_alone(awkward):
    y, X, labels = awkward
    X = X[:, [0, 2]]
    both = cluster_sums(y, X, labels)
    for column in range(2):
        alone = fit_random_intercept(cluster_sums(y[:, column], X, labels))
        fit = fit_random_intercept(both, column)
        assert_allclose(fit.beta, alone.beta, rtol=1e-13)
        assert fit.cluster_variance == pytest.approx(alone.cluster_variance, rel=1e-12)
        assert fit.residual_variance == pytest.approx(alone.residual_variance, rel=1e-13)


# --- what cannot be fitted ----------------------------------------------------------------------


def layout(sizes, columns, y=None, seed=5):
    """Clusters of the given sizes, a design built from (cluster, unit index), y normal or given."""
    r = np.random.default_rng(seed)
    clusters = np.repeat(np.arange(len(sizes)), sizes)
    unit = np.arange(clusters.size)
    X = np.column_stack([c(clusters, unit) for c in columns]).astype(float)
    return (r.normal(size=clusters.size) if y is None else y(clusters, unit)), X, clusters


ONE = lambda c, u: np.ones(c.size)  # noqa: E731
BETWEEN = lambda c, u: c % 2  # noqa: E731
WITHIN = lambda c, u: u % 2  # noqa: E731


@pytest.mark.parametrize(
    "data, words",
    [
        pytest.param(layout([6], [ONE]), "1 cluster(s)", id="one-cluster"),
        pytest.param(layout([], [ONE]), "0 cluster(s)", id="no-data"),
        pytest.param(layout([2, 1], [ONE, BETWEEN, WITHIN]), "3 columns for 3 units", id="p=n"),
        pytest.param(
            layout([3, 4, 2], [ONE, BETWEEN, BETWEEN]), "rank-deficient (rank 2 for 3", id="rank"
        ),
        pytest.param(
            layout([3, 3], [ONE], y=lambda c, u: np.full(c.size, 0.1)),
            "every response is equal",
            id="equal-y",
        ),
        pytest.param(layout([1, 1, 1, 1], [ONE]), "every cluster holds one unit", id="singletons"),
        pytest.param(
            layout([2, 1, 1, 1], [ONE, WITHIN]),
            "no unit varies around its cluster's mean",
            id="no-within-df",
        ),
        pytest.param(
            layout([3, 2, 4], [lambda c, u: c == 0, lambda c, u: c == 1, lambda c, u: c == 2]),
            "X determines every cluster's mean",
            id="cluster-dummies",
        ),
        pytest.param(
            layout([3, 2, 4, 3], [ONE, WITHIN], y=lambda c, u: 0.5 + 2.0 * (u % 2)),
            "X fits every response exactly",
            id="exact-fit",
        ),
        pytest.param(
            layout([3, 2, 4, 3], [ONE, BETWEEN], y=lambda c, u: 0.25 * c + 0.1),
            "every unit equals its cluster's mean",
            id="no-within-spread",
        ),
    ],
)
def test_what_cannot_be_fitted_is_nan_with_a_note(data, words):
    fit = fit_random_intercept(cluster_sums(*data))
    assert words in fit.note
    assert np.isnan(fit.beta).all() and np.isnan(fit.cov_beta).all()
    assert math.isnan(fit.residual_variance) and math.isnan(fit.cluster_variance)
    assert math.isnan(fit.deviance) and not fit.boundary
    test = fit.contrast(np.eye(fit.n_params)[0])
    assert math.isnan(test.p) and math.isnan(test.df) and test.note == fit.note


def test_a_contrast_without_variance_is_nan_with_a_note(tables):
    fit = fitted(tables, "three_groups")
    for L in ([0, 0, 0], [[0, 0, 0], [0, 0, 0]]):
        got = fit.contrast(L)
        assert math.isnan(got.p) and "no variance" in got.note


# --- misuse -------------------------------------------------------------------------------------


def call_sums(y=None, X=None, clusters=None):
    return cluster_sums(
        [0.1, 0.2, 0.3, 0.4] if y is None else y,
        np.ones((4, 1)) if X is None else X,
        ["a", "a", "b", "b"] if clusters is None else clusters,
    )


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: call_sums(y=[1.0, 2.0, 3.0]), "cluster_sums: y has 3 rows but X has 4"),
        (lambda: call_sums(clusters=["a", "b"]), "cluster_sums: clusters has 2 rows but y has 4"),
        (
            lambda: call_sums(y=[0.0, math.nan, 1.0, 2.0]),
            "cluster_sums: y must be finite, row 2 is not",
        ),
        (
            lambda: call_sums(X=[[1.0], [1.0], [1.0], [-math.inf]]),
            "cluster_sums: X must be finite, row 4 is not",
        ),
        (lambda: call_sums(X=np.ones(4)), "cluster_sums: X must be 2-D, got 1 dimension(s)"),
        (lambda: call_sums(X=np.ones((4, 0))), "cluster_sums: X must have at least one column"),
        (
            lambda: call_sums(y=np.ones((4, 1, 1))),
            "cluster_sums: y must be 1-D or 2-D, got 3 dimension(s)",
        ),
        (lambda: call_sums(y=["a", "b", "c", "d"]), "cluster_sums: y and X must be numeric arrays"),
        (
            lambda: call_sums(clusters=["a", "a", None, "b"]),
            "cluster_sums: clusters must not be missing, row 3 is",
        ),
        (
            lambda: call_sums(clusters=[[1, 2], [3, 4], [5, 6], [7, 8]]),
            "cluster_sums: clusters must be 1-D, got 2 dimension(s)",
        ),
        (
            lambda: fit_random_intercept(call_sums(), column=1),
            "fit_random_intercept: column must be an integer in [0, 1), got 1",
        ),
        (
            lambda: fit_random_intercept(call_sums(), column=0.0),
            "fit_random_intercept: column must be an integer in [0, 1), got 0.0",
        ),
    ],
)
def test_misuse_is_refused_in_one_line(call, message):
    with pytest.raises(ZavorerInputError) as caught:
        call()
    assert str(caught.value) == message


@pytest.mark.parametrize(
    "L, conf_level, message",
    [
        ([0, 1, 0], 0.95, "contrast: L must have shape (2,) or (q, 2), got (3,)"),
        ([[[0, 1]]], 0.95, "contrast: L must have shape (2,) or (q, 2), got (1, 1, 2)"),
        (np.ones((0, 2)), 0.95, "contrast: L must have shape (2,) or (q, 2), got (0, 2)"),
        ([0, math.nan], 0.95, "contrast: L must be finite"),
        (["x", "y"], 0.95, "contrast: L must be a numeric array"),
        ([0, 1], 1.0, "contrast: conf_level must lie between 0 and 1, got 1.0"),
    ],
)
def test_misused_contrasts_are_refused_in_one_line(tables, L, conf_level, message):
    fit = fitted(tables, "within")
    with pytest.raises(ZavorerInputError) as caught:
        fit.contrast(L, conf_level=conf_level)
    assert str(caught.value) == message


def test_scipy_is_imported_on_first_use_and_leaves_the_warning_filters_alone():
    script = """
import sys, warnings
import numpy as np
from zavorer.steps.mixed import cluster_sums, fit_random_intercept
before = list(warnings.filters)
assert "scipy" not in sys.modules
fit = fit_random_intercept(cluster_sums([0.1, 0.5, 0.2, 0.9, 0.4], np.ones((5, 1)), [1, 1, 2, 2, 3]))
fit.contrast([1.0])
assert "scipy.stats" in sys.modules and warnings.filters == before
"""
    subprocess.run([sys.executable, "-c", script], check=True)


# --- calibration --------------------------------------------------------------------------------


def null_table(rng, clusters, heavy):
    """Two groups between clusters of 2–8 units, a cluster effect as large as the units' noise
    (normal, or t with 4 df for heavy tails), and no group effect."""
    sizes = rng.integers(2, 9, size=clusters)
    cluster = np.repeat(np.arange(clusters), sizes)
    noise = (
        rng.standard_t(4, size=cluster.size) / math.sqrt(2)
        if heavy
        else rng.normal(size=cluster.size)
    )
    y = rng.normal(size=clusters)[cluster] + noise
    return y, np.column_stack([np.ones(cluster.size), cluster % 2]), cluster


@pytest.mark.parametrize("clusters", [6, 12])
def test_satterthwaite_holds_the_level_where_a_wald_z_does_not(clusters):
    # 300 null tables (half with heavy-tailed units): the t test on Satterthwaite's df rejects
    # near 5 %, the same estimate and SE read as a normal z reject far more often (with 6
    # clusters about 10 %: the df are near 4, not ∞).
    rng = np.random.default_rng(20261231 + clusters)
    p_t, p_z = [], []
    for table in range(300):
        got = fit_random_intercept(cluster_sums(*null_table(rng, clusters, table % 2 == 1)))
        test = got.contrast([0.0, 1.0])
        p_t.append(test.p)
        p_z.append(2.0 * stats.norm.sf(abs(test.statistic)))
    level_t, level_z = np.mean(np.array(p_t) <= 0.05), np.mean(np.array(p_z) <= 0.05)
    assert 0.02 <= level_t <= 0.09
    assert level_z >= level_t + 0.02
