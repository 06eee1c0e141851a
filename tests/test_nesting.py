"""Nested-code candidates: co-occurrence counts, duplicates and (sub, parent) pairs."""

import numpy as np
import pytest

from _ovik import nesting

from conftest import misaligned

FIELDS = ["cooccurrence", "pairs", "containment", "duplicates"]


def test_result_class_registry():
    cls = nesting.NestingCandidatesResult
    members = [k for k in vars(cls) if k in FIELDS or k == "__repr__"]
    assert members == FIELDS + ["__repr__"]
    for name in FIELDS:
        prop = vars(cls)[name]
        assert isinstance(prop, property) and prop.fset is None


# --- the worked example ----------------------------------------------------------------------

# 5 lines × 4 codes; counts (2) are present like flags. Codes 0 and 3 share their lines.
EXAMPLE = np.array(
    [
        [1, 1, 0, 1],
        [2, 1, 0, 2],
        [0, 1, 1, 0],
        [1, 1, 0, 1],
        [0, 1, 0, 0],
    ],
    dtype=np.float64,
)
EXAMPLE_COOCCURRENCE = [[3, 3, 0, 3], [3, 5, 1, 3], [0, 1, 1, 0], [3, 3, 0, 3]]


@pytest.mark.parametrize(
    "kwargs, pairs",
    [
        pytest.param({"threshold": 0.95, "min_rows": 1}, [(0, 1), (2, 1), (3, 1)], id="0.95-min1"),
        pytest.param({"threshold": 0.95}, [], id="0.95-default-min5"),
        pytest.param({}, [], id="defaults"),
        # 3/5 = 0.6 qualifies code 1 as a sub of code 0 (and of 3), but code 0 is present on
        # 3 lines, not more than the 3 they share.
        pytest.param({"threshold": 0.6, "min_rows": 1}, [(0, 1), (2, 1), (3, 1)], id="0.6-min1"),
        pytest.param({"threshold": 0.6}, [], id="0.6-default-min5"),
        pytest.param({"threshold": 1.0, "min_rows": 0}, [(0, 1), (2, 1), (3, 1)], id="1-min0"),
        pytest.param({"threshold": 0.5, "min_rows": 3}, [(0, 1), (3, 1)], id="min3-drops-code2"),
    ],
)
def test_worked_example(kwargs, pairs):
    r = nesting.nesting_candidates(EXAMPLE, **kwargs)
    np.testing.assert_array_equal(r.cooccurrence, EXAMPLE_COOCCURRENCE)
    np.testing.assert_array_equal(r.pairs, np.array(pairs, dtype=np.int64).reshape(-1, 2))
    np.testing.assert_array_equal(r.containment, np.ones(len(pairs)))
    np.testing.assert_array_equal(r.duplicates, [[0, 3]])
    assert repr(r) == f"<NestingCandidatesResult pairs={len(pairs)} duplicates=1>"


def test_positional_arguments():
    r = nesting.nesting_candidates(EXAMPLE, 0.95, 1)
    np.testing.assert_array_equal(r.pairs, [[0, 1], [2, 1], [3, 1]])


def test_containment_below_one():
    # Code 0 is on 4 lines, 3 of them with code 1 (present on 5): containment 3/4.
    codes = np.array([[1, 1], [1, 1], [1, 1], [1, 0], [0, 1], [0, 1]], dtype=np.float64)
    r = nesting.nesting_candidates(codes, threshold=0.75, min_rows=0)
    np.testing.assert_array_equal(r.pairs, [[0, 1]])
    assert r.containment.tolist() == [0.75]
    r = nesting.nesting_candidates(codes, threshold=np.nextafter(0.75, 1.0), min_rows=0)
    assert r.pairs.shape == (0, 2)


def test_duplicates_never_pairs():
    # Codes 0 and 2 share their lines; both sit inside code 1. Codes 3 and 4 are never present.
    codes = np.array(
        [[1, 1, 1, 0, 0], [1, 1, 1, 0, 0], [0, 1, 0, 0, 0], [1, 1, 1, 0, 0]], dtype=np.float64
    )
    r = nesting.nesting_candidates(codes, threshold=0.5, min_rows=0)
    np.testing.assert_array_equal(r.duplicates, [[0, 2]])
    np.testing.assert_array_equal(r.pairs, [[0, 1], [2, 1]])


