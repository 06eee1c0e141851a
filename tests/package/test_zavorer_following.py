"""Following: one test per ordered pair, its results, its q-values and its resolution."""

import math
import pickle

import numpy as np
import pandas as pd
from scipy.stats import false_discovery_control

import zavorer
from zavorer.load.table import CodedTable
from zavorer.steps.following import Following, follow, line_networks, with_q_values

CODES = ["A", "B", "C", "D", "E"]


def talk(rng, lines, speakers=4, echo=None, drift=0.0, conversation="x"):
    """One conversation of random turns; ``echo = (leader, follower, lag, rate)`` makes the
    follower repeat the leader's latest line at least ``lag`` lines earlier in a share of its
    lines; ``drift`` moves every speaker's code probabilities over the conversation."""
    who = [int(rng.integers(speakers))]
    for _ in range(lines - 1):
        k = int(rng.integers(speakers - 1))
        who.append(k if k < who[-1] else k + 1)
    who = np.array(who)
    t = np.linspace(-0.5, 0.5, lines)[:, None]
    tilt = np.linspace(-1.0, 1.0, len(CODES))[None, :]
    p = 1.0 / (1.0 + np.exp(-(-0.3 + drift * t * tilt)))
    codes = (rng.random((lines, len(CODES))) < p).astype(float)
    if echo is not None:
        leader, follower, lag, rate = echo
        for k in np.flatnonzero(who == follower):
            before = np.flatnonzero(who[: max(k - lag + 1, 0)] == leader)
            if len(before) and rng.random() < rate:
                codes[k] = codes[before[-1]]
    frame = pd.DataFrame(codes.astype(int), columns=CODES)
    frame.insert(0, "line", np.arange(lines))
    frame.insert(0, "speaker", [f"{conversation}-s{w}" for w in who])
    frame.insert(0, "conversation", conversation)
    frame.insert(0, "condition", "g")
    return frame


def block_of(frame):
    return CodedTable(
        codes=CODES,
        values=frame[CODES].to_numpy(np.float64),
        unit=frame.speaker.to_numpy().astype(str),
        conversation=frame.conversation.to_numpy().astype(str),
        group=frame.condition.to_numpy().astype(str),
        line=frame.line.to_numpy(np.float64),
    )


def test_an_immediate_reply_is_lag_1(rng):
    frame = talk(rng, 240, echo=(0, 1, 1, 0.5))
    found = {(f.leader, f.follower): f for f in follow(block_of(frame), permutations=999)}
    echo = found["x-s0", "x-s1"]
    assert echo.best_lag == 1 and echo.p_value <= 0.002 and echo.distance_back < echo.distance_ahead
    # The sweep shown is the test's: its distances back and ahead at the pair's lag.
    L = echo.max_lag
    assert echo.sweep[L + 1] == echo.distance_back and echo.sweep[L - 1] == echo.distance_ahead
    assert math.isnan(echo.sweep[L])  # lag 0: a leader never speaks on the follower's line
    assert echo.contrast[0] == echo.statistic == max(c for c in echo.contrast if c == c)


def pair(block, leader="x-s0", follower="x-s1", **options):
    return next(f for f in follow(block, **options) if (f.leader, f.follower) == (leader, follower))


def test_an_echo_beyond_the_lags_tried_is_said_to_lie_beyond(rng):
    # Two speakers taking turns; the follower repeats the leader's line 7 lines back.
    block = block_of(talk(rng, 600, speakers=2, echo=(0, 1, 7, 0.9)))
    # The leader's latest line at least 6 back is the echoed one: tried up to 5, the contrast
    # peaks beyond the lags tried, and the pair says so.
    edge = pair(block, max_lag=5, permutations=0)
    assert edge.best_lag <= 5 and edge.beyond
    # Tried up to 6, the echo's lag is the largest tried but no further lag does better: it is
    # not beyond; tried further, the lag is still the shortest that reaches the echoed line.
    assert pair(block, max_lag=6, permutations=0).best_lag == 6
    assert not pair(block, max_lag=6, permutations=0).beyond
    wide = pair(block, max_lag=10, permutations=0)
    assert wide.best_lag == 6 and not wide.beyond
    # An echo far beyond the lags tried is not reported at a smaller lag by chance.
    far = block_of(talk(rng, 600, speakers=2, echo=(0, 1, 15, 0.9)))
    assert pair(far, max_lag=6, permutations=999).p_value > 0.01
    # An echo a little beyond the lags tried, at 12 with lags up to 10, is marked whatever lag
    # inside the range its contrast happens to peak at.
    near = block_of(talk(rng, 600, speakers=2, echo=(0, 1, 12, 0.9)))
    assert pair(near, max_lag=10, permutations=0).beyond
    assert not pair(near, max_lag=14, permutations=0).beyond


