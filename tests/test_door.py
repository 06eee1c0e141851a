"""Lookback window pooling and EMA smoothing of blocks of connection counts, within segments."""

import math

import numpy as np
import pytest

from _ovik import door

from conftest import refusal_message

NAN, INF = np.nan, np.inf


def column(*values):
    return np.array(values, dtype=np.float64).reshape(-1, 1)


def assert_same_bits(got, expected):
    """Equal values (NaN where NaN), then equal bit patterns: signs of zeros and NaNs too."""
    np.testing.assert_array_equal(got, expected)
    np.testing.assert_array_equal(got.view(np.int64), expected.view(np.int64))


# --- references, written out from the description of each operation --------------------------


def honoured_ids(ids, rows):
    return ids if len(ids) > 0 and len(ids) >= rows else None


def lookback_reference(block, lookback_size, aggregate_mean, weighting_linear, segment_ids):
    rows, cols = block.shape
    length = lookback_size if lookback_size > 1 else 1
    ids = honoured_ids(segment_ids, rows)
    cells = block.tolist()
    out = np.empty((rows, cols))
    for i in range(rows):
        s = max(0, i + 1 - length)
        if ids is not None:
            for j in range(i - 1, s - 1, -1):
                if ids[j] != ids[i]:
                    s = j + 1
                    break
        for k in range(cols):
            total = weight = 0.0
            for j in range(s, i + 1):
                x = cells[j][k]
                if math.isnan(x):
                    continue
                w = float(j - s + 1) if weighting_linear else 1.0
                total += x * w
                weight += w
            if aggregate_mean:
                total = total / weight if weight > 0.0 else math.nan
            out[i, k] = total
    return out


def ema_reference(block, alpha, segment_ids):
    rows = block.shape[0]
    out = np.zeros(block.shape)
    if block.size == 0:
        return out
    ids = honoured_ids(segment_ids, rows)
    a = alpha if alpha < 1.0 else 1.0
    a = a if a > 1e-6 else 1e-6
    b = 1.0 - a
    out[0] = block[0]
    for i in range(1, rows):
        if ids is not None and ids[i] != ids[i - 1]:
            out[i] = block[i]
            continue
        x = np.where(np.isnan(block[i]), out[i - 1], block[i])
        with np.errstate(invalid="ignore"):  # inf − inf and 0 × inf give NaN, as they should
            out[i] = (b * out[i - 1]) + (a * x)
    return out


def noisy_block(rng, rows, cols):
    """Non-integer values (so that the order of summation shows in the last bits) with NaN,
    ±inf and signed zeros sprinkled in."""
    block = rng.normal(2.0, 3.0, size=(rows, cols)) * rng.choice([1.0, -1e-3, 1e5], cols)
    cells = rng.random((rows, cols))
    block[cells < 0.12] = np.nan
    block[(cells >= 0.12) & (cells < 0.14)] = np.inf
    block[(cells >= 0.14) & (cells < 0.15)] = -np.inf
    block[(cells >= 0.15) & (cells < 0.17)] = -0.0
    block[:, 0] = np.nan  # one column entirely missing
    return block


def segment_runs(rng, rows, extra=0):
    """Ids in runs of 1 to 40 rows drawn from three values, so ids come back after a change."""
    ids = []
    while len(ids) < rows + extra:
        ids += [int(rng.integers(-1, 2))] * int(rng.integers(1, 41))
    return ids[: rows + extra]


# --- argument exchange ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "ids",
    [
        pytest.param([2**31], id="above-int32"),
        pytest.param([-(2**31) - 1], id="below-int32"),
        pytest.param([1.0], id="float-element"),
        pytest.param([1, "2"], id="str-element"),
        pytest.param("12", id="str"),
        pytest.param(b"12", id="bytes"),
        pytest.param(5, id="not-a-sequence"),
        pytest.param(None, id="none"),
    ],
)
@pytest.mark.parametrize(
    "func",
    [
        pytest.param(door.lookback_block, id="lookback"),
        pytest.param(door.ema_block, id="ema"),
    ],
)
def test_segment_ids_refused(func, ids):
    x = np.ones((1, 1))
    with pytest.raises(TypeError) as excinfo:
        func(x, segment_ids=ids)
    assert str(excinfo.value) == refusal_message(func, x, segment_ids=ids)


@pytest.mark.parametrize(
    "ids",
    [
        pytest.param((4, 4, -(2**31)), id="tuple-int32-min"),
        pytest.param([np.int64(4), True, 2**31 - 1], id="index-objects-int32-max"),
        pytest.param(range(3), id="range"),
        pytest.param(np.array([7, 7, 8]), id="int-array"),
    ],
)
def test_segment_ids_accepted_as_any_int_sequence(ids):
    block = column(1, 2, 3)
    expected = lookback_reference(block, 3, False, False, [int(v) for v in ids])
    assert_same_bits(door.lookback_block(block, 3, segment_ids=ids), expected)
    expected = ema_reference(block, 0.5, [int(v) for v in ids])
    assert_same_bits(door.ema_block(block, 0.5, segment_ids=ids), expected)


