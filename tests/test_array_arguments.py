"""Array arguments of every callable, through the one caster they share: each layout and element
type that is accepted reads like the C-ordered float64 array of the same values, no argument is
ever changed, results are fresh arrays of their own; what is refused is refused with nanobind's
whole message."""

import gc

import numpy as np
import pytest

from _ovik import adjacency, normalization

from conftest import misaligned, refusal_message
from sample_calls import plain, registry_calls, variant_calls

# Every call of the registry (and the further argument combinations) that takes an array.
ARRAY_CALLS = [
    call
    for call in registry_calls(np.random.default_rng(20261216))
    + variant_calls(np.random.default_rng(20261217))
    if call.arrays()
]


def c_float64(a):
    return np.ascontiguousarray(a, dtype=np.float64)


def finite(a):
    return np.where(np.isfinite(a), a, 0.0)


def held_by(dtype):
    """The values an array of `dtype` holds (NaN and ±inf stay), as C-ordered float64."""
    return lambda a: c_float64(np.asarray(a).astype(dtype))


def integers(low, high):
    """Whole numbers in [low, high] made from the values (non-finite ones become 0, −0 becomes
    +0: an integer has no sign of zero)."""
    return lambda a: c_float64(np.clip(np.round(finite(a) * 8.0), low, high) + 0.0)


def same_values(a):
    return c_float64(a)


# (prepare, convert): prepare gives the C-ordered float64 values that convert's array carries,
# so the call on convert(prepare(x)) must give what the call on prepare(x) gives, bit for bit.
CONVERSIONS = [
    # Element types nanobind's own import cannot take; the caster converts them with astype.
    pytest.param(held_by(np.float32), lambda a: a.astype(np.float32), id="float32"),
    pytest.param(held_by(np.float16), lambda a: a.astype(np.float16), id="float16"),
    pytest.param(same_values, lambda a: a.astype(np.longdouble), id="longdouble"),
    pytest.param(integers(-(2**40), 2**40), lambda a: a.astype(np.int64), id="int64"),
    pytest.param(integers(-1000, 1000), lambda a: a.astype(np.int32), id="int32"),
    pytest.param(integers(-100, 100), lambda a: a.astype(np.int8), id="int8"),
    pytest.param(lambda a: c_float64(finite(a) > 0), lambda a: a.astype(bool), id="bool"),
    # Another byte order.
    pytest.param(same_values, lambda a: a.astype(">f8"), id="big-endian-f8"),
    pytest.param(held_by(np.float32), lambda a: a.astype(">f4"), id="big-endian-f4"),
    pytest.param(integers(-(2**40), 2**40), lambda a: a.astype(">i8"), id="big-endian-i8"),
    pytest.param(integers(-1000, 1000), lambda a: a.astype(">i4"), id="big-endian-i4"),
    pytest.param(integers(0, 1000), lambda a: a.astype(">u2"), id="big-endian-u2"),
    pytest.param(same_values, lambda a: a.astype("<f8"), id="little-endian-f8-copy"),
    # Other layouts of float64.
    pytest.param(same_values, np.asfortranarray, id="fortran"),
    pytest.param(same_values, lambda a: a.T.copy().T, id="transposed-view"),
    pytest.param(same_values, lambda a: np.repeat(a, 2, axis=-1)[..., ::2], id="strided"),
    pytest.param(same_values, lambda a: np.repeat(a, 3, axis=0)[::3], id="strided-rows"),
    pytest.param(same_values, lambda a: a[::-1].copy()[::-1], id="reversed-view"),
    pytest.param(same_values, lambda a: a[::-1][::-1], id="reversed-twice"),
    pytest.param(same_values, misaligned, id="misaligned"),
]


def outcome(call):
    """The plain result of a call, or the type and message of what it raised."""
    try:
        with np.errstate(all="ignore"):
            return "result", plain(call())
    except Exception as e:  # noqa: BLE001 - any exception is an outcome to compare
        return type(e), str(e)


