#include "ovik/trajectory.hpp"

#include "../common/adapter.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ovik::trajectory {

double eval_poly(VectorView c, double t) {
    double s = 0.0, p = 1.0;
    // Ascending accumulated powers, not Horner: the order of rounding is part of the contract.
    for (arma::uword k = 0; k < c.n_elem; ++k) {
        s = s + c[k] * p;
        p = p * t;
    }
    return s;
}

double eval_poly(const arma::vec& c, double t) { return eval_poly(adapt::view(c), t); }

namespace {

/*
 * eval_poly of both coordinates at every time of t: for each time the same operations in the
 * same order as eval_poly (s = s + c[k]·p, then p = p·t), run across the times so that the
 * loops vectorise. The power p of a time is shared by the two coordinates, which read the
 * same sequence of powers. `power` is scratch space of n doubles.
 */
void eval_polys_at(
    VectorView cx, VectorView cy, const double* t, arma::uword n, double* xs, double* ys,
    double* power
) {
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
    const VectorView longer = cx.n_elem > both ? cx : cy;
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

Block<double> eval_curve(VectorView coeffs_x, VectorView coeffs_y, VectorView t_eval) {
    const arma::uword n = t_eval.n_elem;
    Block<double> out(n, 2);
    // Times in chunks whose sums and powers stay in cache, then interleaved into the rows.
    constexpr arma::uword chunk = 256;
    double xs[chunk], ys[chunk], power[chunk];
    for (arma::uword i0 = 0; i0 < n; i0 += chunk) {
        const arma::uword count = std::min(chunk, n - i0);
        eval_polys_at(coeffs_x, coeffs_y, t_eval.data + i0, count, xs, ys, power);
        for (arma::uword c = 0; c < count; ++c) {
            double* row = out.row(i0 + c);
            row[0] = xs[c];
            row[1] = ys[c];
        }
    }
    return out;
}

arma::mat
eval_curve(const arma::vec& coeffs_x, const arma::vec& coeffs_y, const arma::vec& t_eval) {
    return adapt::matrix(
        eval_curve(adapt::view(coeffs_x), adapt::view(coeffs_y), adapt::view(t_eval))
    );
}

namespace {

// d/dt of sum c[j] t^j at t, terms (j·c[j])·t^(j−1) added in ascending j.
double first_derivative(VectorView c, double t) {
    double d1 = 0.0, p = 1.0;
    for (arma::uword j = 1; j < c.n_elem; ++j) {
        d1 = d1 + (double(j) * c[j]) * p;
        p = p * t;
    }
    return d1;
}

// d²/dt² of sum c[j] t^j at t; j·(j − 1) is an exact 64-bit integer before it becomes a double.
double second_derivative(VectorView c, double t) {
    double d2 = 0.0, p = 1.0;
    for (arma::uword j = 2; j < c.n_elem; ++j) {
        const std::uint64_t factor = std::uint64_t(j) * std::uint64_t(j - 1);
        d2 = d2 + (double(factor) * c[j]) * p;
        p = p * t;
    }
    return d2;
}

/*
 * a + b and a·b with the operands in the order written. When both are NaN, x86 returns the
 * first one's sign and payload; the compiler may swap the operands of a plain + or ·, but not
 * those of a scalar SSE2 instruction.
 */
#if defined(__SSE2__)
inline double add_in_order(double a, double b) {
    return _mm_cvtsd_f64(_mm_add_sd(_mm_set_sd(a), _mm_set_sd(b)));
}
inline double mul_in_order(double a, double b) {
    return _mm_cvtsd_f64(_mm_mul_sd(_mm_set_sd(a), _mm_set_sd(b)));
}
#else
inline double add_in_order(double a, double b) { return a + b; }
inline double mul_in_order(double a, double b) { return a * b; }
#endif

}  // namespace

CurveDerivativeBlocks
eval_derivatives(VectorView coeffs_x, VectorView coeffs_y, VectorView t_eval) {
    const arma::uword n = t_eval.n_elem;
    CurveDerivativeBlocks out{
        Block<double>(n, 1), Block<double>(n, 1), Block<double>(n, 1), Block<double>(n, 1),
        Block<double>(n, 1), Block<double>(n, 1), Block<double>(n, 1), Block<double>(n, 1),
    };
    std::copy(t_eval.data, t_eval.data + n, out.t.data());
    for (arma::uword i = 0; i < n; ++i) {
        const double t = t_eval[i];
        const double vx = first_derivative(coeffs_x, t);
        const double vy = first_derivative(coeffs_y, t);
        const double ax = second_derivative(coeffs_x, t);
        const double ay = second_derivative(coeffs_y, t);
        const double speed = std::sqrt(add_in_order(vy * vy, vx * vx));
        // ay·vx − ax·vy; the second product as vy·ax, which only decides between two NaNs.
        const double heading_rate = mul_in_order(ay, vx) - mul_in_order(vy, ax);
        const double s3 = (speed * speed) * speed;
        // A NaN s3 fails the test too, so a NaN speed gives curvature 0.
        const double curvature = (s3 > 1e-12) ? heading_rate / s3 : 0.0;
        out.vx.data()[i] = vx;
        out.vy.data()[i] = vy;
        out.speed.data()[i] = speed;
        out.ax.data()[i] = ax;
        out.ay.data()[i] = ay;
        out.heading_rate.data()[i] = heading_rate;
        out.curvature.data()[i] = curvature;
    }
    return out;
}

CurveDerivatives
eval_derivatives(const arma::vec& coeffs_x, const arma::vec& coeffs_y, const arma::vec& t_eval) {
    return adapt::arma_record(
        eval_derivatives(adapt::view(coeffs_x), adapt::view(coeffs_y), adapt::view(t_eval))
    );
}

}  // namespace ovik::trajectory
