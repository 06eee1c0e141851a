"""Inference on whole analyses: rotation, several groups, the mixed model, the options."""

import warnings

import numpy as np
import pandas as pd
import pytest
import statsmodels.formula.api as smf

import zavorer
from zavorer.cli import main
from zavorer.groups import holm

from .conftest import DATA


@pytest.fixture(scope="module")
def rotated():
    return zavorer.analyze(DATA, settings=zavorer.Settings(rotate=("expert", "novice")))


def sphere(networks):
    """Unit networks on the unit sphere, empty ones left out, as NumPy computes it."""
    m = networks.to_numpy()
    keep = np.linalg.norm(m, axis=1) > 0
    return networks.index[keep], m[keep] / np.linalg.norm(m[keep], axis=1, keepdims=True)


def test_rotation_puts_the_group_difference_on_axis_1_only(rotated):
    sp = rotated.space
    groups = np.array(rotated.unit_groups)[np.isin(rotated.units, sp.units)]
    pts = sp.points.to_numpy()
    gap = pts[groups == "expert"].mean(axis=0) - pts[groups == "novice"].mean(axis=0)
    assert gap[0] > 0.3
    np.testing.assert_allclose(gap[1:], 0.0, atol=1e-14)
    # Axis 1 is the unit vector between the group means of the centred networks.
    units, x = sphere(rotated.networks)
    x = x - x.mean(axis=0)
    labels = np.array([dict(zip(rotated.units, rotated.unit_groups))[u] for u in units])
    diff = x[labels == "expert"].mean(axis=0) - x[labels == "novice"].mean(axis=0)
    load = sp.loadings.to_numpy()
    np.testing.assert_allclose(load[:, 0], diff / np.linalg.norm(diff), atol=1e-13)
    np.testing.assert_allclose(load.T @ load, np.eye(load.shape[1]), atol=1e-13)
    # Axis 2 is the leading principal axis of what axis 1 leaves; shares are variances.
    rest = x - np.outer(x @ load[:, 0], load[:, 0])
    _, s, vt = np.linalg.svd(rest, full_matrices=False)
    assert abs(vt[0] @ load[:, 1]) == pytest.approx(1.0, abs=1e-12)
    total = (x**2).sum()
    np.testing.assert_allclose(
        sp.explained, [((x @ load[:, 0]) ** 2).sum() / total, s[0] ** 2 / total], rtol=1e-12
    )
    # Experts and novices separate on axis 1: every expert lies above every novice.
    assert pts[groups == "expert", 0].min() > pts[groups == "novice", 0].max()


def test_rotated_space_is_what_tables_figures_and_report_show(rotated):
    assert rotated.space.rotation.group_1 == "expert"
    assert "novice → expert" in rotated.space.axis_label(0)
    report = zavorer.format_report(rotated)
    assert (
        "the space is rotated: axis 1 runs from the mean network of novice to that of expert"
        in report
    )
    units = rotated.tables()["units.csv"].set_index("unit")
    np.testing.assert_array_equal(
        units.loc[rotated.space.units, ["axis_1", "axis_2"]], rotated.space.points
    )
    assert (rotated.comparison.group_1, rotated.comparison.group_2) == ("expert", "novice")
    flipped = zavorer.analyze(DATA, settings=zavorer.Settings(rotate=("novice", "expert")))
    np.testing.assert_allclose(
        flipped.space.points["axis_1"], -rotated.space.points["axis_1"], atol=1e-14
    )


def twins(frame):
    """Every novice conversation copied as an expert one: the two means coincide."""
    novice = frame[frame.condition == "novice"].copy()
    copy = novice.assign(
        condition="expert",
        conversation="X" + novice.conversation,
        speaker="X" + novice.speaker,
    )
    return pd.concat([novice, copy], ignore_index=True)


@pytest.mark.parametrize(
    ("make", "rotate", "message"),
    [
        (lambda f: f, ("expert", "nobody"), "group 'nobody' to rotate onto not found"),
        (lambda f: f.drop(columns="condition"), ("a", "b"), "--rotate needs a group column"),
        (twins, ("expert", "novice"), "expert and novice have the same mean network"),
    ],
)
def test_rotation_that_cannot_be_made_is_one_line(raw_sample, make, rotate, message):
    with pytest.raises(zavorer.ZavorerInputError, match=message):
        zavorer.analyze(make(raw_sample), settings=zavorer.Settings(rotate=rotate))