@pytest.mark.parametrize(
    "kwargs",
    [
        pytest.param({"lookback_size": 2**31}, id="size-above-int32"),
        pytest.param({"lookback_size": 3.0}, id="size-float"),
        pytest.param({"aggregate_mean": 1}, id="mean-int"),
        pytest.param({"weighting_linear": np.True_}, id="linear-numpy-bool"),
    ],
)
def test_lookback_scalars_refused(kwargs):
    x = np.ones((2, 2))
    with pytest.raises(TypeError) as excinfo:
        door.lookback_block(x, **kwargs)
    assert str(excinfo.value) == refusal_message(door.lookback_block, x, **kwargs)


def test_ema_alpha_refused_unless_float_like():
    x = np.ones((2, 2))
    with pytest.raises(TypeError) as excinfo:
        door.ema_block(x, alpha="0.5")
    assert str(excinfo.value) == refusal_message(door.ema_block, x, alpha="0.5")
    # An int converts to float.
    assert_same_bits(door.ema_block(column(1, 3), alpha=1), column(1, 3))


# --- lookback pooling -------------------------------------------------------------------------


# One column 1, 2, 3, 4 with a window of 3 rows; values worked out by hand.
@pytest.mark.parametrize(
    "aggregate_mean, weighting_linear, expected",
    [
        pytest.param(False, False, [1, 3, 6, 9], id="sum-equal"),
        pytest.param(True, False, [1, 1.5, 2, 3], id="mean-equal"),
        pytest.param(False, True, [1, 5, 14, 20], id="sum-linear"),
        pytest.param(True, True, [1, 5 / 3, 14 / 6, 20 / 6], id="mean-linear"),
    ],
)
def test_lookback_worked_example(aggregate_mean, weighting_linear, expected):
    got = door.lookback_block(column(1, 2, 3, 4), 3, aggregate_mean, weighting_linear)
    assert got.shape == (4, 1)
    assert_same_bits(got, column(*expected))


def test_lookback_defaults_are_a_20_row_sum():
    block = np.arange(1.0, 31.0).reshape(-1, 1)
    expected = [sum(range(max(1, i - 18), i + 2)) for i in range(30)]
    assert_same_bits(door.lookback_block(block), column(*expected))


# Windows cut by segment ids; one column 1, 2, 4, 8, 16 makes every window readable in its sum.
@pytest.mark.parametrize(
    "ids, size, expected",
    [
        pytest.param([5, 5, 5, 5, 5], 2, [1, 3, 6, 12, 24], id="one-id"),
        pytest.param([5, 6, 5, 6, 5], 2, [1, 2, 4, 8, 16], id="alternating"),
        pytest.param([1, 1, 2, 1, 1], 9, [1, 3, 4, 8, 24], id="returning-id-not-rejoined"),
        pytest.param([3, 3, 3, 4, 4], 9, [1, 3, 7, 8, 24], id="boundary"),
        pytest.param([3, 3, 3, 4], 9, [1, 3, 7, 15, 31], id="one-short-ignored"),
        pytest.param([3, 3, 3, 4, 4, 9, 9], 9, [1, 3, 7, 8, 24], id="longer-first-rows-count"),
        pytest.param([], 9, [1, 3, 7, 15, 31], id="empty"),
    ],
)
def test_lookback_segments(ids, size, expected):
    got = door.lookback_block(column(1, 2, 4, 8, 16), size, segment_ids=ids)
    assert_same_bits(got, column(*expected))


def test_lookback_linear_weights_restart_after_boundary():
    # Rows 2..4 form a new segment: weights 1, 2, 3 there, as at the start of the block.
    block = column(1, 2, 4, 8, 16)
    got = door.lookback_block(block, 3, False, True, [0, 0, 1, 1, 1])
    assert_same_bits(got, column(1, 1 + 2 * 2, 4, 4 + 8 * 2, 4 + 8 * 2 + 16 * 3))


@pytest.mark.parametrize(
    "aggregate_mean, expected",
    [
        pytest.param(False, [[1, 0], [3, 0], [2, 0], [3, 4]], id="sum-all-nan-is-zero"),
        pytest.param(True, [[1, NAN], [1.5, NAN], [2, NAN], [3, 4]], id="mean-all-nan-is-nan"),
    ],
)
def test_lookback_nan_cells_add_nothing(aggregate_mean, expected):
    block = np.array([[1, NAN], [2, NAN], [NAN, NAN], [3, 4]])
    got = door.lookback_block(block, 2, aggregate_mean)
    assert_same_bits(got, np.array(expected, dtype=np.float64))


