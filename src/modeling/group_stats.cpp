#include "ovik/modeling.hpp"

#include "../common/adapter.hpp"
#include "columns.hpp"
#include "distributions.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace ovik::modeling {

namespace {

std::int32_t row_count(RowMajorView g, const char* name) {
    if (g.n_rows > static_cast<arma::uword>(std::numeric_limits<std::int32_t>::max()))
        throw std::overflow_error(
            std::string("group_stats: ") + name + " has " + std::to_string(g.n_rows) +
            " rows, more than a 32-bit count holds"
        );
    return static_cast<std::int32_t>(g.n_rows);
}

// Column w of a matrix that lacks it: Armadillo's own bounds check raises its error.
[[noreturn]] void missing_column(RowMajorView g, arma::uword w) {
    // Built only to raise Armadillo's message, word for word (callers rely on its text).
    const arma::mat shape(0, g.n_cols);
    const arma::subview_col<double> column = shape.col(w);
    (void)column;
    throw std::logic_error("unreachable: Armadillo accepted a missing column");
}

// Median of sorted values by ordinary arithmetic: Armadillo's overflow-safe midpoint
// a + (b − a)/2 is NaN for two equal infinities or an infinity next to a finite value.
double sorted_median(const std::vector<double>& s) {
    const std::size_t half = s.size() / 2;
    return s.size() % 2 == 1 ? s[half] : (s[half - 1] + s[half]) / 2.0;
}

struct RankSum {
    double U;
    double p;
};

/*
 * Wilcoxon rank-sum test of x (n1 values) against y (n2 values), both sorted ascending.
 * Merging the two sorted lists walks the pooled order: each run of equal values gets the
 * mid-rank (W + k)/2 + 1 of its positions W … k, and adds (c² − 1)c to the tie term, c its
 * length. U = R1 − n1(n1 + 1)/2 with R1 the rank sum of x; the two-sided p-value is the normal
 * approximation with tie correction and continuity correction 0.5, as R's
 * wilcox.test(exact = FALSE, correct = TRUE). All counts enter as doubles: their products
 * overflow 32 bits long before the data become unusual (a run of 1,291 tied 0/1 codes).
 */
RankSum rank_sum_test(const std::vector<double>& x, const std::vector<double>& y) {
    const std::size_t n1 = x.size(), n2 = y.size();
    const double n1d = static_cast<double>(n1);
    const double n2d = static_cast<double>(n2);
    const double total = static_cast<double>(n1 + n2);

    double r1 = 0.0;
    double ties = 0.0;
    std::size_t i = 0, j = 0, w = 0;
    while (i < n1 || j < n2) {
        const double v = j == n2 || (i < n1 && x[i] <= y[j]) ? x[i] : y[j];
        std::size_t cx = 0, cy = 0;
        for (; i < n1 && x[i] == v; ++i)
            ++cx;
        for (; j < n2 && y[j] == v; ++j)
            ++cy;
        const std::size_t c = cx + cy;
        const std::size_t k = w + c - 1;
        // Half-integer ranks times counts are exact, so this equals adding the rank cx times.
        const double rank = static_cast<double>(w + k) / 2.0 + 1.0;
        r1 += static_cast<double>(cx) * rank;
        const double cd = static_cast<double>(c);
        ties += (cd * cd - 1.0) * cd;
        w = k + 1;
    }

    const double U = r1 - (n1d + 1.0) * n1d * 0.5;
    const double mu = n2d * n1d * 0.5;
    const double tau = total >= 2.0 ? ties / ((total - 1.0) * total) : 0.0;
    double var = (n2d * n1d / 12.0) * ((total + 1.0) - tau);
    if (var < 0.0)
        var = 0.0;

    double p;
    if (var == 0.0) {
        p = U == mu ? 1.0 : 0.0;
    } else {
        const double z = (std::fabs(U - mu) - 0.5) / std::sqrt(var);
        p = std::min(1.0, std::erfc(std::max(0.0, z) / std::sqrt(2.0)));
    }
    return {U, p};
}

}  // namespace

