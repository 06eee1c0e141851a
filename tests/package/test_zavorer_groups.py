"""Tests of more than two groups, multiplicity adjustments and the mixed model of groups."""

import math
import subprocess
import sys
import warnings

import numpy as np
import pandas as pd
import pytest
import statsmodels.formula.api as smf
from numpy.testing import assert_allclose, assert_array_equal
from scipy import stats
from statsmodels.stats.multitest import multipletests

from zavorer.errors import ZavorerInputError
from zavorer.groups import (
    benjamini_hochberg,
    compare_groups,
    holm,
    mixed_group_effect,
    overall_tests,
    pairwise_comparisons,
)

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


# --- the mixed model ------------------------------------------------------------------------


def direct_fit(points, labels, conversations, axis, group_1, group_2):
    """statsmodels' formula interface on the units of the two groups, as a reader would call it.

    Returns the fit and what statsmodels warned of (it warns of a boundary below 0.01 whatever
    the scale of the data).
    """
    keep = np.isin(labels, [group_1, group_2])
    df = pd.DataFrame(
        {"y": points[keep, axis], "group": labels[keep], "conversation": conversations[keep]}
    )
    formula = f"y ~ C(group, Treatment(reference={group_2!r}))"
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        fit = smf.mixedlm(formula, df, groups=df["conversation"]).fit(reml=True)
    return fit, [str(w.message) for w in caught]


@pytest.mark.parametrize("design, between", [("within", False), ("between", True)])
# Coordinates in the space are often a few hundredths: variances there are far below 0.01.
@pytest.mark.parametrize("conf_level, unit", [(0.95, 1.0), (0.8, 0.02)])
def test_mixed_effect_is_statsmodels_reml_fit(rng, design, between, conf_level, unit):
    points, labels, conversations = clustered(rng, conversations=10, per=6, design=design)
    points *= unit
    got = mixed_group_effect(points, labels, conversations, "g1", "g2", conf_level=conf_level)
    assert (got.n_units, got.n_conversations, got.between_conversations) == (60, 10, between)
    assert got.notes == []
    for k in range(2):
        fit, told = direct_fit(points, labels, conversations, k, "g1", "g2")
        assert fit.converged and not any("Hessian" in m for m in told)
        low, high = fit.conf_int(alpha=1 - conf_level).iloc[1]
        want = [
            fit.fe_params.iloc[1],
            low,
            high,
            fit.pvalues.iloc[1],
            fit.cov_re.iloc[0, 0],
            fit.scale,
        ]
        have = [
            got.estimate[k],
            got.ci_low[k],
            got.ci_high[k],
            got.p[k],
            got.conversation_variance[k],
            got.residual_variance[k],
        ]
        assert_allclose(have, want, rtol=1e-8, atol=1e-12)


def test_reml_on_a_balanced_nested_design_is_the_anova_solution(rng):
    # Checks the oracle itself: with C conversations of n units per group, REML is the ANOVA
    # solution when it is positive: σ² = MS within, τ² = (MS conversations − σ²)/n, and the
    # effect is the difference of the group means with SE √(2·MS conversations/(C·n)).
    # statsmodels' optimiser stops within about 1e-5 of it, so its variances are trusted to 1e-4.
    C, n = 6, 5
    points, labels, conversations = clustered(rng, 2 * C, n, "between", spread=1.0, noise=0.5)
    got = mixed_group_effect(points, labels, conversations, "g1", "g2")
    keep = labels != "other"
    y, g, conv = points[keep, 0], labels[keep], conversations[keep]
    means = pd.Series(y).groupby(conv).mean()
    within = sum(((y[conv == c] - m) ** 2).sum() for c, m in means.items()) / (2 * C * (n - 1))
    first = np.array([g[conv == c][0] == "g1" for c in means.index])
    between = (
        n
        * (
            ((means[first] - means[first].mean()) ** 2).sum()
            + ((means[~first] - means[~first].mean()) ** 2).sum()
        )
        / (2 * (C - 1))
    )
    assert between > within  # the ANOVA variance is positive, so REML agrees with it
    se = math.sqrt(2 * between / (C * n))
    assert got.estimate[0] == pytest.approx(y[g == "g1"].mean() - y[g == "g2"].mean(), rel=1e-10)
    assert got.residual_variance[0] == pytest.approx(within, rel=1e-4)
    assert got.conversation_variance[0] == pytest.approx((between - within) / n, rel=1e-4)
    assert got.p[0] == pytest.approx(2 * stats.norm.sf(abs(got.estimate[0]) / se), rel=1e-4)