def test_lookback_infinite_cells_are_pooled():
    # Row 2 pools inf·1 + 1·2 + (−inf)·3.
    got = door.lookback_block(column(INF, 1, -INF, 2), 3, True, True)
    np.testing.assert_array_equal(got, column(INF, INF, NAN, -INF))


@pytest.mark.parametrize("size", [1, 0, -1, -(2**31)])
def test_lookback_size_below_two_pools_the_row_alone(size):
    # Compared by value: a pooled −0.0 comes back as 0.0 + (−0.0) = +0.0.
    block = np.array([[1, NAN, -0.0], [INF, 2, 3]])
    got = door.lookback_block(block, size)
    np.testing.assert_array_equal(got, np.where(np.isnan(block), 0.0, block))
    np.testing.assert_array_equal(door.lookback_block(block, size, True), block)


@pytest.mark.parametrize("func", [door.lookback_block, door.ema_block])
@pytest.mark.parametrize("shape", [(0, 3), (3, 0), (0, 0)])
@pytest.mark.parametrize("ids", [[], [1, 2, 3]])
def test_empty_shapes(func, shape, ids):
    got = func(np.zeros(shape), segment_ids=ids)
    assert got.shape == shape and got.dtype == np.float64


# --- EMA smoothing ----------------------------------------------------------------------------


# One column 1, NaN, 3 with alpha 0.5; values by hand.
@pytest.mark.parametrize(
    "ids, expected",
    [
        pytest.param([], [1, 1, 2], id="nan-carries-previous"),
        pytest.param([7, 7, 9], [1, 1, 3], id="new-segment-restarts-raw"),
        pytest.param([7, 9], [1, 1, 2], id="short-list-ignored"),
    ],
)
def test_ema_worked_example(ids, expected):
    got = door.ema_block(column(1, NAN, 3), 0.5, ids)
    assert_same_bits(got, column(*expected))


def test_ema_returning_ids_restart_at_every_change():
    got = door.ema_block(column(1, 3, 5, 7, 9), 0.5, [1, 1, 2, 1, 1])
    assert_same_bits(got, column(1, 2, 5, 7, 8))


def test_ema_default_alpha_is_a_tenth():
    got = door.ema_block(column(10, 0, 0))
    assert_same_bits(got, column(10, 0.9 * 10 + 0.1 * 0, 0.9 * (0.9 * 10) + 0.1 * 0))


@pytest.mark.parametrize(
    "alpha, used",
    [
        pytest.param(0.0, 1e-6, id="zero"),
        pytest.param(-3.0, 1e-6, id="negative"),
        pytest.param(-INF, 1e-6, id="minus-inf"),
        pytest.param(1e-7, 1e-6, id="below-floor"),
        pytest.param(1e-6, 1e-6, id="floor"),
        pytest.param(0.25, 0.25, id="inside"),
        pytest.param(1.0, 1.0, id="one"),
        pytest.param(7.5, 1.0, id="above-one"),
        pytest.param(INF, 1.0, id="inf"),
        pytest.param(NAN, 1.0, id="nan"),
    ],
)
def test_ema_alpha_clamped(alpha, used):
    block = np.array([[4.0, 1.0], [NAN, 2.0], [8.0, 0.5]])
    b = 1.0 - used
    first = (b * 4.0) + (used * 4.0)
    expected = np.array(
        [
            [4.0, 1.0],
            [first, (b * 1.0) + (used * 2.0)],
            [(b * first) + (used * 8.0), (b * ((b * 1.0) + (used * 2.0))) + (used * 0.5)],
        ]
    )
    assert_same_bits(door.ema_block(block, alpha), expected)


def test_ema_alpha_one_repeats_previous_over_nan():
    block = np.array([[1.0, 2.0], [NAN, 5.0], [3.0, NAN], [NAN, NAN]])
    assert_same_bits(door.ema_block(block, 1.0), np.array([[1, 2], [1, 5], [3, 5], [3, 5.0]]))


def test_ema_nan_opening_a_segment_fills_it():
    block = column(NAN, 1, 2, 3, 4)
    got = door.ema_block(block, 0.5, [0, 0, 0, 1, 1])
    assert_same_bits(got, column(NAN, NAN, NAN, 3, 3.5))


def test_ema_one_row_is_returned_unchanged():
    block = np.array([[NAN, -0.0, INF, 2.5]])
    assert_same_bits(door.ema_block(block, 0.3, [4]), block)


# --- both against the written-out references --------------------------------------------------


