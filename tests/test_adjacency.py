"""Connection order, pair arithmetic, folding, flattening and naming of networks."""

import math

import numpy as np
import pytest

from _ovik import adjacency

# --- pair counts -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "n, diagonal, expected",
    [
        (0, False, 0),
        (1, False, 0),
        (4, False, 6),
        (4, True, 10),
        (-3, False, 6),
        (-1, True, 0),
        (46341, False, 1073720970),
        (46340, True, 1073720970),
        (-46340, False, 1073720970),
        (-46341, True, 1073720970),
    ],
)
def test_pair_count(n, diagonal, expected):
    assert adjacency.n_connections(n, diagonal) == expected
    assert adjacency.n_connections(n, diagonal=diagonal) == expected
    if not diagonal:
        assert adjacency.choose_two(n) == expected


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda: adjacency.choose_two(46342),
            "choose_two: n = 46342 is outside [-46340, 46341], "
            "the range where the pair count fits a 32-bit int",
        ),
        (
            lambda: adjacency.choose_two(-46341),
            "choose_two: n = -46341 is outside [-46340, 46341], "
            "the range where the pair count fits a 32-bit int",
        ),
        (
            lambda: adjacency.n_connections(46341, True),
            "n_connections: n = 46341 is outside [-46341, 46340], "
            "the range where the pair count fits a 32-bit int",
        ),
        (
            lambda: adjacency.n_connections(2**31 - 1),
            "n_connections: n = 2147483647 is outside [-46340, 46341], "
            "the range where the pair count fits a 32-bit int",
        ),
        (
            lambda: adjacency.connection_indices(-(2**31)),
            "connection_indices: len = -2147483648 is outside [-46340, 46341], "
            "the range where the pair count fits a 32-bit int",
        ),
        (
            lambda: adjacency.connection_names(["a"] * 46341, True),
            "connection_names: len(v) = 46341 is outside [-46341, 46340], "
            "the range where the pair count fits a 32-bit int",
        ),
        (
            lambda: adjacency.code_connections(np.zeros(46342)),
            "code_connections: len(v) = 46342 is outside [-46340, 46341], "
            "the range where the pair count fits a 32-bit int",
        ),
    ],
)
def test_pair_count_overflow_is_reported(call, message):
    with pytest.raises(OverflowError) as excinfo:
        call()
    assert str(excinfo.value) == message


# --- connection_indices ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, expected",
    [
        ((3,), [[0, 0, 1], [1, 2, 2]]),
        ((3, -1, True), [[0, 0, 1, 0, 1, 2], [0, 1, 1, 2, 2, 2]]),
        ((4, 0), [[0, 0, 1, 0, 1, 2]]),
        ((4, 1), [[1, 2, 2, 3, 3, 3]]),
        ((4, 2), [[0, 0, 0, 0, 0, 0]]),
        ((-2,), [[0, 0, 0], [0, 0, 0]]),
        ((1, -1, True), [[0], [0]]),
    ],
)
def test_connection_indices(args, expected):
    got = adjacency.connection_indices(*args)
    assert got.dtype == np.int64
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("args", [(0,), (1,), (-1, -1, True)])
def test_connection_indices_empty(args):
    assert adjacency.connection_indices(*args).shape == (2, 0)


@pytest.mark.parametrize("n", [2, 5, 9])
@pytest.mark.parametrize("diagonal", [False, True])
def test_connection_order_matches_column_major_upper_triangle(n, diagonal):
    # Transposing numpy's row-major lower triangle gives the column-major upper one.
    cols, rows = np.tril_indices(n, 0 if diagonal else -1)
    np.testing.assert_array_equal(adjacency.connection_indices(n, diagonal=diagonal), [rows, cols])
    i, j = adjacency.connection_indices(n, diagonal=diagonal)
    position = j * (j + 1) // 2 + i if diagonal else j * (j - 1) // 2 + i
    np.testing.assert_array_equal(position, np.arange(len(i)))


# --- code_connections ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "v, expected",
    [([2.0, 3.0, 5.0], [6.0, 10.0, 15.0]), ([], []), ([7.0], []), ([np.nan, 1.0], [np.nan])],
)
def test_code_connections(v, expected):
    np.testing.assert_array_equal(adjacency.code_connections(np.array(v, dtype=float)), expected)


def test_code_connections_is_outer_product_upper_triangle(rng):
    v = rng.random(11)
    i, j = adjacency.connection_indices(11)
    np.testing.assert_array_equal(adjacency.code_connections(v), v[j] * v[i])


# --- fold_directed_network and network_to_vector --------------------------------------------