def test_clustering_makes_the_mixed_model_more_cautious_than_welch(rng):
    # A strong shared conversation effect, groups between conversations: Welch counts 48 units
    # per group as independent, the mixed model counts 6 conversations.
    points, labels, conversations = clustered(
        rng, 12, 8, "between", shift=1.0, spread=1.0, noise=0.2
    )
    welch = compare_groups(points, labels, "g1", "g2")
    mixed = mixed_group_effect(points, labels, conversations, "g1", "g2")
    assert mixed.between_conversations
    assert (welch.p_t < 0.01).all()
    assert (mixed.p > 0.05).all() and (mixed.p > 10 * welch.p_t).all()


@pytest.mark.parametrize(
    "layout, words",
    [
        ("one unit per conversation", "one unit per conversation: the conversation's random"),
        ("one conversation", "lie in 1 conversation(s)"),
        ("each group in its own conversation", "cannot be told from the conversation effect"),
        ("no units of group_2", "group g2 has no units"),
    ],
)
def test_mixed_effect_that_cannot_be_fitted_is_nan_with_a_note(rng, layout, words):
    points = rng.normal(size=(12, 3))
    labels = np.tile(["g1", "g2"], 6)
    conversations = {
        "one unit per conversation": np.arange(12).astype(str),
        "one conversation": np.full(12, "c"),
        "each group in its own conversation": np.where(labels == "g1", "c1", "c2"),
        "no units of group_2": np.repeat(["c1", "c2", "c3"], 4),
    }[layout]
    if layout == "no units of group_2":
        labels = np.full(12, "g1")
    got = mixed_group_effect(points, labels, conversations, "g1", "g2")
    for values in (
        got.estimate,
        got.ci_low,
        got.ci_high,
        got.p,
        got.conversation_variance,
        got.residual_variance,
    ):
        assert values.shape == (3,) and np.isnan(values).all()
    assert any(words in note for note in got.notes), got.notes


def test_every_nan_of_a_hard_fit_is_explained_and_every_value_is_statsmodels(rng):
    # Five conversations of three g1 and three g2 units, without conversation effect (axes 1-6)
    # or with conversation means pulled halfway together (axes 7-12): the REML optimum is at or
    # near a conversation variance of 0, where statsmodels' optimisers often stop short.
    # Axis 13 is constant.
    conv = np.repeat(np.arange(5), 6)
    y = rng.normal(size=(30, 12))
    y[:, 6:] -= 0.5 * np.stack([np.bincount(conv, c) for c in y[:, 6:].T], axis=1)[conv] / 6
    points = np.column_stack([y, np.full(30, 1.5)])
    labels = np.tile(["g1", "g1", "g1", "g2", "g2", "g2"], 5)
    conversations = conv.astype(str)
    got = mixed_group_effect(points, labels, conversations, "g1", "g2")
    said = {k: [n for n in got.notes if n.startswith(f"axis {k + 1}:")] for k in range(13)}
    assert sum(len(v) for v in said.values()) == len(got.notes)
    kinds = set()
    for k in range(12):
        values = [got.estimate[k], got.ci_low[k], got.ci_high[k], got.p[k]]
        fit, told = direct_fit(points, labels, conversations, k, "g1", "g2")
        short = not fit.converged or any("Hessian" in m for m in told)
        if short:  # refused, with a reason, exactly where statsmodels' fit falls short
            assert np.isnan(values).all()
            assert len(said[k]) == 1 and said[k][0].endswith("; no estimate"), said[k]
            kinds.add("refused")
            continue
        tau, scale = got.conversation_variance[k], got.residual_variance[k]
        low, high = fit.conf_int().iloc[1]
        want = [fit.fe_params.iloc[1], low, high, fit.pvalues.iloc[1], fit.cov_re.iloc[0, 0]]
        assert_allclose([*values, tau, scale], [*want, fit.scale], rtol=1e-8, atol=1e-12)
        at_zero = f"axis {k + 1}: the conversation variance is estimated at the boundary (0)"
        assert said[k] == ([at_zero] if tau < 1e-4 * scale else [])
        kinds.add("boundary" if tau < 1e-4 * scale else "inside")
    assert kinds == {"refused", "boundary", "inside"}  # the data reach each path
    assert np.isnan([got.estimate[12], got.p[12], got.conversation_variance[12]]).all()
    assert said[12] == ["axis 13: every unit has the same value; there is nothing to model"]


