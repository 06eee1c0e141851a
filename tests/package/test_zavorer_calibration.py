"""The calibration study's small part: its generator plants what each knob says (checked by a
direct pandas/NumPy computation on the tables), its runner counts and caches what it should,
and the report's claims keep their error rates and power on a few fixed-seed tables."""

import math
import pathlib
import sys
from dataclasses import replace

import numpy as np
import pandas as pd
import pytest

import zavorer
from zavorer.present.tables import TABLE_NAMES

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))

from calibration import claims, generator, measures, page  # noqa: E402
from calibration import run as runner  # noqa: E402
from calibration.generator import DRIFT, Scenario, generate  # noqa: E402
from calibration.scenarios import SCENARIOS  # noqa: E402

# Codes of the topics the shared drift moves away from and towards (generator.TOWARDS).
EARLY = ["Evidence", "Method", "Claim"]
LATE = ["Design", "Plan"]


def plain(name, **knobs):
    """A scenario of the default knobs and the given ones."""
    return Scenario(name, "a test table", **knobs)


def positions(frame):
    """Every line's place in its conversation, from 0 (first line) to 1 (last)."""
    within = frame.groupby("conversation").cumcount()
    size = frame.groupby("conversation")["line"].transform("size")
    return within / (size - 1)


def late_minus_early(frame):
    """How far the early topics' codes give way to the late ones', last third minus first."""
    pos = positions(frame)
    x = frame[EARLY].sum(axis=1) - frame[LATE].sum(axis=1)
    return x[pos > 2 / 3].mean() - x[pos < 1 / 3].mean()


def own_lag_one(frame, codes):
    """Mean lag-1 autocorrelation of a speaker's code vectors over their own lines."""
    out = []
    for _, g in frame.groupby(["conversation", "speaker"]):
        x = g[list(codes)].to_numpy(float)
        if len(x) < 15:
            continue
        x = x - x.mean(axis=0)
        denominator = (x * x).sum()
        if denominator > 0:
            out.append((x[:-1] * x[1:]).sum() / denominator)
    return float(np.mean(out))


def repeat_share(frame, codes, conversation, leader, follower, lags):
    """Share of the follower's lines equal to the leader's latest line >= l lines earlier."""
    g = frame[frame["conversation"] == conversation].reset_index(drop=True)
    x = g[list(codes)].to_numpy()
    lead = np.flatnonzero((g["speaker"] == leader).to_numpy())
    fol = np.flatnonzero((g["speaker"] == follower).to_numpy())
    hit = np.zeros(len(fol), dtype=bool)
    for lag in range(lags[0], lags[1] + 1):
        k = np.searchsorted(lead, fol - lag, side="right") - 1
        ok = k >= 0
        hit[ok] |= (x[fol[ok]] == x[lead[k[ok]]]).all(axis=1)
    return hit.mean()


# --- the generator ------------------------------------------------------------------------


def test_a_table_is_a_function_of_scenario_and_seed():
    sc = plain("same", conversation_sd=0.5, latent_sd=1.0, ar=0.8, drift=1.5)
    first = generate(sc, 3).frame
    pd.testing.assert_frame_equal(first, generate(sc, 3).frame)
    assert not first.equals(generate(sc, 4).frame)
    assert not first.equals(generate(replace(sc, name="other"), 3).frame)


@pytest.mark.parametrize("scenario", SCENARIOS, ids=lambda s: s.name)
def test_every_scenario_gives_a_table_in_the_input_format(scenario):
    table = generate(scenario, 1)
    f = table.frame
    structure = ["conversation", "speaker", "condition", "line"]
    assert list(f.columns) == structure + (["play"] if table.cluster else []) + list(table.codes)
    assert f[list(table.codes)].isin([0, 1]).all().all()
    for _, g in f.groupby("conversation", sort=False):
        assert g["line"].tolist() == list(range(1, len(g) + 1))
    # A unit belongs to one group, as the package requires.
    assert (f.groupby("speaker")["condition"].nunique() == 1).all()
    assert f["condition"].nunique() == scenario.groups
    lo, hi = scenario.lines
    lengths = f[f["speaker"] != table.stray].groupby("conversation").size()
    longest = max(hi, scenario.echo_lines if scenario.echo_in == "one" else 0)
    assert lengths.min() >= lo and lengths.max() <= longest + 1