def same_bits(a, b):
    """Equal results, arrays of the same dtype and shape with the same bits (any NaN is NaN)."""
    if isinstance(a, dict):
        return isinstance(b, dict) and list(a) == list(b) and all(same_bits(a[k], b[k]) for k in a)
    if isinstance(a, np.ndarray):
        if not (isinstance(b, np.ndarray) and a.dtype == b.dtype and a.shape == b.shape):
            return False
        if a.dtype.kind != "f":
            return np.array_equal(a, b)
        nan = np.isnan(a)
        return np.array_equal(nan, np.isnan(b)) and np.array_equal(
            a[~nan].view(np.int64), b[~nan].view(np.int64)
        )
    if isinstance(a, float):
        return isinstance(b, float) and (a == b or (a != a and b != b))
    if isinstance(a, tuple):
        return isinstance(b, tuple) and len(a) == len(b) and all(map(same_bits, a, b))
    return a == b


@pytest.mark.parametrize("prepare, convert", CONVERSIONS)
@pytest.mark.parametrize("call", ARRAY_CALLS, ids=[c.id for c in ARRAY_CALLS])
def test_converted_arguments_read_like_c_float64(call, prepare, convert):
    base = call.with_arrays(prepare)
    converted = base.with_arrays(convert)
    kept = [a.copy() for a in converted.arrays()]
    assert same_bits(outcome(converted), outcome(base))
    for a, before in zip(converted.arrays(), kept):
        assert a.dtype == before.dtype and a.tobytes() == before.tobytes()


def result_arrays(result):
    """The arrays of a result: itself, a dict's values, a result object's attributes."""
    if isinstance(result, np.ndarray):
        return [result]
    if isinstance(result, dict):
        values = result.values()
    elif type(result).__name__ in ("GroupStatsResult", "NestingCandidatesResult"):
        values = [getattr(result, k) for k in dir(type(result)) if not k.startswith("_")]
    else:
        return []
    return [v for v in values if isinstance(v, np.ndarray)]


@pytest.mark.parametrize("call", ARRAY_CALLS, ids=[c.id for c in ARRAY_CALLS])
def test_results_are_fresh_and_arguments_unchanged(call):
    kept = [a.copy() for a in call.arrays()]
    result = call()
    first = plain(result)
    produced = result_arrays(result)
    for k, r in enumerate(produced):
        assert r.dtype in (np.float64, np.int64)
        assert r.flags.writeable and r.flags.c_contiguous
        assert not any(np.shares_memory(r, a) for a in call.arrays())
        assert not any(np.shares_memory(r, other) for other in produced[k + 1 :])
        r[...] = 7
    for a, before in zip(call.arrays(), kept):
        assert a.tobytes() == before.tobytes()
    # Writing into one result changes nothing the next call sees.
    assert same_bits(plain(call()), first)


# --- the caster at the edges: empty and one-element arrays, refusals ---------------------------

BASE = np.arange(1.0, 13.0).reshape(3, 4)
MATRIX = "ndarray[dtype=float64, shape=(*, *), order='C', device='cpu']"

# Element types nanobind's own import cannot read (another byte order, long double) are
# converted by astype like any other real dtype.
FOREIGN_DTYPES = [">f8", ">f4", ">i8", ">i4", ">u2", np.longdouble, np.float16, "<f8"]


@pytest.mark.parametrize("dtype", FOREIGN_DTYPES, ids=str)
@pytest.mark.parametrize("shape", [(0,), (1,), (3,)])
def test_vector_of_any_real_dtype_and_byte_order(dtype, shape):
    values = np.array([2.0, 3.0, 5.0][: shape[0]])
    got = adjacency.code_connections(values.astype(dtype))
    np.testing.assert_array_equal(got, adjacency.code_connections(values))


@pytest.mark.parametrize("dtype", FOREIGN_DTYPES, ids=str)
@pytest.mark.parametrize("shape", [(0, 4), (1, 1), (3, 4)])
def test_matrix_of_any_real_dtype_and_byte_order(dtype, shape):
    values = BASE[: shape[0], : shape[1]]
    got = normalization.scale_networks(values.astype(dtype))
    np.testing.assert_array_equal(got, normalization.scale_networks(values))
    assert got.dtype == np.float64 and got.flags.c_contiguous


