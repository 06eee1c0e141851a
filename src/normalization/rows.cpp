#include "ovik/normalization.hpp"

#include <cmath>

namespace ovik::normalization {

namespace {

/*
 * Euclidean norm of every row, equal bit for bit to arma::norm(m.row(i)): squares summed in two
 * accumulators (even and odd columns, each in column order), added, square-rooted; a norm that
 * comes out 0 or not finite is recomputed by Armadillo's rescaling fallback. Working column by
 * column keeps the reads contiguous in the column-major matrix and lets the loops vectorise.
 */
arma::vec row_norms(const arma::mat& m) {
    const arma::uword rows = m.n_rows, cols = m.n_cols;
    if (rows == 0)
        return arma::vec();  // no column pointers into an empty matrix
    arma::vec even(rows, arma::fill::zeros), odd(rows, arma::fill::zeros);
    double* a = even.memptr();
    double* b = odd.memptr();
    arma::uword j = 0;
    for (; j + 1 < cols; j += 2) {
        const double* x = m.colptr(j);
        const double* y = m.colptr(j + 1);
        for (arma::uword i = 0; i < rows; ++i) {
            a[i] += x[i] * x[i];
            b[i] += y[i] * y[i];
        }
    }
    if (j < cols) {
        const double* x = m.colptr(j);
        for (arma::uword i = 0; i < rows; ++i)
            a[i] += x[i] * x[i];
    }
    arma::vec norms(rows);
    for (arma::uword i = 0; i < rows; ++i) {
        const double x = std::sqrt(a[i] + b[i]);
        // Underflow, overflow, NaN or infinity: Armadillo rescales by the largest entry.
        norms[i] = (x != 0.0 && std::isfinite(x)) || cols == 0 ? x : arma::norm(m.row(i));
    }
    return norms;
}

}  // namespace

arma::mat normalize_networks(const arma::mat& m) {
    const arma::vec norms = row_norms(m);
    // Rows with a zero, NaN or infinite norm stay zero: their divisor is marked by 0.
    arma::vec divisor(m.n_rows);
    for (arma::uword i = 0; i < m.n_rows; ++i)
        divisor[i] = std::isfinite(norms[i]) && norms[i] > 0.0 ? norms[i] : 0.0;
    arma::mat out(m.n_rows, m.n_cols, arma::fill::none);
    if (m.n_rows == 0)
        return out;
    const double* d = divisor.memptr();
    for (arma::uword j = 0; j < m.n_cols; ++j) {
        const double* x = m.colptr(j);
        double* o = out.colptr(j);
        for (arma::uword i = 0; i < m.n_rows; ++i)
            o[i] = d[i] > 0.0 ? x[i] / d[i] : 0.0;
    }
    return out;
}

arma::mat scale_networks(const arma::mat& m) {
    double s = 0.0;
    for (const double x : row_norms(m))
        if (x > s && std::isfinite(x))
            s = x;
    return s > 0.0 ? arma::mat(m / s) : m;
}

}  // namespace ovik::normalization
