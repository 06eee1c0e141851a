"""Tests of more than two groups, multiplicity adjustments and the tests at the level of clusters."""

import math
import subprocess
import sys

import numpy as np
import pytest
from numpy.testing import assert_allclose, assert_array_equal
from scipy import stats
from statsmodels.stats.multitest import multipletests

from zavorer.errors import ZavorerInputError
from zavorer.steps.clustered import (
    MIXED_MODEL,
    WELCH,
    drift_test,
    group_effects,
    group_intervals,
    pair_effect,
    rotation_test,
)
from zavorer.steps.groups import compare_groups, overall_tests, pairwise_comparisons
from zavorer.steps.mixed import cluster_sums, fit_random_intercept
from zavorer.steps.multitest import benjamini_hochberg, holm

from .conftest import ROOT

# Nothing here may leak a warning from SciPy or statsmodels: degenerate data end in NaN + note.
pytestmark = pytest.mark.filterwarnings("error")


@pytest.fixture
def planted(rng):
    """Groups a, b, c of 20 units on two axes; c lies 3 SDs higher on axis 1 only."""
    points = rng.normal(size=(60, 2))
    labels = np.repeat(["a", "b", "c"], 20)
    points[labels == "c", 0] += 3.0
    return points, labels


def clustered(rng, conversations, per, design, shift=0.5, spread=1.0, noise=0.3):
    """Units in conversations with a shared random intercept; groups g1 and g2, plus other units.

    ``design`` "between": a conversation holds one group; "within": both, alternating.
    """
    conv = np.repeat(np.arange(conversations), per)
    if design == "between":
        group = np.where(conv % 2 == 0, "g1", "g2")
    else:
        group = np.where(np.arange(conv.size) % 2 == 0, "g1", "g2")
    base = spread * rng.normal(size=(conversations, 2))[conv]
    points = base + noise * rng.normal(size=(conv.size, 2)) + shift * (group == "g1")[:, None]
    # Units of a third group share the conversations but must not enter the model.
    points = np.vstack([points, rng.normal(size=(4, 2))])
    group = np.concatenate([group, ["other"] * 4])
    conv = np.concatenate([conv, [0, 1, 0, 1]])
    return points, group, np.array([f"conv{c:02d}" for c in conv])


# --- multiplicity ---------------------------------------------------------------------------

# Worked by hand. Holm: sorted 0.005, 0.01, 0.03, 0.04 times 4, 3, 2, 1 = 0.02, 0.03, 0.06, 0.04,
# running maximum 0.02, 0.03, 0.06, 0.06. BH: times 4/1, 4/2, 4/3, 4/4 = 0.02, 0.02, 0.04, 0.04,
# running minimum from the top leaves them. Second row: m = 2 (NaN is not a test), 2·0.5 = 1.
HAND = [
    ([0.01, 0.04, 0.03, 0.005], [0.03, 0.06, 0.06, 0.02], [0.02, 0.04, 0.04, 0.02]),
    ([0.5, math.nan, 0.6], [1.0, math.nan, 1.0], [0.6, math.nan, 0.6]),
    ([0.02, 0.02, 0.9], [0.06, 0.06, 0.9], [0.03, 0.03, 0.9]),
    ([0.3], [0.3], [0.3]),
    ([], [], []),
    ([math.nan, math.nan], [math.nan, math.nan], [math.nan, math.nan]),
]


@pytest.mark.parametrize("p, by_holm, by_bh", HAND)
def test_adjustments_match_hand_worked_values(p, by_holm, by_bh):
    assert_allclose(holm(p), by_holm, rtol=1e-15, atol=0)
    assert_allclose(benjamini_hochberg(p), by_bh, rtol=1e-15, atol=0)


def random_family(rng, kind):
    p = rng.uniform(size=25)
    if kind == "ties":
        p = np.round(p, 1)
    elif kind == "ones and zeros":
        p[[1, 4, 7]], p[[2, 9]] = 1.0, 0.0
    elif kind == "tiny":
        p = p**8
    return p


@pytest.mark.parametrize("kind", ["uniform", "ties", "ones and zeros", "tiny"])
def test_adjustments_agree_with_statsmodels_and_scipy(rng, kind):
    for _ in range(20):
        p = random_family(rng, kind)
        assert_array_equal(holm(p), multipletests(p, method="holm")[1])
        assert_array_equal(benjamini_hochberg(p), stats.false_discovery_control(p, method="bh"))


