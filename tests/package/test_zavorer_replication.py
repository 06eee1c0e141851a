"""The level of replication: clusters, short units, one-line conversations, claims and drift."""

import numpy as np
import pandas as pd
import pytest
from numpy.testing import assert_allclose, assert_array_equal

import zavorer
from zavorer.cli import main
from zavorer.load.replication import join_clusters
from zavorer.steps.space import contributions, dominant_units
from zavorer.steps.trajectories import UnitPath, _bounded_line, _extremes, fit_trajectory

from .conftest import DATA

CODES = ["Data", "Design", "Tools", "Talk"]


def plays(rng, n_plays=6, scenes=4, lines=30, speakers=3, shift=0.0):
    """Plays of several scenes; a character speaks in every scene of its play; genre by play."""
    rows = []
    for p in range(n_plays):
        genre = "comedy" if p % 2 else "tragedy"
        for s in range(scenes):
            for k in range(lines):
                codes = (rng.random(len(CODES)) < 0.45).astype(int)
                if genre == "comedy" and shift and rng.random() < shift:
                    codes[:2] = 1
                rows.append(
                    dict(
                        play=f"P{p}",
                        scene=f"P{p}-S{s}",
                        speaker=f"C{(k + s) % speakers}",
                        genre=genre,
                        line=k,
                        **dict(zip(CODES, codes)),
                    )
                )
    return pd.DataFrame(rows)


def test_conversations_that_share_a_unit_are_one_cluster():
    clusters = join_clusters(
        {"a": ["c1", "c2"], "b": ["c2"], "c": ["c3"], "d": ["c4", "c5"], "e": ["c5"]}
    )
    assert clusters.of_unit == {
        "a": "c1 and 1 more",
        "b": "c1 and 1 more",
        "c": "c3",
        "d": "c4 and 1 more",
        "e": "c4 and 1 more",
    }
    assert clusters.names == ["c1 and 1 more", "c3", "c4 and 1 more"]
    assert clusters.joined == 2 and clusters.label.endswith("joined where units span several")
    # A cluster column joins conversations that share a label, and units join labels.
    by_label = join_clusters(
        {"a": ["c1"], "b": ["c2"], "c": ["c3"], "d": ["c3", "c4"]},
        {"c1": ["x"], "c2": ["x"], "c3": ["y"], "c4": ["z"]},
        level="school",
    )
    assert by_label.of_unit == {"a": "x", "b": "x", "c": "y and 1 more", "d": "y and 1 more"}
    assert (by_label.level, by_label.joined) == ("school", 1)


def test_a_character_over_scenes_is_analysed_with_plays_as_clusters(rng, tmp_path):
    frame = plays(rng)
    path = tmp_path / "plays.csv"
    frame.to_csv(path, index=False)
    out = tmp_path / "out"
    code = main(
        [
            "analyze",
            str(path),
            "--unit",
            "play,speaker",
            "--conversation",
            "scene",
            "--group",
            "genre",
            "--out",
            str(out),
            "--no-figures",
            "--permutations",
            "0",
        ]
    )
    assert code == 0
    units = pd.read_csv(out / "units.csv")
    # Every character's scenes are one cluster: the play.
    assert (
        units.groupby("cluster")["unit"]
        .apply(lambda u: {x.split(" / ")[0] for x in u})
        .map(len)
        .eq(1)
        .all()
    )
    assert units["cluster"].nunique() == 6
    tests = pd.read_csv(out / "group_tests.csv")
    assert (tests["clusters"] == 6).all()
    report = (out / "report.txt").read_text()
    assert "joined where units span several" in report


