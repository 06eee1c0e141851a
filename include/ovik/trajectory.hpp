#pragma once
#include "ovik/armadillo.hpp"
#include "ovik/layout.hpp"

#include <cstdint>
#include <string>
#include <vector>

// A curve is a pair of coefficient vectors (coeffs_x, coeffs_y) of monomial coefficients in
// ascending powers of the time t itself: element k multiplies t^k. The two vectors may differ
// in length; an empty vector is the zero polynomial.
namespace ovik::trajectory {

/**
 * Value of the polynomial with ascending monomial coefficients `c` at `t`.
 *
 * Powers are accumulated by repeated multiplication and the terms are summed from the constant
 * term upward (s += c[k]·p, then p *= t); this is deliberately not Horner's scheme.
 *
 * @param c  coefficients, read in place; empty gives 0.
 * @param t  the time; NaN and ±inf propagate.
 * @return   the value of the polynomial at t.
 */
double eval_poly(VectorView c, double t);

/**
 * The same on an Armadillo vector.
 *
 * @param c  coefficients; empty gives 0.
 * @param t  the time.
 * @return   the value of the polynomial at t.
 */
double eval_poly(const arma::vec& c, double t);

/**
 * Points of a curve at the times `t_eval`, each coordinate by eval_poly.
 *
 * @param coeffs_x, coeffs_y  the curve's coefficients, read in place (lengths may differ).
 * @param t_eval              n times.
 * @return  a new row-major n × 2 block, row i = (x(t_i), y(t_i)); 0 × 2 for empty `t_eval`.
 */
Block<double> eval_curve(VectorView coeffs_x, VectorView coeffs_y, VectorView t_eval);

/**
 * The same on Armadillo vectors.
 *
 * @param coeffs_x, coeffs_y  the curve's coefficients.
 * @param t_eval              n times.
 * @return  an n × 2 matrix, row i = (x(t_i), y(t_i)).
 */
arma::mat eval_curve(const arma::vec& coeffs_x, const arma::vec& coeffs_y, const arma::vec& t_eval);

/**
 * First and second derivatives of a curve and the quantities built from them, per time: n
 * values each, in fresh n × 1 blocks from the kernel (`Vector` = Block<double>) or in Armadillo
 * vectors from the function on Armadillo types (`Vector` = arma::vec).
 */
template <typename Vector>
struct CurveDerivativesOf {
    Vector t;             ///< copy of the evaluation times
    Vector vx;            ///< dx/dt
    Vector vy;            ///< dy/dt
    Vector speed;         ///< sqrt(vy·vy + vx·vx)
    Vector ax;            ///< d²x/dt²
    Vector ay;            ///< d²y/dt²
    Vector heading_rate;  ///< ay·vx − ax·vy (not divided by speed²)
    Vector curvature;     ///< heading_rate / speed³, or 0 where speed³ ≤ 1e-12 or is NaN
};

using CurveDerivativeBlocks = CurveDerivativesOf<Block<double>>;
using CurveDerivatives = CurveDerivativesOf<arma::vec>;

/**
 * Velocity, speed, acceleration, cross product and signed curvature of a curve at `t_eval`.
 * Every combination of lengths is valid; NaN and ±inf propagate except into the curvature,
 * which is 0 wherever (speed·speed)·speed is not above 1e-12.
 *
 * @param coeffs_x, coeffs_y  the curve's coefficients, read in place (lengths may differ).
 * @param t_eval              n times.
 * @return  eight fresh blocks of n values; `t` is a copy of `t_eval`.
 */
CurveDerivativeBlocks eval_derivatives(VectorView coeffs_x, VectorView coeffs_y, VectorView t_eval);

/**
 * The same on Armadillo vectors.
 *
 * @param coeffs_x, coeffs_y  the curve's coefficients.
 * @param t_eval              n times.
 * @return  eight vectors of n values.
 */
CurveDerivatives
eval_derivatives(const arma::vec& coeffs_x, const arma::vec& coeffs_y, const arma::vec& t_eval);

/** Result of fit_poly_loocv2d: the selected curve, its basis and its scores. */
struct PolyFit2D {
    std::int32_t degree = 1;           ///< selected degree d
    arma::vec coeffs_x;                ///< monomial coefficients of x(t), length d + 1
    arma::vec coeffs_y;                ///< monomial coefficients of y(t), length d + 1
    std::string basis = "orthogonal";  ///< basis name used
    arma::vec basis_alpha;             ///< recurrence shifts (length d; empty for "raw")
    arma::vec basis_norm2;             ///< squared norms (length d + 2; empty for "raw")
    double cv_error = 0.0;             ///< leave-one-out sum of squares of the selection
    double aic = 0.0;                  ///< AIC of the selection
    arma::vec t;                       ///< times used, length n
    arma::mat fitted_points;           ///< n × 2: fitted x, fitted y
};

/**
 * Fit x(t) and y(t) with polynomials of one common degree and select the degree.
 *
 * Times: `t` when its length is n, otherwise n equally spaced times from 0 to 1 (the last
 * exactly 1). Candidates: `fixed_degree` alone when it is ≥ 1 and ≤ n − 1 (none when above
 * n − 1); otherwise 1 … min(max(n − 2, 1), `max_degree`). Each degree is fitted by least
 * squares on the basis of poly_basis with (XᵀX)⁻¹ from `inv`, falling back to `pinv` for a
 * singular XᵀX, scored by the leave-one-out sum over both coordinates (leverages clamped to
 * [0, 0.9999]) and by AIC = n·ln(max(σ², 1e-12)) + 4(d + 1). `criterion` "aic" (exactly)
 * selects by AIC, anything else by the leave-one-out sum; a degree replaces the current best
 * only with a strictly smaller score, and the first degree is always recorded. When no degree
 * is tried, the default-constructed record comes back and `basis` is not validated.
 *
 * @param points  n × (≥ 2), row-major: x in column 0, y in column 1; further columns are
 *                ignored.
 * @param t       times; empty or of another length than n selects equally spaced times.
 * @param max_degree    highest candidate degree when no degree is fixed.
 * @param fixed_degree  ≥ 1: fit this degree only; ≤ 0: select among the candidates.
 * @param criterion     "aic" selects by AIC; any other string by the leave-one-out sum.
 * @param basis         "orthogonal" or "raw" (byte for byte).
 * @return  the selected curve in monomials of t, its basis, both scores, the times used and
 *          the fitted points.
 * @throws std::invalid_argument "fit_poly_loocv2d requires at least 2 points and 2 columns."
 * @throws std::invalid_argument / std::logic_error  from poly_basis (basis name, degree, NaN).
 * @throws std::runtime_error "pinv(): svd failed" when neither inversion succeeds.
 */
PolyFit2D fit_poly_loocv2d(
    RowMajorView points, VectorView t, std::int32_t max_degree, std::int32_t fixed_degree,
    const std::string& criterion, const std::string& basis
);

/**
 * The same on an Armadillo matrix and vector.
 *
 * @param points  n × (≥ 2): x in column 0, y in column 1.
 * @param t       times; empty or of another length than n selects equally spaced times.
 * @param max_degree, fixed_degree, criterion, basis  as above.
 * @return  the fit as above.
 */
PolyFit2D fit_poly_loocv2d(
    const arma::mat& points, const arma::vec& t, std::int32_t max_degree, std::int32_t fixed_degree,
    const std::string& criterion, const std::string& basis
);

/**
 * Integral of the distance between curves A = (ax, ay) and B = (bx, by) at equal parameter
 * values over [t_start, t_end], by the 32-point Gauss–Legendre rule. Not divided by the
 * interval length (over [0, 1] it is the mean distance).
 *
 * @param ax, ay, bx, by    the two curves' coefficients, read in place.
 * @param t_start, t_end    the interval of the parameter.
 * @return  the integral; 0.0 unless t_start < t_end (equal, swapped or NaN bounds).
 */
double integrated_distance(
    VectorView ax, VectorView ay, VectorView bx, VectorView by, double t_start, double t_end
);

/**
 * The same on Armadillo vectors.
 *
 * @param ax, ay, bx, by    the two curves' coefficients.
 * @param t_start, t_end    the interval of the parameter.
 * @return  the integral, as above.
 */
double integrated_distance(
    const arma::vec& ax, const arma::vec& ay, const arma::vec& bx, const arma::vec& by,
    double t_start, double t_end
);

/**
 * Mean distance between the follower at t and the leader at t − lag over t in [lag, 1], by
 * the 32-point Gauss–Legendre rule. 0 when the follower retraces the leader lag later.
 *
 * @param fol_x, fol_y  the follower's coefficients, read in place.
 * @param ldr_x, ldr_y  the leader's coefficients, read in place.
 * @param lag           the shift of the parameter.
 * @return  the mean distance; 0.0 for lag < 0, lag ≥ 0.999 or a NaN lag.
 */
double
lagged_distance(VectorView fol_x, VectorView fol_y, VectorView ldr_x, VectorView ldr_y, double lag);

/**
 * The same on Armadillo vectors.
 *
 * @param fol_x, fol_y  the follower's coefficients.
 * @param ldr_x, ldr_y  the leader's coefficients.
 * @param lag           the shift of the parameter.
 * @return  the mean distance, as above.
 */
double lagged_distance(
    const arma::vec& fol_x, const arma::vec& fol_y, const arma::vec& ldr_x, const arma::vec& ldr_y,
    double lag
);

/** Result of one following lag. */
struct SignedTurnLag {
    double mean_distance = 0.0;    ///< mean distance over the matched samples of A (0 if none)
    std::int32_t valid_count = 0;  ///< number of matched samples of A
};

/**
 * Match every sample j of path A with the sample of B found by scanning `times_b` from its
 * start while times_a[j] − delta ≥ times_b[k] (the latest sample at or before the target
 * for ascending times); return the mean Euclidean distance (columns 0 and 1) over the matched
 * samples. A NaN target is never matched; the scan stops at a NaN in `times_b`.
 *
 * The match is found by a binary search over the running maximum of `times_b` that gives the
 * same row as that scan for any order of times, NaN and ±inf included.
 *
 * @param pts_a, pts_b      n_A × (≥ 2) and n_B × (≥ 2) points, row-major; further columns
 *                          ignored.
 * @param times_a, times_b  at least n_A and n_B times; further entries ignored.
 * @param delta             the lag, in the unit of the times.
 * @return  the mean distance (0.0 when nothing matched) and the number of matched samples.
 * @throws std::invalid_argument when a time vector is shorter than its point matrix has rows.
 * @throws std::out_of_range "Mat::operator(): index out of bounds" when a match is found and a
 *         point matrix has fewer than 2 columns.
 */
SignedTurnLag signed_turn_lag(
    RowMajorView pts_a, RowMajorView pts_b, VectorView times_a, VectorView times_b,
    std::int32_t delta
);

/**
 * The same on Armadillo matrices and vectors.
 *
 * @param pts_a, pts_b      n_A × (≥ 2) and n_B × (≥ 2) points.
 * @param times_a, times_b  at least n_A and n_B times.
 * @param delta             the lag.
 * @return  the mean distance and the number of matched samples.
 */
SignedTurnLag signed_turn_lag(
    const arma::mat& pts_a, const arma::mat& pts_b, const arma::vec& times_a,
    const arma::vec& times_b, std::int32_t delta
);

/** Result of a sweep of following lags −L … +L. */
struct SignedTurnLagSweep {
    std::int32_t best_lag = 0;               ///< lag of the smallest mean (ties: most negative)
    double min_mean_distance = 0.0;          ///< that mean, 0.0 when no lag matched anything
    std::vector<std::int64_t> lags;          ///< −L … +L
    arma::vec mean_distances;                ///< mean per lag
    std::vector<std::int64_t> valid_counts;  ///< matched samples per lag
};

/**
 * signed_turn_lag for every integer lag from −L to +L, L = max(max_lag, 1), and the lag with
 * the strictly smallest mean among lags that matched something.
 *
 * @param pts_a, pts_b      n_A × (≥ 2) and n_B × (≥ 2) points, row-major, read in place.
 * @param times_a, times_b  at least n_A and n_B times.
 * @param max_lag           L; values below 1 act as 1.
 * @return  the best lag (ties: the most negative), its mean (0.0 when no lag matched), and
 *          the lags, means and counts of all 2L + 1 lags.
 * @throws std::invalid_argument as signed_turn_lag.
 * @throws std::bad_alloc when the 2L + 1 results cannot fit in this machine's memory.
 */
SignedTurnLagSweep sweep_signed_turn_lags(
    RowMajorView pts_a, RowMajorView pts_b, VectorView times_a, VectorView times_b,
    std::int32_t max_lag
);

/**
 * The same on Armadillo matrices and vectors.
 *
 * @param pts_a, pts_b      n_A × (≥ 2) and n_B × (≥ 2) points.
 * @param times_a, times_b  at least n_A and n_B times.
 * @param max_lag           L; values below 1 act as 1.
 * @return  the sweep, as above.
 */
SignedTurnLagSweep sweep_signed_turn_lags(
    const arma::mat& pts_a, const arma::mat& pts_b, const arma::vec& times_a,
    const arma::vec& times_b, std::int32_t max_lag
);

/**
 * Pearson correlation of the pairwise Euclidean distances of the rows of X with those of the
 * same pairs of rows of Y (p and q columns may differ).
 *
 * Every dot product (the squared distance of a pair, the centred sums of squares and
 * products) is summed in one fixed order, the same on every CPU: four accumulators take the
 * entries k ≡ 0, 1, 2, 3 (mod 4), each in increasing k, and the dot product is
 * (acc0 + acc2) + (acc1 + acc3). The means of the distances are Armadillo's.
 *
 * @param X, Y  n × p and n × q, row-major, read in place.
 * @return  the correlation; 0.0 for different row counts, fewer than 3 rows, or a sum of squared
 * deviations ≤ 1e-12 in either; NaN when a NaN reaches the sums.
 * @throws std::bad_alloc when the n(n − 1)/2 pair distances cannot fit in memory.
 */
double dist_dist_correlation(RowMajorView X, RowMajorView Y);

/**
 * The same on Armadillo matrices.
 *
 * @param X, Y  n × p and n × q.
 * @return  the correlation, as above.
 */
double dist_dist_correlation(const arma::mat& X, const arma::mat& Y);

}  // namespace ovik::trajectory
