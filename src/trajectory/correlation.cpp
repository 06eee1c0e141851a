#include "ovik/trajectory.hpp"

#include "sizes.hpp"

#include <cmath>
#include <limits>
#include <new>

namespace ovik::trajectory {

namespace {

/*
 * dot(d, d) of the difference d = b − a in Armadillo's order for up to 32 entries: two
 * interleaved accumulators (even and odd positions; an odd last entry joins the even one),
 * returned as even + odd. The difference is formed on the fly, so short rows cost no stores.
 */
inline double short_self_dot(const double* a, const double* b, arma::uword p) {
    double even = 0.0, odd = 0.0;
    arma::uword i = 0, j = 1;
    for (; j < p; i += 2, j += 2) {
        const double di = b[i] - a[i];
        const double dj = b[j] - a[j];
        even += di * di;
        odd += dj * dj;
    }
    if (i < p) {
        const double di = b[i] - a[i];
        even += di * di;
    }
    return even + odd;
}

/*
 * Euclidean distance of every pair of rows (i < j; i outer, j inner) of a row-major
 * configuration: sqrt(dot(d, d)) of d = row j − row i, summed as Armadillo's dot() sums a
 * difference row: the two-accumulator loop up to 32 entries, BLAS ddot (through arma::dot on
 * one reused scratch vector) beyond.
 */
void pair_distances(RowMajorView objects, arma::vec& out) {
    const arma::uword p = objects.n_cols, n = objects.n_rows;
    double* dst = out.memptr();
    arma::uword pos = 0;
    if (p <= 32) {
        for (arma::uword i = 0; i < n; ++i) {
            const double* ri = objects.row(i);
            for (arma::uword j = i + 1; j < n; ++j)
                dst[pos++] = std::sqrt(short_self_dot(ri, objects.row(j), p));
        }
        return;
    }
    arma::vec diff(p);
    double* d = diff.memptr();
    for (arma::uword i = 0; i < n; ++i) {
        const double* ri = objects.row(i);
        for (arma::uword j = i + 1; j < n; ++j) {
            const double* rj = objects.row(j);
            for (arma::uword k = 0; k < p; ++k)
                d[k] = rj[k] - ri[k];
            dst[pos++] = std::sqrt(arma::dot(diff, diff));
        }
    }
}

} // namespace

double dist_dist_correlation(RowMajorView X, RowMajorView Y) {
    const arma::uword n = X.n_rows;
    if (Y.n_rows != n || n < 3)
        return 0.0;
    // Without columns every pair distance is 0, the sum of squares is 0 and the answer 0.0;
    // saying so up front spares the pair vectors of a 0-column array with very many rows.
    if (X.n_cols == 0 || Y.n_cols == 0)
        return 0.0;

    // n(n − 1)/2 in 64 bits: a product that leaves them cannot be allocated either.
    const std::uint64_t nn = n;
    if (nn > std::numeric_limits<std::uint64_t>::max() / (nn - 1))
        throw std::bad_alloc();
    const std::uint64_t m = nn * (nn - 1) / 2;
    require_memory(checked_bytes(m, 2 * sizeof(double)));

    arma::vec dx(m), dy(m);
    pair_distances(X, dx);
    pair_distances(Y, dy);

    // Centred in place: the distance vectors are not needed afterwards.
    dx -= arma::mean(dx);
    dy -= arma::mean(dy);
    const double sxx = arma::dot(dx, dx);
    const double syy = arma::dot(dy, dy);
    const double sxy = arma::dot(dx, dy);
    if (sxx <= 1e-12 || syy <= 1e-12)
        return 0.0;
    return sxy / std::sqrt(syy * sxx);
}

double dist_dist_correlation(const arma::mat& X, const arma::mat& Y) {
    return dist_dist_correlation(view_of(row_major_copy(X)), view_of(row_major_copy(Y)));
}

} // namespace ovik::trajectory