def test_pairs_are_not_estimable_with_few_lines_or_outside_the_space(rng):
    frame = talk(rng, 60, speakers=3)
    block = block_of(frame)
    got = {(f.leader, f.follower): f for f in follow(block, min_lines=5, placed={"x-s0", "x-s1"})}
    for (a, b), f in got.items():
        assert (f.result == "not estimable") == ("x-s2" in (a, b))
        assert (f.best_lag is None) == ("x-s2" in (a, b))
    assert all(f.result == "not tested" for k, f in got.items() if "x-s2" not in k)
    many = {f.result for f in follow(block, min_lines=1000)}
    assert many == {"not estimable"}


def test_the_draws_are_the_pairs_own(rng):
    block = block_of(talk(rng, 200, echo=(0, 1, 3, 0.25)))
    runs = [follow(block, permutations=499, seed=5) for _ in range(2)]
    assert pickle.dumps(runs[0]) == pickle.dumps(runs[1])  # NaN at lag 0 equals itself
    others = {tuple(f.p_value for f in follow(block, permutations=499, seed=s)) for s in range(4)}
    assert len(others) > 1  # the seed matters
    # A pair's draws do not depend on the other pairs tested beside it.
    alone = follow(block, permutations=499, seed=5, placed={"x-s0", "x-s1"})
    pick = {(f.leader, f.follower): f.p_value for f in runs[0]}
    for f in alone:
        if f.result != "not estimable":
            assert f.p_value == pick[f.leader, f.follower]


def test_results_follow_the_correction_and_the_reverse_pair(rng):
    pairs = []
    for k, p in enumerate([0.001, 0.2, 0.03, math.nan, 0.04, 0.9]):
        pairs.append(
            Following(
                "c",
                f"u{k}",
                f"u{k + 1}" if k != 1 else "u0",
                9,
                9,
                "not tested",
                1,
                False,
                0.1,
                5,
                0.2,
                0.3,
                4,
                99,
                p,
            )
        )
    # u1 → u0 is the reverse of u0 → u1, which follows.
    got = with_q_values(pairs, alpha=0.05)
    q = got.column("q_value")
    tested = np.isfinite(got.column("p_value"))
    np.testing.assert_allclose(q[tested], false_discovery_control(got.column("p_value")[tested]))
    assert list(got.column("result")) == [
        "follows",
        "precedes",
        "not significant",
        "not tested",
        "not significant",
        "not significant",
    ]


def test_a_clear_echo_among_many_pairs_is_resolved_for_the_correction(rng):
    # One echo among 20 conversations of four speakers (240 pairs): with 99 permutations its p
    # is at best 0.01, which 240 pairs never let pass; further draws resolve it.
    frames = [talk(rng, 120, conversation=f"c{k:02d}") for k in range(1, 20)]
    frames.append(talk(rng, 400, echo=(0, 1, 2, 0.6), conversation="c00"))
    frame = pd.concat(frames, ignore_index=True)
    settings = zavorer.Settings(permutations=99, min_unit_lines=1, max_permutations=99_999)
    result = zavorer.analyze(frame, settings=settings)
    echo = next(
        f
        for f in result.following
        if (f.conversation, f.leader, f.follower) == ("c00", "c00-s0", "c00-s1")
    )
    assert echo.result == "follows" and echo.permutations > 99
    assert echo.p_value <= 0.05 / 240
    # A cap below what the correction needs is said.
    capped = zavorer.analyze(
        frame, settings=zavorer.Settings(permutations=99, min_unit_lines=1, max_permutations=999)
    )
    assert any("Settings(max_permutations=...) can raise the cap" in n for n in capped.notes)


def test_shared_drift_is_not_following(rng):
    # Every speaker's codes move over the conversation, nobody echoes: the permutations within
    # blocks keep the drift, so the pairs' p-values stay valid.
    p = []
    for k in range(30):
        block = block_of(talk(rng, 160, drift=6.0, conversation=f"d{k}"))
        p += [f.p_value for f in follow(block, permutations=199, seed=k) if f.p_value == f.p_value]
    p = np.array(p)
    assert np.mean(p <= 0.05) <= 0.05 + 3 * math.sqrt(0.05 * 0.95 / len(p))


def test_line_networks_are_the_lines_own_normalised_pairs():
    values = np.array([[1.0, 1.0, 0.0], [1.0, 1.0, 1.0], [0.0, 0.0, 1.0]])
    got = line_networks(values)
    np.testing.assert_allclose(got[0], [1.0, 0.0, 0.0])
    np.testing.assert_allclose(got[1], np.ones(3) / np.sqrt(3))
    np.testing.assert_array_equal(got[2], np.zeros(3))


def test_blocks_are_what_the_report_says(sample_analysis):
    assert "within blocks of 16 consecutive lines" in zavorer.format_report(sample_analysis)
    every = zavorer.analyze(
        "data/discourse.csv", settings=zavorer.Settings(permute_within=0, permutations=99)
    )
    assert "permuted among all its lines" in zavorer.format_report(every)
