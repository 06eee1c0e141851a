"""Polynomial bases, curve fitting and degree selection (fit_poly)."""

import math

import numpy as np
import pytest

from _ovik import trajectory

FIT_KEYS = [
    "degree",
    "coeffs_x",
    "coeffs_y",
    "basis",
    "basis_alpha",
    "basis_norm2",
    "cv_error",
    "aic",
    "t",
    "fitted_points",
]
DEGREE_MESSAGE = "orthogonal polynomial degree must be less than number of unique time points."


def arr(*values):
    return np.array(values, dtype=np.float64)


@pytest.fixture
def path(rng):
    """12 noisy samples of a cubic path at unevenly spaced times in [0, 2]."""
    t = np.sort(rng.uniform(0.0, 2.0, 12))
    x = 1.0 - 2.0 * t + 0.5 * t**3 + rng.normal(scale=0.05, size=t.size)
    y = 0.3 + t**2 + rng.normal(scale=0.05, size=t.size)
    return np.column_stack([x, y]), t


def r_poly_reference(t, d):
    """alpha and norm2 of R's poly() from a NumPy QR of the centred powers."""
    c = t - t.mean()
    V = np.vander(c, d + 1, increasing=True)
    Q, R = np.linalg.qr(V)
    Z = Q * np.diag(R)
    s = (Z**2).sum(axis=0)
    alpha = (c[:, None] * Z**2).sum(axis=0)[:d] / s[:d] + t.mean()
    return alpha, np.concatenate([[1.0], s])


# --- the orthogonal basis --------------------------------------------------------------------


def test_orthogonal_basis_worked_example():
    # t = 0, 1, 2, 3, d = 2: alpha (1.5, 1.5), norm2 (1, 4, 5, 4); the fit of the degree-2
    # basis column ((t − 1.5)² − 1.25)/2 comes back in monomials as (1, −3, 1)/2.
    t = arr(0.0, 1.0, 2.0, 3.0)
    column2 = ((t - 1.5) ** 2 - 1.25) / 2.0
    fit = trajectory.fit_poly(np.column_stack([t, column2]), t, fixed_degree=2)
    np.testing.assert_allclose(fit["basis_alpha"], [1.5, 1.5], rtol=1e-15)
    np.testing.assert_allclose(fit["basis_norm2"], [1.0, 4.0, 5.0, 4.0], rtol=1e-14)
    np.testing.assert_allclose(fit["coeffs_y"], [0.5, -1.5, 0.5], atol=1e-14)
    np.testing.assert_allclose(fit["coeffs_x"], [0.0, 1.0, 0.0], atol=1e-14)


@pytest.mark.parametrize("d", [1, 2, 3, 5])
def test_orthogonal_parameters_match_qr_reference(path, d):
    points, t = path
    fit = trajectory.fit_poly(points, t, fixed_degree=d)
    alpha, norm2 = r_poly_reference(t, d)
    assert fit["basis_alpha"].shape == (d,) and fit["basis_norm2"].shape == (d + 2,)
    np.testing.assert_allclose(fit["basis_alpha"], alpha, rtol=1e-12)
    np.testing.assert_allclose(fit["basis_norm2"], norm2, rtol=1e-10)
    assert fit["basis_norm2"][0] == 1.0


def test_r_poly_values_for_1_to_10():
    # R: attr(poly(1:10, 3), "coefs") gives alpha 5.5, 5.5, 5.5 and norm2 1, 10, 82.5, 528, 3088.8.
    t = np.arange(1.0, 11.0)
    fit = trajectory.fit_poly(np.column_stack([t, t]), t, fixed_degree=3)
    np.testing.assert_allclose(fit["basis_alpha"], [5.5, 5.5, 5.5], rtol=1e-14)
    np.testing.assert_allclose(fit["basis_norm2"], [1, 10, 82.5, 528, 3088.8], rtol=1e-12)


@pytest.mark.parametrize("t, d", [(arr(0, 1, 1, 2), 2), (arr(5, 5, 9, 9), 1)])
def test_repeated_times_accept_degree_below_distinct_count(t, d):
    fit = trajectory.fit_poly(np.column_stack([t, t**2]), t, fixed_degree=d)
    assert fit["degree"] == d


@pytest.mark.parametrize(
    "t, kwargs",
    [
        pytest.param(arr(0, 1, 1, 2), dict(fixed_degree=3), id="degree-equals-distinct"),
        pytest.param(arr(0, 0, 1, 1), dict(fixed_degree=2), id="two-distinct"),
        pytest.param(arr(0.0, 1e-13, 2e-13, 3e-13), dict(fixed_degree=1), id="nearly-dependent"),
        pytest.param(np.repeat(arr(0.0, 1.0), 5), dict(), id="stops-at-degree-2"),
    ],
)
def test_orthogonal_degree_rejected(t, kwargs):
    points = np.column_stack([np.arange(t.size), np.ones(t.size)]).astype(np.float64)
    with pytest.raises(ValueError) as excinfo:
        trajectory.fit_poly(points, t, **kwargs)
    assert str(excinfo.value) == DEGREE_MESSAGE


