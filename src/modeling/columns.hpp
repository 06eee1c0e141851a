#pragma once
// Mean, standard deviation and median of one column given by its memory, shared by the
// interval and two-group statistics. Armadillo computes them; the helpers only mend what its
// overflow-safe fallbacks do to infinite entries.
#include "ovik/layout.hpp"

#include <armadillo>

#include <algorithm>
#include <cmath>

namespace ovik::modeling {

/**
 * Columns j0 … j0 + count − 1 of a row-major matrix, each made contiguous: column j0 + c lands
 * in out[c·rows …]. A few columns at a time use every cache line of a row that is read.
 */
inline void gather_columns(RowMajorView m, arma::uword j0, arma::uword count, double* out) {
    for (arma::uword i = 0; i < m.n_rows; ++i) {
        const double* row = m.row(i) + j0;
        for (arma::uword c = 0; c < count; ++c)
            out[c * m.n_rows + i] = row[c];
    }
}

/// Columns gathered together by gather_columns: enough to fill a cache line of a row.
constexpr arma::uword kColumnBlock = 8;

/// A read-only Armadillo view of n contiguous doubles (no copy, no allocation).
inline const arma::vec column_view(const double* x, arma::uword n) {
    return arma::vec(const_cast<double*>(x), n, false, true);
}

/**
 * Armadillo's mean of n ≥ 1 values. When the plain sum is not finite Armadillo reruns a running
 * mean, which turns the mean of +inf and finite values into NaN; the plain sum then gives the
 * true ±inf (and NaN when both infinities occur, or for NaN input).
 */
inline double column_mean(const double* x, arma::uword n) {
    const double m = arma::mean(column_view(x, n));
    if (!std::isnan(m))
        return m;
    double s = 0.0;
    for (arma::uword i = 0; i < n; ++i)
        s += x[i];
    return s / static_cast<double>(n);
}

/**
 * Armadillo's sample standard deviation (divisor n − 1) of n ≥ 2 values, or NaN when a value
 * is infinite: the deviations from an infinite mean are undefined, while Armadillo's fallback
 * may report +inf.
 */
inline double column_sd(const double* x, arma::uword n) {
    const double s = arma::stddev(column_view(x, n), 0);
    if (std::isfinite(s))
        return s;
    for (arma::uword i = 0; i < n; ++i)
        if (std::isinf(x[i]))
            return arma::datum::nan;
    return s;
}

}  // namespace ovik::modeling