def test_codes_come_in_typical_combinations_and_lines_carry_few():
    f = generate(plain("codes", conversations=30), 1).frame
    per_line = f[list(generator.CODES)].sum(axis=1)
    assert 0.5 <= (per_line <= 1).mean() <= 0.75  # many lines carry no code or one
    assert (per_line >= 2).mean() >= 0.25

    def lift(a, b):
        return (f[a] & f[b]).mean() / (f[a].mean() * f[b].mean())

    assert lift("Evidence", "Method") > 2.0  # one topic's codes go together
    assert lift("Design", "Critique") > 2.0
    assert lift("Claim", "Design") < 0.5  # two topics' codes rarely meet


def test_turns_follow_talkativeness_and_runs():
    f = generate(plain("turns", conversations=30, runs=0.3, talk_spread=0.8), 1).frame
    same = [
        (g["speaker"].to_numpy()[1:] == g["speaker"].to_numpy()[:-1]).mean()
        for _, g in f.groupby("conversation")
    ]
    assert 0.25 < np.mean(same) < 0.35  # the speaker keeps the floor 30 % of the time
    shares = f.groupby(["conversation", "speaker"]).size() / f.groupby("conversation").size()
    spread = shares.groupby(level=0).agg(lambda s: s.max() / s.min())
    assert spread.median() > 1.5  # some speak far more than others
    lengths = f.groupby("conversation").size()
    assert lengths.min() >= 80 and lengths.max() <= 240 and lengths.max() / lengths.min() > 1.8


@pytest.mark.parametrize(
    ("level", "low", "high"),
    [("none", -0.12, 0.12), ("moderate", -0.8, -0.3), ("strong", -1.3, -0.7)],
)
def test_shared_drift_moves_every_speakers_codes(level, low, high):
    frames = [generate(plain(f"drift-{level}", drift=DRIFT[level]), s).frame for s in (1, 2)]
    shift = np.mean([late_minus_early(f) for f in frames])
    assert low < shift < high
    if level == "strong":  # shared: nearly every talkative speaker moves the same way
        moves = [
            late_minus_early(g)
            for f in frames
            for _, g in f.groupby(["conversation", "speaker"])
            if len(g) >= 40
        ]
        assert np.mean(np.array(moves) < 0) > 0.8


def test_speakers_topics_are_autocorrelated():
    codes = generator.CODES
    none = own_lag_one(generate(plain("ar", latent_sd=0.0), 1).frame, codes)
    ar = own_lag_one(generate(plain("ar", latent_sd=2.0, ar=0.9), 1).frame, codes)
    assert none < 0.01  # about −1/n: the bias of a demeaned estimate
    assert ar > none + 0.05


def test_topic_episodes_are_shared_by_the_speakers():
    def next_line_agreement(frame):
        """How alike consecutive lines of two different speakers are, beyond chance."""
        x = frame[list(generator.CODES)].to_numpy(float)
        x = x - x.mean(axis=0)
        other = (frame["speaker"].to_numpy()[1:] != frame["speaker"].to_numpy()[:-1]) & (
            frame["conversation"].to_numpy()[1:] == frame["conversation"].to_numpy()[:-1]
        )
        return (x[:-1] * x[1:]).sum(axis=1)[other].mean() / (x * x).sum(axis=1).mean()

    none = next_line_agreement(generate(plain("ep"), 1).frame)
    episodes = next_line_agreement(generate(plain("ep", episode_sd=1.5, episode_ar=0.95), 1).frame)
    assert abs(none) < 0.03 and episodes > none + 0.05