@pytest.fixture(scope="module")
def three_groups(raw_sample):
    """Half the novice teams renamed: expert differs from both others, which do not differ."""
    frame = raw_sample.copy()
    frame.loc[frame.conversation.isin(["N05", "N06", "N07", "N08"]), "condition"] = "beginner"
    return zavorer.analyze(frame)


def test_three_groups_have_overall_and_holm_adjusted_pairwise_tests(three_groups):
    a = three_groups
    o = a.overall
    assert o.groups == ["beginner", "expert", "novice"] and o.sizes == [16, 32, 16]
    assert o.kruskal_p[0] < 1e-8 and o.alexander_govern_p[0] < 1e-8
    assert o.kruskal_p[1] > 0.05 and o.alexander_govern_p[1] > 0.05
    pairs = {(c.group_1, c.group_2): c for c in a.pairwise}
    assert set(pairs) == {("beginner", "expert"), ("beginner", "novice"), ("expert", "novice")}
    for axis in range(2):
        raw = np.array([c.p_t[axis] for c in a.pairwise])
        np.testing.assert_array_equal([c.p_t_holm[axis] for c in a.pairwise], holm(raw))
    assert pairs["beginner", "expert"].p_t_holm[0] < 1e-8
    assert pairs["expert", "novice"].p_t_holm[0] < 1e-8
    # The default pair is the one furthest apart on axis 1, and the figure and mixed model use it.
    assert (a.comparison.group_1, a.comparison.group_2) == ("beginner", "expert")
    assert (a.mixed.group_1, a.mixed.group_2) == ("beginner", "expert")
    assert "the two furthest apart on axis 1" in " ".join(a.notes)


def test_comparison_csv_holds_overall_rows_then_every_pair(three_groups):
    table = three_groups.tables()["comparison.csv"]
    assert (
        table.test.tolist() == ["Kruskal-Wallis"] * 2 + ["Alexander-Govern"] * 2 + ["pairwise"] * 6
    )
    overall = table[table.test == "Kruskal-Wallis"]
    np.testing.assert_array_equal(overall.p, three_groups.overall.kruskal_p)
    assert (overall.df == 2).all()
    rows = table[table.test == "pairwise"]
    assert rows[["group_1", "group_2"]].drop_duplicates().shape[0] == 3
    assert rows.p_t_holm.notna().all() and (rows.p_t_holm >= rows.p_t).all()
    report = zavorer.format_report(three_groups)
    assert "3 groups compared on every axis: Kruskal–Wallis" in report
    assert "Holm's method over the 3 pairs" in report


def test_compare_names_the_pair_among_several(raw_sample):
    frame = raw_sample.copy()
    frame.loc[frame.conversation.isin(["N05", "N06", "N07", "N08"]), "condition"] = "beginner"
    a = zavorer.analyze(frame, settings=zavorer.Settings(compare=("novice", "beginner")))
    assert (a.comparison.group_1, a.comparison.group_2) == ("novice", "beginner")
    pair = next(c for c in a.pairwise if {c.group_1, c.group_2} == {"novice", "beginner"})
    np.testing.assert_array_equal(a.comparison.p_t_holm, pair.p_t_holm)
    assert "novice_minus_beginner" in a.tables()["group_networks.csv"]


def test_two_groups_have_no_overall_rows(sample_analysis):
    assert sample_analysis.overall is None and sample_analysis.pairwise == []
    table = sample_analysis.tables()["comparison.csv"]
    assert "test" not in table and len(table) == 2


def mixed_reference(units, pair, conf_level=0.95):
    """statsmodels' MixedLM, called directly on the units' coordinates."""
    rows = units[units.group.isin(pair)]
    out = []
    for axis in ("axis_1", "axis_2"):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            fit = smf.mixedlm(
                f"{axis} ~ C(group, Treatment(reference={pair[1]!r}))",
                rows,
                groups=rows["conversation"],
            ).fit(reml=True)
        name = fit.params.index[1]
        ci = fit.conf_int(alpha=1 - conf_level).loc[name]
        out.append([fit.params[name], ci[0], ci[1], fit.pvalues[name], fit.cov_re.iloc[0, 0]])
    return np.array(out)