@pytest.mark.parametrize(
    "adjust, oracle",
    [
        (holm, lambda p: multipletests(p, method="holm")[1]),
        (benjamini_hochberg, lambda p: stats.false_discovery_control(p, method="bh")),
    ],
)
def test_nan_is_outside_the_family(rng, adjust, oracle):
    p = rng.uniform(size=12)
    p[[0, 5, 11]] = np.nan
    before = p.copy()
    out = adjust(p)
    assert_array_equal(p, before)  # the caller's array is left alone
    assert np.isnan(out[[0, 5, 11]]).all()
    keep = ~np.isnan(p)
    assert_array_equal(out[keep], oracle(p[keep]))


@pytest.mark.parametrize("adjust", [holm, benjamini_hochberg])
@pytest.mark.parametrize("p", [[0.2, 1.5], [-0.1, 0.3], [math.inf, 0.1], [[0.1, 0.2]]])
def test_adjustments_refuse_what_is_not_a_family_of_p_values(adjust, p):
    with pytest.raises(ZavorerInputError):
        adjust(p)


# --- overall tests --------------------------------------------------------------------------


def test_overall_tests_are_scipys(planted, rng):
    points, labels = planted
    points = np.vstack([points, rng.normal(size=(7, 2))])  # a group left out must stay out
    labels = np.concatenate([labels, ["z"] * 7])
    got = overall_tests(points, labels, ["a", "b", "c"])
    assert (got.groups, got.sizes, got.note) == (["a", "b", "c"], [20, 20, 20], "")
    assert_array_equal(got.kruskal_df, [2.0, 2.0])
    for k in range(2):
        samples = [points[labels == g, k] for g in "abc"]
        kw, ag = stats.kruskal(*samples), stats.alexandergovern(*samples)
        assert_allclose([got.kruskal_h[k], got.kruskal_p[k]], [kw.statistic, kw.pvalue], rtol=1e-13)
        assert_allclose(
            [got.alexander_govern_a[k], got.alexander_govern_p[k]],
            [ag.statistic, ag.pvalue],
            rtol=1e-13,
        )
    # The planted shift is found on axis 1 and nowhere else.
    assert got.kruskal_p[0] < 1e-4 and got.alexander_govern_p[0] < 1e-4
    assert got.kruskal_p[1] > 0.05 and got.alexander_govern_p[1] > 0.05


def test_kruskal_wallis_on_a_case_worked_by_hand():
    # Ranks 1, 2 | 3, 4: H = 12/(4·5)·(3²/2 + 7²/2) − 3·5 = 2.4 on 1 df, p = erfc(√1.2).
    got = overall_tests([[1.0], [2.0], [3.0], [4.0]], ["x", "x", "y", "y"], ["x", "y"])
    assert got.kruskal_h[0] == pytest.approx(2.4, rel=1e-14)
    assert got.kruskal_p[0] == pytest.approx(math.erfc(math.sqrt(1.2)), rel=1e-12)


@pytest.mark.parametrize(
    "change, kruskal_nan, ag_nan, words",
    [
        ("constant axis", [False, True], [False, True], ["axis 2", "same value"]),
        ("one-unit group", [False, False], [True, True], ["Alexander–Govern", "c has 1"]),
        ("group without spread", [False, False], [False, True], ["axis 2", "b does not vary"]),
        ("missing coordinate", [True, False], [True, False], ["axis 1", "missing"]),
    ],
)
def test_overall_tests_on_degenerate_data_give_nan_with_a_note(
    planted, change, kruskal_nan, ag_nan, words
):
    points, labels = planted
    points, labels = points.copy(), labels.copy()
    if change == "constant axis":
        points[:, 1] = 0.25
    elif change == "one-unit group":
        labels[labels == "c"] = "d"
        labels[-1] = "c"
    elif change == "group without spread":
        points[labels == "b", 1] = 0.5
    else:
        points[3, 0] = np.nan
    got = overall_tests(points, labels, ["a", "b", "c"])
    assert_array_equal(np.isnan(got.kruskal_h), kruskal_nan)
    assert_array_equal(np.isnan(got.kruskal_p), kruskal_nan)
    assert_array_equal(np.isnan(got.alexander_govern_a), ag_nan)
    assert_array_equal(np.isnan(got.alexander_govern_p), ag_nan)
    assert all(w in got.note for w in words), got.note


MISUSE = [
    (lambda p, g: (p, g[:-1], ["a", "b"]), "labels for"),
    (lambda p, g: (p, g, ["a"]), "at least two groups"),
    (lambda p, g: (p, g, ["a", "b", "nobody"]), "no units: nobody"),
    (lambda p, g: (p, g, ["a", "b", "a"]), "more than once: a"),
]


