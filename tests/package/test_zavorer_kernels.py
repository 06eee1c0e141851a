"""zavorer._kernels.follow_pairs: the sweep and permutation test of who follows whom.

The kernel is held bit for bit to a NumPy reference written here from the definitions, in the
same order of summation (distances summed column by column, means as running sums in slot
order); the arrangements of random draws to a pure-Python copy of their generator; and the
statistic to what planted echoes, mirrored conversations and ties should give.
"""

import itertools
import math
import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

from zavorer import _kernels

# --- the reference --------------------------------------------------------------------------

LAG_TIE = 1e-12
REACH = 1e-9


def seq_dist(x, y):
    """dist between matching rows of x and y: squared differences summed column by column."""
    total = np.zeros(x.shape[0])
    for k in range(x.shape[1]):
        d = x[:, k] - y[:, k]
        total = total + d * d
    return np.sqrt(total)


def running_mean(values):
    total = 0.0
    for v in values:
        total += float(v)
    return total / len(values) if len(values) else math.nan


def matches(follower_lines, leader_lines, lag):
    """Back and forward match (leader line or -1) of every follower slot at one lag."""
    padded = np.append(leader_lines, -1)  # index -1 and len(leader_lines): no match
    back = np.searchsorted(leader_lines, follower_lines - lag, side="right") - 1
    fwd = np.searchsorted(leader_lines, follower_lines + lag, side="left")
    return padded[back], padded[fwd]


def reference_sweep(networks, units, leader, follower, max_lag, order=None):
    """C(1 … L), paired, d(−L … L), matched for the arrangement `order` (None: observed)."""
    fl = np.flatnonzero(units == follower)
    ll = np.flatnonzero(units == leader)
    at_slot = networks[fl if order is None else fl[np.asarray(order)]]
    contrast = np.full(max_lag, np.nan)
    paired = np.zeros(max_lag, np.int64)
    distance = np.full(2 * max_lag + 1, np.nan)
    matched = np.zeros(2 * max_lag + 1, np.int64)
    for lag in range(1, max_lag + 1):
        back, fwd = matches(fl, ll, lag)
        hb, hf = back >= 0, fwd >= 0
        both = hb & hf
        terms = seq_dist(at_slot[both], networks[fwd[both]]) - seq_dist(
            at_slot[both], networks[back[both]]
        )
        contrast[lag - 1] = running_mean(terms)
        paired[lag - 1] = both.sum()
        distance[max_lag + lag] = running_mean(seq_dist(at_slot[hb], networks[back[hb]]))
        matched[max_lag + lag] = hb.sum()
        distance[max_lag - lag] = running_mean(seq_dist(at_slot[hf], networks[fwd[hf]]))
        matched[max_lag - lag] = hf.sum()
    return contrast, paired, distance, matched


def statistic(contrast):
    finite = contrast[np.isfinite(contrast)]
    return float(finite.max()) if finite.size else math.nan


def best_lag(contrast):
    s = statistic(contrast)
    if math.isnan(s):
        return 0
    floor = s - LAG_TIE * max(1.0, abs(s))
    return 1 + int(np.flatnonzero(np.isfinite(contrast) & (contrast >= floor))[0])


def reaches(contrast, s):
    sp = statistic(contrast)
    return not math.isnan(sp) and sp >= s - REACH * (1.0 + abs(s))


def block_ranges(n, block):
    size = n if block == 0 or block >= n else block
    return [range(b, min(b + size, n)) for b in range(0, n, size)] if n else []


def every_arrangement(n, block):
    for parts in itertools.product(*(itertools.permutations(r) for r in block_ranges(n, block))):
        yield [i for part in parts for i in part]


# --- the generator, written out from its definition -----------------------------------------

M64 = (1 << 64) - 1


def mix64(z):
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
    return z ^ (z >> 31)


class SplitMix64:
    def __init__(self, state):
        self.state = state

    def next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & M64
        return mix64(self.state)


def rotl(x, k):
    return ((x << k) | (x >> (64 - k))) & M64


