#include "ovik/modeling.hpp"

#include "../common/adapter.hpp"
#include "columns.hpp"
#include "distributions.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace ovik::modeling {

namespace {

/*
 * Type-7 quantile (Hyndman–Fan definition 7) of probability p from the order statistics of n ≥ 2
 * values: h = (n − 1)p, i = ⌊h⌋, g = h − i, Q = (1 − g)·s[i] + g·s[i+1] (s[n−1] when i + 1 = n).
 */
struct Type7Position {
    arma::uword i;
    double g;
};

Type7Position type7_position(arma::uword n, double p) {
    const double h = static_cast<double>(n - 1) * p;
    const double i = std::floor(h);
    return {static_cast<arma::uword>(i), h - i};
}

/*
 * Q3 − Q1 of the n values in s, the quartiles by type 7; s is reordered. A full sort is not
 * needed: the four order statistics s[i1], s[i1+1], s[i3], s[i3+1] are found by selection,
 * and each is the value a full ascending sort would put there. NaN has no place in an order,
 * so a column holding NaN has no IQR.
 */
double interquartile_range(double* s, arma::uword n) {
    if (n == 0)
        return arma::datum::nan;
    for (arma::uword k = 0; k < n; ++k)
        if (std::isnan(s[k]))
            return arma::datum::nan;
    if (n == 1)
        return 0.0;

    const Type7Position lower = type7_position(n, 0.25);
    const Type7Position upper = type7_position(n, 0.75);
    const arma::uword i1 = lower.i, i3 = upper.i;  // i1 ≤ i3 < n

    // s[i3] in place; everything after it is ≥ s[i3], everything before ≤.
    std::nth_element(s, s + i3, s + n);
    const double s_i3 = s[i3];
    const double s_i3_next = i3 + 1 < n ? *std::min_element(s + i3 + 1, s + n) : s_i3;
    if (i1 < i3)
        std::nth_element(s, s + i1, s + i3);
    const double s_i1 = s[i1];
    double s_i1_next;
    if (i1 == i3)
        s_i1_next = s_i3_next;
    else if (i1 + 1 == i3)
        s_i1_next = s_i3;
    else
        s_i1_next = *std::min_element(s + i1 + 1, s + i3);

    const double q3 = i3 + 1 < n ? (1.0 - upper.g) * s_i3 + upper.g * s_i3_next : s_i3;
    const double q1 = i1 + 1 < n ? (1.0 - lower.g) * s_i1 + lower.g * s_i1_next : s_i1;
    return q3 - q1;
}

/*
 * Armadillo's mean of every column (n ≥ 1 rows): the row-by-row sums where they are finite,
 * otherwise column_mean on the gathered column, whose fallbacks need the whole column.
 */
void column_means(RowMajorView m, double* means) {
    plain_column_means(m, means);
    std::vector<double> column;
    for (arma::uword j = 0; j < m.n_cols; ++j) {
        if (std::isfinite(means[j]))
            continue;
        column.resize(m.n_rows);
        gather_columns(m, j, 1, column.data());
        means[j] = column_mean(column.data(), m.n_rows);
    }
}

}  // namespace

Block<double> center_points(RowMajorView values) {
    const arma::uword n = values.n_rows, d = values.n_cols;
    if (n == 0) {
        // No rows give a 0 × d row of means, which Armadillo's row-wise subtraction refuses.
        // Built only to raise Armadillo's message, word for word (callers rely on its text).
        const arma::mat none(0, d), means(0, d);
        const arma::mat refused = none.each_row() - means;
    }
    Block<double> out(n, d);
    if (d == 0)
        return out;  // no columns: nothing to visit row by row
    std::vector<double> means(d);
    column_means(values, means.data());
    const double* mu = means.data();
    for (arma::uword i = 0; i < n; ++i) {
        const double* x = values.row(i);
        double* y = out.row(i);
        for (arma::uword j = 0; j < d; ++j)
            y[j] = x[j] - mu[j];
    }
    return out;
}

Block<double> mean_ci(RowMajorView points, double conf_level) {
    const arma::uword n = points.n_rows;
    const arma::uword d = points.n_cols;
    Block<double> out(d, 3);
    std::fill(out.data(), out.data() + out.n_elem(), arma::datum::nan);
    if (n == 0)
        return out;

    const double tq = t_quantile(1.0 - (1.0 - conf_level) * 0.5, static_cast<double>(n - 1));
    const double root_n = std::sqrt(static_cast<double>(n));
    if (d == 0)
        return out;
    // Means and variances of all columns in two passes over the rows; a column where
    // Armadillo would take a fallback is gathered and handed to its helpers instead.
    std::vector<double> means(d), vars(d);
    plain_column_means(points, means.data());
    if (n > 1)
        plain_column_variances(points, means.data(), vars.data());
    std::vector<double> column;
    for (arma::uword j = 0; j < d; ++j) {
        double m, s = 0.0;
        if (std::isfinite(means[j]) && (n == 1 || std::isfinite(vars[j]))) {
            m = means[j];
            if (n > 1)
                s = std::sqrt(vars[j]);
        } else {
            column.resize(n);
            gather_columns(points, j, 1, column.data());
            m = column_mean(column.data(), n);
            if (n > 1)
                s = column_sd(column.data(), n);
        }
        double* r = out.row(j);
        r[0] = m;
        if (n == 1) {
            r[1] = -arma::datum::inf;
            r[2] = arma::datum::inf;
        } else {
            const double h = s / root_n * tq;
            r[1] = m - h;
            r[2] = h + m;  // as in the reference formula; the order only picks between two NaNs
        }
    }
    return out;
}

Block<double> outlier_ci(RowMajorView points, double iqr_factor) {
    const arma::uword n = points.n_rows;
    const arma::uword d = points.n_cols;
    Block<double> out(d, 2);
    if (n == 0) {
        std::fill(out.data(), out.data() + out.n_elem(), arma::datum::nan);
        return out;
    }
    // Up to eight columns at a time while they fit in 8 MiB, one column at least.
    const arma::uword block = std::max<arma::uword>(1, std::min(kColumnBlock, (1u << 20) / n));
    Block<double> columns(std::min(d, block), n);
    for (arma::uword j0 = 0; j0 < d; j0 += block) {
        const arma::uword count = std::min(block, d - j0);
        gather_columns(points, j0, count, columns.data());
        for (arma::uword c = 0; c < count; ++c) {
            const double h = interquartile_range(columns.row(c), n) * iqr_factor;
            double* r = out.row(j0 + c);
            r[0] = -h;
            r[1] = h;
        }
    }
    return out;
}

arma::mat center_points(const arma::mat& values) {
    return adapt::matrix(center_points(adapt::rows(values)));
}

arma::mat mean_ci(const arma::mat& points, double conf_level) {
    return adapt::matrix(mean_ci(adapt::rows(points), conf_level));
}

arma::mat outlier_ci(const arma::mat& points, double iqr_factor) {
    return adapt::matrix(outlier_ci(adapt::rows(points), iqr_factor));
}

}  // namespace ovik::modeling