def test_a_named_cluster_column_is_the_level_of_replication(rng):
    frame = plays(rng, shift=0.6)
    result = zavorer.analyze(
        frame,
        zavorer.Columns(
            unit=("scene", "speaker"), conversation="scene", group="genre", cluster="play"
        ),
        zavorer.Settings(permutations=0),
    )
    assert result.clusters.level == "play" and len(result.clusters.names) == 6
    by_unit = dict(zip(result.units, result.unit_clusters))
    assert all(by_unit[u] == u.split("-")[0] for u in result.units)
    # Six plays, three a genre: the model's degrees of freedom are the plays', not the 72 units'.
    assert result.effect.n_clusters == 6
    assert (result.effect.df < 6).all()
    # Clustered by scene instead, the same data look like far more evidence.
    by_scene = zavorer.analyze(
        frame,
        zavorer.Columns(unit=("scene", "speaker"), conversation="scene", group="genre"),
        zavorer.Settings(permutations=0),
    )
    assert by_scene.effect.n_clusters == 24
    assert by_scene.effect.ci_high[0] - by_scene.effect.ci_low[0] < (
        result.effect.ci_high[0] - result.effect.ci_low[0]
    )


def test_a_one_line_conversation_is_left_out_with_a_note(tiny_frame):
    lone = pd.DataFrame(
        [dict(speaker="e", conversation="c3", condition="g1", line=1, Data=1, Design=1, Tools=0)]
    )
    result = zavorer.analyze(
        pd.concat([tiny_frame, lone]), settings=zavorer.Settings(permutations=0, min_unit_lines=1)
    )
    assert result.conversations == ["c1", "c2"] and "e" not in result.units
    assert result.n_lines == 8
    assert any("c3 (row 9)" in n and "units left with no line: e" in n for n in result.notes)
    # A table of nothing but one-line conversations is still one clear error.
    with pytest.raises(zavorer.ZavorerInputError, match="every conversation has only one line"):
        zavorer.analyze(lone)


def test_a_unit_of_one_line_is_left_out_and_named(raw_sample):
    phantom = raw_sample.iloc[[7]].copy()
    # A unit of its own (a trailing space would not do: labels are read without it).
    phantom["speaker"] = phantom["speaker"] + "-ghost"
    phantom["line"] = 10_000
    frame = pd.concat([raw_sample, phantom])
    result = zavorer.analyze(frame, settings=zavorer.Settings(permutations=0))
    ghost = phantom["speaker"].iloc[0]
    assert result.short_units == [ghost]
    assert ghost not in result.space.units
    plain = zavorer.analyze(raw_sample, settings=zavorer.Settings(permutations=0))
    assert_allclose(
        result.space.points.loc[plain.space.units].to_numpy(),
        plain.space.points.to_numpy(),
        rtol=1e-12,
        atol=1e-14,
    )
    units = result.tables()["units.csv"].set_index("unit")
    assert units.loc[ghost, "too_few_lines"] and np.isnan(units.loc[ghost, "axis_1"])
    assert "fewer than 10 lines (Settings(min_unit_lines=...))" in zavorer.format_report(result)
    # Let in, the one line decides an axis, and the report names it.
    let_in = zavorer.analyze(frame, settings=zavorer.Settings(permutations=0, min_unit_lines=1))
    assert [(u, axis) for u, axis, _ in let_in.dominant] == [(ghost, 2)]
    assert f"unit {ghost} holds" in zavorer.format_report(let_in)


def test_contributions_are_shares_of_each_axis(rng):
    points = rng.normal(size=(30, 2))
    points -= points.mean(axis=0)
    shares = contributions(points)
    assert_allclose(shares.sum(axis=0), 1.0)
    assert_allclose(shares, points**2 / (points**2).sum(axis=0))


def test_a_dominant_unit_is_one_above_the_limit(unpermuted_analysis):
    result = unpermuted_analysis
    assert result.dominant == dominant_units(result.space) == []


def test_claims_are_the_reports_sentences(sample_analysis):
    claims = sample_analysis.tables()["claims.csv"]
    assert list(claims.columns)[:12] == [
        "section",
        "subject",
        "axis",
        "claim",
        "test",
        "level",
        "n",
        "statistic",
        "df",
        "p",
        "q",
        "passed",
    ]
    assert set(claims["section"]) == {"groups", "drift", "following", "nesting", "fit"}
    report = zavorer.format_report(sample_analysis)
    # A sentence that states a difference or a direction is printed only where it passed.
    for _, row in claims[claims["section"].isin(["groups", "drift"])].iterrows():
        assert (row["claim"] in report) == bool(row["passed"]), row["claim"]
    groups = claims[(claims["section"] == "groups") & claims["axis"].notna()]
    assert groups["passed"].tolist() == [True, False]  # experts and novices differ on axis 1
    assert (groups["q"] == zavorer.holm(groups["p"].to_numpy())).all()
    drift = claims[claims["section"] == "drift"]
    assert drift["passed"].all()  # the demo's planted drift