@pytest.mark.parametrize(
    ("knob", "unit"), [("conversation_sd", "conversation"), ("speaker_sd", "speaker")]
)
def test_random_effects_spread_the_code_shares(knob, unit):
    def dispersion(frame):
        """Variance of the units' shares of Design lines over what sampling alone gives."""
        x = frame.groupby(unit)["Design"].agg(["mean", "size"])
        p = frame["Design"].mean()
        return x["mean"].var() / np.mean(p * (1 - p) / x["size"])

    without = dispersion(generate(plain("re", conversations=30), 1).frame)
    with_ = dispersion(generate(plain("re", conversations=30, **{knob: 0.8}), 1).frame)
    assert 0.6 < without < 1.6 and with_ > 2.5


@pytest.mark.parametrize(
    ("design", "level"), [("between", "conversation"), ("within", "unit"), ("cluster", "unit")]
)
def test_a_planted_group_difference_is_in_the_codes(design, level):
    knobs = dict(design=design, effect_level=level, conversations=24)
    if design == "cluster":
        knobs |= dict(clusters=6, cast=6)
    unit = "conversation" if design == "between" else "speaker"

    def gap(effect):
        f = generate(plain(f"g-{design}", group_effect=effect, **knobs), 1).frame
        x = (f["Claim"] - f["Plan"]).groupby([f[unit], f["condition"]]).mean()
        means = x.groupby(level="condition").mean()
        return means["B"] - means["A"]

    assert abs(gap(0.0)) < 0.08
    assert gap(1.5) > 0.2  # more argument, less organising in the later group


def test_group_designs_and_shares():
    between = generate(plain("d", shares=(0.25, 0.75)), 1).frame
    per_conversation = between.groupby("conversation")["condition"].agg(["nunique", "first"])
    assert (per_conversation["nunique"] == 1).all()
    assert per_conversation["first"].value_counts().to_dict() == {"B": 12, "A": 4}
    within = generate(plain("d", design="within", speakers=(4, 6)), 1).frame
    assert (within.groupby("conversation")["condition"].nunique() == 2).all()
    three = generate(plain("d", groups=3, conversations=18), 1).frame
    assert three.groupby("condition")["conversation"].nunique().to_dict() == {
        "A": 6,
        "B": 6,
        "C": 6,
    }


def test_a_higher_cluster_holds_several_conversations_and_their_speakers():
    sc = plain("plays", conversations=24, clusters=6, cast=6, design="cluster", cluster_sd=0.5)
    table = generate(sc, 1)
    f = table.frame
    assert table.cluster == "play"
    assert (f.groupby("play")["conversation"].nunique() == 4).all()
    assert (f.groupby("conversation")["play"].nunique() == 1).all()
    assert (f.groupby("speaker")["play"].nunique() == 1).all()  # a cast stays in its play
    spoken = f.groupby("speaker")["conversation"].nunique()
    assert (spoken >= 2).mean() > 0.7  # most characters speak in several scenes
    assert (f.groupby("play")["condition"].nunique() == 1).all()
    assert f.groupby("condition")["play"].nunique().to_dict() == {"A": 3, "B": 3}


@pytest.mark.parametrize("lags", [(1, 1), (2, 2), (3, 6), (12, 12), (15, 15)], ids=str)
def test_an_echo_repeats_the_leaders_line_at_the_lag(lags):
    sc = plain("echo", lines=(150, 300), echo_rates=(0.4,), echo_lags=(lags,))
    table = generate(sc, 2)
    f = table.frame
    assert len(table.echoes) == sc.conversations
    repeats, lines, found, control = 0, 0, [], []
    for e in table.echoes:
        mine = int(((f["conversation"] == e.conversation) & (f["speaker"] == e.follower)).sum())
        found.append(repeat_share(f, table.codes, e.conversation, e.leader, e.follower, lags))
        assert found[-1] >= e.repeats / mine  # every planted repeat is where the lag says
        repeats, lines = repeats + e.repeats, lines + mine
        # Another speaker of the conversation in the leader's place: only chance equalities.
        g = f[f["conversation"] == e.conversation]
        third = next(s for s in g["speaker"].unique() if s not in (e.leader, e.follower))
        control.append(repeat_share(f, table.codes, e.conversation, third, e.follower, lags))
    # The rate, less the follower's lines before the leader has spoken `lag` lines earlier.
    assert 0.3 < repeats / lines <= 0.42
    assert np.mean(found) > np.mean(control) + 0.25


