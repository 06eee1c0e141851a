/*
 * Exposes curve fitting, evaluation and curve comparison to Python. The bound lambdas turn array
 * arguments into views, call one kernel function and convert what it returns: records become dicts
 * through the to_python overloads, a block becomes an array, and plain numbers pass straight
 * through. No state is kept between calls, so a fit lives on only in the dict the caller holds,
 * and its coefficients have to be passed back in for later evaluation.
 */
#include "ovik/trajectory.hpp"
#include "bind.hpp"
#include "convert.hpp"

#include <nanobind/stl/optional.h>

#include <optional>
#include <utility>

namespace ovik::py {

using namespace nb::literals;

namespace {

// Each record becomes a dict with its keys in the documented order.

nb::dict to_python(const trajectory::PolyFit2D& fit) {
    // The record is a temporary of the calling lambda and is gone before Python sees the dict, so
    // whatever is stored here must own its data rather than point into fit.
    nb::dict out;
    out["degree"] = fit.degree;
    out["coeffs_x"] = array_from_vector(fit.coeffs_x);
    out["coeffs_y"] = array_from_vector(fit.coeffs_y);
    // Passing the size makes the string's length explicit instead of relying on a search for the
    // terminating null.
    out["basis"] = nb::str(fit.basis.c_str(), fit.basis.size());
    out["basis_alpha"] = array_from_vector(fit.basis_alpha);
    out["basis_norm2"] = array_from_vector(fit.basis_norm2);
    out["cv_error"] = fit.cv_error;
    out["aic"] = fit.aic;
    out["t"] = array_from_vector(fit.t);
    out["fitted_points"] = array_from_matrix(fit.fitted_points);
    return out;
}

// Taken by rvalue, unlike the other overloads, because the blocks are handed over to the arrays; r
// must not be read again after this.
nb::dict to_python(trajectory::CurveDerivativeBlocks&& r) {
    nb::dict out;
    out["t"] = vector_array_from_block(std::move(r.t));
    out["vx"] = vector_array_from_block(std::move(r.vx));
    out["vy"] = vector_array_from_block(std::move(r.vy));
    out["speed"] = vector_array_from_block(std::move(r.speed));
    out["ax"] = vector_array_from_block(std::move(r.ax));
    out["ay"] = vector_array_from_block(std::move(r.ay));
    out["heading_rate"] = vector_array_from_block(std::move(r.heading_rate));
    out["curvature"] = vector_array_from_block(std::move(r.curvature));
    return out;
}

nb::dict to_python(const trajectory::SignedTurnLag& r) {
    nb::dict out;
    out["mean_distance"] = r.mean_distance;
    out["valid_count"] = r.valid_count;
    return out;
}

nb::dict to_python(const trajectory::SignedTurnLagSweep& r) {
    nb::dict out;
    out["best_lag"] = r.best_lag;
    out["min_mean_distance"] = r.min_mean_distance;
    out["lags"] = array_from_int_vector(r.lags);
    out["mean_distances"] = array_from_vector(r.mean_distances);
    out["valid_counts"] = array_from_int_vector(r.valid_counts);
    return out;
}

}  // namespace

void bind_trajectory(nb::module_ m) {
    // When t is None the kernel receives a default VectorView, with a null pointer and n_elem 0,
    // so it must check the length before reading any element. The nanobind optional.h include
    // supplies the conversion that makes None an empty std::optional. Criterion and basis are
    // forwarded as plain strings without a check here.
    m.def(
        "fit_poly",
        [](const InMatrix& points, const std::optional<InVector>& t, std::int32_t max_degree,
           std::int32_t fixed_degree, const std::string& criterion, const std::string& basis) {
            return to_python(trajectory::fit_poly_loocv2d(
                points.view(), t ? t->view() : VectorView{}, max_degree, fixed_degree, criterion,
                basis
            ));
        },
        "points"_a, "t"_a.none() = nb::none(), "max_degree"_a = 3, "fixed_degree"_a = 0,
        "criterion"_a = "loocv", "basis"_a = "orthogonal",
        "Fit 2D parametric polynomial curve with R-compatible orthogonal or raw basis."
    );

    // Only coefficients and positions cross this call. The basis, basis_alpha and basis_norm2
    // entries of a fit_poly dict are not among the arguments, so the kernel is not told which
    // basis the coefficients belong to.
    m.def(
        "eval_curve",
        [](const InVector& coeffs_x, const InVector& coeffs_y, const InVector& t_eval) {
            return array_from_block(
                trajectory::eval_curve(coeffs_x.view(), coeffs_y.view(), t_eval.view())
            );
        },
        "coeffs_x"_a, "coeffs_y"_a, "t_eval"_a
    );

    m.def(
        "eval_derivatives",
        [](const InVector& coeffs_x, const InVector& coeffs_y, const InVector& t_eval) {
            return to_python(
                trajectory::eval_derivatives(coeffs_x.view(), coeffs_y.view(), t_eval.view())
            );
        },
        "coeffs_x"_a, "coeffs_y"_a, "t_eval"_a
    );

    // The four coefficient vectors share one type, so a swapped pair would still compile; keep the
    // order x then y of the first curve, then x then y of the second, in the lambda, the call and
    // the argument names alike. Both curves are compared over the same t_start to t_end.
    m.def(
        "integrated_distance",
        [](const InVector& coeffs_ax, const InVector& coeffs_ay, const InVector& coeffs_bx,
           const InVector& coeffs_by, double t_start, double t_end) {
            return trajectory::integrated_distance(
                coeffs_ax.view(), coeffs_ay.view(), coeffs_bx.view(), coeffs_by.view(), t_start,
                t_end
            );
        },
        "coeffs_ax"_a, "coeffs_ay"_a, "coeffs_bx"_a, "coeffs_by"_a, "t_start"_a = 0.0,
        "t_end"_a = 1.0
    );

    // The fol pair comes before the ldr pair, and exchanging them would also compile while
    // changing which curve is which for the lag.
    m.def(
        "lagged_distance",
        [](const InVector& coeffs_fol_x, const InVector& coeffs_fol_y, const InVector& coeffs_ldr_x,
           const InVector& coeffs_ldr_y, double lag) {
            return trajectory::lagged_distance(
                coeffs_fol_x.view(), coeffs_fol_y.view(), coeffs_ldr_x.view(), coeffs_ldr_y.view(),
                lag
            );
        },
        "coeffs_fol_x"_a, "coeffs_fol_y"_a, "coeffs_ldr_x"_a, "coeffs_ldr_y"_a, "lag"_a = 0.0
    );

    // Evaluates a single delta, which has no default and must be given. Each point matrix is
    // paired with its own times vector, and both matrices come before both vectors.
    m.def(
        "signed_turn_lag",
        [](const InMatrix& pts_a, const InMatrix& pts_b, const InVector& times_a,
           const InVector& times_b, std::int32_t delta) {
            return to_python(trajectory::signed_turn_lag(
                pts_a.view(), pts_b.view(), times_a.view(), times_b.view(), delta
            ));
        },
        "pts_a"_a, "pts_b"_a, "times_a"_a, "times_b"_a, "delta"_a
    );

    // Returns the best lag together with the per-lag arrays, so a caller can inspect the whole
    // sweep and not just its minimum.
    m.def(
        "sweep_signed_turn_lags",
        [](const InMatrix& pts_a, const InMatrix& pts_b, const InVector& times_a,
           const InVector& times_b, std::int32_t max_lag) {
            return to_python(trajectory::sweep_signed_turn_lags(
                pts_a.view(), pts_b.view(), times_a.view(), times_b.view(), max_lag
            ));
        },
        "pts_a"_a, "pts_b"_a, "times_a"_a, "times_b"_a, "max_lag"_a = 15
    );

    // The lambda's return type is deduced from the kernel, and the result goes to Python without a
    // to_python step; a kernel returning a record here would need an overload like those above.
    m.def(
        "dist_dist_correlation",
        [](const InMatrix& X, const InMatrix& Y) {
            return trajectory::dist_dist_correlation(X.view(), Y.view());
        },
        "X"_a, "Y"_a
    );
}

}  // namespace ovik::py
