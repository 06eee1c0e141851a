#pragma once
// Column statistics shared by the interval and two-group statistics. Of one column given by its
// memory, Armadillo computes them and the helpers only mend what its overflow-safe fallbacks do
// to infinite entries; of all columns of a row-major matrix at once, the sums follow Armadillo's
// order up to the point where it would take a fallback.
#include "ovik/layout.hpp"

#include "ovik/armadillo.hpp"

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

/**
 * Armadillo's mean of every column of a matrix with n ≥ 1 rows, before its fallback: the column
 * summed in two accumulators (even and odd rows, each in row order; an odd last row joins the
 * even one), added and divided by n. Where this is not finite Armadillo would take its fallback.
 */
void plain_column_means(RowMajorView m, double* means);

/**
 * Armadillo's sample variance (divisor n − 1) of every column of a matrix with n ≥ 2 rows whose
 * mean from plain_column_means is finite, before its fallback: with deviations t = mean − x
 * taken in pairs of rows (even, odd), acc2 += t_even² + t_odd² and acc3 += t_even + t_odd (an
 * odd last row alone), the variance is (acc2 − acc3²/n)/(n − 1). Where this is not finite
 * Armadillo would take its fallback; entries of columns without a finite mean mean nothing.
 */
void plain_column_variances(RowMajorView m, const double* means, double* vars);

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
