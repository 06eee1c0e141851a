"""Following lags between sampled paths: the matching, the sweep and their errors."""

import math
import os

import numpy as np
import pytest

from _ovik import trajectory


def scan_lag(pts_a, pts_b, times_a, times_b, delta):
    """The matching as a plain linear scan, summed in row order with Python floats."""
    n_a, n_b = pts_a.shape[0], pts_b.shape[0]
    if n_a == 0 or n_b == 0:
        return 0.0, 0
    a, b = pts_a.tolist(), pts_b.tolist()
    ta, tb = times_a.tolist(), times_b.tolist()
    total, count = 0.0, 0
    for j in range(n_a):
        target = ta[j] - float(delta)
        k = 0
        while k < n_b and target >= tb[k]:
            k += 1
        if k > 0:
            dx, dy = a[j][0] - b[k - 1][0], a[j][1] - b[k - 1][1]
            total += math.sqrt(dx * dx + dy * dy)
            count += 1
    return (total / count if count else 0.0), count


def messy_times(rng, n):
    """Unsorted integer-valued times with ties, NaN and ±inf sprinkled in."""
    t = rng.integers(-3, 13, n).astype(np.float64)
    halves = rng.random(n) < 0.3
    t[halves] += 0.5
    kinds = rng.random(n)
    t[kinds < 0.05] = np.nan
    t[(kinds >= 0.05) & (kinds < 0.09)] = np.inf
    t[(kinds >= 0.09) & (kinds < 0.13)] = -np.inf
    return t


@pytest.mark.parametrize("seed", range(12))
def test_matching_equals_linear_scan_bit_for_bit(seed):
    rng = np.random.default_rng(seed)
    n_a, n_b = rng.integers(1, 60), rng.integers(1, 45)
    pts_a, pts_b = rng.normal(size=(n_a, 2)), rng.normal(size=(n_b, 3))
    times_a = messy_times(rng, n_a)
    times_b = messy_times(rng, n_b)
    if seed % 3 == 0:  # mostly ascending B with a few swaps, the usual shape
        times_b = np.sort(rng.normal(scale=5, size=n_b))
        i = rng.integers(0, n_b, 3)
        times_b[i] = times_b[i[::-1]]
    if seed % 4 == 1:
        times_b[0] = np.nan
    for delta in range(-5, 6):
        got = trajectory.signed_turn_lag(pts_a, pts_b, times_a, times_b, delta)
        mean, count = scan_lag(pts_a, pts_b, times_a, times_b, delta)
        assert got["valid_count"] == count, delta
        assert got["mean_distance"] == mean, delta  # same sums in the same order
    sweep = trajectory.sweep_signed_turn_lags(pts_a, pts_b, times_a, times_b, 5)
    for i, delta in enumerate(range(-5, 6)):
        mean, count = scan_lag(pts_a, pts_b, times_a, times_b, delta)
        assert sweep["mean_distances"][i] == mean and sweep["valid_counts"][i] == count


def test_matching_agrees_with_searchsorted_on_ascending_times(rng):
    times_b = np.sort(rng.uniform(0, 50, 300))
    times_b[100:110] = times_b[100]  # ties: the last of equal times is matched
    times_a = rng.uniform(-5, 60, 200)
    pts_b = np.column_stack([np.arange(300.0), np.zeros(300)])
    pts_a = np.zeros((200, 2))
    for delta in (-3, 0, 4):
        k = np.searchsorted(times_b, times_a - delta, side="right") - 1
        ok = k >= 0
        got = trajectory.signed_turn_lag(pts_a, pts_b, times_a, times_b, delta)
        assert got["valid_count"] == ok.sum()
        # Distances are the matched row numbers, so the mean pins down every match.
        assert got["mean_distance"] == pytest.approx(k[ok].mean(), rel=1e-14)


PATH4 = np.array([[0.0, 0.0], [1.0, 0.0], [2.0, 0.0], [3.0, 0.0]])
T4 = np.array([0.0, 1.0, 2.0, 3.0])


def test_worked_match_with_delta_one():
    # A at 0, 1, 2 against B at 0, 1, 2 one step earlier: rows 1, 2 match rows 0, 1.
    a = np.array([[0.0, 0.0], [10.0, 0.0], [20.0, 0.0]])
    b = np.array([[0.0, 0.0], [7.0, 0.0], [100.0, 0.0]])
    t = np.array([0.0, 1.0, 2.0])
    got = trajectory.signed_turn_lag(a, b, t, t, 1)
    assert list(got) == ["mean_distance", "valid_count"]
    assert got == {"mean_distance": (10.0 + 13.0) / 2, "valid_count": 2}


@pytest.mark.parametrize("max_lag", [1, 3, 15, 200])
def test_identical_paths_best_lag_zero(max_lag):
    got = trajectory.sweep_signed_turn_lags(PATH4, PATH4, T4, T4, max_lag)
    assert got["best_lag"] == 0 and got["min_mean_distance"] == 0.0


def test_still_path_ties_go_to_the_most_negative_lag():
    pts = np.ones((5, 2))
    t = np.arange(5.0)
    got = trajectory.sweep_signed_turn_lags(pts, pts, t, t, 1)
    assert list(got) == ["best_lag", "min_mean_distance", "lags", "mean_distances", "valid_counts"]
    assert got["best_lag"] == -1 and got["min_mean_distance"] == 0.0
    for key in ["lags", "mean_distances", "valid_counts"]:
        assert got[key].dtype == np.float64 and got[key].shape == (3,)
    np.testing.assert_array_equal(got["lags"], [-1.0, 0.0, 1.0])
    np.testing.assert_array_equal(got["valid_counts"], [5.0, 5.0, 4.0])
    np.testing.assert_array_equal(got["mean_distances"], [0.0, 0.0, 0.0])


