"""The module frame: import, submodules, argument exchange and exception translation."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _ovik
from _ovik import adjacency, normalization

from conftest import docstring_body, signature_line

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


# --- the registry: every callable and result class, stated once ------------------------------

MATRIX = "ndarray[dtype=float64, shape=(*, *), order='C', device='cpu']"
VECTOR = "ndarray[dtype=float64, shape=(*), order='C', device='cpu']"
OUT_MATRIX = "numpy.ndarray[dtype=float64, shape=(*, *)]"
OUT_VECTOR = "numpy.ndarray[dtype=float64, shape=(*)]"
OUT_INDEX = "numpy.ndarray[dtype=int64, shape=(*, *)]"
IDS = "collections.abc.Sequence[int]"

MEAN_CI_DOC = """\
t-based confidence interval for the mean of a group of TAV unit points.

For each dimension computes: mean ± t(α/2, n-1) × (SD / sqrt(n))
where α = 1 - conf_level.

Parameters
----------
points     : ndarray (n_units × n_dims)  — one row per unit in the group
conf_level : float  confidence level, e.g. 0.95 (default)

Returns (n_dims × 3) array: columns are [mean, ci_lower, ci_upper].
When n_units == 1 the CI bounds are ±inf."""

OUTLIER_CI_DOC = """\
Outlier interval based on IQR (Tukey fence) for a group of TAV unit points.

For each dimension d:
  lower[d] = -iqr_factor * IQR(points[:, d])
  upper[d] = +iqr_factor * IQR(points[:, d])

Symmetric around 0, matching Tessilo's formula:
  oi = IQR(each dim) * iqr_factor
  result = matrix([[−oi], [+oi]])

IQR uses type-7 / Hyndman-Fan #7 quantile (R default,
identical to numpy's percentile(method='linear')).

Parameters
----------
points     : ndarray (n_units × n_dims)  — one row per unit
iqr_factor : float  multiplier applied to IQR (default 1.5)

Returns (n_dims × 2) array: columns are [lower, upper].
All entries are NaN when n_units == 0."""

GROUP_STATS_DOC = """\
Per-dimension two-group comparison statistics.