def test_a_claim_that_fails_prints_no_sentence(tiny_frame, rng):
    # Groups drawn from one distribution: nothing separates them, and the report says so.
    frame = plays(rng, n_plays=8)
    result = zavorer.analyze(
        frame,
        zavorer.Columns(unit=("scene", "speaker"), conversation="scene", group="genre"),
        zavorer.Settings(permutations=0),
    )
    claims = result.claims
    lean = claims[(claims["section"] == "groups") & claims["axis"].isna()]
    report = zavorer.format_report(result)
    if not lean["passed"].iloc[0]:
        assert "lean towards" not in report and "no lean is read" in report


def test_drift_compares_halves_of_equal_size(sample_analysis):
    moves = sample_analysis.moves
    assert len(moves) == 64
    lines = dict(zip(sample_analysis.units, sample_analysis.unit_lines))
    assert all(m.lines == lines[m.unit] // 2 for m in moves)
    d = sample_analysis.drift
    late = moves.column("late").reshape(64, -1)
    early = moves.column("early").reshape(64, -1)
    # Balanced clusters: the model's mean move is the plain mean of the moves.
    assert_allclose(d.estimate, (late - early).mean(axis=0), rtol=1e-10)
    assert d.n_clusters == 16 and (d.p_adjusted < 0.01).all()


@pytest.mark.parametrize(
    "y",
    [
        np.r_[0.0, np.ones(9)],  # a jump, then flat: a line overshoots at the end
        np.r_[np.linspace(0, 1, 8), np.ones(12)],
        np.sin(np.linspace(0, 3, 15)),
        np.linspace(-1, 2, 12) ** 3,
    ],
)
def test_trajectories_stay_inside_the_range_of_their_points(y):
    t = np.arange(len(y), dtype=float) + 5.0
    points = np.column_stack([y, 0.5 * y[::-1]])
    path = UnitPath("u", "c", "g", t, t, points)
    fit = fit_trajectory(path, max_degree=3)
    grid = np.linspace(t[0], t[-1], 401)
    curve = fit.curve(grid)
    for k in range(2):
        lo, hi = points[:, k].min(), points[:, k].max()
        slack = 1e-9 * (1 + hi - lo)
        assert curve[:, k].min() >= lo - slack and curve[:, k].max() <= hi + slack


def test_the_bounded_line_is_least_squares_inside_the_box():
    t = np.arange(10.0)
    y = np.r_[0.0, np.ones(9)]
    coeffs = _bounded_line(t, y)
    low, high = _extremes(coeffs, t[0], t[-1])
    assert 0.0 <= low and high <= 1.0 + 1e-15
    # Nothing in the box fits better: a grid of end values.
    u = t / t[-1]
    best = min(
        float(((y - (a * (1 - u) + b * u)) ** 2).sum())
        for a in np.linspace(0, 1, 201)
        for b in np.linspace(0, 1, 201)
    )
    fitted = coeffs[0] + coeffs[1] * t
    assert float(((y - fitted) ** 2).sum()) <= best + 1e-12
    # A line already inside is the ordinary least-squares line.
    y2 = 0.5 + 0.3 * (-1.0) ** t + 0.01 * t
    assert_allclose(_bounded_line(t, y2)[::-1], np.polyfit(t, y2, 1), rtol=1e-9)


def test_min_unit_lines_is_an_option(tmp_path):
    out = tmp_path / "out"
    code = main(
        [
            "analyze",
            str(DATA),
            "--min-unit-lines",
            "100",
            "--out",
            str(out),
            "--no-figures",
            "--no-html",
            "--permutations",
            "0",
        ]
    )
    assert code == 0
    units = pd.read_csv(out / "units.csv")
    assert_array_equal(units["too_few_lines"], units["lines"] < 100)
    assert main(["analyze", str(DATA), "--min-unit-lines", "0", "--out", str(out)]) == 2