class Xoshiro256:
    def __init__(self, seed, draw):
        sm = SplitMix64(seed ^ SplitMix64(draw).next())
        self.s = [sm.next() for _ in range(4)]

    def next(self):
        s = self.s
        result = (rotl((s[1] * 5) & M64, 7) * 9) & M64
        t = (s[1] << 17) & M64
        s[2] ^= s[0]
        s[3] ^= s[1]
        s[1] ^= s[2]
        s[0] ^= s[3]
        s[2] ^= t
        s[3] = rotl(s[3], 45)
        return result

    def below(self, n):
        m = self.next() * n
        if m & M64 < n:
            threshold = (2**64 - n) % n
            while m & M64 < threshold:
                m = self.next() * n
        return m >> 64


def python_arrangement(n, block, seed, draw):
    order = list(range(n))
    g = Xoshiro256(seed, draw)
    for r in block_ranges(n, block):
        for j in range(len(r) - 1, 0, -1):
            k = g.below(j + 1)
            order[r[0] + j], order[r[0] + k] = order[r[0] + k], order[r[0] + j]
    return order


def test_generator_copy_gives_the_published_outputs():
    # Vigna's reference outputs: SplitMix64 from 1234567; xoshiro256** from the state 1, 2, 3, 4.
    sm = SplitMix64(1234567)
    assert [sm.next() for _ in range(3)] == [
        6457827717110365317,
        3203168211198807973,
        9817491932198370423,
    ]
    g = Xoshiro256(0, 0)
    g.s = [1, 2, 3, 4]
    assert [g.next() for _ in range(4)] == [11520, 0, 1509978240, 1215971899390074240]


@pytest.mark.parametrize(
    "n, block, seed, first, count",
    [
        (0, 0, 1, 0, 3),
        (1, 0, 1, 0, 3),
        (2, 0, 2**64 - 1, 0, 20),
        (7, 0, 20261216, 0, 20),
        (7, 3, 20261216, 5, 20),
        (10, 1, 99, 0, 4),
        (40, 16, 12345678901234567890, 2**62, 5),
        (300, 0, 3, 1000, 3),
    ],
)
def test_arrangements_follow_their_definition(n, block, seed, first, count):
    got = _kernels.arrangements(n, block, seed, first, count)
    assert got.dtype == np.int64 and got.shape == (count, n)
    want = [python_arrangement(n, block, seed, first + k) for k in range(count)]
    np.testing.assert_array_equal(got, np.array(want, dtype=np.int64).reshape(count, n))


def test_arrangements_stay_within_blocks_and_do_not_depend_on_the_count():
    everything = _kernels.arrangements(23, 5, 7, 0, 200)
    for r in block_ranges(23, 5):
        assert np.all(
            np.sort(everything[:, r.start : r.stop], axis=1) == np.arange(r.start, r.stop)
        )
    np.testing.assert_array_equal(_kernels.arrangements(23, 5, 7, 150, 50), everything[150:])
    assert len({tuple(row) for row in everything}) == 200


def test_arrangements_are_uniform_within_a_block():
    # 6000 draws of 3 slots: each of the 6 orders about 1000 times (chi-square, 5 df).
    rows = _kernels.arrangements(3, 0, 11, 0, 6000)
    counts = np.unique(rows[:, 0] * 3 + rows[:, 1], return_counts=True)[1]
    assert len(counts) == 6
    assert ((counts - 1000.0) ** 2 / 1000.0).sum() < 20.5  # p ≈ 0.001


# --- conversations ---------------------------------------------------------------------------


def code_networks(rng, n, n_codes=6, rate=0.35):
    """Each line's normalised code-pair network: repeated rows, zero rows (< 2 codes)."""
    codes = (rng.random((n, n_codes)) < rate).astype(np.float64)
    i, j = np.triu_indices(n_codes, 1)
    net = codes[:, i] * codes[:, j]
    norm = np.sqrt((net * net).sum(axis=1))
    return np.divide(net, norm[:, None], out=np.zeros_like(net), where=norm[:, None] > 0)


def conversation(seed, n, n_units, kind="codes"):
    rng = np.random.default_rng(seed)
    units = rng.integers(0, n_units, n).astype(np.int64)
    if kind == "codes":
        networks = code_networks(rng, n)
    else:  # continuous rows, some repeated, some zero: the order of every sum shows
        networks = rng.random((n, 4))
        networks[rng.random(n) < 0.2] = 0.0
        copies = rng.random(n) < 0.3
        networks[copies] = networks[rng.integers(0, n, copies.sum())]
    return networks, units


