"""The demo finds every structure that data/generate_sample.py plants in the bundled table."""

import runpy
from collections import Counter

import numpy as np
import pandas as pd
import pytest

import zavorer

from .conftest import ROOT

# The sample generator's own codes (its main() does not run), rather than a copy of them.
CODES = runpy.run_path(str(ROOT / "data" / "generate_sample.py"))["CODES"]


def planted_echo_lags(raw):
    """Per conversation, the lags at which S2 repeats S1 most often, measured on the raw table.

    The generator lets S2 copy the most recent S1 line 3 to 6 lines back; here every S2 line
    that exactly repeats that S1 line is counted at its lag, and the most frequent lag(s) of the
    conversation are its planted lag.
    """
    out = {}
    for conv, lines in raw.sort_values(["conversation", "line"]).groupby("conversation"):
        speaker = lines["speaker"].to_numpy()
        codes = lines[CODES].to_numpy()
        lags = Counter()
        for k in np.flatnonzero(speaker == f"{conv}-S2"):
            for back in range(3, 7):
                if k - back >= 0 and speaker[k - back] == f"{conv}-S1":
                    if (codes[k - back] == codes[k]).all():
                        lags[back] += 1
                    break
        top = max(lags.values())
        out[conv] = {lag for lag, n in lags.items() if n == top}
    return out


def test_nested_codes_and_duplicate(sample_analysis):
    pairs = {(p.sub, p.parent) for p in sample_analysis.nesting.pairs}
    assert pairs == {("Modeling", "Technical"), ("Critique", "Design")}
    assert sample_analysis.nesting.duplicates == [("Client", "Stakeholder")]
    assert "Stakeholder" not in sample_analysis.codes
    assert "Client" in sample_analysis.codes


def test_group_difference_on_the_performance_design_versus_data_axis(sample_analysis):
    sp = sample_analysis.space
    c = sample_analysis.comparison
    assert (c.group_1, c.group_2) == ("expert", "novice")
    axis = int(np.argmin(c.p_t))
    assert c.p_t[axis] < 1e-6 and c.p_u[axis] < 1e-6
    assert c.p_t[1 - axis] > 0.05  # the other axis separates nothing
    expert_side = int(np.sign(c.mean_1[axis] - c.mean_2[axis]))
    towards_expert = [name for name, _ in sp.strongest(axis, expert_side)]
    towards_novice = [name for name, _ in sp.strongest(axis, -expert_side)]
    assert all("Performance" in n or "Design" in n or "Critique" in n for n in towards_expert)
    assert all("Data" in n for n in towards_novice)
    # The signs of t, d and r agree with the order of the means.
    assert (
        np.sign(c.t[axis])
        == np.sign(c.cohens_d[axis])
        == np.sign(c.rank_biserial[axis])
        == expert_side
    )


def test_drift_from_data_and_technical_towards_design_and_performance(sample_analysis):
    d = sample_analysis.drift
    assert (d.n_units, d.n_moves, d.n_clusters) == (64, 64, 16)
    n = len(sample_analysis.moves)
    moved = sample_analysis.moves.column("late").reshape(n, -1) - sample_analysis.moves.column(
        "early"
    ).reshape(n, -1)
    # Along the direction of the mean move, most units move the same way.
    along = moved @ (d.estimate / np.linalg.norm(d.estimate))
    assert np.mean(along > 0) > 0.8
    assert (d.p_adjusted < 0.001).all() and (d.ci_low > 0).all()
    assert all(("Design" in n or "Performance" in n) for n in d.towards[:2])
    assert all(("Data" in n or "Technical" in n) for n in d.away[:2])
    # The trajectories drawn stay within the range of the points they fit.
    for t in list(sample_analysis.trajectories)[:16]:
        grid = t.curve(np.linspace(t.first_position, t.last_position, 200))
        assert np.isfinite(grid).all()