def test_nan_time_rejected_by_unique():
    points = np.ones((4, 2))
    with pytest.raises(RuntimeError) as excinfo:
        trajectory.fit_poly(points, arr(0.0, np.nan, 2.0, 3.0))
    assert str(excinfo.value) == "unique(): detected NaN"


@pytest.mark.parametrize("basis", ["Orthogonal", "RAW", " raw", "raw ", "", "orthogonal\0"])
def test_unknown_basis_rejected(basis):
    with pytest.raises(ValueError) as excinfo:
        trajectory.fit_poly(np.ones((5, 2)), basis=basis)
    assert str(excinfo.value) == "basis must be 'orthogonal' or 'raw'."


# --- fitting ---------------------------------------------------------------------------------


@pytest.mark.parametrize("basis", ["orthogonal", "raw"])
@pytest.mark.parametrize("d", [1, 2, 3, 4])
def test_fixed_degree_matches_numpy_least_squares(path, basis, d):
    points, t = path
    fit = trajectory.fit_poly(points, t, fixed_degree=d, basis=basis)
    assert list(fit) == FIT_KEYS
    assert fit["degree"] == d and fit["basis"] == basis
    V = np.vander(t, d + 1, increasing=True)
    for key, col in [("coeffs_x", 0), ("coeffs_y", 1)]:
        ref = np.linalg.lstsq(V, points[:, col], rcond=None)[0]
        np.testing.assert_allclose(fit[key], ref, rtol=1e-8, atol=1e-9, err_msg=key)
    np.testing.assert_allclose(
        fit["fitted_points"],
        V @ np.column_stack([fit["coeffs_x"], fit["coeffs_y"]]),
        rtol=1e-12,
        atol=1e-12,
    )
    np.testing.assert_array_equal(fit["t"], t)
    if basis == "raw":
        assert fit["basis_alpha"].shape == (0,) and fit["basis_norm2"].shape == (0,)


def test_raw_and_orthogonal_give_the_same_curve(path):
    points, t = path
    a = trajectory.fit_poly(points, t, fixed_degree=3, basis="orthogonal")
    b = trajectory.fit_poly(points, t, fixed_degree=3, basis="raw")
    for key in ["coeffs_x", "coeffs_y", "fitted_points"]:
        np.testing.assert_allclose(a[key], b[key], rtol=1e-9, atol=1e-10, err_msg=key)
    for key in ["cv_error", "aic"]:
        assert a[key] == pytest.approx(b[key], rel=1e-9)


@pytest.mark.parametrize("d", [1, 2, 3])
def test_loocv_equals_refitting_without_each_point(path, d):
    points, t = path
    fit = trajectory.fit_poly(points, t, fixed_degree=d)
    total = 0.0
    for i in range(t.size):
        keep = np.arange(t.size) != i
        V = np.vander(t[keep], d + 1, increasing=True)
        for col in (0, 1):
            beta = np.linalg.lstsq(V, points[keep, col], rcond=None)[0]
            pred = np.polynomial.polynomial.polyval(t[i], beta)
            total += (points[i, col] - pred) ** 2
    assert fit["cv_error"] == pytest.approx(total, rel=1e-9)


def test_aic_from_residuals(path):
    points, t = path
    n, d = t.size, 2
    fit = trajectory.fit_poly(points, t, fixed_degree=d)
    resid = points[:, :2] - fit["fitted_points"]
    sigma2 = (resid**2).sum() / (2 * n)
    assert fit["aic"] == pytest.approx(n * math.log(sigma2) + 4 * (d + 1), rel=1e-12)


@pytest.mark.parametrize(
    "criterion, key",
    [("loocv", "cv_error"), ("aic", "aic"), ("AIC", "cv_error"), ("anything", "cv_error")],
)
def test_selection_takes_the_smallest_score(path, criterion, key):
    points, t = path
    per_degree = [trajectory.fit_poly(points, t, fixed_degree=d) for d in (1, 2, 3)]
    scores = [f[key] for f in per_degree]
    best = per_degree[int(np.argmin(scores))]
    fit = trajectory.fit_poly(points, t, criterion=criterion)
    assert fit["degree"] == best["degree"]
    assert fit["cv_error"] == best["cv_error"] and fit["aic"] == best["aic"]
    np.testing.assert_array_equal(fit["coeffs_x"], best["coeffs_x"])