@pytest.mark.parametrize("max_lag", [1, 0, -1, -(2**31)])
def test_small_max_lag_sweeps_three_lags(max_lag):
    got = trajectory.sweep_signed_turn_lags(PATH4, PATH4, T4, T4, max_lag)
    np.testing.assert_array_equal(got["lags"], [-1.0, 0.0, 1.0])


@pytest.mark.parametrize(
    "pts_a, pts_b",
    [
        pytest.param(np.zeros((0, 2)), PATH4, id="empty-a"),
        pytest.param(PATH4, np.zeros((0, 2)), id="empty-b"),
    ],
)
def test_empty_paths(pts_a, pts_b):
    t = T4[: pts_a.shape[0]], T4[: pts_b.shape[0]]
    assert trajectory.signed_turn_lag(pts_a, pts_b, *t, 0) == {
        "mean_distance": 0.0,
        "valid_count": 0,
    }
    got = trajectory.sweep_signed_turn_lags(pts_a, pts_b, *t, 2)
    assert got["best_lag"] == 0 and got["min_mean_distance"] == 0.0
    np.testing.assert_array_equal(got["mean_distances"], np.zeros(5))
    np.testing.assert_array_equal(got["valid_counts"], np.zeros(5))


def test_no_match_at_any_lag():
    # A's samples all come long before B's: nothing matches, best stays at its start values.
    got = trajectory.sweep_signed_turn_lags(PATH4, PATH4, T4 - 100, T4, 2)
    assert got["best_lag"] == 0 and got["min_mean_distance"] == 0.0
    np.testing.assert_array_equal(got["valid_counts"], np.zeros(5))


def test_nan_time_in_a_is_never_matched_and_early_targets_skip():
    t_a = np.array([np.nan, -1.0, 2.0, 3.0])
    got = trajectory.signed_turn_lag(PATH4, PATH4, t_a, T4, 0)
    assert got["valid_count"] == 2 and got["mean_distance"] == 0.0


def test_extra_columns_and_time_entries_are_ignored(rng):
    a, b = rng.normal(size=(6, 2)), rng.normal(size=(5, 2))
    ta, tb = np.arange(6.0), np.arange(5.0) + 0.5
    base = trajectory.sweep_signed_turn_lags(a, b, ta, tb, 3)
    wide = trajectory.sweep_signed_turn_lags(
        np.column_stack([a, np.full(6, np.nan)]),
        np.column_stack([b, np.full(5, np.inf)]),
        np.append(ta, [np.nan, -5.0]),
        np.append(tb, [-np.inf]),
        3,
    )
    for key in base:
        np.testing.assert_array_equal(base[key], wide[key])


def test_one_column_fails_only_when_something_matches():
    one = PATH4[:, :1].copy()
    with pytest.raises(IndexError) as excinfo:
        trajectory.signed_turn_lag(one, PATH4, T4, T4, 0)
    assert str(excinfo.value) == "Mat::operator(): index out of bounds"
    with pytest.raises(IndexError):
        trajectory.sweep_signed_turn_lags(PATH4, one, T4, T4, 1)
    assert trajectory.signed_turn_lag(one, one, T4 - 10, T4, 0) == {
        "mean_distance": 0.0,
        "valid_count": 0,
    }


@pytest.mark.parametrize("func", ["signed_turn_lag", "sweep_signed_turn_lags"])
@pytest.mark.parametrize(
    "short, message",
    [
        ("times_a", "times_a has 3 entries but pts_a has 4 rows"),
        ("times_b", "times_b has 3 entries but pts_b has 4 rows"),
    ],
)
def test_short_time_vector_rejected(func, short, message):
    times = {"times_a": T4, "times_b": T4}
    times[short] = T4[:3]
    with pytest.raises(ValueError) as excinfo:
        getattr(trajectory, func)(PATH4, PATH4, times["times_a"], times["times_b"], 1)
    assert str(excinfo.value) == f"{func}: {message}"


def physical_memory():
    try:
        return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (ValueError, OSError):
        return None


def test_absurd_lag_range_is_a_memory_error():
    # 2**32 − 1 lags need about 100 GB of results; the sweep refuses before any work.
    memory = physical_memory()
    if memory is None or memory > 64 * 2**30:
        pytest.skip("machine large enough to try the allocation")
    with pytest.raises(MemoryError):
        trajectory.sweep_signed_turn_lags(PATH4, PATH4, T4, T4, 2**31 - 1)


def test_nan_mean_never_becomes_best():
    # Row 0 of A is NaN and matched at lags −1 and 0 only; lag 1 leaves it unmatched.
    t = np.arange(5.0)
    b = np.column_stack([t, np.zeros(5)])
    a = b.copy()
    a[0, 0] = np.nan
    got = trajectory.sweep_signed_turn_lags(a, b, t, t, 1)
    assert np.isnan(got["mean_distances"][:2]).all()
    assert got["best_lag"] == 1 and got["min_mean_distance"] == 1.0
    np.testing.assert_array_equal(got["valid_counts"], [5.0, 5.0, 4.0])