def all_pairs(n_units):
    pairs = [(a, b) for a in range(n_units) for b in range(n_units) if a != b]
    return (np.array([p[0] for p in pairs], np.int64), np.array([p[1] for p in pairs], np.int64))


def call(networks, units, leaders, followers, max_lag, draws=0, seeds=None, stop_after=0, block=0):
    m = len(leaders)
    draws = np.broadcast_to(np.asarray(draws, np.int64), (m,)).copy()
    seeds = np.arange(m, dtype=np.uint64) * 7919 + 1 if seeds is None else seeds
    return _kernels.follow_pairs(
        networks, units, leaders, followers, max_lag, draws, seeds, stop_after, block
    )


CASES = [
    pytest.param(1, 40, 3, 3, "codes", id="codes-3-units"),
    pytest.param(2, 60, 4, 5, "real", id="real-4-units"),
    pytest.param(3, 25, 2, 40, "real", id="lags-beyond-the-conversation"),
    pytest.param(4, 90, 4, 10, "codes", id="codes-4-units-long"),
    pytest.param(5, 12, 3, 2, "real", id="short"),
    pytest.param(6, 2, 2, 3, "real", id="two-lines"),
]


@pytest.mark.parametrize("seed, n, n_units, max_lag, kind", CASES)
def test_observed_sweep_equals_reference_bit_for_bit(seed, n, n_units, max_lag, kind):
    networks, units = conversation(seed, n, n_units, kind)
    leaders, followers = all_pairs(n_units)
    got = call(networks, units, leaders, followers, max_lag)
    for k, (a, b) in enumerate(zip(leaders, followers)):
        contrast, paired, distance, matched = reference_sweep(networks, units, a, b, max_lag)
        np.testing.assert_array_equal(got["contrast"][k], contrast)
        np.testing.assert_array_equal(got["paired"][k], paired)
        np.testing.assert_array_equal(got["distance"][k], distance)
        np.testing.assert_array_equal(got["matched"][k], matched)
        assert got["lag"][k] == best_lag(contrast)
        np.testing.assert_array_equal(got["statistic"][k], statistic(contrast))
    assert np.isnan(got["distance"][:, max_lag]).all() and (got["matched"][:, max_lag] == 0).all()


@pytest.mark.parametrize("seed, n, n_units, max_lag, kind", CASES[:4])
def test_permuted_contrasts_equal_reference_bit_for_bit(seed, n, n_units, max_lag, kind):
    networks, units = conversation(seed, n, n_units, kind)
    n_f = int((units == 1).sum())
    orders = _kernels.arrangements(n_f, 0, seed, 0, 25)
    got = _kernels.pair_contrasts(networks, units, 0, 1, max_lag, orders)
    assert got.shape == (25, max_lag)
    for row, order in zip(got, orders):
        np.testing.assert_array_equal(
            row, reference_sweep(networks, units, 0, 1, max_lag, order)[0]
        )


def test_many_distinct_rows_computed_on_demand_equal_reference():
    # 1,600 distinct rows are past the distance table: distances are computed as needed.
    networks, units = conversation(7, 1600, 3, "real")
    networks = networks + np.arange(1600)[:, None] * 1e-3
    orders = _kernels.arrangements(int((units == 2).sum()), 0, 5, 0, 3)
    got = _kernels.pair_contrasts(networks, units, 0, 2, 6, orders)
    for row, order in zip(got, orders):
        np.testing.assert_array_equal(row, reference_sweep(networks, units, 0, 2, 6, order)[0])
    r = call(networks, units, np.array([0], np.int64), np.array([2], np.int64), 6)
    np.testing.assert_array_equal(r["distance"][0], reference_sweep(networks, units, 0, 2, 6)[2])


def reference_test(networks, units, leader, follower, max_lag, draws, seed, stop_after, block):
    """(draws, hits, exact, stopped) of the reference on the kernel's own arrangements."""
    contrast = reference_sweep(networks, units, leader, follower, max_lag)[0]
    s = statistic(contrast)
    if math.isnan(s) or draws == 0:
        return 0, 0, False, False
    n_f = int((units == follower).sum())
    ranges = block_ranges(n_f, block)
    count = math.prod(math.factorial(len(r)) for r in ranges)
    if count <= draws:
        hits = sum(
            reaches(reference_sweep(networks, units, leader, follower, max_lag, o)[0], s)
            for o in every_arrangement(n_f, block)
        )
        return count, hits, True, False
    hits = 0
    for k, order in enumerate(_kernels.arrangements(n_f, block, seed, 0, draws)):
        hits += reaches(reference_sweep(networks, units, leader, follower, max_lag, order)[0], s)
        if stop_after and hits == stop_after:
            return k + 1, hits, False, True
    return draws, hits, False, False


