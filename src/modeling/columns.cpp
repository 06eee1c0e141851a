#include "columns.hpp"

#include <algorithm>
#include <vector>

namespace ovik::modeling {

/*
 * Both passes read the matrix row by row and update the accumulators of all columns side by
 * side, so each column's accumulators still take its rows in row order, as Armadillo's loops
 * over a contiguous column do. Four rows of each parity per visit of the accumulators save
 * loads and stores of them without changing that order.
 */

void plain_column_means(RowMajorView m, double* means) {
    const arma::uword n = m.n_rows, d = m.n_cols;
    std::vector<double> odd(d, 0.0);
    double* even = means;
    double* o = odd.data();
    std::fill(even, even + d, 0.0);
    arma::uword i = 0;
    for (; i + 8 <= n; i += 8) {
        const double* r[8];
        for (int k = 0; k < 8; ++k)
            r[k] = m.row(i + k);
        for (arma::uword j = 0; j < d; ++j) {
            double e = even[j], f = o[j];
            e += r[0][j];
            f += r[1][j];
            e += r[2][j];
            f += r[3][j];
            e += r[4][j];
            f += r[5][j];
            e += r[6][j];
            f += r[7][j];
            even[j] = e;
            o[j] = f;
        }
    }
    for (; i + 1 < n; i += 2) {
        const double* r0 = m.row(i);
        const double* r1 = m.row(i + 1);
        for (arma::uword j = 0; j < d; ++j) {
            even[j] += r0[j];
            o[j] += r1[j];
        }
    }
    if (i < n) {
        const double* r = m.row(i);
        for (arma::uword j = 0; j < d; ++j)
            even[j] += r[j];
    }
    const double count = static_cast<double>(n);
    for (arma::uword j = 0; j < d; ++j)
        means[j] = (even[j] + o[j]) / count;
}

void plain_column_variances(RowMajorView m, const double* means, double* vars) {
    const arma::uword n = m.n_rows, d = m.n_cols;
    std::vector<double> sum_of_squares(d, 0.0), sum(d, 0.0);
    double* a2 = sum_of_squares.data();
    double* a3 = sum.data();
    arma::uword i = 0;
    for (; i + 8 <= n; i += 8) {
        const double* r[8];
        for (int k = 0; k < 8; ++k)
            r[k] = m.row(i + k);
        for (arma::uword j = 0; j < d; ++j) {
            const double mu = means[j];
            double s2 = a2[j], s3 = a3[j];
            for (int k = 0; k < 8; k += 2) {
                const double ti = mu - r[k][j];
                const double tj = mu - r[k + 1][j];
                s2 += ti * ti + tj * tj;
                s3 += ti + tj;
            }
            a2[j] = s2;
            a3[j] = s3;
        }
    }
    for (; i + 1 < n; i += 2) {
        const double* r0 = m.row(i);
        const double* r1 = m.row(i + 1);
        for (arma::uword j = 0; j < d; ++j) {
            const double ti = means[j] - r0[j];
            const double tj = means[j] - r1[j];
            a2[j] += ti * ti + tj * tj;
            a3[j] += ti + tj;
        }
    }
    if (i < n) {
        const double* r = m.row(i);
        for (arma::uword j = 0; j < d; ++j) {
            const double ti = means[j] - r[j];
            a2[j] += ti * ti;
            a3[j] += ti;
        }
    }
    const double count = static_cast<double>(n);
    const double divisor = static_cast<double>(n - 1);
    for (arma::uword j = 0; j < d; ++j)
        vars[j] = (a2[j] - a3[j] * a3[j] / count) / divisor;
}

}  // namespace ovik::modeling