@pytest.mark.parametrize(
    "v, diagonal, expected",
    [
        ([0, 1, 2, 3], False, [3]),
        ([0, 1, 2, 3], True, [0, 3, 3]),
        (range(9), False, [4, 8, 12]),
        (range(9), True, [0, 4, 4, 8, 12, 8]),
        ([0, 1, 2, 3, 100], False, [3]),  # n = 2, the fifth entry is ignored
        (range(7), False, [4, 8, 5]),  # n = 3, M(1, 2) = M(2, 2) = 0
        ([], True, []),
        ([5], True, [5]),
    ],
)
def test_fold_directed_network(v, diagonal, expected):
    got = adjacency.fold_directed_network(np.array(v, dtype=float), diagonal)
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("length", [0, 1, 2])
def test_fold_without_diagonal_needs_two_codes(length):
    with pytest.raises(IndexError) as excinfo:
        adjacency.fold_directed_network(np.ones(length))
    assert str(excinfo.value) == "trimatu_ind(): requested diagonal is out of bounds"


@pytest.mark.parametrize("diagonal", [False, True])
def test_fold_of_flattening_is_upper_triangle_of_sum(rng, diagonal):
    x = rng.random((6, 6))
    s = x + x.T
    if diagonal:
        np.fill_diagonal(s, np.diag(x))
    i, j = adjacency.connection_indices(6, diagonal=diagonal)
    expected = s[i, j]
    np.testing.assert_array_equal(
        adjacency.fold_directed_network(adjacency.network_to_vector(x), diagonal), expected
    )
    # Row-major and column-major flattenings fold alike.
    np.testing.assert_array_equal(adjacency.fold_directed_network(x.ravel(), diagonal), expected)


@pytest.mark.parametrize(
    "x, full, diagonal, expected",
    [
        ([[1, 2], [3, 4]], True, False, [1, 3, 2, 4]),
        ([[1, 2], [3, 4]], True, True, [1, 3, 2, 4]),
        ([[1, 2], [3, 4]], False, True, [1, 2, 4]),
        ([[1, 2], [3, 4]], False, False, [2]),
        ([[1, 2, 3], [4, 5, 6]], False, True, [1, 2, 5, 3, 6]),
        ([[1, 2], [3, 4], [5, 6]], False, True, [1, 2, 4]),
        ([[1, 2, 3], [4, 5, 6]], True, False, [1, 4, 2, 5, 3, 6]),
    ],
)
def test_network_to_vector(x, full, diagonal, expected):
    got = adjacency.network_to_vector(np.array(x, dtype=float), full, diagonal)
    np.testing.assert_array_equal(got, expected)


def test_strict_upper_triangle_ignores_lower_triangle_and_diagonal():
    x = np.array([[np.nan, 1.0, 2.0], [np.inf, np.nan, 3.0], [-1.0, 7.0, np.nan]])
    np.testing.assert_array_equal(adjacency.network_to_vector(x, False), [1.0, 2.0, 3.0])


@pytest.mark.parametrize(
    "shape, kind, message",
    [
        ((2, 3), RuntimeError, "trimatu(): given matrix must be square sized"),
        ((3, 2), RuntimeError, "trimatu(): given matrix must be square sized"),
        ((1, 0), RuntimeError, "trimatu(): given matrix must be square sized"),
        ((0, 4), RuntimeError, "trimatu(): given matrix must be square sized"),
        ((1, 1), IndexError, "trimatu(): requested diagonal is out of bounds"),
        ((0, 0), IndexError, "trimatu(): requested diagonal is out of bounds"),
    ],
)
def test_network_to_vector_strict_upper_errors(shape, kind, message):
    with pytest.raises(kind) as excinfo:
        adjacency.network_to_vector(np.ones(shape), full=False, diagonal=False)
    assert str(excinfo.value) == message


# --- the flattening kernels against loops written out from the rules -------------------------


def awkward_values(rng, shape):
    """Values whose bits must come through: signed zeros, NaN, ±inf, subnormals, huge values."""
    x = rng.normal(size=shape)
    flat = x.reshape(-1)
    special = np.array([np.nan, np.inf, -np.inf, -0.0, 0.0, 5e-324, -1e-310, 1.7e308, -1.7e308])
    pick = rng.random(flat.size) < 0.3
    flat[pick] = rng.choice(special, int(pick.sum()))
    return x


def assert_same_bits(got, expected):
    expected = np.array(expected, dtype=np.float64).reshape(-1)
    assert got.shape == expected.shape and got.dtype == np.float64
    assert got.tobytes() == expected.tobytes()


def flatten_reference(x, full, diagonal):
    rows, cols = x.shape
    if full:
        return [x[i, c] for c in range(cols) for i in range(rows)]
    reach = 1 if diagonal else 0
    return [x[i, c] for c in range(cols) for i in range(min(c + reach, rows))]