@pytest.mark.parametrize("block", [0, 1, 2, 4, 1000])
@pytest.mark.parametrize(
    "seed, n, draws, stop_after",
    [
        pytest.param(11, 30, 60, 0, id="random"),
        pytest.param(12, 30, 200, 3, id="random-stopped"),
        pytest.param(13, 12, 800, 0, id="exact-or-random"),
        pytest.param(14, 9, 1000, 0, id="exact"),
    ],
)
def test_hits_and_draws_equal_reference(block, seed, n, draws, stop_after):
    networks, units = conversation(seed, n, 3, "real")
    leaders, followers = all_pairs(3)
    seeds = np.arange(6, dtype=np.uint64) + np.uint64(seed) * np.uint64(2**40)
    got = call(networks, units, leaders, followers, 3, draws, seeds, stop_after, block)
    for k, (a, b) in enumerate(zip(leaders, followers)):
        want = reference_test(networks, units, a, b, 3, draws, int(seeds[k]), stop_after, block)
        assert (got["draws"][k], got["hits"][k], got["exact"][k], got["stopped"][k]) == want


def test_exact_enumeration_counts_every_arrangement_once():
    # The follower (unit 1) has 5 lines: 5! = 120 arrangements; in blocks of 2: 2·2·1 = 4.
    units = np.array([0, 1, 0, 1, 1, 0, 1, 0, 1, 0], np.int64)
    networks = code_networks(np.random.default_rng(3), 10, 5, 0.6)
    one = (np.array([0], np.int64), np.array([1], np.int64))
    for draws, block, exact, count in [(120, 0, True, 120), (119, 0, False, 119), (4, 2, True, 4)]:
        r = call(networks, units, *one, 2, draws, block=block)
        assert (bool(r["exact"][0]), int(r["draws"][0])) == (exact, count)
        assert 1 <= r["hits"][0] <= count
    # Blocks of one line permute nothing: the one arrangement reaches S.
    r = call(networks, units, *one, 2, 1, block=1)
    assert (r["exact"][0], r["draws"][0], r["hits"][0]) == (True, 1, 1)


def test_more_draws_repeat_the_first_ones():
    networks, units = conversation(21, 80, 3, "codes")
    one = (np.array([2], np.int64), np.array([0], np.int64))
    seeds = np.array([987654321], np.uint64)
    n_f = int((units == 0).sum())
    s = statistic(reference_sweep(networks, units, 2, 0, 4)[0])
    flags = [
        reaches(row, s)
        for row in _kernels.pair_contrasts(
            networks, units, 2, 0, 4, _kernels.arrangements(n_f, 0, 987654321, 0, 400)
        )
    ]
    cumulative = np.cumsum(flags)
    for draws in [1, 10, 37, 150, 400]:
        r = call(networks, units, *one, 4, draws, seeds)
        assert (r["draws"][0], r["hits"][0]) == (draws, cumulative[draws - 1])


def test_draws_stop_at_the_stop_after_th_reaching_draw():
    networks, units = conversation(22, 80, 3, "codes")
    one = (np.array([1], np.int64), np.array([0], np.int64))
    seeds = np.array([5], np.uint64)
    r = call(networks, units, *one, 4, 999, seeds, stop_after=5)
    assert r["stopped"][0] and r["hits"][0] == 5 and r["draws"][0] < 999
    # One draw fewer: the fifth reaching draw is not made, and nothing stops.
    shorter = call(networks, units, *one, 4, int(r["draws"][0]) - 1, seeds, stop_after=5)
    assert (shorter["hits"][0], shorter["stopped"][0]) == (4, False)


# --- what the statistic finds ---------------------------------------------------------------