# --- arguments -------------------------------------------------------------------------------

THRESHOLD_MESSAGE = "nesting_candidates: threshold must be in (0, 1]"
MIN_ROWS_MESSAGE = "nesting_candidates: min_rows must be >= 0"


@pytest.mark.parametrize(
    "threshold, min_rows, message",
    [
        pytest.param(0.0, 5, THRESHOLD_MESSAGE, id="threshold-zero"),
        pytest.param(-0.5, 5, THRESHOLD_MESSAGE, id="threshold-negative"),
        pytest.param(np.nextafter(1.0, 2.0), 5, THRESHOLD_MESSAGE, id="threshold-above-one"),
        pytest.param(np.nan, 5, THRESHOLD_MESSAGE, id="threshold-nan"),
        pytest.param(np.inf, 5, THRESHOLD_MESSAGE, id="threshold-inf"),
        pytest.param(-np.inf, 5, THRESHOLD_MESSAGE, id="threshold-minus-inf"),
        pytest.param(0.9, -1, MIN_ROWS_MESSAGE, id="min-rows-minus-one"),
        pytest.param(0.9, -(2**31), MIN_ROWS_MESSAGE, id="min-rows-int32-min"),
        pytest.param(0.0, -1, THRESHOLD_MESSAGE, id="threshold-checked-first"),
    ],
)
def test_rejects(coded_lines, threshold, min_rows, message):
    with pytest.raises(ValueError) as excinfo:
        nesting.nesting_candidates(coded_lines, threshold=threshold, min_rows=min_rows)
    assert str(excinfo.value) == message


@pytest.mark.parametrize(
    "threshold, min_rows",
    [(5e-324, 0), (1.0, 2**31 - 1), (1, 5)],
    ids=["tiny-threshold", "int32-max-min-rows", "int-threshold"],
)
def test_accepts_edge_arguments(coded_lines, threshold, min_rows):
    r = nesting.nesting_candidates(coded_lines, threshold=threshold, min_rows=min_rows)
    assert r.cooccurrence.shape == (5, 5)


def test_arguments_checked_before_any_allocation():
    # 2**40 codes would need an impossible table; the bad argument is reported first.
    with pytest.raises(ValueError, match=r"^nesting_candidates: min_rows must be >= 0$"):
        nesting.nesting_candidates(np.zeros((0, 2**40)), 0.5, -1)


@pytest.mark.parametrize(
    "kwargs",
    [{"min_rows": 2**31}, {"min_rows": 1.0}, {"threshold": "0.9"}, {"limit": 3}],
    ids=["min-rows-beyond-int32", "min-rows-float", "threshold-str", "unknown-keyword"],
)
def test_refused_arguments(coded_lines, kwargs):
    with pytest.raises(TypeError):
        nesting.nesting_candidates(coded_lines, **kwargs)


# --- presence --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "value, is_present",
    [
        (np.nan, False),
        (np.inf, False),
        (-np.inf, False),
        (0.0, False),
        (-0.0, False),
        (-1.0, False),
        (-5e-324, False),
        (0.5, True),
        (3.0, True),
        (5e-324, True),
        (np.finfo(np.float64).max, True),
    ],
)
def test_presence(value, is_present):
    codes = np.array([[value, 1.0], [1.0, 1.0]])
    r = nesting.nesting_candidates(codes)
    assert r.cooccurrence.tolist() == [[1 + is_present, 1 + is_present], [1 + is_present, 2]]


# Values are tested eight at a time, then one by one in a group that holds a present value, and
# one by one in the last, partial group: every place of a 17-code line.
PRESENCE = [
    (np.nan, False),
    (-np.nan, False),
    (np.inf, False),
    (-np.inf, False),
    (-0.0, False),
    (-5e-324, False),
    (-1.0, False),
    (5e-324, True),
    (1e-310, True),
    (np.finfo(np.float64).max, True),
    (0.5, True),
]