def test_the_echo_grid_and_the_single_echo():
    grid = next(s for s in SCENARIOS if s.name == "echo-grid")
    seen = {(e.rate, e.lags) for seed in (1, 2) for e in generate(grid, seed).echoes}
    assert len(seen) == 15  # every rate × lag combination within two tables
    single = next(s for s in SCENARIOS if s.name == "echo-single")
    table = generate(single, 1)
    (e,) = table.echoes
    assert e.lines == 600 == (table.frame["conversation"] == e.conversation).sum()


def test_stray_unit_and_nested_code():
    table = generate(plain("stray", stray_unit=True, nested=True), 1)
    f = table.frame
    lines = f.groupby("speaker").size()
    assert lines[lines == 1].index.tolist() == [table.stray]
    assert table.stray.endswith(" ") and table.stray.rstrip() in lines.index
    sub, parent = table.nested
    assert (f.loc[f[sub] == 1, parent] == 1).all()  # the sub-code only where the parent is
    assert 0.35 < f.loc[f[parent] == 1, sub].mean() < 0.65


@pytest.mark.parametrize(
    "knobs",
    [
        dict(groups=1),
        dict(shares=(0.5, 0.4)),
        dict(design="cluster", clusters=1),
        dict(conversations=10, clusters=3, design="cluster"),
        dict(design="within", group_effect=1.0, effect_level="conversation"),
        dict(echo_rates=(0.3,)),
        dict(ar=1.0),
        dict(clusters=4, design="between"),
    ],
    ids=str,
)
def test_inconsistent_knobs_are_refused(knobs):
    with pytest.raises(ValueError):
        plain("bad", **knobs)


# --- the runner ---------------------------------------------------------------------------


@pytest.mark.parametrize(("k", "n"), [(0, 10), (1, 10), (25, 500), (499, 500), (7, 7)])
def test_wilson_interval_matches_statsmodels(k, n):
    proportion = pytest.importorskip("statsmodels.stats.proportion")
    low, high = proportion.proportion_confint(k, n, alpha=0.05, method="wilson")
    assert measures.wilson(k, n) == pytest.approx((low, high), abs=1e-12)


@pytest.fixture(scope="module")
def small():
    """One small table with groups, drift, following and a nested code, and its analysis."""
    sc = plain(
        "small",
        conversations=8,
        lines=(60, 100),
        conversation_sd=0.5,
        drift=1.5,
        nested=True,
        echo_rates=(0.5,),
        echo_lags=((2, 3),),
        permutations=99,
    )
    table = generate(sc, 1)
    analysis = zavorer.analyze(table.frame, runner.columns_for(table), runner.settings_for(sc, 1))
    return sc, table, analysis


def test_statements_are_the_claims_and_the_unit_level_description(small):
    sc, table, a = small
    rows, source = claims.statements(a)
    assert source == "claims.csv"
    claimed = rows[rows["kind"] == "claim"].reset_index(drop=True)
    written = a.tables()["claims.csv"]
    assert claimed["passed"].tolist() == written["passed"].tolist()
    assert claimed["claim"].tolist() == written["claim"].tolist()
    # Following claims name their pair in the subject: the pair is read back from it.
    following = claimed[claimed["section"] == "following"]
    assert following["leader"].notna().all() and following["follower"].notna().all()
    described = rows[rows["kind"] == "description"]
    assert set(described["test"]) == {"Welch t on units", "Wilcoxon rank-sum on units"}
    labelled = claims.label(rows, sc, table)
    planted = labelled[(labelled["truth"] == "effect") & (labelled["section"] == "following")]
    # One claim per planted echo whose pair was tested (not every echoing pair is estimable).
    f = a.tables()["following.csv"].set_index(["conversation", "leader", "follower"])
    tested = [
        e
        for e in table.echoes
        if np.isfinite(f.loc[(e.conversation, e.leader, e.follower), "p_value"])
    ]
    assert 0 < len(planted) == len(tested)