def test_echoing_speaker_follows_at_the_planted_lag(sample_analysis, raw_sample):
    following = sample_analysis.tables()["following.csv"]
    planted = planted_echo_lags(raw_sample)
    assert len(planted) == 16
    echo = following[
        (following.leader == following.conversation + "-S1")
        & (following.follower == following.conversation + "-S2")
    ].set_index("conversation")
    # Nearly every echo is found by the test, at a lag the generator can plant (3 to 6 lines
    # back), most at the lag planted most often in that conversation; each found echo is one
    # row: its lag, its distances back and ahead, its p-value and its result agree.
    found = echo[echo.result == "follows"]
    assert len(found) >= 14, echo.result.to_dict()
    assert (found.q_value < 0.05).all()
    assert found.best_lag.between(3, 6).all(), found.best_lag.to_dict()
    # Lag l matches the leader's latest line at least l back: the reported lag is the shortest
    # that reaches the copied line, at most the distance planted.
    hits = [conv for conv, lags in planted.items() if 3 <= echo.loc[conv, "best_lag"] <= max(lags)]
    assert len(hits) >= 14, (planted, echo.best_lag.to_dict())
    assert (found.distance_back < found.distance_ahead).all()
    assert (found.statistic > 0.2).all() and (found.paired_lines > 30).all()


@pytest.mark.parametrize("connect", ["within", "across"])
def test_both_readings_find_the_group_difference_and_the_echo(raw_sample, connect):
    result = zavorer.analyze(raw_sample, settings=zavorer.Settings(connect=connect))
    assert min(result.effect.p_adjusted) < 1e-6
    echo = [f for f in result.following if f.leader.endswith("S1") and f.follower.endswith("S2")]
    assert sum(f.best_lag in (3, 4) for f in echo) >= 12
    assert sum(f.result == "follows" for f in echo) >= 12


def is_echo(f):
    return f.leader == f"{f.conversation}-S1" and f.follower == f"{f.conversation}-S2"


def significant(result):
    """Planted echoes and other pairs found at q < alpha, and how many were tested."""
    alpha = result.settings.alpha
    found = [f for f in result.following if f.q_value < alpha]
    tested = sum(np.isfinite(f.p_value) for f in result.following)
    return sum(map(is_echo, found)), sum(not is_echo(f) for f in found), tested


def test_the_planted_echo_is_significant_and_little_else(sample_analysis):
    echoes, others, tested = significant(sample_analysis)
    assert tested == 192
    assert echoes >= 14 and others <= 0.05 * 176, (echoes, others)
    report = zavorer.format_report(sample_analysis)
    assert f"{echoes + others} pairs follow at q < 0.05" in report
    assert "over the 192 pairs tested" in report


def generated(seed, echo):
    """A table from the sample generator's own functions, with or without the echo."""
    g = runpy.run_path(str(ROOT / "data" / "generate_sample.py"))
    rng = np.random.default_rng(seed)
    rows = []
    for condition in ("novice", "expert"):
        for k in range(1, 9):
            conv, n = f"{condition[0].upper()}{k:02d}", int(rng.integers(170, 211))
            if echo:
                rows += g["conversation"](rng, condition, conv, n)
                continue
            for line in range(1, n + 1):
                speaker = f"{conv}-S{rng.choice(4, p=[0.3, 0.3, 0.2, 0.2]) + 1}"
                flags = g["code_line"](rng, (line - 1) / (n - 1), condition)
                rows.append([condition, conv, speaker, line] + [flags[c] for c in CODES])
    return pd.DataFrame(rows, columns=["condition", "conversation", "speaker", "line"] + CODES)


@pytest.mark.parametrize(("seed", "echo"), [(1, True), (3, True), (1, False), (2, False)])
def test_following_is_found_where_planted_on_other_data(seed, echo):
    echoes, others, tested = significant(zavorer.analyze(generated(seed, echo)))
    assert others <= 0.05 * (tested - 16)
    assert echoes >= 14 if echo else echoes == 0