def test_foreign_dtype_fortran_order_and_strides_converted():
    big = np.asfortranarray(np.repeat(BASE, 2, axis=1)[:, ::2].astype(">f8"))
    np.testing.assert_array_equal(
        normalization.scale_networks(big), normalization.scale_networks(BASE)
    )


def _readonly():
    a = np.ones((2, 2))
    a.flags.writeable = False
    return a


def _readonly_big_endian():
    a = BASE.astype(">f8")
    a.flags.writeable = False
    return a


@pytest.mark.parametrize(
    "arg",
    [
        pytest.param([[1.0, 2.0], [3.0, 4.0]], id="list-of-lists"),
        pytest.param(np.ones((2, 2), dtype=complex), id="complex"),
        pytest.param(_readonly(), id="read-only"),
        pytest.param(np.ones(3), id="1-d"),
        pytest.param(np.ones((2, 2, 2)), id="3-d"),
        pytest.param(None, id="none"),
        pytest.param(_readonly_big_endian(), id="read-only-big-endian"),
        pytest.param(BASE.astype(">c16"), id="complex-big-endian"),
        pytest.param(BASE.astype("<c16"), id="complex-c16"),
        pytest.param(BASE.astype(np.clongdouble), id="complex-long-double"),
        pytest.param(BASE.ravel().astype(">f8"), id="1-d-big-endian"),
        pytest.param(BASE.reshape(3, 2, 2).astype(np.longdouble), id="3-d-long-double"),
        pytest.param(BASE.astype(object), id="object"),
        pytest.param(BASE.astype(str), id="str"),
        pytest.param(BASE.astype("datetime64[s]"), id="datetime"),
    ],
)
@pytest.mark.parametrize("func", [normalization.normalize_networks, normalization.scale_networks])
def test_matrix_argument_refused(func, arg):
    with pytest.raises(TypeError) as excinfo:
        func(arg)
    assert str(excinfo.value) == refusal_message(func, arg)
    assert MATRIX in str(excinfo.value)


@pytest.mark.parametrize(
    "arg",
    [
        pytest.param(np.ones((2, 2)), id="2-d"),
        pytest.param([1.0, 2.0], id="list"),
        pytest.param(np.ones(3, dtype=complex), id="complex"),
    ],
)
def test_vector_argument_refused(arg):
    with pytest.raises(TypeError) as excinfo:
        adjacency.code_connections(arg)
    assert str(excinfo.value) == refusal_message(adjacency.code_connections, arg)


@pytest.mark.parametrize("shape", [(0, 3), (3, 0), (0, 0)])
def test_empty_matrix_round_trip_keeps_shape(shape):
    out = normalization.normalize_networks(np.zeros(shape))
    assert out.shape == shape and out.dtype == np.float64


def test_one_row_result_stays_2d():
    out = normalization.normalize_networks(np.array([[3.0, 4.0]]))
    assert out.shape == (1, 2)
    assert adjacency.connection_indices(4, 0).shape == (1, 6)


def test_results_are_fresh_writable_arrays():
    m = np.array([[3.0, 4.0], [6.0, 8.0]])
    a = normalization.scale_networks(m)
    b = normalization.scale_networks(m)
    assert a is not b
    for out in (a, b):
        assert out.flags.c_contiguous and out.flags.writeable
        assert not np.shares_memory(out, m)
    assert not np.shares_memory(a, b)
    a[0, 0] = 99.0
    np.testing.assert_array_equal(b, [[0.3, 0.4], [0.6, 0.8]])
    np.testing.assert_array_equal(m, [[3.0, 4.0], [6.0, 8.0]])


def test_result_outlives_everything_else():
    out = normalization.normalize_networks(np.ones((50, 50)))
    gc.collect()
    np.testing.assert_allclose(out, np.full((50, 50), 50**-0.5), rtol=1e-15)