@pytest.mark.parametrize("run", [overall_tests, pairwise_comparisons])
@pytest.mark.parametrize("call, message", MISUSE)
def test_misuse_of_the_k_group_tests_is_refused(planted, run, call, message):
    with pytest.raises(ZavorerInputError, match=message):
        run(*call(*planted))


# --- pairwise comparisons -------------------------------------------------------------------


def test_pairwise_comparisons_adjust_over_all_pairs_per_axis(planted):
    points, labels = planted
    found = pairwise_comparisons(points, labels, ["c", "a", "b"])
    assert [(c.group_1, c.group_2) for c in found] == [("c", "a"), ("c", "b"), ("a", "b")]
    for c in found:
        alone = compare_groups(points, labels, c.group_1, c.group_2)
        assert_array_equal(c.p_t, alone.p_t)
        assert_array_equal(c.p_u, alone.p_u)
        assert alone.p_t_holm is None and alone.p_u_holm is None
    for k in range(2):
        assert_array_equal([c.p_t_holm[k] for c in found], holm([c.p_t[k] for c in found]))
        assert_array_equal([c.p_u_holm[k] for c in found], holm([c.p_u[k] for c in found]))
    # Only the pairs with c differ on axis 1, and no pair on axis 2.
    assert [c.p_t_holm[0] < 1e-4 for c in found] == [True, True, False]
    assert [c.p_u_holm[0] < 1e-4 for c in found] == [True, True, False]
    assert found[2].p_t_holm[0] > 0.05 and found[2].p_u_holm[0] > 0.05
    assert all(c.p_t_holm[1] > 0.05 and c.p_u_holm[1] > 0.05 for c in found)


def test_pairs_with_a_one_unit_group_are_left_out_of_the_family(planted):
    points, labels = planted
    points = np.vstack([points, [[9.0, 9.0]]])
    labels = np.append(labels, "d")
    found = pairwise_comparisons(points, labels, ["a", "d", "b", "c"])
    assert [(c.group_1, c.group_2) for c in found] == [("a", "b"), ("a", "c"), ("b", "c")]
    # The family is the three pairs compared, not the six named.
    assert_array_equal([c.p_t_holm[0] for c in found], holm([c.p_t[0] for c in found]))
    assert pairwise_comparisons(points, labels, ["a", "d"]) == []


# --- tests at the level of clusters ---------------------------------------------------------


def direct_contrast(points, labels, clusters, axis, names, row):
    """The mixed model of the named groups fitted directly, and one contrast of it."""
    keep = np.isin(labels, names)
    design = np.column_stack([(labels[keep] == g).astype(float) for g in names])
    _, ids = np.unique(clusters[keep], return_inverse=True)
    fit = fit_random_intercept(cluster_sums(points[keep], design, ids), column=axis)
    return fit, fit.contrast(np.array([row], dtype=float))


@pytest.mark.parametrize("design, between", [("within", False), ("between", True)])
def test_the_pair_is_the_mixed_models_contrast(rng, design, between):
    points, labels, clusters = clustered(rng, conversations=10, per=6, design=design)
    got = pair_effect(points, labels, clusters, "g1", "g2", conf_level=0.9)
    assert (got.n_units, got.n_clusters, got.between_clusters) == (60, 10, between)
    assert got.method == MIXED_MODEL
    for k in range(2):
        fit, want = direct_contrast(points, labels, clusters, k, ["g1", "g2"], [1.0, -1.0])
        assert got.estimate[k] == want.estimate[0] and got.p[k] == want.p
        assert (got.t[k], got.df[k], got.se[k]) == (want.statistic, want.df, want.se)
        assert got.cluster_variance[k] == fit.cluster_variance
    # The other way round: the same test, signs turned.
    back = pair_effect(points, labels, clusters, "g2", "g1", conf_level=0.9)
    assert_allclose(back.estimate, -got.estimate, rtol=1e-12)
    assert_allclose(back.ci_low, -got.ci_high, rtol=1e-12)
    assert_allclose(back.p, got.p, rtol=1e-10)
    # Holm over the two axes.
    assert_array_equal(got.p_adjusted, holm(got.p))


