#include "ovik/trajectory.hpp"

#include "../common/adapter.hpp"
#include "basis.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace ovik::trajectory {

namespace {

// n equally spaced times from 0 to 1; the last is exactly 1 whatever the rounding of i·step.
arma::vec equally_spaced_times(arma::uword n) {
    arma::vec t(n);
    const double step = 1.0 / double(n - 1);
    for (arma::uword i = 0; i + 1 < n; ++i)
        t[i] = double(i) * step;
    t[n - 1] = 1.0;
    return t;
}

// (XᵀX)⁻¹, falling back to the Moore–Penrose pseudo-inverse when XᵀX is singular; when that
// fails too, Armadillo raises its own "pinv(): svd failed".
arma::mat inverse_or_pseudo(const arma::mat& A) {
    arma::mat inverse;
    if (arma::inv(inverse, A))
        return inverse;
    return arma::pinv(A);
}

}  // namespace

PolyFit2D fit_poly_loocv2d(
    RowMajorView points, VectorView t, std::int32_t max_degree, std::int32_t fixed_degree,
    const std::string& criterion, const std::string& basis
) {
    const arma::uword n = points.n_rows;
    if (n < 2 || points.n_cols < 2)
        throw std::invalid_argument("fit_poly_loocv2d requires at least 2 points and 2 columns.");

    const arma::vec times = (t.n_elem == n) ? arma::vec(t.data, n) : equally_spaced_times(n);
    // The two coordinate columns, which the least-squares products read column-major.
    arma::vec x(n, arma::fill::none), y(n, arma::fill::none);
    for (arma::uword i = 0; i < n; ++i) {
        const double* row = points.row(i);
        x[i] = row[0];
        y[i] = row[1];
    }

    // Candidate degrees in 64-bit arithmetic: n − 1 need not fit the 32-bit degree.
    const std::int64_t top = std::int64_t(n) - 1;
    std::int64_t first, last;
    if (fixed_degree >= 1) {
        first = fixed_degree;
        last = std::min<std::int64_t>(top, fixed_degree);
    } else {
        first = 1;
        last = std::min<std::int64_t>(std::max<std::int64_t>(top - 1, 1), max_degree);
    }

    const bool by_aic = (criterion == "aic");
    const double nd = double(n);
    PolyFit2D best_fit;
    double best = std::numeric_limits<double>::infinity();

    for (std::int64_t d = first; d <= last; ++d) {
        const std::int32_t degree = std::int32_t(d);
        arma::vec alpha, norm2;
        arma::mat T;
        const arma::mat X = poly_basis(times, degree, basis, alpha, norm2, T);

        const arma::mat A = X.t() * X;
        const arma::mat Ainv = inverse_or_pseudo(A);
        const arma::vec Xtx = X.t() * x;
        const arma::vec Xty = X.t() * y;
        const arma::vec beta_x = Ainv * Xtx;
        const arma::vec beta_y = Ainv * Xty;
        const arma::vec fit_x = X * beta_x;
        const arma::vec fit_y = X * beta_y;
        const arma::vec rx = x - fit_x;
        const arma::vec ry = y - fit_y;

        // Leverages h_i = X_i·A⁻¹·X_iᵀ from the rows of X·A⁻¹, instead of n refits.
        const arma::mat XA = X * Ainv;
        const arma::uword p = X.n_cols;
        double cv = 0.0;
        for (arma::uword i = 0; i < n; ++i) {
            double h = 0.0;
            for (arma::uword k = 0; k < p; ++k)
                h += XA(i, k) * X(i, k);
            h = (h > 0.0) ? std::min(h, 0.9999) : 0.0;  // NaN leverage becomes 0
            const double ey = ry[i] / (1.0 - h);
            const double ex = rx[i] / (1.0 - h);
            cv += ey * ey + ex * ex;
        }

        const double sigma2 = (arma::dot(ry, ry) + arma::dot(rx, rx)) / (2.0 * nd);
        const double floored = (sigma2 > 1e-12) ? sigma2 : 1e-12;  // NaN takes the floor too
        const double aic = nd * std::log(floored) + 4.0 * double(d + 1);

        const double score = by_aic ? aic : cv;
        if (best > score || d == first) {
            best_fit.degree = degree;
            best_fit.coeffs_x = T * beta_x;
            best_fit.coeffs_y = T * beta_y;
            best_fit.basis = basis;
            best_fit.basis_alpha = alpha;
            best_fit.basis_norm2 = norm2;
            best_fit.cv_error = cv;
            best_fit.aic = aic;
            best_fit.t = times;
            best_fit.fitted_points = arma::join_rows(fit_x, fit_y);
            best = score;
        }
    }
    return best_fit;
}

PolyFit2D fit_poly_loocv2d(
    const arma::mat& points, const arma::vec& t, std::int32_t max_degree, std::int32_t fixed_degree,
    const std::string& criterion, const std::string& basis
) {
    return fit_poly_loocv2d(
        adapt::rows(points), adapt::view(t), max_degree, fixed_degree, criterion, basis
    );
}

}  // namespace ovik::trajectory