def talk(seed, n, n_units=4, copy=None, rate=0.5):
    """A conversation of coded lines; `copy(lines_of_leader, t)` names the leader line that
    unit 1 repeats on a share `rate` of its lines (unit 0 leads)."""
    rng = np.random.default_rng(seed)
    units = rng.integers(0, n_units, n).astype(np.int64)
    networks = code_networks(rng, n, 9, 0.3)
    if copy is not None:
        for t in np.flatnonzero(units == 1):
            source = copy(np.flatnonzero(units[:t] == 0), t)
            if source is not None and rng.random() < rate:
                networks[t] = networks[source]
    return networks, units


def last_leader_line(back):
    def pick(lines, t):
        candidates = lines[lines <= t - back]
        return candidates[-1] if len(candidates) else None

    return pick


@pytest.mark.parametrize("back", [1, 3])
def test_a_planted_echo_is_found_at_its_lag(back):
    networks, units = talk(30 + back, 400, copy=last_leader_line(back))
    leaders, followers = all_pairs(4)
    r = call(networks, units, leaders, followers, 8, 999, stop_after=10)
    k = int(np.flatnonzero((leaders == 0) & (followers == 1))[0])
    assert r["lag"][k] == back
    assert r["hits"][k] == 0 and r["draws"][k] == 999  # p = 1/1000
    others = np.arange(len(leaders)) != k
    assert (r["hits"][others] >= 1).all()  # nobody else follows anybody


def test_null_p_values_are_not_small_too_often():
    # 40 null conversations, 12 pairs each: the share of p <= 0.05 is about 5%.
    ps = []
    for seed in range(40):
        networks, units = talk(1000 + seed, 120)
        leaders, followers = all_pairs(4)
        r = call(networks, units, leaders, followers, 5, 199, stop_after=10)
        done = r["draws"] > 0
        p = np.where(
            r["stopped"], 10 / np.maximum(r["draws"], 1), (1 + r["hits"]) / (1 + r["draws"])
        )
        ps.extend(p[done])
    share = np.mean(np.array(ps) <= 0.05)
    assert 0.01 < share < 0.10, share


def test_a_mirrored_conversation_flips_every_contrast():
    networks, units = talk(40, 300, copy=last_leader_line(2))
    leaders, followers = all_pairs(4)
    r = call(networks, units, leaders, followers, 6)
    m = call(networks[::-1].copy(), units[::-1].copy(), leaders, followers, 6)
    np.testing.assert_allclose(m["contrast"], -r["contrast"], rtol=1e-12, atol=1e-15)
    np.testing.assert_array_equal(m["paired"], r["paired"])
    np.testing.assert_array_equal(m["matched"], r["matched"][:, ::-1])
    np.testing.assert_allclose(m["distance"], r["distance"][:, ::-1], rtol=1e-12)


@pytest.mark.parametrize(
    "z, lag",
    [
        pytest.param(2.0 + 4e-13, 1, id="within-1e-12-shorter-lag"),
        pytest.param(2.0 + 4e-12, 2, id="beyond-1e-12-longer-lag"),
        pytest.param(2.0, 1, id="exact-tie"),
    ],
)
def test_near_ties_go_to_the_shorter_lag(z, lag):
    # One follower line at position 2 between leader lines at 0, 1 and 3, 4 (one column):
    # C(1) = |0.5 − 1.5| − |0.5 − 0.5| = 1, C(2) = |0.5 − z| − |0.5 − 0| = z − 1.
    networks = np.array([[0.0], [0.5], [0.5], [1.5], [z]])
    units = np.array([0, 0, 1, 0, 0], np.int64)
    r = call(networks, units, np.array([0], np.int64), np.array([1], np.int64), 2)
    assert r["contrast"][0, 0] == 1.0
    assert r["lag"][0] == lag and r["statistic"][0] == max(1.0, (z - 0.5) - 0.5)


def test_pairs_without_contrast_are_not_tested():
    # Unit 1 never speaks; unit 2 speaks only before unit 0 (no forward match).
    units = np.array([2, 2, 0, 0, 3], np.int64)
    networks = code_networks(np.random.default_rng(0), 5)
    r = call(networks, units, np.array([0, 0], np.int64), np.array([1, 2], np.int64), 3, 999)
    assert (r["lag"] == 0).all() and np.isnan(r["statistic"]).all()
    assert (r["draws"] == 0).all() and (r["hits"] == 0).all()
    assert not r["exact"].any() and not r["stopped"].any()
    assert np.isnan(r["contrast"]).all() and (r["paired"] == 0).all()