def test_a_fit_short_of_a_proper_maximum_is_refused():
    # Three conversations of two units, the optimum on the boundary: statsmodels converges but
    # warns that its Hessian is not positive definite, and still prints standard errors.
    y = np.array([[-0.718], [-0.065], [-0.135], [-1.577], [0.652], [-0.772]])
    labels = np.array(["g2", "g1", "g1", "g2", "g1", "g1"])
    conversations = np.repeat(["c1", "c2", "c3"], 2)
    fit, told = direct_fit(y, labels, conversations, 0, "g1", "g2")
    assert fit.converged and np.isfinite(fit.bse.iloc[1])
    assert any("Hessian" in m for m in told)
    got = mixed_group_effect(y, labels, conversations, "g1", "g2")
    assert np.isnan([got.estimate, got.ci_low, got.ci_high, got.p]).all()
    assert got.notes == ["axis 1: the REML fit is not at a proper maximum (Hessian); no estimate"]


def test_mixed_effect_is_deterministic(rng):
    points, labels, conversations = clustered(rng, 8, 5, "within")
    first = mixed_group_effect(points, labels, conversations, "g1", "g2")
    again = mixed_group_effect(points.copy(), list(labels), list(conversations), "g1", "g2")
    for name in (
        "estimate",
        "ci_low",
        "ci_high",
        "p",
        "conversation_variance",
        "residual_variance",
    ):
        assert getattr(first, name).tobytes() == getattr(again, name).tobytes()
    assert first.notes == again.notes


@pytest.mark.parametrize(
    "change, message",
    [
        (dict(unit_groups=["g1"] * 5), "5 group labels"),
        (dict(unit_conversations=["c"] * 5), "5 conversations"),
        (dict(group_2="g1"), "compared with itself"),
        (dict(conf_level=1.0), "conf_level"),
        (dict(conf_level=0.0), "conf_level"),
    ],
)
def test_misuse_of_the_mixed_model_is_refused(rng, change, message):
    points, labels, conversations = clustered(rng, 4, 4, "within")
    call = dict(
        points=points,
        unit_groups=labels,
        unit_conversations=conversations,
        group_1="g1",
        group_2="g2",
    )
    with pytest.raises(ZavorerInputError, match=message):
        mixed_group_effect(**(call | change))


def test_running_the_tests_leaves_the_users_warning_filters_alone():
    # SciPy and statsmodels install filters when first imported; a fresh interpreter shows it.
    script = """
import warnings, numpy
from zavorer.groups import mixed_group_effect, overall_tests
before = list(warnings.filters)
points = numpy.random.default_rng(1).normal(size=(12, 2))
labels = ["a", "b", "c"] * 4
overall_tests(points, labels, ["a", "b", "c"])
mixed_group_effect(points, labels, list("wwxxyyzzwwxx"), "a", "b")
assert list(warnings.filters) == before, warnings.filters[: len(warnings.filters) - len(before)]
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, cwd=ROOT)
    assert done.returncode == 0, done.stderr