def test_clusters_make_the_test_more_cautious_than_welch(rng):
    # A strong shared conversation effect, groups between conversations: Welch counts 48 units
    # per group as independent, the model counts 6 conversations a group.
    points, labels, clusters = clustered(rng, 12, 8, "between", shift=1.0, spread=1.0, noise=0.2)
    welch = compare_groups(points, labels, "g1", "g2")
    got = pair_effect(points, labels, clusters, "g1", "g2")
    assert got.between_clusters
    assert (welch.p_t < 0.01).all()
    assert (got.p > 0.05).all() and (got.p > 10 * welch.p_t).all()
    # With twelve clusters the degrees of freedom are the clusters', not the units'.
    assert (got.df < 12).all()


def test_one_unit_per_cluster_makes_the_units_the_replicates(rng):
    points = rng.normal(size=(20, 2))
    labels = np.tile(["g1", "g2"], 10)
    got = pair_effect(points, labels, np.arange(20).astype(str), "g1", "g2")
    welch = compare_groups(points, labels, "g1", "g2")
    assert got.method == WELCH
    assert_array_equal(got.p, welch.p_t)
    assert_array_equal(got.t, welch.t)


def test_several_groups_share_one_model_and_adjust_over_the_pairs(rng):
    conv = np.repeat(np.arange(18), 4)
    labels = np.array(["a", "b", "c"])[conv % 3]
    points = rng.normal(size=(conv.size, 2)) + 0.8 * rng.normal(size=(18, 2))[conv]
    points[labels == "c", 0] += 2.0
    clusters = conv.astype(str)
    compared, overall, pairwise = group_effects(
        points, labels, clusters, ["a", "b", "c"], ("c", "a")
    )
    assert [(e.group_1, e.group_2) for e in pairwise] == [("a", "b"), ("a", "c"), ("b", "c")]
    for k in range(2):
        assert_array_equal([e.p_adjusted[k] for e in pairwise], holm([e.p[k] for e in pairwise]))
        _, want = direct_contrast(points, labels, clusters, k, ["a", "b", "c"], [1, 0, -1])
        assert pairwise[1].estimate[k] == want.estimate[0] and pairwise[1].p[k] == want.p
        # The overall F of the k − 1 differences.
        fit, _ = direct_contrast(points, labels, clusters, k, ["a", "b", "c"], [1, 0, -1])
        f = fit.contrast(np.array([[1.0, 0.0, -1.0], [0.0, 1.0, -1.0]]))
        assert (overall.F[k], overall.df_2[k], overall.p[k]) == (f.statistic, f.df, f.p)
    assert overall.p_adjusted[0] < 0.01 < overall.p_adjusted[1]
    # The compared pair is c − a: pair (a, c) turned round, with its Holm p over the pairs.
    assert (compared.group_1, compared.group_2) == ("c", "a")
    assert_array_equal(compared.estimate, -pairwise[1].estimate)
    assert_array_equal(compared.p_adjusted, pairwise[1].p_adjusted)


def test_group_intervals_are_the_intercept_models(rng):
    points, labels, clusters = clustered(rng, conversations=10, per=6, design="between")
    got = group_intervals(points, labels, clusters, ["g1", "g2"], conf_level=0.9)
    assert [(g.group, g.n_units, g.n_clusters) for g in got] == [("g1", 30, 5), ("g2", 30, 5)]
    keep = labels == "g1"
    _, ids = np.unique(clusters[keep], return_inverse=True)
    fit = fit_random_intercept(cluster_sums(points[keep], np.ones((30, 1)), ids), column=1)
    want = fit.contrast(np.array([[1.0]]), conf_level=0.9)
    assert (got[0].estimate[1], got[0].ci_low[1], got[0].ci_high[1]) == (
        want.estimate[0],
        want.ci_low,
        want.ci_high,
    )
    # Balanced clusters: the model's mean is the units' mean.
    assert got[0].estimate[0] == pytest.approx(points[keep, 0].mean(), rel=1e-12)
    # Independent units: the t interval of their mean.
    one = group_intervals(points[:8], ["g"] * 8, list("abcdefgh"), ["g"])[0]
    t = stats.t.interval(0.95, 7, loc=points[:8, 0].mean(), scale=stats.sem(points[:8, 0]))
    assert_allclose([one.ci_low[0], one.ci_high[0]], t, rtol=1e-12)