# --- arguments -------------------------------------------------------------------------------

GOOD = dict(
    networks=np.zeros((4, 2)),
    units=np.array([0, 1, 0, 1], np.int64),
    leaders=np.array([0, 1], np.int64),
    followers=np.array([1, 0], np.int64),
    max_lag=2,
    draws=np.array([5, 5], np.int64),
    seeds=np.array([1, 2], np.uint64),
    stop_after=0,
    block=0,
)


@pytest.mark.parametrize(
    "change, message",
    [
        ({"networks": np.zeros(4)}, "follow_pairs: networks must be a 2-D array, not 1-D"),
        ({"units": np.zeros((4, 1), np.int64)}, "follow_pairs: units must be a 1-D array, not 2-D"),
        (
            {"units": np.zeros(3, np.int64)},
            "follow_pairs: units has 3 entries but networks has 4 rows",
        ),
        (
            {"followers": np.array([1], np.int64)},
            "follow_pairs: followers has 1 entries but leaders has 2",
        ),
        ({"draws": np.array([5], np.int64)}, "follow_pairs: draws has 1 entries but leaders has 2"),
        (
            {"seeds": np.array([1, 2, 3], np.uint64)},
            "follow_pairs: seeds has 3 entries but leaders has 2",
        ),
        ({"max_lag": 0}, "follow_pairs: max_lag must be >= 1, not 0"),
        ({"stop_after": -1}, "follow_pairs: stop_after must be >= 0, not -1"),
        ({"block": -2}, "follow_pairs: block must be >= 0, not -2"),
        (
            {"units": np.array([0, -1, 0, 1], np.int64)},
            "follow_pairs: units[1] = -1 is not a unit index (they are >= 0)",
        ),
        (
            {"leaders": np.array([0, 2], np.int64)},
            "follow_pairs: leaders[1] = 2 is not a unit of the conversation (units 0 … 1)",
        ),
        (
            {"followers": np.array([-1, 0], np.int64)},
            "follow_pairs: followers[0] = -1 is not a unit of the conversation (units 0 … 1)",
        ),
        (
            {"followers": np.array([1, 1], np.int64)},
            "follow_pairs: leaders[1] and followers[1] are the same unit (1)",
        ),
        ({"draws": np.array([5, -1], np.int64)}, "follow_pairs: draws[1] = -1 must be >= 0"),
        (
            {"networks": np.array([[0, 0], [0, 0], [0, np.nan], [0, 0]])},
            "follow_pairs: networks[2, 1] = nan is not finite",
        ),
        (
            {"networks": np.array([[0, 0], [-np.inf, 0], [0, 0], [0, 0]])},
            "follow_pairs: networks[1, 0] = -inf is not finite",
        ),
        (
            {"networks": np.zeros((0, 2)), "units": np.zeros(0, np.int64)},
            "follow_pairs: leaders[0] = 0 is not a unit of the conversation (it has no lines)",
        ),
    ],
)
def test_invalid_arguments_are_one_value_error(change, message):
    with pytest.raises(ValueError) as excinfo:
        _kernels.follow_pairs(**{**GOOD, **change})
    assert str(excinfo.value) == message


@pytest.mark.parametrize(
    "name, value",
    [
        ("units", np.array([0.0, 1.0, 0.0, 1.0])),
        ("units", np.array([0, 1, 0, 1], np.int32)),
        ("leaders", [0, 1]),
        ("seeds", np.array([1, 2], np.int64)),
        ("draws", np.array([5, 0, 5, 0], np.int64)[::2]),
    ],
)
def test_integer_arrays_are_never_converted(name, value):
    with pytest.raises(TypeError):
        _kernels.follow_pairs(**{**GOOD, name: value})


@pytest.mark.parametrize(
    "args, message",
    [
        ((-1, 0, 1, 0, 1), "arrangements: n must be >= 0, not -1"),
        ((3, -1, 1, 0, 1), "arrangements: block must be >= 0, not -1"),
        ((3, 0, 1, -5, 1), "arrangements: first must be >= 0, not -5"),
        ((3, 0, 1, 0, -1), "arrangements: count must be >= 0, not -1"),
    ],
)
def test_arrangements_refuse_negative_sizes(args, message):
    with pytest.raises(ValueError) as excinfo:
        _kernels.arrangements(*args)
    assert str(excinfo.value) == message


