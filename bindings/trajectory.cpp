#include "ovik/trajectory.hpp"
#include "bind.hpp"
#include "convert.hpp"

#include <nanobind/stl/optional.h>

#include <optional>

namespace ovik::py {

using namespace nb::literals;

void bind_trajectory(nb::module_ m) {
    m.def(
        "fit_poly",
        [](const InMatrix& points, const std::optional<InVector>& t, std::int32_t max_degree,
           std::int32_t fixed_degree, const std::string& criterion, const std::string& basis) {
            const arma::vec times = t ? vector_from_array(*t) : arma::vec();
            const trajectory::PolyFit2D fit = trajectory::fit_poly_loocv2d(
                matrix_from_array(points), times, max_degree, fixed_degree, criterion, basis
            );
            nb::dict out;
            out["degree"] = fit.degree;
            out["coeffs_x"] = array_from_vector(fit.coeffs_x);
            out["coeffs_y"] = array_from_vector(fit.coeffs_y);
            out["basis"] = nb::str(fit.basis.c_str(), fit.basis.size());
            out["basis_alpha"] = array_from_vector(fit.basis_alpha);
            out["basis_norm2"] = array_from_vector(fit.basis_norm2);
            out["cv_error"] = fit.cv_error;
            out["aic"] = fit.aic;
            out["t"] = array_from_vector(fit.t);
            out["fitted_points"] = array_from_matrix(fit.fitted_points);
            return out;
        },
        "points"_a, "t"_a.none() = nb::none(), "max_degree"_a = 3, "fixed_degree"_a = 0,
        "criterion"_a = "loocv", "basis"_a = "orthogonal",
        "Fit 2D parametric polynomial curve with R-compatible orthogonal or raw basis."
    );

    m.def(
        "eval_curve",
        [](const InVector& coeffs_x, const InVector& coeffs_y, const InVector& t_eval) {
            return array_from_matrix(trajectory::eval_curve(
                vector_from_array(coeffs_x), vector_from_array(coeffs_y), vector_from_array(t_eval)
            ));
        },
        "coeffs_x"_a, "coeffs_y"_a, "t_eval"_a
    );

    m.def(
        "eval_derivatives",
        [](const InVector& coeffs_x, const InVector& coeffs_y, const InVector& t_eval) {
            const trajectory::CurveDerivatives r = trajectory::eval_derivatives(
                vector_from_array(coeffs_x), vector_from_array(coeffs_y), vector_from_array(t_eval)
            );
            nb::dict out;
            out["t"] = array_from_vector(r.t);
            out["vx"] = array_from_vector(r.vx);
            out["vy"] = array_from_vector(r.vy);
            out["speed"] = array_from_vector(r.speed);
            out["ax"] = array_from_vector(r.ax);
            out["ay"] = array_from_vector(r.ay);
            out["heading_rate"] = array_from_vector(r.heading_rate);
            out["curvature"] = array_from_vector(r.curvature);
            return out;
        },
        "coeffs_x"_a, "coeffs_y"_a, "t_eval"_a
    );

    m.def(
        "integrated_distance",
        [](const InVector& coeffs_ax, const InVector& coeffs_ay, const InVector& coeffs_bx,
           const InVector& coeffs_by, double t_start, double t_end) {
            return trajectory::integrated_distance(
                vector_from_array(coeffs_ax), vector_from_array(coeffs_ay),
                vector_from_array(coeffs_bx), vector_from_array(coeffs_by), t_start, t_end
            );
        },
        "coeffs_ax"_a, "coeffs_ay"_a, "coeffs_bx"_a, "coeffs_by"_a, "t_start"_a = 0.0,
        "t_end"_a = 1.0
    );

    m.def(
        "lagged_distance",
        [](const InVector& coeffs_fol_x, const InVector& coeffs_fol_y, const InVector& coeffs_ldr_x,
           const InVector& coeffs_ldr_y, double lag) {
            return trajectory::lagged_distance(
                vector_from_array(coeffs_fol_x), vector_from_array(coeffs_fol_y),
                vector_from_array(coeffs_ldr_x), vector_from_array(coeffs_ldr_y), lag
            );
        },
        "coeffs_fol_x"_a, "coeffs_fol_y"_a, "coeffs_ldr_x"_a, "coeffs_ldr_y"_a, "lag"_a = 0.0
    );

    m.def(
        "signed_turn_lag",
        [](const InMatrix& pts_a, const InMatrix& pts_b, const InVector& times_a,
           const InVector& times_b, std::int32_t delta) {
            const trajectory::SignedTurnLag r = trajectory::signed_turn_lag(
                matrix_from_array(pts_a), matrix_from_array(pts_b), vector_from_array(times_a),
                vector_from_array(times_b), delta
            );
            nb::dict out;
            out["mean_distance"] = r.mean_distance;
            out["valid_count"] = r.valid_count;
            return out;
        },
        "pts_a"_a, "pts_b"_a, "times_a"_a, "times_b"_a, "delta"_a
    );

    m.def(
        "sweep_signed_turn_lags",
        [](const InMatrix& pts_a, const InMatrix& pts_b, const InVector& times_a,
           const InVector& times_b, std::int32_t max_lag) {
            const trajectory::SignedTurnLagSweep r = trajectory::sweep_signed_turn_lags(
                matrix_from_array(pts_a), matrix_from_array(pts_b), vector_from_array(times_a),
                vector_from_array(times_b), max_lag
            );
            nb::dict out;
            out["best_lag"] = r.best_lag;
            out["min_mean_distance"] = r.min_mean_distance;
            out["lags"] = array_from_int_vector(r.lags);
            out["mean_distances"] = array_from_vector(r.mean_distances);
            out["valid_counts"] = array_from_int_vector(r.valid_counts);
            return out;
        },
        "pts_a"_a, "pts_b"_a, "times_a"_a, "times_b"_a, "max_lag"_a = 15
    );

    m.def(
        "dist_dist_correlation",
        [](const InMatrix& X, const InMatrix& Y) {
            return trajectory::dist_dist_correlation(matrix_from_array(X), matrix_from_array(Y));
        },
        "X"_a, "Y"_a
    );
}

} // namespace ovik::py