def test_a_rotated_axis_is_tested_by_repeating_the_rotation(rng):
    # Twelve teams of one group each: the permutations are the C(12, 6) = 924 assignments of
    # whole teams, all taken when 999 are allowed; the statistic is the distance of the means.
    conv = np.repeat(np.arange(12), 5)
    labels = np.where(conv < 6, "g1", "g2")
    sphere = rng.normal(size=(60, 6))
    got = rotation_test(sphere, labels, conv.astype(str), "g1", "g2", 999, seed=3)
    diff = sphere[labels == "g1"].mean(axis=0) - sphere[labels == "g2"].mean(axis=0)
    assert got.statistic == pytest.approx(float(np.sqrt(diff @ diff)), rel=1e-12)
    assert (got.exact, got.permutations, got.design) == (True, 924, "between clusters")
    # By hand: every assignment of six teams to g1.
    teams = np.array([sphere[conv == c].sum(axis=0) for c in range(12)])
    hits = 0
    for chosen in __import__("itertools").combinations(range(12), 6):
        mask = np.isin(np.arange(12), chosen)
        d = teams[mask].sum(axis=0) / 30 - teams[~mask].sum(axis=0) / 30
        hits += np.sqrt(d @ d) >= got.statistic - 1e-9 * (1 + got.statistic)
    assert got.p == hits / 924
    # Fewer permutations than assignments: random draws, reproducible from the seed.
    drawn = rotation_test(sphere, labels, conv.astype(str), "g1", "g2", 99, seed=3)
    again = rotation_test(sphere, labels, conv.astype(str), "g1", "g2", 99, seed=3)
    assert (drawn.exact, drawn.permutations) == (False, 99) and drawn.p == again.p


def test_the_rotation_test_holds_its_level_where_the_rotation_does_not(rng):
    # No group effect, a strong team effect: the rotated axis separates the groups in every
    # table (the model's p on it would reject nearly always), the permutation test in ~5 %.
    rejected = 0
    tables = 200
    for _ in range(tables):
        conv = np.repeat(np.arange(10), 4)
        labels = np.where(conv % 2 == 0, "g1", "g2")
        sphere = rng.normal(size=(40, 8)) + 1.5 * rng.normal(size=(10, 8))[conv]
        got = rotation_test(sphere, labels, conv.astype(str), "g1", "g2", 199, seed=1)
        rejected += got.p <= 0.05
    assert rejected / tables < 0.12


def test_within_clusters_the_labels_move_only_inside_each_cluster(rng):
    conv = np.repeat(np.arange(6), 6)
    labels = np.tile(["g1", "g2"], 18)
    sphere = rng.normal(size=(36, 4))
    sphere[labels == "g1"] += 0.8
    got = rotation_test(sphere, labels, conv.astype(str), "g1", "g2", 199, seed=5)
    assert got.design == "within clusters" and not got.exact and got.permutations == 199
    assert got.p < 0.02


def test_drift_is_the_intercept_model_over_clusters(rng):
    conv = np.repeat(np.arange(8), 4)
    moves = rng.normal(size=(32, 2)) + 0.5 * rng.normal(size=(8, 2))[conv]
    got = drift_test(moves, conv.astype(str), [f"u{k}" for k in range(32)])
    fit = fit_random_intercept(cluster_sums(moves, np.ones((32, 1)), conv), column=0)
    want = fit.contrast(np.array([[1.0]]))
    assert (got.estimate[0], got.p[0], got.df[0]) == (want.estimate[0], want.p, want.df)
    assert_array_equal(got.p_adjusted, holm(got.p))
    # One move per cluster: a one-sample t test of the moves.
    single = drift_test(moves[:10], [str(k) for k in range(10)], [f"u{k}" for k in range(10)])
    t = stats.ttest_1samp(moves[:10], 0.0)
    assert_allclose(single.t, t.statistic, rtol=1e-12)
    assert_allclose(single.p, t.pvalue, rtol=1e-10)
    assert drift_test(moves[:1], ["a"], ["u"]) is None


def test_misuse_of_the_cluster_tests_is_refused(rng):
    points, labels, clusters = clustered(rng, 4, 4, "within")
    with pytest.raises(ZavorerInputError, match="5 group labels"):
        group_effects(points, labels[:5], clusters, ["g1", "g2"], ("g1", "g2"))


def test_running_the_tests_leaves_the_users_warning_filters_alone():
    # SciPy installs filters when first imported; a fresh interpreter shows it.
    script = """
import warnings, numpy
from zavorer.steps.groups import overall_tests
from zavorer.steps.clustered import group_effects
before = list(warnings.filters)
points = numpy.random.default_rng(1).normal(size=(12, 2))
labels = ["a", "b", "c"] * 4
overall_tests(points, labels, ["a", "b", "c"])
group_effects(points, labels, list("wwxxyyzzwwxx"), ["a", "b", "c"], ("a", "b"))
assert list(warnings.filters) == before, warnings.filters[: len(warnings.filters) - len(before)]
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, cwd=ROOT)
    assert done.returncode == 0, done.stderr
