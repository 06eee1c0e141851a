"""The steps of the analysis against hand values and NumPy/SciPy."""

import numpy as np
import pandas as pd
import pytest

import zavorer
from _ovik import nesting
from zavorer.steps.connections import connection_rows
from zavorer.steps.nesting import (
    cooccurrence,
    find_nesting,
    nesting_from_cooccurrence,
    nesting_rule,
)
from zavorer.steps.trajectories import Trajectory, pair_distance

CODES3 = ["Data", "Design", "Tools"]


def test_window_readings_on_a_line_of_data_then_a_line_of_design():
    # Data alone, then Design alone: only the 'across' reading connects them.
    values = np.array([[1.0, 0, 0], [0, 1.0, 0]])
    within = connection_rows(values, window=2, connect="within")
    across = connection_rows(values, window=2, connect="across")
    # Connection order: Data & Design, Data & Tools, Design & Tools.
    np.testing.assert_array_equal(within, [[0, 0, 0], [0, 0, 0]])
    np.testing.assert_array_equal(across, [[0, 0, 0], [1, 0, 0]])


def test_across_reading_against_numpy(rng):
    values = (rng.random((30, 4)) < 0.5).astype(float) * rng.integers(1, 3, (30, 4))
    window = 3
    got = zavorer.window_connections(values, window)
    i, j = np.triu_indices(4, k=1)
    order = np.lexsort((i, j))  # column by column, ascending rows: the connection order
    i, j = i[order], j[order]
    for n in range(30):
        context = values[max(0, n - window + 1) : n].sum(axis=0)
        v = values[n]
        expected = v[i] * context[j] + v[j] * context[i] + v[i] * v[j]
        np.testing.assert_array_equal(got[n], expected)


def test_readings_coincide_for_a_window_of_one(rng):
    values = (rng.random((20, 5)) < 0.4).astype(float)
    np.testing.assert_array_equal(
        connection_rows(values, 1, "within"), connection_rows(values, 1, "across")
    )


def test_within_reading_pools_each_lines_products(rng):
    values = (rng.random((12, 4)) < 0.5).astype(float)
    own = zavorer.line_connections(values)
    pooled = connection_rows(values, 4, "within")
    for n in range(12):
        np.testing.assert_array_equal(pooled[n], own[max(0, n - 3) : n + 1].sum(axis=0))


def _coded(rng, lines, codes, rate):
    values = (rng.random((lines, codes)) < rate).astype(float)
    if codes > 3:
        values[:, 3] = values[:, 1] * (rng.random(lines) < 0.7)  # nested in code 1
    if codes > 5:
        values[:, 5] = values[:, 2]  # duplicate of code 2
    if codes > 6:
        values[:, 6] = 0  # never coded
    return values