def fold_reference(v, diagonal):
    n = round(math.sqrt(len(v)))
    flat = np.zeros(n * n)
    flat[: min(len(v), n * n)] = v[: n * n]
    m = flat.reshape(n, n, order="F")
    out = []
    for c in range(n):
        out += [m[r, c] + m[c, r] for r in range(c)]
        if diagonal:
            out.append(m[c, c])
    return out


# Copied in tiles of 32 × 32: shapes on both sides of the tile edges, tall and wide.
@pytest.mark.parametrize(
    "shape",
    [
        (0, 3),
        (3, 0),
        (1, 1),
        (1, 5),
        (5, 1),
        (2, 2),
        (31, 33),
        (32, 32),
        (33, 31),
        (70, 40),
        (40, 70),
    ],
)
@pytest.mark.parametrize("full, diagonal", [(True, False), (True, True), (False, True)])
def test_network_to_vector_bit_for_bit(rng, shape, full, diagonal):
    x = awkward_values(rng, shape)
    got = adjacency.network_to_vector(x, full, diagonal)
    assert_same_bits(got, flatten_reference(x, full, diagonal))


@pytest.mark.parametrize("n", [2, 3, 31, 32, 33, 65])
def test_strict_upper_triangle_bit_for_bit(rng, n):
    x = awkward_values(rng, (n, n))
    assert_same_bits(adjacency.network_to_vector(x, False), flatten_reference(x, False, False))


# Lengths from the shortest to the longest that round to n codes; tiles of 32 × 32.
@pytest.mark.parametrize("n", [2, 3, 31, 32, 33, 65])
@pytest.mark.parametrize("extra", ["shortest", -1, 0, 1, "longest"])
@pytest.mark.parametrize("diagonal", [False, True])
def test_fold_directed_network_bit_for_bit(rng, n, extra, diagonal):
    length = n * n + {"shortest": 1 - n, "longest": n}.get(extra, extra)
    assert round(math.sqrt(length)) == n
    v = awkward_values(rng, (length,))
    with np.errstate(over="ignore", invalid="ignore"):
        expected = fold_reference(v, diagonal)
    assert_same_bits(adjacency.fold_directed_network(v, diagonal), expected)


@pytest.mark.parametrize("n", [0, 1, 2, 3, 17, 100])
def test_code_connections_bit_for_bit(rng, n):
    v = awkward_values(rng, (n,))
    with np.errstate(over="ignore", under="ignore", invalid="ignore"):
        expected = [v[c] * v[r] for c in range(n) for r in range(c)]
    assert_same_bits(adjacency.code_connections(v), expected)


CALLS = [
    pytest.param(lambda a: adjacency.network_to_vector(a), 2, id="full"),
    pytest.param(lambda a: adjacency.network_to_vector(a, False, True), 2, id="diagonal"),
    pytest.param(lambda a: adjacency.network_to_vector(a, False), 2, id="strict"),
    pytest.param(lambda a: adjacency.fold_directed_network(a.reshape(-1), True), 1, id="fold"),
    pytest.param(lambda a: adjacency.code_connections(a.reshape(-1)), 1, id="code_connections"),
]


@pytest.mark.parametrize("call, ndim", CALLS)
def test_flattened_result_is_one_dimensional(rng, call, ndim):
    x = rng.normal(size=(6, 6) if ndim == 2 else (36,))
    assert call(x).ndim == 1


# --- connection_names ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "names, diagonal, expected",
    [
        (["X", "Y", "Z"], False, ["X & Y", "X & Z", "Y & Z"]),
        (["X", "Y", "Z"], True, ["X & X", "X & Y", "Y & Y", "X & Z", "Y & Z", "Z & Z"]),
        ([], False, []),
        ([], True, []),
        (["A"], False, []),
        (["A"], True, ["A & A"]),
        (["A", "A"], False, ["A & A"]),
        (["a & b", "ß", "日本"], False, ["a & b & ß", "a & b & 日本", "ß & 日本"]),
    ],
)
def test_connection_names(names, diagonal, expected):
    assert adjacency.connection_names(names, diagonal) == expected


@pytest.mark.parametrize("diagonal", [False, True])
def test_connection_names_match_indices(diagonal):
    names = [f"c{k}" for k in range(7)]
    got = adjacency.connection_names(names, diagonal=diagonal)
    assert len(got) == adjacency.n_connections(7, diagonal)
    i, j = adjacency.connection_indices(7, diagonal=diagonal)
    assert got == [f"c{a} & c{b}" for a, b in zip(i, j)]