Computes Welch t-test (t, df, p-value, Cohen's d, means, SDs) and
Wilcoxon rank-sum test (U, p-value, rank-biserial effect, medians)
for each dimension independently.

Parameters
----------
g1 : ndarray (n1 × n_dims)  — unit points for group 1
g2 : ndarray (n2 × n_dims)  — unit points for group 2

Returns GroupStatsResult.

Notes
-----
Parametric entries are NaN when n < 2 for either group.
Wilcoxon p-values use the normal approximation (tie + continuity
correction), matching R's wilcox.test(..., exact=FALSE, correct=TRUE).
Equivalent to Tessilo-api's group.stats()."""

GROUP_STATS_RESULT_DOC = """\
Two-group comparison statistics returned by group_stats().

Attributes
----------
n1, n2       : int  — sample sizes
Parametric (Welch t-test):
  t          : ndarray (n_dims,)  — t-statistics
  df         : ndarray (n_dims,)  — Welch–Satterthwaite degrees of freedom
  pvalue_t   : ndarray (n_dims,)  — two-tailed p-values
  cohens_d   : ndarray (n_dims,)  — Cohen's d (pooled SD)
  means      : ndarray (2 × n_dims)  — row 0 = group1, row 1 = group2
  sds        : ndarray (2 × n_dims)  — sample standard deviations
Non-parametric (Wilcoxon rank-sum):
  U          : ndarray (n_dims,)  — U for group 1 (= R's W statistic)
  pvalue_u   : ndarray (n_dims,)  — two-tailed p-values (normal approx)
  effect_r   : ndarray (n_dims,)  — rank-biserial: 1 − 2·U / (n1·n2)
  medians    : ndarray (2 × n_dims)  — row 0 = group1, row 1 = group2"""

NESTING_DOC = """\
Pairs of codes where one is (nearly) always coded with another.

A value is present when it is finite and > 0 (NaN is absent). A pair
(sub, parent) is reported when the sub occurs on at least min_rows lines,
at least `threshold` of them also carry the parent, and the parent occurs
on more lines than the two share. Codes with identical presence are
duplicates, never pairs. Nesting is applied before accumulation, so this
signal is shared by every model; codebook and name signals are the caller's.

Parameters
----------
codes     : ndarray (lines × codes)  — 0/1 or counts
threshold : float in (0, 1], default 0.95
min_rows  : int, default 5

Returns NestingCandidatesResult."""

NESTING_RESULT_DOC = """\
Nested-code candidates returned by nesting_candidates().

Attributes
----------
cooccurrence : ndarray int64 (n_codes × n_codes)  — (i, i) = lines with code i,
               (i, j) = lines with both
pairs        : ndarray int64 (k × 2)  — (sub, parent) column indices, by sub then parent
containment  : ndarray (k,)  — cooccurrence[sub, parent] / cooccurrence[sub, sub]
duplicates   : ndarray int64 (d × 2)  — (i, j), i < j, identical presence; never nested"""

# (submodule, name, signature line, docstring) in registration order. A result class has no
# signature line (None) and its class docstring; a callable registered without a docstring has
# None, and its __doc__ is the generated signature line alone.
REGISTRY = [
    (
        "adjacency",
        "choose_two",
        "choose_two(n: int) -> int",
        "Return n*(n-1)/2 (number of unique pairs in a set of n elements).",
    ),
    (
        "adjacency",
        "n_connections",
        "n_connections(n: int, diagonal: bool = False) -> int",
        "Number of undirected connection columns: n*(n-1)/2, or n*(n+1)/2 with diagonal.",
    ),
    (
        "adjacency",
        "connection_indices",
        f"connection_indices(len: int, row: int = -1, diagonal: bool = False) -> {OUT_INDEX}",
        "Upper-triangle index pairs for an len×len matrix.\n"
        "row=-1: 2×k array of [row_idx; col_idx]  row=0: row indices only  row=1: col indices only\n"
        "diagonal=True includes (i, i): (0,0), (0,1), (1,1), (0,2), ...",
    ),
    (
        "adjacency",
        "code_connections",
        f"code_connections(v: {VECTOR}) -> {OUT_VECTOR}",
        "Compute pairwise products v[j]*v[i] for all j < i (upper-triangle vector).",
    ),
    (
        "adjacency",
        "fold_directed_network",
        f"fold_directed_network(v: {VECTOR}, diagonal: bool = False) -> {OUT_VECTOR}",
        "Fold a directed n*n flat vector to upper-triangle by summing A→B + B→A.\n"
        "diagonal=True keeps each self-connection (A→A) once: A & A, A & B, B & B, ...",
    ),
    (
        "adjacency",
        "network_to_vector",
        f"network_to_vector(x: {MATRIX}, full: bool = True, diagonal: bool = False) -> {OUT_VECTOR}",
        "Flatten an adjacency matrix to a vector.\n"
        "full=True: full n*n vector (directed)  full=False: upper-triangle only (undirected); "
        "diagonal=True includes A & A",
    ),
    (
        "adjacency",
        "connection_names",
        "connection_names(v: collections.abc.Sequence[str], diagonal: bool = False) -> list[str]",
        "Return 'A & B' pair names for every upper-triangle position.\n"
        "Example: ['X','Y','Z'] → ['X & Y', 'X & Z', 'Y & Z']; with diagonal=True\n"
        "['X & X', 'X & Y', 'Y & Y', 'X & Z', 'Y & Z', 'Z & Z']",
    ),
    (
        "normalization",
        "normalize_networks",
        f"normalize_networks(m: {MATRIX}) -> {OUT_MATRIX}",
        "Divide each row by its own L2 norm (project onto unit hypersphere). "
        "Zero rows are left unchanged.",
    ),
    (
        "normalization",
        "scale_networks",
        f"scale_networks(m: {MATRIX}) -> {OUT_MATRIX}",
        "Divide all entries by the *largest* row L2 norm. Preserves relative magnitudes across rows.",
    ),
    (
        "modeling",
        "center_points",
        f"center_points(values: {MATRIX}) -> {OUT_MATRIX}",
        "Subtract column means (center each column to zero).",
    ),
    (
        "modeling",
        "mean_ci",
        f"mean_ci(points: {MATRIX}, conf_level: float = 0.95) -> {OUT_MATRIX}",
        MEAN_CI_DOC,
    ),
    (
        "modeling",
        "outlier_ci",
        f"outlier_ci(points: {MATRIX}, iqr_factor: float = 1.5) -> {OUT_MATRIX}",
        OUTLIER_CI_DOC,
    ),
    ("modeling", "GroupStatsResult", None, GROUP_STATS_RESULT_DOC),
    (
        "modeling",
        "group_stats",
        f"group_stats(g1: {MATRIX}, g2: {MATRIX}) -> _ovik.modeling.GroupStatsResult",
        GROUP_STATS_DOC,
    ),
    (
        "door",
        "lookback_block",
        f"lookback_block(block: {MATRIX}, lookback_size: int = 20, aggregate_mean: bool = False, "
        f"weighting_linear: bool = False, segment_ids: {IDS} = []) -> {OUT_MATRIX}",
        "Apply sliding lookback window pool over a block of connection counts.",
    ),
    (
        "door",
        "ema_block",
        f"ema_block(block: {MATRIX}, alpha: float = 0.1, segment_ids: {IDS} = []) -> {OUT_MATRIX}",
        "Apply Exponential Moving Average (EMA) smoothing over a block of connection counts.",
    ),
    (
        "trajectory",
        "fit_poly",
        f"fit_poly(points: {MATRIX}, t: {VECTOR} | None = None, max_degree: int = 3, "
        "fixed_degree: int = 0, criterion: str = 'loocv', basis: str = 'orthogonal') -> dict",
        "Fit 2D parametric polynomial curve with R-compatible orthogonal or raw basis.",
    ),
    (
        "trajectory",
        "eval_curve",
        f"eval_curve(coeffs_x: {VECTOR}, coeffs_y: {VECTOR}, t_eval: {VECTOR}) -> {OUT_MATRIX}",
        None,
    ),
    (
        "trajectory",
        "eval_derivatives",
        f"eval_derivatives(coeffs_x: {VECTOR}, coeffs_y: {VECTOR}, t_eval: {VECTOR}) -> dict",
        None,
    ),
    (
        "trajectory",
        "integrated_distance",
        f"integrated_distance(coeffs_ax: {VECTOR}, coeffs_ay: {VECTOR}, coeffs_bx: {VECTOR}, "
        f"coeffs_by: {VECTOR}, t_start: float = 0.0, t_end: float = 1.0) -> float",
        None,
    ),
    (
        "trajectory",
        "lagged_distance",
        f"lagged_distance(coeffs_fol_x: {VECTOR}, coeffs_fol_y: {VECTOR}, "
        f"coeffs_ldr_x: {VECTOR}, coeffs_ldr_y: {VECTOR}, lag: float = 0.0) -> float",
        None,
    ),
    (
        "trajectory",
        "signed_turn_lag",
        f"signed_turn_lag(pts_a: {MATRIX}, pts_b: {MATRIX}, times_a: {VECTOR}, "
        f"times_b: {VECTOR}, delta: int) -> dict",
        None,
    ),
    (
        "trajectory",
        "sweep_signed_turn_lags",
        f"sweep_signed_turn_lags(pts_a: {MATRIX}, pts_b: {MATRIX}, times_a: {VECTOR}, "
        f"times_b: {VECTOR}, max_lag: int = 15) -> dict",
        None,
    ),
    (
        "trajectory",
        "dist_dist_correlation",
        f"dist_dist_correlation(X: {MATRIX}, Y: {MATRIX}) -> float",
        None,
    ),
    ("nesting", "NestingCandidatesResult", None, NESTING_RESULT_DOC),
    (
        "nesting",
        "nesting_candidates",
        f"nesting_candidates(codes: {MATRIX}, threshold: float = 0.95, min_rows: int = 5) "
        "-> _ovik.nesting.NestingCandidatesResult",
        NESTING_DOC,
    ),
]
CALLABLES = [entry for entry in REGISTRY if entry[2] is not None]
CLASSES = [entry for entry in REGISTRY if entry[2] is None]


def test_registry_table_is_the_modules_registry():
    # Both ways: every entry of the table is registered, every registered name has one entry,
    # and an entry has a signature exactly when it is a callable, not a result class.
    table = [(submodule, name) for submodule, name, _, _ in REGISTRY]
    registered = [
        (submodule, name)
        for submodule, _ in SUBMODULES
        for name in vars(getattr(_ovik, submodule))
        if not name.startswith("__")
    ]
    assert sorted(table) == sorted(registered)
    assert len(set(table)) == len(table)
    for submodule, name, signature, _ in REGISTRY:
        is_class = isinstance(getattr(getattr(_ovik, submodule), name), type)
        assert is_class == (signature is None), name


@pytest.mark.parametrize(
    "submodule, name, signature, doc", CALLABLES, ids=[e[1] for e in CALLABLES]
)
def test_registry_entry(submodule, name, signature, doc):
    func = getattr(getattr(_ovik, submodule), name)
    assert func.__name__ == name
    assert signature_line(func) == signature
    if doc is None:
        assert func.__doc__ == signature
    else:
        assert docstring_body(func) == doc


@pytest.mark.parametrize("submodule, name, _, doc", CLASSES, ids=[e[1] for e in CLASSES])
def test_result_class_entry(submodule, name, _, doc):
    cls = getattr(getattr(_ovik, submodule), name)
    assert cls.__doc__ == doc
    assert cls.__module__ == f"_ovik.{submodule}"


@pytest.mark.parametrize("name", [name for name, _ in SUBMODULES])
def test_registry_complete_and_in_order(name):
    sub = getattr(_ovik, name)
    expected = [entry for s, entry, _, _ in REGISTRY if s == name]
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
