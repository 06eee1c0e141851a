#include "ovik/modeling.hpp"

#include "columns.hpp"
#include "distributions.hpp"

#include <algorithm>
#include <cmath>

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
 * Q3 − Q1 of n values, the quartiles by type 7. A full sort is not needed: the four order
 * statistics s[i1], s[i1+1], s[i3], s[i3+1] are found by selection in `scratch` (n doubles),
 * and each is the value a full ascending sort would put there. NaN has no place in an order,
 * so a column holding NaN has no IQR.
 */
double interquartile_range(const double* column, arma::uword n, double* scratch) {
    if (n == 0)
        return arma::datum::nan;
    for (arma::uword k = 0; k < n; ++k)
        if (std::isnan(column[k]))
            return arma::datum::nan;
    if (n == 1)
        return 0.0;

    double* s = scratch;
    std::copy(column, column + n, s);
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

}  // namespace

arma::mat center_points(const arma::mat& values) {
    // 1 × d row of column means; with no rows it is 0 × d and each_row() rejects it.
    arma::mat means(values.n_rows > 0 ? 1 : 0, values.n_cols);
    if (values.n_rows > 0)
        for (arma::uword j = 0; j < values.n_cols; ++j)
            means(0, j) = column_mean(values.colptr(j), values.n_rows);
    return values.each_row() - means;  // one pass: subtract while copying
}

arma::mat mean_ci(const arma::mat& points, double conf_level) {
    const arma::uword n = points.n_rows;
    const arma::uword d = points.n_cols;
    arma::mat out(d, 3);
    out.fill(arma::datum::nan);
    if (n == 0)
        return out;

    const double tq = t_quantile(1.0 - (1.0 - conf_level) * 0.5, static_cast<double>(n - 1));
    const double root_n = std::sqrt(static_cast<double>(n));
    for (arma::uword j = 0; j < d; ++j) {
        const double* x = points.colptr(j);
        const double m = column_mean(x, n);
        out(j, 0) = m;
        if (n == 1) {
            out(j, 1) = -arma::datum::inf;
            out(j, 2) = arma::datum::inf;
        } else {
            const double h = column_sd(x, n) / root_n * tq;
            out(j, 1) = m - h;
            out(j, 2) = h + m;
        }
    }
    return out;
}

arma::mat outlier_ci(const arma::mat& points, double iqr_factor) {
    const arma::uword n = points.n_rows;
    const arma::uword d = points.n_cols;
    arma::mat out(d, 2);
    if (n == 0) {
        out.fill(arma::datum::nan);
        return out;
    }
    if (d == 0)
        return out;
    arma::vec scratch(n, arma::fill::none);
    for (arma::uword j = 0; j < d; ++j) {
        const double h = interquartile_range(points.colptr(j), n, scratch.memptr()) * iqr_factor;
        out(j, 0) = -h;
        out(j, 1) = h;
    }
    return out;
}

}  // namespace ovik::modeling
