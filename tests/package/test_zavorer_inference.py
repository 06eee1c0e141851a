"""Inference on whole analyses: rotation, several groups, the tests over clusters, the options."""

import numpy as np
import pandas as pd
import pytest

import zavorer
from zavorer.cli import main
from zavorer.steps.multitest import holm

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
    # Axis 1 is built from the groups' difference: it is tested by repeating the rotation for
    # permutations of whole teams between the groups, never by the model's p-value, and the
    # further axes, flat by construction, are not tested at all.
    r = rotated.rotation_test
    assert (r.design, r.n_clusters, r.permutations, r.exact) == ("between clusters", 16, 999, False)
    assert r.statistic == pytest.approx(
        float(np.diff([s.mean[0] for s in rotated.summaries[::-1]])[0]), rel=1e-10
    )
    assert r.p == pytest.approx(1 / 1000)
    claims = rotated.claims[rotated.claims.section == "groups"]
    assert claims.axis.dropna().tolist() == [1]
    assert claims.test.iloc[0].startswith("permutation of group labels between clusters")
    tests = rotated.tables()["group_tests.csv"]
    assert tests.loc[tests.test == "pair (t)", "p"].isna().all()
    assert tests.loc[tests.test == "rotated axis (permutation)", "p"].tolist() == [r.p]
    assert "they are not tested" in report and "repeats the rotation" in report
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
        (
            lambda f: f.drop(columns="condition"),
            ("a", "b"),
            r"Settings\(rotate=\.\.\.\) needs a group column",
        ),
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
    # At the level of replication: the model's F per axis, and every pair, Holm over the pairs.
    f = a.overall_effect
    assert f.groups == ["beginner", "expert", "novice"] and f.n_clusters == 16
    assert f.p_adjusted[0] < 1e-6 and f.p_adjusted[1] > 0.05
    effects = {(e.group_1, e.group_2): e for e in a.pairwise_effects}
    for axis in range(2):
        raw = np.array([e.p[axis] for e in a.pairwise_effects])
        np.testing.assert_array_equal([e.p_adjusted[axis] for e in a.pairwise_effects], holm(raw))
    assert effects["beginner", "expert"].p_adjusted[0] < 1e-4
    assert effects["beginner", "novice"].p_adjusted[0] > 0.05
    # At the level of units (description): Kruskal–Wallis, Alexander–Govern, Welch per pair.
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
    # The default pair is the one furthest apart on axis 1, and the figure and the test use it.
    assert (a.comparison.group_1, a.comparison.group_2) == ("beginner", "expert")
    assert (a.effect.group_1, a.effect.group_2) == ("beginner", "expert")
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
    assert (table.level == "unit (description: units of one cluster are not independent)").all()
    report = zavorer.format_report(three_groups)
    assert "3 groups compared on every axis at the level of replication (16 clusters)" in report
    assert "p adjusted over the 3 pairs (Holm, per axis)" in report
    tests = three_groups.tables()["group_tests.csv"]
    assert (
        tests.test.tolist()
        == ["pair (t)"] * 2 + ["overall (F)"] * 2 + ["pairwise (t), Holm over the pairs"] * 6
    )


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


def test_teams_are_compared_between_conversations(sample_analysis, raw_sample):
    # Every conversation one team: the model's effect, with the degrees of freedom of 16
    # conversations, is the difference of the team means (balanced design).
    e = sample_analysis.effect
    assert (e.n_units, e.n_clusters, e.between_clusters) == (64, 16, True)
    units = sample_analysis.tables()["units.csv"]
    points = units.set_index("unit")[["axis_1", "axis_2"]]
    team = units.set_index("unit")["cluster"]
    means = points.groupby(team).mean()
    group = units.groupby("cluster")["group"].first()
    diff = means[group == "expert"].mean() - means[group == "novice"].mean()
    np.testing.assert_allclose(e.estimate, diff.to_numpy(), rtol=1e-10)
    np.testing.assert_allclose(e.df, 14.0, rtol=1e-6)  # 16 teams − 2 group means
    # With a balanced design, the t test of the 16 team means.
    from scipy import stats

    t = stats.ttest_ind(means[group == "expert"], means[group == "novice"])
    np.testing.assert_allclose(e.t, t.statistic, rtol=1e-8)
    np.testing.assert_allclose(e.p, t.pvalue, rtol=1e-6)
    report = zavorer.format_report(sample_analysis)
    assert "the 16 clusters, not the 64 units, are the replicates" in report
    assert report.index("at the level of replication") < report.index("description at the level")


def test_groups_within_conversations_are_compared_within_them(raw_sample):
    # Groups that vary inside every conversation: the first two speakers against the others.
    frame = raw_sample.assign(
        condition=np.where(raw_sample.speaker.str[-1].isin(["1", "2"]), "early", "late")
    )
    a = zavorer.analyze(frame, settings=zavorer.Settings(permutations=0))
    assert not a.effect.between_clusters and a.effect.n_clusters == 16
    assert "are the replicates" not in zavorer.format_report(a)


def test_one_speaker_per_conversation_makes_the_speakers_the_replicates(raw_sample):
    frame = raw_sample[raw_sample.speaker.str.endswith("S1")]
    a = zavorer.analyze(frame, settings=zavorer.Settings(permutations=0))
    assert a.effect.method.startswith("Welch")
    np.testing.assert_array_equal(a.effect.p, a.comparison.p_t)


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
    # Pairs that reach the smallest p-value 199 permutations give draw more, from the same stream.
    tested = runs[0][runs[0].p_value.notna()]
    assert (tested.permutations <= 199).mean() > 0.8 and tested.permutations.max() > 199


def test_pairs_at_the_floor_draw_until_the_correction_can_tell(sample_analysis):
    # With 49 permutations the echoes' p is at best 0.02, which 192 pairs never let pass; the
    # pairs at that floor draw further, so the echoes are found as with 999.
    few = zavorer.analyze(DATA, settings=zavorer.Settings(permutations=49))
    echoes = [f for f in few.following if f.leader.endswith("S1") and f.follower.endswith("S2")]
    assert sum(f.result == "follows" for f in echoes) >= 14
    assert all(f.permutations > 49 for f in echoes if f.result == "follows")
    assert not any("--max-permutations" in n for n in few.notes)
    # A cap below what the correction needs is said, and nothing is claimed beyond it.
    capped = zavorer.analyze(DATA, settings=zavorer.Settings(permutations=49, max_permutations=49))
    note = next(n for n in capped.notes if "Settings(max_permutations=...) can raise the cap" in n)
    held = [f for f in capped.following if f.p_value == 1 / 50]
    assert len(held) >= 14 and note.startswith(f"{len(held)} following pair(s)")
    assert all(f.result != "follows" for f in held)