@pytest.mark.parametrize("value, is_present", PRESENCE)
@pytest.mark.parametrize("place", [0, 1, 6, 7, 8, 15, 16])  # 3 holds the neighbour
def test_presence_at_every_place_of_a_line(value, is_present, place):
    codes = np.zeros((3, 17))
    codes[0, place] = value
    codes[1, place] = value
    codes[1, 3] = 1.0  # a present neighbour on the second line
    r = nesting.nesting_candidates(codes)
    expected = np.zeros((17, 17), dtype=np.int64)
    expected[3, 3] = 1
    if is_present:
        expected[place, place] = 2
        expected[place, 3] = expected[3, place] = 1
    np.testing.assert_array_equal(r.cooccurrence, expected)


def test_negative_nan_payloads_absent():
    # NaNs with the sign bit set or odd payloads are absent like the default NaN.
    bits = np.array([0xFFF8000000000000, 0x7FF0000000000001, 0xFFFFFFFFFFFFFFFF], dtype=np.uint64)
    codes = bits.view(np.float64).reshape(-1, 1).copy()
    assert nesting.nesting_candidates(codes).cooccurrence.tolist() == [[0]]


# --- shapes ----------------------------------------------------------------------------------


@pytest.mark.parametrize("shape", [(0, 4), (7, 0), (0, 0), (0, 1)])
def test_empty_shapes(shape):
    n = shape[1]
    r = nesting.nesting_candidates(np.zeros(shape))
    assert r.cooccurrence.shape == (n, n) and not r.cooccurrence.any()
    assert r.pairs.shape == (0, 2)
    assert r.containment.shape == (0,)
    assert r.duplicates.shape == (0, 2)
    assert repr(r) == "<NestingCandidatesResult pairs=0 duplicates=0>"


@pytest.mark.parametrize("codes", [2**31, 2**32, 2**40])
def test_unaddressable_table_overflows(codes):
    with pytest.raises(OverflowError) as excinfo:
        nesting.nesting_candidates(np.zeros((0, codes)))
    assert str(excinfo.value) == (
        f"nesting_candidates: a co-occurrence table of {codes} x {codes} counts "
        "is too large to address"
    )


def test_unallocatable_table_is_memory_error():
    # 2**24 codes: 2**51 bytes of counts, beyond any address space a process gets.
    with pytest.raises(MemoryError):
        nesting.nesting_candidates(np.zeros((0, 2**24)))


# --- against a straightforward reference -----------------------------------------------------


def reference(codes, threshold, min_rows):
    """Line by line and pair by pair, exactly as the rules read."""
    present = np.isfinite(codes) & (codes > 0)
    n = codes.shape[1]
    table = np.zeros((n, n), dtype=np.int64)
    for line in present:
        on = np.flatnonzero(line)
        for ia, a in enumerate(on):
            table[a, a] += 1
            for b in on[ia + 1 :]:
                table[a, b] += 1
                table[b, a] += 1
    dup, flag = [], np.zeros((n, n), dtype=bool)
    for i in range(n):
        if table[i, i] == 0:
            continue
        for j in range(i + 1, n):
            if table[i, j] == table[i, i] and table[i, j] == table[j, j]:
                dup.append((i, j))
                flag[i, j] = flag[j, i] = True
    pairs, containment = [], []
    for s in range(n):
        c = int(table[s, s])
        if c == 0 or c < min_rows:
            continue
        for p in range(n):
            if p == s or flag[s, p]:
                continue
            e = int(table[s, p])
            share = e / c
            if share >= threshold and table[p, p] > e:
                pairs.append((s, p))
                containment.append(share)
    return table, pairs, containment, dup


def random_codes(rng, lines, n):
    """Sparse counts with every kind of absent value mixed in, and nested and equal columns."""
    codes = np.where(rng.random((lines, n)) < 0.15, rng.integers(1, 4, (lines, n)), 0.0)
    junk = rng.random((lines, n))
    codes[junk < 0.02] = np.nan
    codes[(junk >= 0.02) & (junk < 0.03)] = np.inf
    codes[(junk >= 0.03) & (junk < 0.04)] = -np.inf
    codes[(junk >= 0.04) & (junk < 0.06)] = -2.0
    codes[(junk >= 0.06) & (junk < 0.07)] = 0.25
    if n >= 5:
        # Code 0 nested in code 1 (mostly), code 3 present exactly where code 2 is.
        inside = (codes[:, 0] > 0) & (rng.random(lines) < 0.97)
        codes[inside, 1] = 1.0
        codes[:, 3] = codes[:, 2] * 0.5
        codes[:, 4] = np.where(codes[:, 2] > 0, 2.0, codes[:, 4])
    return codes