def test_labels_say_what_was_planted(small):
    sc, table, a = small
    rows, source = claims.statements(a)
    labelled = claims.label(rows, sc, table)
    tested = labelled[labelled["test"].str.contains("permutation", na=False)]
    planted = {(e.conversation, e.leader, e.follower) for e in table.echoes}
    for r in tested.itertuples():
        key = (r.conversation, r.leader, r.follower)
        reverse = (r.conversation, r.follower, r.leader)
        assert r.truth == ("effect" if key in planted else "" if reverse in planted else "null")
    effect = tested[tested["truth"] == "effect"]
    assert (effect["echo_lag"] == "2–3").all() and (effect["echo_rate"] == 0.5).all()
    by_section = labelled.groupby("section")["truth"].agg(set).to_dict()
    assert by_section["groups"] == {"null"} and by_section["drift"] == {"effect"}
    assert by_section["nesting"] == {"effect"}  # the one nested pair is the planted one


def test_claims_are_matched_to_their_pair_by_name():
    following = pd.DataFrame(
        {
            "conversation": ["c01", "c01", "c11"],
            "leader": ["c01-s1", "c01-s2", "c11-s1"],
            "follower": ["c01-s2", "c01-s1", "c11-s2"],
            "best_lag": [3, -2, 1],
            "result": ["follows", "precedes", "follows"],
        }
    )
    found = pd.DataFrame(
        {
            "section": ["following", "following", "following", "groups"],
            "subject": [
                "c01: c01-s2 → c01-s1",
                "c11: c11-s1 follows c11-s2",
                "all pairs",
                "A vs B",
            ],
        }
    )
    out = claims._pairs_of_claims(found, following)
    assert out["leader"].tolist()[:2] == ["c01-s2", "c11-s1"]
    assert out["best_lag"].tolist()[:2] == [-2, 1]
    assert out["conversation"].isna().tolist()[2:] == [True, True]


def test_runs_are_cached_and_resumed(tmp_path, monkeypatch):
    sc = plain("tiny", conversations=4, lines=(30, 40), speakers=(2, 3), tables=0.5)
    n, analysed = runner.run([sc], tables=4, jobs=1, cache=tmp_path, log=sys.stdout)
    assert n == {"tiny": 2} and analysed == 2  # a power share of four tables
    assert len(list(tmp_path.rglob("*.json.gz"))) == 2
    rows, meta = runner.load([sc], n, tmp_path)
    assert meta["seed"].tolist() == [1, 2]
    # What the cache gives back is what the analysis said.
    direct, _ = runner.analyse(sc, 2)
    cached = rows[rows["seed"] == 2].reset_index(drop=True)
    for column in ("kind", "section", "test", "truth", "passed", "leader", "result"):
        assert cached[column].tolist() == direct[column].tolist(), column
    np.testing.assert_array_equal(cached["p"].astype(float), direct["p"].astype(float))

    def fail(*args):
        raise AssertionError("a cached table was analysed again")

    monkeypatch.setattr(runner, "_analyse_all", fail)
    assert runner.run([sc], tables=4, jobs=1, cache=tmp_path, log=sys.stdout) == (n, 0)