def test_aic_floors_sigma2_on_an_exact_fit():
    # Exact straight line: σ² is ~0 and taken as 1e-12, so degree 1 wins on the penalty alone.
    t = np.linspace(0, 1, 10)
    fit = trajectory.fit_poly(np.column_stack([2 * t, 1 - t]), t, criterion="aic")
    assert fit["degree"] == 1
    assert fit["aic"] == pytest.approx(10 * math.log(1e-12) + 8, rel=1e-12)


def test_nan_points_propagate_and_the_first_degree_stays():
    points = np.column_stack([np.arange(8.0), np.arange(8.0) ** 2])
    points[3, 1] = np.nan
    fit = trajectory.fit_poly(points)
    assert fit["degree"] == 1
    assert math.isnan(fit["cv_error"])
    assert np.isnan(fit["coeffs_y"]).all()


@pytest.mark.parametrize("n, expected_top", [(2, 1), (3, 1), (4, 2), (10, 3)])
def test_candidate_range(n, expected_top):
    # Scores fall with each degree on a steep quartic, so the top candidate is chosen.
    t = np.linspace(0, 1, n)
    pts = np.column_stack([t**4 * 50, np.exp(3 * t)])
    assert trajectory.fit_poly(pts, criterion="aic")["degree"] == expected_top


def test_two_points_clamp_both_leverages():
    # A line through 2 points: residuals 0 and leverages 1, clamped to 0.9999 so cv is 0.
    fit = trajectory.fit_poly(arr(1.0, 2.0, 3.0, 5.0).reshape(2, 2))
    assert fit["degree"] == 1 and fit["cv_error"] == 0.0
    np.testing.assert_allclose(fit["fitted_points"], [[1, 2], [3, 5]], atol=1e-14)


def test_interpolating_fit_has_zero_residuals():
    t = arr(0.0, 0.3, 0.5, 0.9, 1.0)
    pts = np.column_stack([np.sin(3 * t), np.cos(2 * t)])
    fit = trajectory.fit_poly(pts, t, fixed_degree=4)
    assert fit["degree"] == 4
    np.testing.assert_allclose(fit["fitted_points"], pts, atol=1e-12)
    assert fit["cv_error"] < 1e-18


def test_equally_spaced_times_when_t_is_missing_or_mislength():
    pts = np.column_stack([np.arange(7.0), np.arange(7.0) ** 2])
    step = 1.0 / 6.0
    expected = np.array([i * step for i in range(6)] + [1.0])
    for t in (None, arr(), arr(0.0, 1.0, 2.0), np.arange(8.0)):
        got = trajectory.fit_poly(pts, t)["t"]
        np.testing.assert_array_equal(got, expected)


def test_extra_columns_are_ignored(path):
    points, t = path
    wide = np.column_stack([points, np.full(t.size, np.nan)])
    a, b = trajectory.fit_poly(points, t), trajectory.fit_poly(wide, t)
    for key in FIT_KEYS:
        np.testing.assert_array_equal(a[key], b[key])


@pytest.mark.parametrize(
    "kwargs",
    [
        pytest.param(dict(max_degree=0), id="max_degree-0"),
        pytest.param(dict(max_degree=-5, basis="Bogus"), id="basis-not-checked"),
        pytest.param(dict(fixed_degree=5), id="fixed-above-n-1"),
    ],
)
def test_no_degree_tried_gives_initial_record(kwargs):
    fit = trajectory.fit_poly(np.ones((5, 2)), **kwargs)
    assert list(fit) == FIT_KEYS
    assert fit["degree"] == 1 and fit["basis"] == "orthogonal"
    assert fit["cv_error"] == 0.0 and fit["aic"] == 0.0
    for key in ["coeffs_x", "coeffs_y", "basis_alpha", "basis_norm2", "t"]:
        assert fit[key].shape == (0,), key
    assert fit["fitted_points"].shape == (0, 0)


def test_singular_raw_design_uses_pseudo_inverse():
    # t and t² coincide at t ∈ {0, 1}: XᵀX is singular, pinv gives the minimum-norm solution.
    t = arr(0.0, 0.0, 1.0, 1.0)
    pts = np.column_stack([arr(1.0, 1.0, 3.0, 3.0), arr(0.0, 0.0, 2.0, 2.0)])
    fit = trajectory.fit_poly(pts, t, fixed_degree=2, basis="raw")
    np.testing.assert_allclose(fit["coeffs_x"], [1.0, 1.0, 1.0], atol=1e-12)
    np.testing.assert_allclose(fit["fitted_points"], pts, atol=1e-12)


@pytest.mark.parametrize("points", [np.ones((1, 2)), np.ones((0, 2)), np.ones((5, 1))])
def test_too_small_points_rejected(points):
    with pytest.raises(ValueError) as excinfo:
        trajectory.fit_poly(points)
    assert str(excinfo.value) == "fit_poly_loocv2d requires at least 2 points and 2 columns."