@pytest.mark.parametrize(
    "lines, n",
    [(1, 3), (40, 1), (511, 63), (512, 64), (513, 65), (1100, 130), (300, 200)],
)
@pytest.mark.parametrize("threshold, min_rows", [(0.95, 5), (0.2, 0), (1.0, 1)])
def test_matches_reference(rng, lines, n, threshold, min_rows):
    codes = random_codes(rng, lines, n)
    r = nesting.nesting_candidates(codes, threshold, min_rows)
    table, pairs, containment, dup = reference(codes, threshold, min_rows)
    np.testing.assert_array_equal(r.cooccurrence, table)
    np.testing.assert_array_equal(r.pairs, np.array(pairs, dtype=np.int64).reshape(-1, 2))
    assert r.containment.tolist() == containment  # the same single division, bit for bit
    np.testing.assert_array_equal(r.duplicates, np.array(dup, dtype=np.int64).reshape(-1, 2))


@pytest.mark.parametrize("lines, n", [(2000, 50), (700, 300)])
def test_cooccurrence_is_presence_gram_matrix(rng, lines, n):
    codes = random_codes(rng, lines, n)
    presence = (np.isfinite(codes) & (codes > 0)).astype(np.int64)
    r = nesting.nesting_candidates(codes)
    np.testing.assert_array_equal(r.cooccurrence, presence.T @ presence)


def test_input_conversions_agree(coded_lines):
    expected = nesting.nesting_candidates(coded_lines, 0.5, 0)
    # Line order does not matter, so the reversed (negatively strided) view agrees too.
    variants = [
        coded_lines.astype(bool),
        coded_lines.astype(np.float32),
        np.asfortranarray(coded_lines),
        coded_lines[::-1],
        np.repeat(coded_lines, 2, axis=1)[:, ::2],
        misaligned(coded_lines),
    ]
    for codes in variants:
        got = nesting.nesting_candidates(codes, 0.5, 0)
        for name in FIELDS:
            np.testing.assert_array_equal(getattr(got, name), getattr(expected, name))


# --- result objects --------------------------------------------------------------------------


@pytest.fixture
def example_result():
    return nesting.nesting_candidates(EXAMPLE, 0.95, 1)


def test_result_has_no_constructor():
    with pytest.raises(TypeError):
        nesting.NestingCandidatesResult()


@pytest.mark.parametrize("name", FIELDS)
def test_result_properties_read_only(example_result, name):
    with pytest.raises(AttributeError):
        setattr(example_result, name, np.zeros(1))


@pytest.mark.parametrize(
    "name, dtype, shape",
    [
        ("cooccurrence", np.int64, (4, 4)),
        ("pairs", np.int64, (3, 2)),
        ("containment", np.float64, (3,)),
        ("duplicates", np.int64, (1, 2)),
    ],
)
def test_result_arrays(example_result, name, dtype, shape):
    first = getattr(example_result, name)
    assert getattr(example_result, name) is first
    assert isinstance(first, np.ndarray)
    assert first.dtype == dtype and first.shape == shape
    assert first.flags.c_contiguous and first.flags.writeable


def test_result_does_not_share_the_argument(coded_lines):
    kept = coded_lines.copy()
    r = nesting.nesting_candidates(coded_lines, 0.3, 0)
    for name in FIELDS:
        assert not np.shares_memory(getattr(r, name), coded_lines)
    r.cooccurrence[:] = -1
    assert coded_lines.tobytes() == kept.tobytes()


def test_results_are_independent():
    a = nesting.nesting_candidates(EXAMPLE, 0.95, 1)
    b = nesting.nesting_candidates(EXAMPLE, 0.95, 1)
    a.cooccurrence[0, 0] = 99
    assert b.cooccurrence[0, 0] == 3
    for name in FIELDS:
        assert not np.shares_memory(getattr(a, name), getattr(b, name))


def test_result_arrays_outlive_result():
    pairs = nesting.nesting_candidates(EXAMPLE, 0.95, 1).pairs
    np.testing.assert_array_equal(pairs, [[0, 1], [2, 1], [3, 1]])