@pytest.mark.parametrize(
    "rows, ids_kind",
    [
        pytest.param(1, "none", id="1-row"),
        pytest.param(13, "runs", id="13-rows-segments"),
        pytest.param(600, "none", id="600-rows"),
        pytest.param(600, "runs", id="600-rows-segments"),
        pytest.param(600, "longer", id="600-rows-longer-list"),
        pytest.param(600, "shorter", id="600-rows-shorter-list"),
    ],
)
@pytest.mark.parametrize("size", [1, 2, 3, 9, 20, 300, 2**31 - 1])
def test_lookback_matches_reference(rng, rows, ids_kind, size):
    block = noisy_block(rng, rows, 5)
    ids = {
        "none": [],
        "runs": segment_runs(rng, rows),
        "longer": segment_runs(rng, rows, extra=25),
        "shorter": segment_runs(rng, rows)[:-1],
    }[ids_kind]
    for aggregate_mean in (False, True):
        for weighting_linear in (False, True):
            got = door.lookback_block(block, size, aggregate_mean, weighting_linear, ids)
            expected = lookback_reference(block, size, aggregate_mean, weighting_linear, ids)
            assert_same_bits(got, expected)


@pytest.mark.parametrize("cols", [1, 7, 8, 19])
@pytest.mark.parametrize("ids_kind", ["none", "runs", "longer", "shorter"])
@pytest.mark.parametrize("alpha", [0.1, 0.7, 1.0, 0.0])
def test_ema_matches_reference(rng, cols, ids_kind, alpha):
    rows = 400
    block = noisy_block(rng, rows, cols)
    ids = {
        "none": [],
        "runs": segment_runs(rng, rows),
        "longer": segment_runs(rng, rows, extra=3),
        "shorter": segment_runs(rng, rows)[:-1],
    }[ids_kind]
    assert_same_bits(door.ema_block(block, alpha, ids), ema_reference(block, alpha, ids))


# --- kernels at the edges of their column groups ------------------------------------------------


def awkward_block(rng, rows, cols, nan_rows):
    """Values whose bits show any change of order or masking: fractions of mixed scale, −0.0,
    subnormals, values whose sums overflow, ±inf; NaN in all rows, some rows or none."""
    block = rng.normal(size=(rows, cols)) * rng.choice([1.0, 1e-3, 1e5], cols)
    cells = rng.random((rows, cols))
    block[cells < 0.08] = -0.0
    block[(cells >= 0.08) & (cells < 0.12)] = 5e-324
    block[(cells >= 0.12) & (cells < 0.14)] = -1e-310
    block[(cells >= 0.14) & (cells < 0.17)] = 1.5e308
    block[(cells >= 0.17) & (cells < 0.18)] = -np.inf
    if nan_rows == "all":
        block[(cells >= 0.18) & (cells < 0.3)] = np.nan
        block[:, 0] = np.nan  # a column with nothing to pool: NaN means, 0.0 sums
    elif nan_rows == "some":
        hit = np.flatnonzero(rng.random(rows) < 0.05)
        block[hit, rng.integers(0, cols, hit.size)] = np.nan
    if cols > 1:
        block[:, -1] = -0.0  # a column of −0.0 only: its sum and mean stay +0.0
    return block


# Pooled two columns at a time, eight per group: widths on both sides of those edges.
@pytest.mark.parametrize("cols", [1, 2, 3, 7, 8, 9, 16, 17, 19])
@pytest.mark.parametrize("nan_rows", ["none", "some", "all"])
def test_lookback_kernel_bit_for_bit(rng, cols, nan_rows):
    rows = 70
    block = awkward_block(rng, rows, cols, nan_rows)
    ids = segment_runs(rng, rows)
    with np.errstate(over="ignore", invalid="ignore"):
        for size, segments in ((5, ids), (20, []), (2**31 - 1, ids)):
            for aggregate_mean in (False, True):
                for weighting_linear in (False, True):
                    args = (size, aggregate_mean, weighting_linear, segments)
                    expected = lookback_reference(block, *args)
                    assert_same_bits(door.lookback_block(block, *args), expected)


@pytest.mark.parametrize("cols", [1, 2, 3, 9])
@pytest.mark.parametrize("nan_rows", ["none", "all"])
def test_ema_kernel_bit_for_bit(rng, cols, nan_rows):
    block = awkward_block(rng, 60, cols, nan_rows)
    ids = segment_runs(rng, 60)
    with np.errstate(over="ignore", invalid="ignore"):
        for alpha, segments in ((0.1, ids), (0.7, []), (1.0, ids)):
            expected = ema_reference(block, alpha, segments)
            assert_same_bits(door.ema_block(block, alpha, segments), expected)


@pytest.mark.parametrize("func", [door.lookback_block, door.ema_block])
def test_result_has_the_shape_of_the_block(rng, func):
    block = noisy_block(rng, 12, 6)
    got = func(block)
    assert got.shape == block.shape and got.dtype == np.float64
