#include "ovik/trajectory.hpp"

#include "../common/adapter.hpp"
#include "sizes.hpp"

#include <cmath>
#include <limits>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ovik::trajectory {

namespace {

/*
 * Every dot product of this file is summed in one order, fixed here rather than left to a BLAS
 * kernel that the library picks per CPU:
 *
 *     acc_r = sum of a_k·b_k over k ≡ r (mod 4), in increasing k   (r = 0, 1, 2, 3)
 *     dot   = (acc_0 + acc_2) + (acc_1 + acc_3)
 *
 * With SSE2, (acc_0, acc_1) and (acc_2, acc_3) are the lanes of two registers; adding the two
 * registers gives (acc_0 + acc_2, acc_1 + acc_3), and its lanes are added last.
 */
struct Sum4 {
    double acc[4] = {0.0, 0.0, 0.0, 0.0};

    void add(arma::uword k, double v) { acc[k % 4] += v; }
    double total() const { return (acc[0] + acc[2]) + (acc[1] + acc[3]); }
#if defined(__SSE2__)
    void set(__m128d lo, __m128d hi) {
        _mm_storeu_pd(acc, lo);
        _mm_storeu_pd(acc + 2, hi);
    }
#endif
};

/*
 * Squared Euclidean distances of R rows b[r] from the row a, p entries each: the dot product
 * of d = b[r] − a with itself in the fixed order. The R rows share each load of a, and their
 * independent sums hide the latency of the additions.
 */
template <int R>
void squared_distances(const double* a, const double* const* b, arma::uword p, double* out) {
    const arma::uword p4 = p - p % 4;
    Sum4 sums[R];
#if defined(__SSE2__)
    __m128d lo[R], hi[R];
    for (int r = 0; r < R; ++r)
        lo[r] = hi[r] = _mm_setzero_pd();
    for (arma::uword k = 0; k < p4; k += 4) {
        const __m128d a0 = _mm_loadu_pd(a + k);
        const __m128d a1 = _mm_loadu_pd(a + k + 2);
        for (int r = 0; r < R; ++r) {
            const __m128d d0 = _mm_sub_pd(_mm_loadu_pd(b[r] + k), a0);
            const __m128d d1 = _mm_sub_pd(_mm_loadu_pd(b[r] + k + 2), a1);
            lo[r] = _mm_add_pd(lo[r], _mm_mul_pd(d0, d0));
            hi[r] = _mm_add_pd(hi[r], _mm_mul_pd(d1, d1));
        }
    }
    for (int r = 0; r < R; ++r)
        sums[r].set(lo[r], hi[r]);
#else
    for (arma::uword k = 0; k < p4; ++k)
        for (int r = 0; r < R; ++r) {
            const double d = b[r][k] - a[k];
            sums[r].add(k, d * d);
        }
#endif
    for (arma::uword k = p4; k < p; ++k)
        for (int r = 0; r < R; ++r) {
            const double d = b[r][k] - a[k];
            sums[r].add(k, d * d);
        }
    for (int r = 0; r < R; ++r)
        out[r] = sums[r].total();
}

/*
 * Euclidean distance of every pair of rows (i < j; i outer, j inner) of a row-major
 * configuration, written to dst in that order. Four rows j are taken at a time.
 */
void pair_distances(RowMajorView m, double* dst) {
    const arma::uword n = m.n_rows, p = m.n_cols;
    for (arma::uword i = 0; i < n; ++i) {
        const double* a = m.row(i);
        arma::uword j = i + 1;
        for (; j + 4 <= n; j += 4) {
            const double* b[4] = {m.row(j), m.row(j + 1), m.row(j + 2), m.row(j + 3)};
            double sq[4];
            squared_distances<4>(a, b, p, sq);
            for (int r = 0; r < 4; ++r)
                *dst++ = std::sqrt(sq[r]);
        }
        for (; j < n; ++j) {
            const double* b[1] = {m.row(j)};
            double sq;
            squared_distances<1>(a, b, p, &sq);
            *dst++ = std::sqrt(sq);
        }
    }
}

struct CentredSums {
    double xx, yy, xy;
};

/*
 * Sums of squares and products of the deviations x_k − mx and y_k − my over k < m, each a dot
 * product in the fixed order; the deviations are formed on the fly, in one pass.
 */
CentredSums centred_sums(const double* x, const double* y, arma::uword m, double mx, double my) {
    const arma::uword m4 = m - m % 4;
    Sum4 xx, yy, xy;
#if defined(__SSE2__)
    const __m128d vmx = _mm_set1_pd(mx), vmy = _mm_set1_pd(my);
    __m128d xx_lo = _mm_setzero_pd(), xx_hi = xx_lo, yy_lo = xx_lo, yy_hi = xx_lo;
    __m128d xy_lo = xx_lo, xy_hi = xx_lo;
    for (arma::uword k = 0; k < m4; k += 4) {
        const __m128d x0 = _mm_sub_pd(_mm_loadu_pd(x + k), vmx);
        const __m128d x1 = _mm_sub_pd(_mm_loadu_pd(x + k + 2), vmx);
        const __m128d y0 = _mm_sub_pd(_mm_loadu_pd(y + k), vmy);
        const __m128d y1 = _mm_sub_pd(_mm_loadu_pd(y + k + 2), vmy);
        xx_lo = _mm_add_pd(xx_lo, _mm_mul_pd(x0, x0));
        xx_hi = _mm_add_pd(xx_hi, _mm_mul_pd(x1, x1));
        yy_lo = _mm_add_pd(yy_lo, _mm_mul_pd(y0, y0));
        yy_hi = _mm_add_pd(yy_hi, _mm_mul_pd(y1, y1));
        xy_lo = _mm_add_pd(xy_lo, _mm_mul_pd(x0, y0));
        xy_hi = _mm_add_pd(xy_hi, _mm_mul_pd(x1, y1));
    }
    xx.set(xx_lo, xx_hi);
    yy.set(yy_lo, yy_hi);
    xy.set(xy_lo, xy_hi);
    arma::uword k = m4;
#else
    arma::uword k = 0;
#endif
    for (; k < m; ++k) {
        const double cx = x[k] - mx;
        const double cy = y[k] - my;
        xx.add(k, cx * cx);
        yy.add(k, cy * cy);
        xy.add(k, cx * cy);
    }
    return {xx.total(), yy.total(), xy.total()};
}

}  // namespace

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

    arma::vec dx(m, arma::fill::none), dy(m, arma::fill::none);
    pair_distances(X, dx.memptr());
    pair_distances(Y, dy.memptr());

    const CentredSums s = centred_sums(dx.memptr(), dy.memptr(), m, arma::mean(dx), arma::mean(dy));
    if (s.xx <= 1e-12 || s.yy <= 1e-12)
        return 0.0;
    return s.xy / std::sqrt(s.yy * s.xx);
}

double dist_dist_correlation(const arma::mat& X, const arma::mat& Y) {
    return dist_dist_correlation(adapt::rows(X), adapt::rows(Y));
}

}  // namespace ovik::trajectory
