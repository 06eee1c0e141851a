#include "ovik/normalization.hpp"

#include "../common/adapter.hpp"
#include "../common/lanes.hpp"

#include <cmath>

namespace ovik::normalization {

namespace {

// Rows whose squares are summed side by side: independent chains hide the latency of the adds.
constexpr arma::uword kInterleave = 4;

/*
 * Sums of squares of `count` ≤ kInterleave rows of n entries, as Armadillo sums a row: two
 * accumulators, even and odd columns, each in column order, added at the end. The two
 * accumulators of a row are the two lanes of one vector, so the bits are the same.
 */
void sums_of_squares(const double* const* rows, arma::uword count, arma::uword n, double* out) {
    using lanes::f64x2;
    f64x2 acc[kInterleave];
    for (arma::uword r = 0; r < kInterleave; ++r)
        acc[r] = lanes::broadcast(0.0);
    const arma::uword pairs_end = n - n % 2;
    if (count == kInterleave) {
        for (arma::uword j = 0; j < pairs_end; j += 2)
            for (arma::uword r = 0; r < kInterleave; ++r) {
                const f64x2 v = lanes::load(rows[r] + j);
                acc[r] += v * v;
            }
    } else {
        for (arma::uword r = 0; r < count; ++r)
            for (arma::uword j = 0; j < pairs_end; j += 2) {
                const f64x2 v = lanes::load(rows[r] + j);
                acc[r] += v * v;
            }
    }
    for (arma::uword r = 0; r < count; ++r) {
        double even = acc[r][0];
        const double odd = acc[r][1];
        if (pairs_end < n)
            even += rows[r][pairs_end] * rows[r][pairs_end];
        out[r] = even + odd;
    }
}

/*
 * Euclidean norms of `count` rows, equal bit for bit to Armadillo's norm of a matrix row: the
 * square root of the sum of squares, or, when that comes out 0 or not finite (underflow,
 * overflow, NaN or infinity), Armadillo's own rescaling computation on the row.
 */
void row_norms(const double* const* rows, arma::uword count, arma::uword n, double* out) {
    sums_of_squares(rows, count, n, out);
    for (arma::uword r = 0; r < count; ++r) {
        const double x = std::sqrt(out[r]);
        if ((x != 0.0 && std::isfinite(x)) || n == 0) {
            out[r] = x;
        } else {
            const arma::mat row(rows[r], 1, n);  // rare: the exact call form of the fallback
            out[r] = arma::norm(row.row(0));
        }
    }
}

// Calls f(first row, count, norms) for the rows of m in groups of up to kInterleave.
template <typename F>
void for_row_norms(RowMajorView m, F&& f) {
    for (arma::uword i = 0; i < m.n_rows; i += kInterleave) {
        const arma::uword count = std::min(kInterleave, m.n_rows - i);
        const double* rows[kInterleave];
        for (arma::uword r = 0; r < count; ++r)
            rows[r] = m.row(i + r);
        double norms[kInterleave];
        row_norms(rows, count, m.n_cols, norms);
        f(i, count, norms);
    }
}

void divide_row(const double* x, arma::uword n, double d, double* y) {
    for (arma::uword j = 0; j < n; ++j)
        y[j] = x[j] / d;
}

}  // namespace

Block<double> normalize_networks(RowMajorView m) {
    Block<double> out(m.n_rows, m.n_cols);
    // Each group of rows is divided right after its norms, while it is still in cache.
    for_row_norms(m, [&](arma::uword first, arma::uword count, const double* norms) {
        for (arma::uword r = 0; r < count; ++r) {
            const double x = norms[r];
            double* y = out.row(first + r);
            if (std::isfinite(x) && x > 0.0)
                divide_row(m.row(first + r), m.n_cols, x, y);
            else
                std::fill(y, y + m.n_cols, 0.0);  // zero, NaN or infinite norm
        }
    });
    return out;
}

Block<double> scale_networks(RowMajorView m) {
    double s = 0.0;
    for_row_norms(m, [&](arma::uword, arma::uword count, const double* norms) {
        for (arma::uword r = 0; r < count; ++r)
            if (norms[r] > s && std::isfinite(norms[r]))
                s = norms[r];
    });
    Block<double> out(m.n_rows, m.n_cols);
    if (s > 0.0)
        divide_row(m.data, m.n_elem(), s, out.data());
    else
        std::copy(m.data, m.data + m.n_elem(), out.data());
    return out;
}

arma::mat normalize_networks(const arma::mat& m) {
    return adapt::matrix(normalize_networks(adapt::rows(m)));
}

arma::mat scale_networks(const arma::mat& m) {
    return adapt::matrix(scale_networks(adapt::rows(m)));
}

}  // namespace ovik::normalization