def test_the_command_writes_the_page_and_shows_a_baseline(tmp_path):
    argv = ["--tables", "1", "--jobs", "1", "--only", "few-conversations-6"]
    argv += ["--cache", str(tmp_path / "cache"), "--docs", str(tmp_path)]
    assert runner.main(argv) == 0
    text = (tmp_path / "calibration.md").read_text()
    assert "| few-conversations-6 | 1 |" in text and "## Before" not in text
    assert "| groups (description) | Welch t on units | P(p ≤ .05) |" in text  # at a glance
    metrics = measures.read_metrics(tmp_path / "calibration.csv")
    welch = metrics[(metrics["test"] == "Welch t on units") & (metrics["measure"] == "p <= .05")]
    assert welch["axis"].tolist() == ["1", "2"] and (welch["n"] == 1).all()
    # An earlier run of other code is shown beside this one; this run itself is not.
    metrics.assign(commit="0000000").to_csv(tmp_path / "before.csv", index=False)
    assert runner.main(argv + ["--baseline", str(tmp_path / "calibration.csv")]) == 0
    assert "## Before" not in (tmp_path / "calibration.md").read_text()
    assert runner.main(argv + ["--baseline", str(tmp_path / "before.csv")]) == 0
    assert "## Before: commit 0000000 (claims.csv)" in (tmp_path / "calibration.md").read_text()


def test_measures_are_counted_per_test_axis_and_table():
    def row(seed, section, test, axis, p, passed, truth="null", **more):
        return (
            dict(
                scenario="s",
                seed=seed,
                kind="claim",
                section=section,
                test=test,
                axis=axis,
                level="x",
                p=p,
                passed=passed,
                truth=truth,
                claim=None,
                best_lag=None,
                result=None,
                echo_lag="",
                echo_rate=np.nan,
                echo_lines=np.nan,
            )
            | more
        )

    rows = pd.DataFrame(
        [
            row(1, "groups", "t", 1, 0.01, True),
            row(2, "groups", "t", 1, 0.20, False),
            row(3, "groups", "t", 1, np.nan, False),  # no p-value: counted as a claim only
            row(1, "following", "perm", None, 0.004, True),
            row(1, "following", "perm", None, 0.03, False),
            row(2, "following", "perm", None, 0.5, False),
            row(
                1,
                "following",
                "perm",
                None,
                0.001,
                True,
                truth="effect",
                best_lag=2,
                result="follows",
                echo_lag="2",
                echo_rate=0.5,
                echo_lines=130,
            ),
            row(
                2,
                "following",
                "perm",
                None,
                0.2,
                False,
                truth="effect",
                best_lag=2,
                result="follows",
                echo_lag="2",
                echo_rate=0.5,
                echo_lines=150,
            ),
            row(
                3,
                "run",
                "report is formatted",
                None,
                np.nan,
                False,
                truth="",
                kind="error",
                claim="AssertionError: x",
            ),
        ]
    )
    meta = pd.DataFrame(dict(scenario="s", seed=[1, 2, 3], seconds=1.0, lines=100))
    m = (
        measures.aggregate(rows, meta)
        .set_index(["section", "test", "truth", "measure"])
        .sort_index()
    )
    assert m.loc[("groups", "t", "null", "p <= .05"), ["k", "n"]].tolist() == [1, 2]
    assert m.loc[("groups", "t", "null", "passed"), ["k", "n"]].tolist() == [1, 3]
    following = m.loc[("following", "perm", "null")]
    assert following.loc["p <= .01", ["k", "n"]].tolist() == [1, 3]
    assert following.loc["tables with a pass", ["k", "n"]].tolist() == [1, 3]
    assert following.loc["p <= .05", "meets"] == "no"  # 2 of 3 against at most 5.5 %
    power = m.loc[("following power", "perm", "effect")]
    assert power.loc["found", ["k", "n"]].tolist() == [1, 2]
    assert power.loc["found at the planted lag", "k"] == 1
    assert power.loc["labelled follows", "k"] == 2
    grid = page.guidance_matrix(measures.aggregate(rows, meta), scenario="s")
    assert grid[2] == "| 2 | 120–239 | 50 % (50 %) |"
    failing = m.loc[("run", "report is formatted", "", "tables failing")]
    assert [failing["k"], failing["n"], failing["detail"]] == [1, 3, "AssertionError: x"]