def test_mixed_model_equals_statsmodels_and_comes_first_for_teams(sample_analysis, raw_sample):
    units = sample_analysis.tables()["units.csv"]
    units["conversation"] = units.unit.str.split("-").str[0]
    expected = mixed_reference(units, ("expert", "novice"))
    m = sample_analysis.tables()["mixed_model.csv"]
    got = m[["estimate", "ci_low", "ci_high", "p", "conversation_variance"]].to_numpy()
    np.testing.assert_allclose(got, expected, rtol=1e-6, atol=1e-12)
    assert m.between_conversations.all() and (m.conversations == 16).all()
    report = zavorer.format_report(sample_analysis)
    assert "the conversation, not the unit, is the unit of replication" in report
    assert report.index("linear mixed model") < report.index("Welch t-test")


def test_mixed_model_within_conversations_follows_the_unit_tests(raw_sample):
    # Groups that vary inside every conversation: the first two speakers against the others.
    frame = raw_sample.assign(
        condition=np.where(raw_sample.speaker.str[-1].isin(["1", "2"]), "early", "late")
    )
    a = zavorer.analyze(frame)
    assert not a.mixed.between_conversations
    report = zavorer.format_report(a)
    assert "unit of replication" not in report
    assert report.index("Welch t-test") < report.index("linear mixed model")


def test_mixed_model_that_cannot_be_fitted_says_why(raw_sample):
    # One speaker per conversation: nothing tells the conversation from the unit.
    frame = raw_sample[raw_sample.speaker.str.endswith("S1")]
    a = zavorer.analyze(frame)
    assert np.isnan(a.mixed.estimate).all()
    assert "one unit per conversation" in zavorer.format_report(a)


@pytest.mark.parametrize(
    ("options", "message"),
    [
        (["--rotate", "expert"], "--rotate takes two groups separated by a comma"),
        (["--rotate", "expert,expert"], "--rotate needs two different groups"),
        (["--permutations", "-1"], "--permutations must be at least 0"),
        (["--alpha", "1"], "--alpha must be between 0 and 1"),
        (["--seed", "-3"], "--seed must be at least 0"),
    ],
)
def test_bad_inference_options_are_one_line(tmp_path, capsys, options, message):
    status = main(["analyze", str(DATA), "--out", str(tmp_path / "o"), *options])
    err = capsys.readouterr().err
    assert status == 2 and err.startswith(f"error: {message}") and err.count("\n") == 1


def test_permutation_options_reach_the_tables(tmp_path, capsys):
    out = tmp_path / "o"
    assert (
        main(["analyze", str(DATA), "--out", str(out), "--no-figures", "--permutations", "0"]) == 0
    )
    following = pd.read_csv(out / "following.csv")
    assert following.p_value.isna().all() and (following.permutations == 0).all()
    assert "no permutation test (--permutations 0)" in capsys.readouterr().out
    argv = ["analyze", str(DATA), "--no-figures", "--overwrite", "--permutations", "199"]
    runs = []
    for seed in ("1", "1", "2"):
        assert main([*argv, "--out", str(out), "--seed", seed, "--alpha", "0.1"]) == 0
        runs.append(pd.read_csv(out / "following.csv"))
        assert "follow at q < 0.1" in capsys.readouterr().out
    pd.testing.assert_frame_equal(runs[0], runs[1])
    assert not runs[0].p_value.equals(runs[2].p_value)
    assert runs[0].permutations.max() == 199


def test_too_few_permutations_to_resolve_small_p_values_is_said(sample_analysis):
    few = zavorer.analyze(DATA, settings=zavorer.Settings(permutations=49))
    note = next(n for n in few.notes if "smallest p-value 49 permutations can give (0.02)" in n)
    held = [f for f in few.following if f.p_value == 1 / 50 and f.q_value >= 0.05]
    assert len(held) >= 14 and note.startswith(f"{len(held)} following pair(s)")
    assert not any("smallest p-value" in n for n in sample_analysis.notes)