GroupStats group_stats(RowMajorView g1, RowMajorView g2) {
    const double nan = arma::datum::nan;
    const arma::uword d = g1.n_cols;
    GroupStats r;
    r.n1 = row_count(g1, "g1");
    r.n2 = row_count(g2, "g2");
    const arma::vec unset_vec(d, arma::fill::value(nan));
    const arma::mat unset_mat(2, d, arma::fill::value(nan));
    r.t = r.df = r.pvalue_t = r.cohens_d = unset_vec;
    r.means = r.sds = unset_mat;
    r.U = r.pvalue_u = r.effect_r = unset_vec;
    r.medians = unset_mat;

    const arma::uword n1 = g1.n_rows, n2 = g2.n_rows;
    if (n1 == 0 || n2 == 0 || d == 0)
        return r;
    const double n1d = static_cast<double>(n1);
    const double n2d = static_cast<double>(n2);

    // Column w of each group, gathered; once their descriptives are taken they are sorted in
    // place, which gives the ranks.
    std::vector<double> xs(n1), ys(n2);
    for (arma::uword w = 0; w < d; ++w) {
        if (w >= g2.n_cols)
            missing_column(g2, w);
        gather_columns(g1, w, 1, xs.data());
        gather_columns(g2, w, 1, ys.data());
        const double* x = xs.data();
        const double* y = ys.data();

        const double m1 = column_mean(x, n1);
        const double m2 = column_mean(y, n2);
        r.means(0, w) = m1;
        r.means(1, w) = m2;

        // Armadillo refuses NaN here, with its own message, before anything is sorted.
        r.medians(0, w) = arma::median(column_view(x, n1));
        r.medians(1, w) = arma::median(column_view(y, n2));

        const double s1 = n1 < 2 ? nan : column_sd(x, n1);
        const double s2 = n2 < 2 ? nan : column_sd(y, n2);
        r.sds(0, w) = s1;
        r.sds(1, w) = s2;

        std::sort(xs.begin(), xs.end());
        std::sort(ys.begin(), ys.end());
        if (std::isnan(r.medians(0, w)))
            r.medians(0, w) = sorted_median(xs);
        if (std::isnan(r.medians(1, w)))
            r.medians(1, w) = sorted_median(ys);

        // Two-operand sums and products keep the operand order of the reference formulas
        // (group 2 first: e2 + e1, n2·n1): IEEE results do not depend on it, only which of two
        // NaNs comes through does, and that is kept bit for bit.
        if (n1 >= 2 && n2 >= 2 && std::isfinite(s1) && std::isfinite(s2)) {
            const double e2 = s2 * s2 / n2d;
            const double e1 = s1 * s1 / n1d;
            const double se = std::sqrt(e2 + e1);
            if (se > 0.0) {
                const double t = (m1 - m2) / se;
                const double df =
                    (e2 + e1) * (e2 + e1) / (e2 * e2 / (n2d - 1.0) + e1 * e1 / (n1d - 1.0));
                r.t(w) = t;
                r.df(w) = df;
                r.pvalue_t(w) = t_pvalue_two_sided(t, df);
            }
        }

        if (n1 + n2 > 2 && std::isfinite(s1) && std::isfinite(s2)) {
            const double sp =
                std::sqrt(((n2d - 1.0) * (s2 * s2) + (n1d - 1.0) * (s1 * s1)) / (n1d + n2d - 2.0));
            r.cohens_d(w) = sp > 0.0 ? (m1 - m2) / sp : 0.0;
        }

        const RankSum u = rank_sum_test(xs, ys);
        r.U(w) = u.U;
        r.pvalue_u(w) = u.p;
        if (std::isfinite(u.U))
            r.effect_r(w) = 1.0 - 2.0 * u.U / (n2d * n1d);
    }
    return r;
}

GroupStats group_stats(const arma::mat& g1, const arma::mat& g2) {
    return group_stats(adapt::rows(g1), adapt::rows(g2));
}

}  // namespace ovik::modeling
