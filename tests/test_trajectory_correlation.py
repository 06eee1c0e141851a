"""Distance–distance correlation of two configurations."""
import math
import os

import numpy as np
import pytest

from _ovik import trajectory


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


def test_wide_rows_use_the_same_distance(rng):
    # Rows longer than 32 entries take the BLAS dot; the result still matches the peer.
    distance = pytest.importorskip("scipy.spatial.distance")
    x, y = rng.normal(size=(12, 70)), rng.normal(size=(12, 33))
    ref = np.corrcoef(distance.pdist(x), distance.pdist(y))[0, 1]
    assert trajectory.dist_dist_correlation(x, y) == pytest.approx(ref, rel=1e-12)


def test_pair_count_beyond_memory_is_a_memory_error():
    # 200 000 rows make 2·10^10 pairs (320 GB of distances): refused before allocating.
    memory = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    if memory > 256 * 2**30:
        pytest.skip("machine large enough to try the allocation")
    x = np.zeros((200_000, 1))
    with pytest.raises(MemoryError):
        trajectory.dist_dist_correlation(x, x)