@pytest.mark.parametrize(
    ("truth", "kind", "section", "measure", "expected"),
    [
        ("null", "claim", "groups", "p <= .05", (0.025, 0.07)),
        ("null", "claim", "following", "p <= .05", (0.025, 0.055)),
        ("null", "claim", "following", "p <= .01", (0.0, 0.013)),
        ("null", "claim", "following", "tables with a pass", (0.0, 0.07)),
        ("null", "description", "groups", "p <= .05", None),
        ("effect", "claim", "groups", "passed", None),
    ],
)
def test_targets(truth, kind, section, measure, expected):
    assert measures.target(truth, kind, section, measure) == expected


# --- the claims on a few fixed-seed tables --------------------------------------------------

needs_claims = pytest.mark.skipif(
    "claims.csv" not in TABLE_NAMES,
    reason="needs claims.csv among the analysis's tables (not there yet)",
)


def statements_of(scenario, seeds):
    frames = []
    for seed in seeds:
        rows, meta = runner.analyse(scenario, seed)
        assert meta["source"] == "claims.csv"
        frames.append(rows.assign(seed=seed))
    return pd.concat(frames, ignore_index=True)


@needs_claims
@pytest.mark.parametrize(
    ("knobs", "tables", "bound"),
    [
        # Groups and following under a shared drift (drift itself is planted here).
        (dict(drift=DRIFT["moderate"], permutations=99), 30, 0.2),
        # Groups and drift without one.
        (dict(), 20, 0.25),
    ],
    ids=["shared-drift", "no-drift"],
)
def test_claims_hold_their_error_rate_on_null_tables(knobs, tables, bound):
    sc = plain(
        "ci-null",
        conversations=10,
        lines=(50, 90),
        conversation_sd=0.5,
        speaker_sd=0.4,
        latent_sd=1.2,
        ar=0.85,
        **knobs,
    )
    rows = statements_of(sc, range(1, tables + 1))
    assert (rows["kind"] != "error").all()
    claimed = rows[(rows["kind"] == "claim") & (rows["truth"] == "null")]
    claimed = claimed.assign(axis=claimed["axis"].map(measures._axis))
    sections = {"groups", "following"} if sc.permutations else {"groups", "drift"}
    assert sections <= set(claimed["section"])
    for (section, test, axis), group in claimed.groupby(["section", "test", "axis"]):
        share = group.groupby("seed")["passed"].any().mean()
        assert share <= bound, (
            f"{section}: {test} (axis {axis or '—'}) passes in {share:.0%} of null tables"
        )


@needs_claims
def test_a_planted_group_difference_is_found():
    sc = plain("ci-groups", conversations=10, lines=(50, 90), conversation_sd=0.3, group_effect=2.0)
    rows = statements_of(sc, range(1, 11))
    groups = rows[(rows["kind"] == "claim") & (rows["section"] == "groups")]
    assert groups.groupby("seed")["passed"].any().mean() >= 0.7


@needs_claims
def test_a_planted_echo_at_lag_1_is_found():
    sc = plain(
        "ci-echo",
        conversations=4,
        lines=(250, 300),
        speakers=(3, 3),
        echo_rates=(0.5,),
        echo_lags=((1, 1),),
        permutations=999,
    )
    rows = statements_of(sc, (1, 2, 3))
    planted = rows[
        (rows["section"] == "following")
        & (rows["truth"] == "effect")
        & (rows["kind"] == "claim")
        & rows["p"].notna()
    ]
    assert len(planted) == 12 and planted["passed"].mean() >= 0.75
    at_lag = planted.loc[planted["passed"], "best_lag"]
    assert (at_lag == 1).mean() >= 0.75


def test_a_crash_of_the_report_is_a_row_not_the_end_of_the_run(monkeypatch, small):
    sc, table, a = small

    def broken(analysis):
        raise AssertionError("boom\nsecond line")

    monkeypatch.setattr(zavorer, "format_report", broken)
    rows, _ = claims.statements(a)
    errors = rows[rows["kind"] == "error"]
    assert errors["claim"].tolist() == ["AssertionError: boom"]
    assert not math.isnan(rows.loc[rows["section"] == "groups", "p"].iloc[0])
