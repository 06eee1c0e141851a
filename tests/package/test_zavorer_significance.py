"""The permutation test of following, and its q-values, against brute-force references."""

import itertools
import math

import numpy as np
import pytest
from scipy.spatial.distance import cdist
from scipy.stats import false_discovery_control

from _ovik import trajectory
from zavorer.following import Following, with_q_values
from zavorer.significance import STOP_AFTER, distances, pair_stream, pair_test


def reference_statistic(follower, leader, fol_times, lead_times, max_lag):
    """S from the core's own sweep: d(−l*) − d(l*) at the best positive lag l*."""
    sweep = trajectory.sweep_signed_turn_lags(
        np.ascontiguousarray(follower),
        np.ascontiguousarray(leader),
        np.asarray(fol_times, dtype=np.float64),
        np.asarray(lead_times, dtype=np.float64),
        max_lag=max_lag,
    )
    lags, d, n = sweep["lags"], sweep["mean_distances"], sweep["valid_counts"]
    positive = [(d[k], lags[k]) for k in range(len(lags)) if lags[k] > 0 and n[k] > 0]
    if not positive:
        return math.nan
    best = min(positive)[1]  # the smallest distance, ties to the shortest lag
    return float(d[lags == -best][0] - d[lags == best][0])


def brute_force_p(follower, leader, fol_times, lead_times, max_lag):
    """The exact p-value: every ordering of the follower's points, each swept by the core."""
    observed = reference_statistic(follower, leader, fol_times, lead_times, max_lag)
    reach = observed - 1e-9 * (1 + abs(observed))
    stats = [
        reference_statistic(follower[list(p)], leader, fol_times, lead_times, max_lag)
        for p in itertools.permutations(range(len(follower)))
    ]
    return observed, float(np.mean(np.array(stats) >= reach))


def conversation(rng, lines, echo, drift=0.0):
    """A two-speaker conversation in the plane; the follower copies the leader 3 lines back."""
    who = rng.choice(2, size=lines, p=[0.5, 0.5])
    t = np.linspace(0.0, 1.0, lines)
    points = rng.normal(size=(lines, 2)) * 0.5 + drift * t[:, None]
    for k in range(3, lines):
        if who[k] == 1 and who[k - 3] == 0 and rng.random() < echo:
            points[k] = points[k - 3]
    lead, fol = np.flatnonzero(who == 0), np.flatnonzero(who == 1)
    return points[fol], points[lead], fol.astype(float), lead.astype(float)


@pytest.mark.parametrize("seed", range(6))
def test_exact_p_value_equals_every_permutation_swept_by_the_core(seed):
    rng = np.random.default_rng(seed)
    follower = rng.normal(size=(6, 2)).round(1)  # rounded: ties between orderings happen
    leader = rng.normal(size=(7, 2)).round(1)
    fol_times, lead_times = np.sort(rng.choice(20, 6, replace=False)), np.arange(20)[::3][:7]
    lead_times = np.setdiff1d(lead_times, fol_times)[:7].astype(float)
    leader = leader[: len(lead_times)]
    observed, exact = brute_force_p(follower, leader, fol_times, lead_times, 4)
    # 6! = 720 orderings are fewer than the 999 permutations asked for: all are taken.
    test = pair_test(follower, leader, fol_times, lead_times, 4, 999, pair_stream(0, "c"))
    assert test.exact and test.permutations == 720
    assert test.statistic == pytest.approx(observed, abs=1e-12)
    assert test.p_value == exact


def test_monte_carlo_p_value_agrees_with_the_exact_one():
    rng = np.random.default_rng(7)
    follower, leader, ft, lt = conversation(rng, 17, echo=0.9)
    follower, ft = follower[:8], ft[:8]  # 8! = 40,320 orderings
    _, exact = brute_force_p(follower, leader, ft, lt, 5)
    test = pair_test(follower, leader, ft, lt, 5, 3999, pair_stream(1, "c", "a", "b"))
    assert not test.exact
    if test.permutations == 3999:
        b = round(test.p_value * 4000) - 1  # the form (1 + b) / (1 + N)
        assert test.p_value == (1 + b) / 4000
        assert abs(test.p_value - exact) < 4 * math.sqrt(exact * (1 - exact) / 3999) + 1e-3
    else:  # stopped early: Besag and Clifford's p = h / draws
        assert test.p_value == STOP_AFTER / test.permutations
        assert exact > 0.01


def test_a_clear_null_stops_early_and_an_echo_does_not():
    rng = np.random.default_rng(3)
    null = conversation(rng, 120, echo=0.0)
    echo = conversation(rng, 120, echo=0.8)
    quiet = pair_test(*null, 10, 999, pair_stream(5, "null"))
    loud = pair_test(*echo, 10, 999, pair_stream(5, "echo"))
    assert quiet.permutations < 999 and quiet.p_value == STOP_AFTER / quiet.permutations
    assert loud.permutations == 999 and loud.p_value == 1 / 1000


