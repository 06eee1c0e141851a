#include "ovik/trajectory.hpp"

#include <algorithm>
#include <cmath>

namespace ovik::trajectory {

double eval_poly(const arma::vec& c, double t) {
    const double* coef = c.memptr();
    const arma::uword m = c.n_elem;
    double s = 0.0, p = 1.0;
    // Ascending accumulated powers, not Horner: the order of rounding is part of the contract.
    for (arma::uword k = 0; k < m; ++k) {
        s = s + coef[k] * p;
        p = p * t;
    }
    return s;
}

namespace {

/*
 * eval_poly of both coordinates at every time of t: for each time the same operations in the
 * same order as eval_poly (s = s + c[k]·p, then p = p·t), run across the times so that the
 * loops vectorise. The power p of a time is shared by the two coordinates, which read the
 * same sequence of powers. `power` is scratch space of n doubles.
 */
void eval_polys_at(const arma::vec& cx, const arma::vec& cy, const double* t, arma::uword n,
                   double* xs, double* ys, double* power) {
    std::fill(xs, xs + n, 0.0);
    std::fill(ys, ys + n, 0.0);
    std::fill(power, power + n, 1.0);
    const arma::uword both = std::min(cx.n_elem, cy.n_elem);
    for (arma::uword k = 0; k < both; ++k) {
        const double ax = cx[k], ay = cy[k];
        for (arma::uword i = 0; i < n; ++i) {
            xs[i] = xs[i] + ax * power[i];
            ys[i] = ys[i] + ay * power[i];
            power[i] = power[i] * t[i];
        }
    }
    const arma::vec& longer = cx.n_elem > both ? cx : cy;
    double* s = cx.n_elem > both ? xs : ys;
    for (arma::uword k = both; k < longer.n_elem; ++k) {
        const double a = longer[k];
        for (arma::uword i = 0; i < n; ++i) {
            s[i] = s[i] + a * power[i];
            power[i] = power[i] * t[i];
        }
    }
}

}  // namespace

arma::mat
eval_curve(const arma::vec& coeffs_x, const arma::vec& coeffs_y, const arma::vec& t_eval) {
    const arma::uword n = t_eval.n_elem;
    arma::mat out(n, 2, arma::fill::zeros);
    if (n == 0)
        return out;  // no column pointers into an empty matrix
    arma::vec power(n, arma::fill::none);
    eval_polys_at(
        coeffs_x, coeffs_y, t_eval.memptr(), n, out.colptr(0), out.colptr(1), power.memptr()
    );
    return out;
}

namespace {

// d/dt of sum c[j] t^j at t, terms (j·c[j])·t^(j−1) added in ascending j.
double first_derivative(const arma::vec& c, double t) {
    const double* coef = c.memptr();
    double d1 = 0.0, p = 1.0;
    for (arma::uword j = 1; j < c.n_elem; ++j) {
        d1 = d1 + (double(j) * coef[j]) * p;
        p = p * t;
    }
    return d1;
}

// d²/dt² of sum c[j] t^j at t; j·(j − 1) is an exact 64-bit integer before it becomes a double.
double second_derivative(const arma::vec& c, double t) {
    const double* coef = c.memptr();
    double d2 = 0.0, p = 1.0;
    for (arma::uword j = 2; j < c.n_elem; ++j) {
        const std::uint64_t factor = std::uint64_t(j) * std::uint64_t(j - 1);
        d2 = d2 + (double(factor) * coef[j]) * p;
        p = p * t;
    }
    return d2;
}

} // namespace

CurveDerivatives
eval_derivatives(const arma::vec& coeffs_x, const arma::vec& coeffs_y, const arma::vec& t_eval) {
    const arma::uword n = t_eval.n_elem;
    CurveDerivatives out;
    out.t = t_eval;
    out.vx.zeros(n);
    out.vy.zeros(n);
    out.speed.zeros(n);
    out.ax.zeros(n);
    out.ay.zeros(n);
    out.heading_rate.zeros(n);
    out.curvature.zeros(n);
    for (arma::uword i = 0; i < n; ++i) {
        const double t = t_eval[i];
        const double vx = first_derivative(coeffs_x, t);
        const double vy = first_derivative(coeffs_y, t);
        const double ax = second_derivative(coeffs_x, t);
        const double ay = second_derivative(coeffs_y, t);
        const double speed = std::sqrt(vy * vy + vx * vx);
        const double heading_rate = ay * vx - ax * vy;
        const double s3 = (speed * speed) * speed;
        // A NaN s3 fails the test too, so a NaN speed gives curvature 0.
        const double curvature = (s3 > 1e-12) ? heading_rate / s3 : 0.0;
        out.vx[i] = vx;
        out.vy[i] = vy;
        out.speed[i] = speed;
        out.ax[i] = ax;
        out.ay[i] = ay;
        out.heading_rate[i] = heading_rate;
        out.curvature[i] = curvature;
    }
    return out;
}

} // namespace ovik::trajectory
