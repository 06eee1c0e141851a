"""The module frame: import, submodules, argument exchange and exception translation."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _ovik
from _ovik import adjacency, normalization

SUBMODULES = [
    ("adjacency", "Adjacency utilities: upper-triangle conversions, index helpers"),
    ("normalization", "Row-wise L2 normalization"),
    ("modeling", "Centering, confidence intervals and two-group statistics"),
    ("door", "Door temporal pooling and EMA smoothing"),
    ("trajectory", "Parametric curve fitting, derivatives, distance, and following"),
    ("nesting", "Nested-code candidates: which codes are coded on lines that also carry another"),
]


def test_module_docstring():
    assert _ovik.__doc__ == "ovik — Python bindings for libovik numerics"


@pytest.mark.parametrize("name, doc", SUBMODULES)
def test_submodule_reachable_by_attribute_and_import(name, doc):
    import importlib

    by_attr = getattr(_ovik, name)
    assert by_attr.__doc__ == doc
    assert importlib.import_module(f"_ovik.{name}") is by_attr
    assert sys.modules[f"_ovik.{name}"] is by_attr


def test_submodules_registered_in_order():
    names = [k for k, v in vars(_ovik).items() if type(v) is type(_ovik)]
    assert names == [name for name, _ in SUBMODULES]


# --- the registry: every callable and result class ---------------------------------------------
# Their signatures and docstrings are pinned once, by the stub references (tests/test_stubs.py):
# nanobind writes the stubs from the same signatures and docstrings the callables carry.

# (submodule, name, whether it is a result class) in registration order.
REGISTRY = [
    ("adjacency", "choose_two", False),
    ("adjacency", "n_connections", False),
    ("adjacency", "connection_indices", False),
    ("adjacency", "code_connections", False),
    ("adjacency", "fold_directed_network", False),
    ("adjacency", "network_to_vector", False),
    ("adjacency", "connection_names", False),
    ("normalization", "normalize_networks", False),
    ("normalization", "scale_networks", False),
    ("modeling", "center_points", False),
    ("modeling", "mean_ci", False),
    ("modeling", "outlier_ci", False),
    ("modeling", "GroupStatsResult", True),
    ("modeling", "group_stats", False),
    ("door", "lookback_block", False),
    ("door", "ema_block", False),
    ("trajectory", "fit_poly", False),
    ("trajectory", "eval_curve", False),
    ("trajectory", "eval_derivatives", False),
    ("trajectory", "integrated_distance", False),
    ("trajectory", "lagged_distance", False),
    ("trajectory", "signed_turn_lag", False),
    ("trajectory", "sweep_signed_turn_lags", False),
    ("trajectory", "dist_dist_correlation", False),
    ("nesting", "NestingCandidatesResult", True),
    ("nesting", "nesting_candidates", False),
]


def test_registry_table_is_the_modules_registry():
    # Both ways: every entry of the table is registered, every registered name has one entry,
    # and an entry is a class exactly when it is a result class, not a callable.
    table = [(submodule, name) for submodule, name, _ in REGISTRY]
    registered = [
        (submodule, name)
        for submodule, _ in SUBMODULES
        for name in vars(getattr(_ovik, submodule))
        if not name.startswith("__")
    ]
    assert sorted(table) == sorted(registered)
    assert len(set(table)) == len(table)
    for submodule, name, is_class in REGISTRY:
        assert isinstance(getattr(getattr(_ovik, submodule), name), type) == is_class, name


@pytest.mark.parametrize("submodule, name, is_class", REGISTRY, ids=[e[1] for e in REGISTRY])
def test_registry_entry(submodule, name, is_class):
    entry = getattr(getattr(_ovik, submodule), name)
    assert entry.__name__ == name
    if is_class:
        assert entry.__module__ == f"_ovik.{submodule}"
    else:
        assert entry.__doc__.startswith(f"{name}(")  # nanobind's signature line comes first


@pytest.mark.parametrize("name", [name for name, _ in SUBMODULES])
def test_registry_complete_and_in_order(name):
    sub = getattr(_ovik, name)
    expected = [entry for s, entry, _ in REGISTRY if s == name]
    assert [k for k in vars(sub) if not k.startswith("__")] == expected
    for entry in expected:
        assert getattr(sub, entry).__name__ == entry
        assert sub.__dict__[entry].__module__ == f"_ovik.{name}"


def test_import_in_isolated_subinterpreter_fails():
    interpreters = pytest.importorskip("_xxsubinterpreters")
    interp = interpreters.create()
    try:
        with pytest.raises(interpreters.RunFailedError, match="ImportError"):
            interpreters.run_string(interp, "import _ovik")
    finally:
        interpreters.destroy(interp)


# --- scalar and sequence arguments -----------------------------------------------------------


@pytest.mark.parametrize(
    "value, accepted",
    [
        pytest.param(4, True, id="int"),
        pytest.param(np.int64(4), True, id="numpy-int64"),
        pytest.param(True, True, id="bool-is-int"),
        pytest.param(2**31 - 1, True, id="int32-max"),
        pytest.param(-(2**31), True, id="int32-min"),
        pytest.param(2**31, False, id="beyond-int32"),
        pytest.param(-(2**31) - 1, False, id="below-int32"),
        pytest.param(3.0, False, id="float"),
        pytest.param("3", False, id="str"),
    ],
)
def test_int_argument(value, accepted):
    if accepted:
        adjacency.connection_indices(0, value)
    else:
        with pytest.raises(TypeError):
            adjacency.connection_indices(0, value)


@pytest.mark.parametrize("value", [1, 0, np.bool_(True), None, "True"])
def test_bool_argument_refuses_non_bools(value):
    with pytest.raises(TypeError):
        adjacency.n_connections(4, value)


@pytest.mark.parametrize(
    "names, accepted",
    [
        pytest.param(("X", "Y"), True, id="tuple"),
        pytest.param(["X", "Y"], True, id="list"),
        pytest.param("XY", False, id="str"),
        pytest.param(type("S", (str,), {})("XY"), False, id="str-subclass"),
        pytest.param(b"XY", False, id="bytes"),
        pytest.param(["X", 1], False, id="non-str-element"),
        pytest.param(["X", b"Y"], False, id="bytes-element"),
        pytest.param(["\ud800"], False, id="unencodable"),
        pytest.param(7, False, id="not-a-sequence"),
    ],
)
def test_str_list_argument(names, accepted):
    if accepted:
        assert adjacency.connection_names(names) == ["X & Y"]
    else:
        with pytest.raises(TypeError):
            adjacency.connection_names(names)


def test_missing_argument_and_unknown_keyword_refused():
    with pytest.raises(TypeError):
        adjacency.choose_two()
    with pytest.raises(TypeError):
        adjacency.choose_two(m=3)


# --- exceptions ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "call, kind, message",
    [
        pytest.param(
            lambda: adjacency.network_to_vector(np.zeros((2, 3)), False),
            RuntimeError,
            "trimatu(): given matrix must be square sized",
            id="armadillo-logic-error",
        ),
        pytest.param(
            lambda: adjacency.network_to_vector(np.zeros((1, 1)), False),
            IndexError,
            "trimatu(): requested diagonal is out of bounds",
            id="armadillo-bounds-error",
        ),
        pytest.param(
            lambda: adjacency.choose_two(46342),
            OverflowError,
            "choose_two: n = 46342 is outside [-46340, 46341], "
            "the range where the pair count fits a 32-bit int",
            id="overflow",
        ),
    ],
)
def test_exception_translation(call, kind, message):
    with pytest.raises(kind) as excinfo:
        call()
    assert str(excinfo.value) == message


# --- threads ---------------------------------------------------------------------------------


def _thread_count():
    return len(os.listdir("/proc/self/task"))


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs Linux /proc")
def test_calls_start_no_threads(rng):
    before = _thread_count()
    from _ovik import door, modeling, nesting, trajectory

    m = rng.random((400, 300))
    t = np.linspace(0.0, 1.0, 400)
    path = np.column_stack([t, t**2]) + rng.normal(scale=0.01, size=(400, 2))
    for _ in range(3):
        normalization.normalize_networks(m)
        normalization.scale_networks(m)
        adjacency.network_to_vector(m[:300, :300].copy(), False)
        adjacency.code_connections(m[0])
        modeling.group_stats(m[:200], m[200:])
        modeling.mean_ci(m)
        door.lookback_block(m, 20, True, True)
        door.ema_block(m, 0.2)
        # Matrix products, inversions and the eigen-decomposition go through BLAS/LAPACK.
        trajectory.fit_poly(path, t, 6)
        trajectory.fit_poly(path, np.repeat(t[:200], 2), 0, 3, "aic", "raw")
        trajectory.integrated_distance(t[:4], t[4:8], t[8:12], t[12:16])
        trajectory.dist_dist_correlation(m[:100], m[:100, :40].copy())
        nesting.nesting_candidates(m > 0.5)
    assert _thread_count() == before


def test_import_in_fresh_interpreter_starts_no_threads():
    # numpy's own BLAS may start threads; importing _ovik on top of it must add none.
    code = textwrap.dedent(
        """
        import os, numpy
        before = len(os.listdir('/proc/self/task'))
        import _ovik
        _ovik.normalization.normalize_networks(numpy.ones((200, 200)))
        print(len(os.listdir('/proc/self/task')) - before)
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "0"


@pytest.mark.parametrize(
    "shape", [(1, 1), (1, 70), (70, 1), (31, 33), (67, 45), (129, 3), (3, 129)]
)
def test_transposing_copies_round_trip_bit_for_bit(rng, shape):
    # Shapes across the tile edges of the blocked copies in and out. A unit row makes the
    # largest row norm exactly 1, so scaling returns every entry unchanged.
    x = rng.normal(size=shape) / (8.0 * np.sqrt(shape[1]))
    x[0] = 0.0
    x[0, 0] = 1.0
    np.testing.assert_array_equal(normalization.scale_networks(x), x)
    np.testing.assert_array_equal(adjacency.network_to_vector(x), x.ravel(order="F"))
    np.testing.assert_array_equal(
        adjacency.connection_indices(shape[1] + 1, -1, True),
        np.array(np.triu_indices(shape[1] + 1))[:, np.lexsort(np.triu_indices(shape[1] + 1))],
    )
