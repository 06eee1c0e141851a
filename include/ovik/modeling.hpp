#pragma once
#include "ovik/armadillo.hpp"
#include "ovik/layout.hpp"

#include <cstdint>

// Groups of unit points: one row per unit, one column per dimension of the space.
namespace ovik::modeling {

/**
 * Move every column to mean zero: element (i, j) minus the mean of column j.
 *
 * A column holding +inf (or −inf) and finite values has an infinite mean, so its entries
 * become NaN or −inf (+inf); NaN propagates.
 *
 * @param values  units × dimensions, row-major; may have zero columns.
 * @return        a new row-major block of the same shape.
 * @throws std::logic_error (Armadillo's each_row() size message) when `values` has no rows.
 */
Block<double> center_points(RowMajorView values);

/**
 * The same on an Armadillo matrix (by way of a row-major copy).
 *
 * @param values  n × d.
 * @return  a new n × d matrix.
 */
arma::mat center_points(const arma::mat& values);

/**
 * Mean of every dimension with its t-based confidence interval
 * mean ± t(1 − (1 − conf_level)/2, n − 1) · s/√n, s the sample standard deviation (divisor n − 1).
 *
 * `conf_level` is not validated: 0 gives bounds equal to the mean, 1 or more infinite bounds
 * (NaN where s = 0), a negative value a lower bound above the upper one.
 *
 * @param points      units × dimensions, row-major.
 * @param conf_level  confidence level, e.g. 0.95.
 * @return  a new row-major block of dimensions × 3, columns [mean, lower, upper]; all NaN when
 *          there are no rows, and bounds −inf/+inf when there is one row. NaN or ±inf in a
 *          column give that row NaN or infinite entries.
 */
Block<double> mean_ci(RowMajorView points, double conf_level);

/**
 * The same on an Armadillo matrix (by way of a row-major copy).
 *
 * @param points      n × d.
 * @param conf_level  as above.
 * @return  d × 3: mean, lower, upper.
 */
arma::mat mean_ci(const arma::mat& points, double conf_level);

/**
 * Symmetric Tukey-fence interval per dimension: [−h, +h] with h = IQR · `iqr_factor`, the
 * quartiles taken by Hyndman–Fan type 7 (numpy's `percentile(method='linear')`).
 *
 * @param points      units × dimensions, row-major.
 * @param iqr_factor  multiplier of the IQR (not validated; a negative value swaps the signs).
 * @return  a new row-major block of dimensions × 2, columns [lower, upper]; all NaN when there
 *          are no rows, [0, 0] for one row, and NaN for a dimension whose column holds NaN.
 */
Block<double> outlier_ci(RowMajorView points, double iqr_factor);

/**
 * The same on an Armadillo matrix (by way of a row-major copy).
 *
 * @param points      n × d.
 * @param iqr_factor  as above.
 * @return  d × 2: lower, upper.
 */
arma::mat outlier_ci(const arma::mat& points, double iqr_factor);

/** Per-dimension comparison of two groups; see group_stats. d is the column count of g1. */
struct GroupStats {
    std::int32_t n1 = 0;  ///< rows of g1
    std::int32_t n2 = 0;  ///< rows of g2
    arma::vec t;          ///< Welch t statistic, d entries
    arma::vec df;         ///< Welch–Satterthwaite degrees of freedom
    arma::vec pvalue_t;   ///< two-sided p-value of t
    arma::vec cohens_d;   ///< Cohen's d on the pooled standard deviation
    arma::mat means;      ///< 2 × d: row 0 group 1, row 1 group 2
    arma::mat sds;        ///< 2 × d sample standard deviations (divisor n − 1)
    arma::vec U;          ///< rank-sum statistic of group 1 (R's W)
    arma::vec pvalue_u;   ///< two-sided normal-approximation p-value of U
    arma::vec effect_r;   ///< rank-biserial effect 1 − 2·U/(n1·n2)
    arma::mat medians;    ///< 2 × d
};

/**
 * Compare two groups dimension by dimension: Welch's t-test (t, Welch–Satterthwaite df,
 * two-sided p), Cohen's d, means and standard deviations, and the Wilcoxon rank-sum test (U of
 * group 1, two-sided p from the normal approximation with tie and continuity correction, as
 * R's `wilcox.test(exact=FALSE, correct=TRUE)`), rank-biserial effect and medians.
 *
 * Every entry starts as NaN and keeps it when it cannot be computed: all of them when a group
 * is empty; t, df, p and d when a group has fewer than two rows or a non-finite standard
 * deviation; t, df and p when both standard deviations are 0 (d is then 0). Infinite values
 * rank normally and make the mean infinite (NaN when both signs occur) and the standard
 * deviation NaN.
 *
 * @param g1  n1 × d points of group 1, row-major.
 * @param g2  n2 × (at least d) points of group 2, row-major; columns past d are not read.
 * @throws std::logic_error "median(): detected NaN" when a column holds NaN.
 * @throws std::out_of_range "Mat::col(): index out of bounds" when g2 has fewer columns than g1.
 * @throws std::overflow_error when a group has more than 2^31 − 1 rows.
 */
GroupStats group_stats(RowMajorView g1, RowMajorView g2);

/**
 * The same on Armadillo matrices (by way of row-major copies).
 *
 * @param g1, g2  n1 × d and n2 × (≥ d) unit points.
 * @return  the statistics per dimension, as above.
 */
GroupStats group_stats(const arma::mat& g1, const arma::mat& g2);

}  // namespace ovik::modeling