@pytest.mark.parametrize("threshold, min_rows", [(0.95, 5), (0.6, 1), (1.0, 0), (0.8, 3)])
@pytest.mark.parametrize(
    "lines, codes, rate", [(60, 7, 0.4), (9, 5, 0.7), (0, 4, 0.5), (40, 1, 0.5)]
)
def test_the_one_nesting_rule_equals_nesting_candidates(
    rng, threshold, min_rows, lines, codes, rate
):
    # The rule runs on counts summed over any split of the lines (one process or many workers)
    # and must agree with the core's own search on the whole table.
    values = _coded(rng, lines, codes, rate)
    split = cooccurrence(values[: lines // 3]) + cooccurrence(values[lines // 3 :])
    pairs, containment, duplicates = nesting_rule(split, threshold, min_rows)
    core = nesting.nesting_candidates(values, threshold=threshold, min_rows=min_rows)
    np.testing.assert_array_equal(pairs, core.pairs)
    np.testing.assert_array_equal(containment, core.containment)
    np.testing.assert_array_equal(duplicates, core.duplicates)
    names = [f"c{k}" for k in range(codes)]
    assert nesting_from_cooccurrence(split, names, lines, threshold, min_rows) == find_nesting(
        values, names, threshold, min_rows
    )


def test_a_code_on_every_line_is_constant_not_a_parent_and_unused_codes_are_dropped():
    values = np.array([[1, 1, 0, 0], [1, 0, 1, 0], [1, 1, 1, 0], [1, 0, 1, 0], [1, 1, 0, 0]] * 3)
    report = find_nesting(values.astype(float), ["All", "A", "B", "Never"], min_rows=1)
    assert report.constant == ["All"] and report.never_used == ["Never"]
    assert report.pairs == []  # A and B would both be "nested" in the constant code
    assert report.dropped() == ["Never"] and report.kept() == [0, 1, 2]


def test_rank_biserial_sign_against_scipy(rng):
    stats = pytest.importorskip("scipy.stats")
    pts = rng.normal(size=(20, 2))
    pts[:10, 0] += 1.0  # group a lies higher on axis 1
    groups = ["a"] * 10 + ["b"] * 10
    c = zavorer.compare_groups(pts, groups, "a", "b")
    u = stats.mannwhitneyu(pts[:10], pts[10:], alternative="two-sided", method="asymptotic")
    np.testing.assert_allclose(c.U, u.statistic, rtol=0, atol=0)
    np.testing.assert_allclose(c.rank_biserial, 2 * u.statistic / 100 - 1, rtol=1e-15)
    assert c.rank_biserial[0] > 0 and c.t[0] > 0 and c.cohens_d[0] > 0


def _line(t0, t1, start, velocity):
    # x(t) = start + velocity·t, y = 0; t is the position in the conversation
    return Trajectory(
        unit="u",
        conversation="c",
        group="g",
        first_line=t0,
        last_line=t1,
        first_position=t0,
        last_position=t1,
        n_points=5,
        degree=1,
        coeffs_x=np.array([start, velocity]),
        coeffs_y=np.array([0.0]),
        start=np.array([start + velocity * t0, 0.0]),
        end=np.array([start + velocity * t1, 0.0]),
    )


def test_pair_distance_uses_only_the_shared_interval():
    a = _line(0.0, 10.0, 0.0, 1.0)
    b = _line(4.0, 20.0, 0.0, 0.5)
    d = pair_distance(a, b)
    assert (d.from_line, d.to_line) == (4.0, 10.0)
    # |t − t/2| averaged over [4, 10] = mean of t/2 = 3.5; outside the overlap it would differ.
    assert d.mean_distance == pytest.approx(3.5, rel=1e-12)
    assert np.isnan(pair_distance(a, _line(12.0, 20.0, 0.0, 1.0)).mean_distance)
    # Named in line numbers when the conversation's lines are given.
    lines = 100.0 + 10.0 * np.arange(21)
    d = pair_distance(a, b, lines)
    assert (d.from_line, d.to_line) == (140.0, 200.0) and d.mean_distance == pytest.approx(3.5)


def test_following_recovers_a_copy_with_points_and_times_aligned(rng):
    # b speaks every fifth line and repeats what a said two lines earlier; a says everything else.
    n = 80
    codes = (rng.random((n, 4)) < 0.5).astype(float)
    speaker = np.where(np.arange(n) % 5 == 4, "b", "a")
    codes[speaker == "b"] = codes[np.flatnonzero(speaker == "b") - 2]
    frame = pd.DataFrame(
        {"speaker": speaker, "conversation": "x", "condition": "g", "line": np.arange(n) + 1}
    )
    frame[list("ABCD")] = codes
    frame = pd.concat([frame, frame.assign(conversation="y", speaker=frame.speaker + "2")])
    result = zavorer.analyze(frame, settings=zavorer.Settings(max_lag=5))
    pair = [
        f for f in result.following if (f.conversation, f.leader, f.follower) == ("x", "a", "b")
    ][0]
    assert pair.best_lag == 2 and pair.result == "follows"
    assert pair.distance_back == 0.0 < pair.distance_ahead
    # Every line of b but the last has a line of a on both sides.
    assert pair.paired_lines == (speaker == "b").sum() - 1
    # The same lines numbered 10, 20, ... from 1000 follow at the same lag, in lines.
    odd = frame.assign(line=1000 + 10 * frame.line)
    again = zavorer.analyze(odd, settings=zavorer.Settings(max_lag=5))
    assert again.following == result.following


def test_a_unit_in_two_conversations_adds_both(tiny_frame):
    # Speakers a and b take part in both conversations; each conversation pools on its own.
    frame = tiny_frame.assign(speaker=["a", "b", "a", "b", "a", "b", "a", "b"], condition="g")
    other = tiny_frame.iloc[:4].assign(
        conversation="c3", speaker=["e", "f", "e", "f"], condition="h"
    )
    frame = pd.concat([frame, other], ignore_index=True)
    result = zavorer.analyze(frame, settings=zavorer.Settings(window=2, min_unit_lines=1))
    values = frame[CODES3].to_numpy(float)
    expected = np.zeros(3)
    for rows in (slice(0, 4), slice(4, 8)):
        pooled = connection_rows(values[rows], 2, "within")
        expected += pooled[frame.speaker.to_numpy()[rows] == "a"].sum(axis=0)
    np.testing.assert_array_equal(result.networks.loc["a"], expected)
    # Paths are per unit and conversation: six of two lines each, too short to fit.
    assert result.trajectories == []
    assert any(n.startswith("6 unit path(s)") for n in result.notes), result.notes
    assert any("2 unit id(s) occur in more than one conversation" in n for n in result.notes)


def test_flat_following_and_short_units_claim_no_lag():
    # a and b code every line alike: every contrast is 0, a tie at every lag (the shortest is
    # the lag) and no permutation can do less, so nobody follows; c has two lines only, so its
    # pairs are not estimable.
    n = 30
    speaker = ["a", "b"] * (n // 2 - 1) + ["c", "c"]
    frame = pd.DataFrame(
        {"speaker": speaker, "conversation": "x", "condition": "g", "line": np.arange(n)}
    )
    frame["A"] = 1
    frame["B"] = [int(s != "c") for s in speaker]
    frame["C"] = [int(s == "c") for s in speaker]
    result = zavorer.analyze(frame, settings=zavorer.Settings(max_lag=4, min_unit_lines=1))
    assert result.space is not None and result.nesting.constant == ["A"]
    by_pair = {(f.leader, f.follower): f for f in result.following}
    assert by_pair["a", "c"].result == "not estimable" and by_pair["a", "c"].best_lag is None
    assert by_pair["c", "b"].result == "not estimable"
    for pair in (("a", "b"), ("b", "a")):
        f = by_pair[pair]
        assert f.result == "not significant", f
        assert f.best_lag == 1 and f.statistic == f.distance_back == f.distance_ahead == 0.0
        assert f.p_value == 1.0
