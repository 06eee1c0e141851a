"""Distance–distance correlation of two configurations."""

import math
import os

import numpy as np
import pytest

from _ovik import trajectory

from conftest import arma_mean


def test_worked_example_is_exactly_one():
    # Pair distances 1, 3, 2 and 2, 6, 4 are proportional.
    x = np.array([[0.0], [1.0], [3.0]])
    y = np.array([[0.0], [2.0], [6.0]])
    assert trajectory.dist_dist_correlation(x, y) == pytest.approx(1.0, abs=1e-15)


@pytest.mark.parametrize("n, p, q", [(3, 2, 2), (10, 3, 1), (40, 2, 5), (25, 35, 2)])
def test_matches_pdist_and_corrcoef(rng, n, p, q):
    distance = pytest.importorskip("scipy.spatial.distance")
    x, y = rng.normal(size=(n, p)), rng.normal(size=(n, q))
    ref = np.corrcoef(distance.pdist(x), distance.pdist(y))[0, 1]
    assert trajectory.dist_dist_correlation(x, y) == pytest.approx(ref, rel=1e-12, abs=1e-14)


def test_similarity_transforms_give_one(rng):
    x = rng.normal(size=(15, 2))
    angle = 0.7
    rot = np.array([[math.cos(angle), -math.sin(angle)], [math.sin(angle), math.cos(angle)]])
    y = 2.5 * x @ rot.T + np.array([10.0, -3.0])
    assert trajectory.dist_dist_correlation(x, y) == pytest.approx(1.0, rel=1e-13)


@pytest.mark.parametrize(
    "x, y",
    [
        pytest.param(np.ones((5, 2)), np.ones((6, 2)), id="rows-5-6"),
        pytest.param(np.eye(2), np.eye(2), id="two-rows"),
        pytest.param(np.zeros((0, 2)), np.zeros((0, 2)), id="no-rows"),
        pytest.param(
            np.array([[0.0, 0.0], [1.0, 0.0], [0.5, math.sqrt(3) / 2]]),
            np.array([[0.0], [1.0], [5.0]]),
            id="equilateral",
        ),
        pytest.param(np.zeros((4, 0)), np.arange(8.0).reshape(4, 2), id="x-no-columns"),
        pytest.param(np.arange(8.0).reshape(4, 2), np.zeros((4, 0)), id="y-no-columns"),
        pytest.param(np.zeros((4, 0)), np.full((4, 2), np.nan), id="no-columns-beats-nan"),
    ],
)
def test_degenerate_inputs_give_zero(x, y):
    assert trajectory.dist_dist_correlation(x, y) == 0.0


@pytest.mark.parametrize("where", ["x", "y"])
def test_nan_gives_nan(rng, where):
    x, y = rng.normal(size=(7, 2)), rng.normal(size=(7, 3))
    (x if where == "x" else y)[4, 1] = np.nan
    assert math.isnan(trajectory.dist_dist_correlation(x, y))


@pytest.mark.parametrize("n, p, q", [(12, 70, 33), (200, 45, 2), (61, 1, 9)])
def test_wide_and_long_configurations_match_the_peer(rng, n, p, q):
    distance = pytest.importorskip("scipy.spatial.distance")
    x, y = rng.normal(size=(n, p)), rng.normal(size=(n, q))
    ref = np.corrcoef(distance.pdist(x), distance.pdist(y))[0, 1]
    assert trajectory.dist_dist_correlation(x, y) == pytest.approx(ref, rel=1e-12)


# --- the fixed order of summation ------------------------------------------------------------


def dot4(a, b):
    """Four accumulators over k ≡ 0, 1, 2, 3 (mod 4), each in increasing k, then
    (acc0 + acc2) + (acc1 + acc3): the order the library documents, with Python floats."""
    acc = [0.0, 0.0, 0.0, 0.0]
    for k, (u, v) in enumerate(zip(a, b)):
        acc[k % 4] += u * v
    return (acc[0] + acc[2]) + (acc[1] + acc[3])


