"""The trajectory submodule as Python sees it: names, order, signatures, docstrings."""
import numpy as np
import pytest

from _ovik import trajectory

from conftest import docstring_body, signature_line

VECTOR = "ndarray[dtype=float64, shape=(*), order='C', device='cpu']"
MATRIX = "ndarray[dtype=float64, shape=(*, *), order='C', device='cpu']"

REGISTRY = [
    (
        "fit_poly",
        f"fit_poly(points: {MATRIX}, t: {VECTOR} | None = None, max_degree: int = 3, "
        "fixed_degree: int = 0, criterion: str = 'loocv', basis: str = 'orthogonal') -> dict",
        "Fit 2D parametric polynomial curve with R-compatible orthogonal or raw basis.",
    ),
    (
        "eval_curve",
        f"eval_curve(coeffs_x: {VECTOR}, coeffs_y: {VECTOR}, t_eval: {VECTOR}) "
        "-> numpy.ndarray[dtype=float64, shape=(*, *)]",
        None,
    ),
    (
        "eval_derivatives",
        f"eval_derivatives(coeffs_x: {VECTOR}, coeffs_y: {VECTOR}, t_eval: {VECTOR}) -> dict",
        None,
    ),
    (
        "integrated_distance",
        f"integrated_distance(coeffs_ax: {VECTOR}, coeffs_ay: {VECTOR}, coeffs_bx: {VECTOR}, "
        f"coeffs_by: {VECTOR}, t_start: float = 0.0, t_end: float = 1.0) -> float",
        None,
    ),
    (
        "lagged_distance",
        f"lagged_distance(coeffs_fol_x: {VECTOR}, coeffs_fol_y: {VECTOR}, "
        f"coeffs_ldr_x: {VECTOR}, coeffs_ldr_y: {VECTOR}, lag: float = 0.0) -> float",
        None,
    ),
    (
        "signed_turn_lag",
        f"signed_turn_lag(pts_a: {MATRIX}, pts_b: {MATRIX}, times_a: {VECTOR}, "
        f"times_b: {VECTOR}, delta: int) -> dict",
        None,
    ),
    (
        "sweep_signed_turn_lags",
        f"sweep_signed_turn_lags(pts_a: {MATRIX}, pts_b: {MATRIX}, times_a: {VECTOR}, "
        f"times_b: {VECTOR}, max_lag: int = 15) -> dict",
        None,
    ),
    (
        "dist_dist_correlation",
        f"dist_dist_correlation(X: {MATRIX}, Y: {MATRIX}) -> float",
        None,
    ),
]


@pytest.mark.parametrize("name, signature, doc", REGISTRY, ids=[r[0] for r in REGISTRY])
def test_registry_entry(name, signature, doc):
    func = getattr(trajectory, name)
    assert func.__name__ == name
    assert signature_line(func) == signature
    assert docstring_body(func) == doc


def test_only_signature_line_without_docstring():
    assert trajectory.dist_dist_correlation.__doc__ == signature_line(
        trajectory.dist_dist_correlation
    )


def test_registration_order():
    names = [k for k in vars(trajectory) if not k.startswith("__")]
    assert names == [name for name, _, _ in REGISTRY]


PTS = np.array([[0.0, 0.0], [1.0, 0.0], [2.0, 0.0]])
TIMES = np.array([0.0, 1.0, 2.0])
COEFFS = np.array([0.0, 1.0])


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda: trajectory.signed_turn_lag(PTS, PTS, TIMES, TIMES), id="no-delta"),
        pytest.param(
            lambda: trajectory.signed_turn_lag(PTS, PTS, TIMES, TIMES, 2**31), id="delta-2**31"
        ),
        pytest.param(lambda: trajectory.signed_turn_lag(PTS, PTS, TIMES, TIMES, 1.0), id="float"),
        pytest.param(lambda: trajectory.fit_poly(PTS, TIMES, None), id="max_degree-None"),
        pytest.param(lambda: trajectory.fit_poly(PTS, TIMES, basis=None), id="basis-None"),
        pytest.param(lambda: trajectory.fit_poly(None), id="points-None"),
        pytest.param(lambda: trajectory.eval_curve(COEFFS, None, TIMES), id="coeffs-None"),
        pytest.param(
            lambda: trajectory.lagged_distance(COEFFS, COEFFS, COEFFS, COEFFS, None),
            id="lag-None",
        ),
        pytest.param(lambda: trajectory.dist_dist_correlation(TIMES, TIMES), id="1-D-matrix"),
        pytest.param(lambda: trajectory.eval_curve(COEFFS, COEFFS, PTS), id="2-D-vector"),
    ],
)
def test_refused_arguments(call):
    with pytest.raises(TypeError):
        call()


def test_t_none_is_the_default():
    pts = np.array([[0.0, 1.0], [1.0, 3.0], [2.0, 2.0], [4.0, 0.0]])
    a, b = trajectory.fit_poly(pts), trajectory.fit_poly(pts, None)
    assert list(a) == list(b)
    for key in a:
        np.testing.assert_array_equal(a[key], b[key])


def test_sweep_default_max_lag_is_15():
    r = trajectory.sweep_signed_turn_lags(PTS, PTS, TIMES, TIMES)
    np.testing.assert_array_equal(r["lags"], np.arange(-15.0, 16.0))


def test_keywords_and_positional_times_last():
    got = trajectory.eval_curve(t_eval=np.array([2.0]), coeffs_y=np.array([1.0]), coeffs_x=COEFFS)
    np.testing.assert_array_equal(got, [[2.0, 1.0]])
    np.testing.assert_array_equal(
        trajectory.eval_curve(COEFFS, np.array([1.0]), np.array([2.0])), [[2.0, 1.0]]
    )