def test_shared_drift_is_not_following():
    # Both speakers move far across the plane over the conversation, with no echo: points
    # near in time are near in space, at negative and positive lags alike.
    rng = np.random.default_rng(11)
    p = [
        pair_test(*conversation(rng, 150, echo=0.0, drift=4.0), 10, 199, pair_stream(k, "d"))
        for k in range(40)
    ]
    low = sum(t.p_value < 0.05 for t in p)
    assert low <= 6, [t.p_value for t in p]


def test_p_values_are_uniform_under_the_null():
    rng = np.random.default_rng(12)
    p = np.array(
        [
            pair_test(*conversation(rng, 80, echo=0.0), 6, 99, pair_stream(k, "u")).p_value
            for k in range(300)
        ]
    )
    # Monte Carlo p-values are valid: P(p ≤ a) ≤ a, up to sampling error of 300 pairs.
    for a in (0.05, 0.2, 0.5):
        assert np.mean(p <= a) <= a + 3 * math.sqrt(a * (1 - a) / 300)


def test_the_seed_and_the_pair_fix_the_draws():
    rng = np.random.default_rng(4)
    data = conversation(rng, 90, echo=0.3)
    runs = [pair_test(*data, 8, 499, pair_stream(9, "c", "a", "b")) for _ in range(2)]
    assert runs[0] == runs[1]
    others = {pair_test(*data, 8, 499, pair_stream(s, "c", "a", "b")).p_value for s in range(8)}
    assert len(others) > 1  # the seed matters
    assert pair_stream(1, "c", "a", "b").random() != pair_stream(1, "c", "b", "a").random()
    assert pair_stream(1, "ab", "c").random() != pair_stream(1, "a", "bc").random()


@pytest.mark.parametrize(
    "case",
    [
        "no positive lag matched",  # the leader speaks only after the follower
        "no permutations",
        "one follower line",
    ],
)
def test_untestable_pairs_have_no_p_value(case):
    follower, leader = np.eye(3)[:2], np.eye(3)
    if case == "no positive lag matched":
        test = pair_test(follower, leader, [0.0, 1.0], [5.0, 6.0, 7.0], 2, 99, pair_stream(0))
        assert math.isnan(test.statistic) and math.isnan(test.p_value)
    elif case == "no permutations":
        test = pair_test(follower, leader, [5.0, 6.0], [0.0, 1.0, 2.0], 2, 0, pair_stream(0))
        assert not math.isnan(test.statistic) and math.isnan(test.p_value)
    else:
        test = pair_test(follower[:1], leader, [5.0], [0.0, 1.0, 2.0], 2, 99, pair_stream(0))
        assert math.isnan(test.p_value)
    assert test.permutations == 0


def test_distances_equal_scipy_and_copies_are_exactly_zero():
    rng = np.random.default_rng(2)
    a = rng.random((9, 21))
    a /= np.linalg.norm(a, axis=1, keepdims=True)
    b = np.vstack([a[3], rng.random((4, 21)), a[7], np.zeros(21)])
    got = distances(a, b)
    np.testing.assert_allclose(got, cdist(a, b), rtol=1e-12, atol=1e-7)
    assert got[3, 0] == 0.0 and got[7, 5] == 0.0


def test_q_values_are_benjamini_hochberg_over_the_tested_pairs():
    rng = np.random.default_rng(8)
    p = rng.random(30) ** 3
    p[[4, 11]] = np.nan  # not estimable
    pairs = [
        Following("c", f"a{k}", "b", 9, 9, "follows", 2, 0.1, 0.2, 5, 10, 0.1, 99, float(v))
        for k, v in enumerate(p)
    ]
    q = np.array([f.q_value for f in with_q_values(pairs)])
    tested = ~np.isnan(p)
    np.testing.assert_array_equal(q[tested], false_discovery_control(p[tested], method="bh"))
    assert np.isnan(q[~tested]).all()


def test_ties_count_as_reaching_the_observed_statistic():
    # Every line of the follower alike: every ordering has the observed statistic, so p = 1,
    # on the exact route (5 lines) and the Monte Carlo one (40 lines) alike.
    rng = np.random.default_rng(6)
    leader = rng.random((50, 3))
    for n in (5, 40):
        follower = np.tile([0.6, 0.0, 0.8], (n, 1))
        times = np.arange(1.0, 2 * n, 2.0)
        test = pair_test(follower, leader, times, np.arange(0.0, 100, 2.0), 4, 999, pair_stream(0))
        assert test.p_value == 1.0, (n, test)