def reference_correlation(x, y, dot=dot4):
    n = x.shape[0]
    if y.shape[0] != n or n < 3 or x.shape[1] == 0 or y.shape[1] == 0:
        return 0.0
    rows_x, rows_y = x.tolist(), y.tolist()

    def distances(rows):
        out = []
        for i in range(n):
            for j in range(i + 1, n):
                d = [b - a for a, b in zip(rows[i], rows[j])]
                out.append(math.sqrt(dot(d, d)))
        return out

    dx, dy = distances(rows_x), distances(rows_y)
    mx, my = arma_mean(dx), arma_mean(dy)
    cx = [v - mx for v in dx]
    cy = [v - my for v in dy]
    sxx, syy, sxy = dot(cx, cx), dot(cy, cy), dot(cx, cy)
    if sxx <= 1e-12 or syy <= 1e-12:
        return 0.0
    return sxy / math.sqrt(syy * sxx)


def same_float(a, b):
    return a == b or (math.isnan(a) and math.isnan(b))


def awkward_configuration(rng, n, p, kind):
    x = rng.normal(size=(n, p))
    if kind == "negative-zero":
        x[::2] = -0.0
    elif kind == "subnormal":
        x *= 1e-310
    elif kind == "huge":
        x *= 1e200  # squares overflow: infinite distances, NaN deviations
    elif kind == "half-huge":
        x[n // 2, 0] = 1e160  # a few distances of 1e160: their squares are 1e320
    elif kind == "inf":
        x[n - 1, p - 1] = np.inf
    elif kind == "nan":
        x[1, 0] = np.nan
    elif kind == "ties":
        x = np.round(x)
    return x


# Rows around the four pairs done side by side; columns around the four accumulators.
@pytest.mark.parametrize("n", [3, 4, 5, 6, 8, 9, 13])
@pytest.mark.parametrize("p", [1, 2, 3, 4, 5, 7, 8, 9, 45])
def test_bit_for_bit_against_the_fixed_order(rng, n, p):
    x, y = rng.normal(size=(n, p)), rng.normal(size=(n, 2)) * 3.0
    got = trajectory.dist_dist_correlation(x, y)
    assert same_float(got, reference_correlation(x, y))
    assert same_float(trajectory.dist_dist_correlation(y, x), reference_correlation(y, x))


@pytest.mark.parametrize(
    "kind", ["negative-zero", "subnormal", "huge", "half-huge", "inf", "nan", "ties"]
)
@pytest.mark.parametrize("n, p", [(5, 3), (9, 6), (40, 13)])
def test_bit_for_bit_with_awkward_values(rng, kind, n, p):
    x = awkward_configuration(rng, n, p, kind)
    y = rng.normal(size=(n, 5))
    with np.errstate(over="ignore", invalid="ignore"):
        assert same_float(trajectory.dist_dist_correlation(x, y), reference_correlation(x, y))
        assert same_float(trajectory.dist_dist_correlation(y, x), reference_correlation(y, x))


def test_many_pairs_bit_for_bit(rng):
    # 2016 pairs: the centred sums run over many groups of four.
    x, y = rng.normal(size=(64, 6)), rng.normal(size=(64, 4))
    assert trajectory.dist_dist_correlation(x, y) == reference_correlation(x, y)


def dot1(a, b):
    """One running sum in increasing k (what a plain loop does)."""
    acc = 0.0
    for u, v in zip(a, b):
        acc += u * v
    return acc


def test_the_order_is_the_documented_one_not_a_running_sum():
    # Rows whose entries differ by orders of magnitude round differently in one running sum and
    # in four: the result follows the four, and is within 1e-12 of the peer's either way.
    rng = np.random.default_rng(7)
    differs = 0
    for _ in range(20):
        x = rng.normal(size=(7, 9)) * 10.0 ** rng.integers(-3, 4, size=9)
        y = rng.normal(size=(7, 2))
        got = trajectory.dist_dist_correlation(x, y)
        assert got == reference_correlation(x, y)
        differs += got != reference_correlation(x, y, dot=dot1)
        dx = [math.sqrt(dot1(x[j] - x[i], x[j] - x[i])) for i in range(7) for j in range(i + 1, 7)]
        dy = [math.hypot(*(y[j] - y[i])) for i in range(7) for j in range(i + 1, 7)]
        assert got == pytest.approx(np.corrcoef(dx, dy)[0, 1], rel=1e-12)
    assert differs > 0


def test_pair_count_beyond_memory_is_a_memory_error():
    # 200 000 rows make 2·10^10 pairs (320 GB of distances): refused before allocating.
    memory = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    if memory > 256 * 2**30:
        pytest.skip("machine large enough to try the allocation")
    x = np.zeros((200_000, 1))
    with pytest.raises(MemoryError):
        trajectory.dist_dist_correlation(x, x)