@pytest.mark.parametrize(
    "orders, message",
    [
        (
            np.array([[0, 1, 1]], np.int64),
            "pair_contrasts: orders row 0 is not an arrangement of 0 … 2",
        ),
        (
            np.array([[0, 1, 2], [2, 3, 0]], np.int64),
            "pair_contrasts: orders row 1 is not an arrangement of 0 … 2",
        ),
        (
            np.array([[0, 1]], np.int64),
            "pair_contrasts: orders has 2 columns but the follower has 3 lines",
        ),
    ],
)
def test_pair_contrasts_refuse_what_is_not_an_arrangement(orders, message):
    units = np.array([0, 1, 0, 1, 0, 1], np.int64)
    with pytest.raises(ValueError) as excinfo:
        _kernels.pair_contrasts(np.zeros((6, 2)), units, 0, 1, 2, orders)
    assert str(excinfo.value) == message


def test_sizes_beyond_memory_are_memory_errors():
    with pytest.raises(MemoryError):
        call(**{k: GOOD[k] for k in ("networks", "units", "leaders", "followers")}, max_lag=2**62)
    with pytest.raises(MemoryError):
        _kernels.arrangements(2**40, 0, 1, 0, 2**40)


def test_results_are_fresh_and_arguments_untouched():
    args = {k: v.copy() if isinstance(v, np.ndarray) else v for k, v in GOOD.items()}
    frozen = {k: v.copy() for k, v in args.items() if isinstance(v, np.ndarray)}
    for v in frozen.values():
        v.setflags(write=False)
    r = _kernels.follow_pairs(**{**args, **frozen})  # read-only arguments are accepted
    for k, v in frozen.items():
        np.testing.assert_array_equal(v, args[k])
    assert list(r) == [
        "lag", "statistic", "contrast", "paired", "distance", "matched",
        "draws", "hits", "exact", "stopped",
    ]  # fmt: skip
    dtypes = {"lag": np.int64, "paired": np.int64, "matched": np.int64, "draws": np.int64}
    dtypes |= {"hits": np.int64, "exact": np.bool_, "stopped": np.bool_}
    for key, value in r.items():
        assert value.dtype == dtypes.get(key, np.float64), key
        assert value.flags.writeable and value.flags.c_contiguous and value.flags.owndata is False
        assert not any(np.shares_memory(value, a) for a in frozen.values())


# --- running -----------------------------------------------------------------------------------


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs Linux /proc")
def test_a_call_starts_no_threads_and_lets_others_run():
    networks, units = talk(50, 4000)
    leaders, followers = all_pairs(4)
    args = (networks, units, leaders, followers, 10, 1000, None, 0, 0)
    before = len(os.listdir("/proc/self/task"))
    worker = threading.Thread(target=call, args=args)
    started = time.perf_counter()
    worker.start()
    time.sleep(0.05)
    # Woken while the call runs: it holds no GIL (a call that did would finish first).
    running = worker.is_alive()
    during = len(os.listdir("/proc/self/task"))
    worker.join()
    took = time.perf_counter() - started
    assert during == before + 1  # the worker, and nothing the call started
    if took > 0.5:  # the call clearly outlasted the nap
        assert running


CALL_FOR_HOURS = """
import signal, sys
import numpy as np
from zavorer import _kernels
signal.signal(signal.SIGINT, signal.default_int_handler)  # also where the parent ignores it
rng = np.random.default_rng(0)
units = rng.integers(0, 4, 4000).astype(np.int64)
networks = rng.random((4000, 6))
pairs = [(a, b) for a in range(4) for b in range(4) if a != b]
leaders = np.array([a for a, _ in pairs], np.int64)
followers = np.array([b for _, b in pairs], np.int64)
print("calling", flush=True)
_kernels.follow_pairs(networks, units, leaders, followers, 10, np.full(12, 10**9, np.int64),
                      np.arange(12, dtype=np.uint64), 0, 0)
print("returned", flush=True)
"""


def test_a_signal_ends_a_long_call():
    # 10^9 draws of 12 pairs would take days: the handler's KeyboardInterrupt ends the call.
    child = subprocess.Popen(
        [sys.executable, "-c", CALL_FOR_HOURS],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert child.stdout.readline() == "calling\n"
        time.sleep(1.0)  # well inside the call
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)
    finally:
        child.kill()
    assert child.returncode != 0 and "returned" not in out
    assert err.rstrip().endswith("KeyboardInterrupt"), err


