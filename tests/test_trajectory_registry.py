"""The trajectory callables as Python calls them: refused arguments, defaults, keywords."""

import numpy as np
import pytest

from _ovik import trajectory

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