# --- the typed calls -----------------------------------------------------------------------------


def test_typed_call_gives_the_kernel_results_and_their_p_values():
    from zavorer.steps._kernel_calls import follow_pairs

    networks, units = talk(60, 150, copy=last_leader_line(1))
    leaders, followers = all_pairs(4)
    seeds = np.arange(12, dtype=np.uint64)
    raw = call(networks, units, leaders, followers, 5, 99, seeds, stop_after=4)
    got = follow_pairs(
        networks.tolist(), units.astype(np.int32), list(leaders), followers, max_lag=5,
        draws=99, seeds=seeds.tolist(), stop_after=4,
    )  # fmt: skip
    for key, value in raw.items():
        np.testing.assert_array_equal(getattr(got, key), value)
    p = got.p_values()
    d, h = raw["draws"], raw["hits"]
    for k in range(12):
        if d[k] == 0:
            assert np.isnan(p[k])
        elif raw["stopped"][k]:
            assert p[k] == 4 / d[k]
        elif raw["exact"][k]:
            assert p[k] == h[k] / d[k]
        else:
            assert p[k] == (1 + h[k]) / (1 + d[k])
    assert raw["stopped"].any() and (d == 99).any()
    with pytest.raises(TypeError, match="units must hold integers"):
        follow_pairs(
            networks, units + 0.5, leaders, followers, max_lag=5, draws=0, seeds=seeds, stop_after=0
        )
    with pytest.raises(ValueError, match="seeds must be >= 0"):
        follow_pairs(
            networks,
            units,
            leaders,
            followers,
            max_lag=5,
            draws=0,
            seeds=-seeds.astype(np.int64) - 1,
            stop_after=0,
        )


def test_pair_seeds_depend_on_the_seed_and_the_names_only():
    from zavorer.steps._kernel_calls import pair_seed

    # sha256 of the seed's 8 bytes and the length-prefixed names: the same on every platform.
    assert pair_seed(20261216, "E01", "S1", "S2") == pair_seed(20261216, "E01", "S1", "S2")
    assert 0 <= pair_seed(0, "a") < 2**64
    seeds = {
        pair_seed(1, "E01", "S1", "S2"),
        pair_seed(2, "E01", "S1", "S2"),
        pair_seed(1, "E01", "S2", "S1"),
        pair_seed(1, "a\x00b", "c"),
        pair_seed(1, "a", "b\x00c"),
    }
    assert len(seeds) == 5


@pytest.mark.parametrize(
    "counts, threshold, min_rows, message",
    [
        (np.zeros((2, 3), np.int64), 0.9, 1, "nesting_rule: counts must be a square table"),
        (np.zeros(4, np.int64), 0.9, 1, "nesting_rule: counts must be a 2-D array, not 1-D"),
        (np.zeros((2, 2), np.int64), 0.0, 1, "nesting_rule: threshold must be in (0, 1]"),
        (np.zeros((2, 2), np.int64), float("nan"), 1, "nesting_rule: threshold must be in (0, 1]"),
        (np.zeros((2, 2), np.int64), 0.9, -1, "nesting_rule: min_rows must be in [0, 2^31)"),
        (np.zeros((2, 2), np.int64), 0.9, 2**31, "nesting_rule: min_rows must be in [0, 2^31)"),
    ],
)
def test_the_nesting_rule_refuses_what_it_cannot_read(counts, threshold, min_rows, message):
    with pytest.raises(ValueError) as excinfo:
        _kernels.nesting_rule(counts, threshold, min_rows)
    assert str(excinfo.value) == message


def test_the_nesting_rule_of_no_codes_is_empty_and_counts_are_never_converted():
    found = _kernels.nesting_rule(np.zeros((0, 0), np.int64), 0.9, 1)
    assert found["pairs"].shape == (0, 2) and found["duplicates"].shape == (0, 2)
    assert found["containment"].shape == (0,) and found["containment"].dtype == np.float64
    with pytest.raises(TypeError):
        _kernels.nesting_rule(np.zeros((2, 2)), 0.9, 1)  # floats are no counts
