#pragma once
// Polynomial design matrices for curve fitting: the orthogonal basis of R's poly() (same
// recurrence parameters alpha and norm2) and the raw powers, with the map back to monomials.
#include "ovik/armadillo.hpp"

#include <cstdint>
#include <string>

namespace ovik::trajectory {

/**
 * Design matrix X = [1, basis columns of degree 1 … d] at the times t, with the basis
 * parameters and the upper-triangular transform T such that T·β are the monomial coefficients
 * of X·β.
 *
 * @param basis  "orthogonal" or "raw", byte for byte.
 * @param alpha, norm2  set for "orthogonal" (lengths d and d + 2), emptied for "raw".
 * @param T      (d + 1) × (d + 1); the identity for "raw".
 * @throws std::invalid_argument "basis must be 'orthogonal' or 'raw'." for another name.
 * @throws as orthogonal_poly for the orthogonal basis.
 */
arma::mat poly_basis(
    const arma::vec& t, std::int32_t d, const std::string& basis, arma::vec& alpha,
    arma::vec& norm2, arma::mat& T
);

/**
 * Normalised orthogonal polynomials of degrees 1 … d at t (n × d) and their recurrence
 * parameters. For d ≤ 0 returns n × 0 and leaves alpha and norm2 untouched.
 *
 * @throws std::invalid_argument "orthogonal polynomial degree must be less than number of
 *         unique time points." when d ≥ distinct times or a centred power is dependent.
 * @throws std::logic_error "unique(): detected NaN" (Armadillo) for a NaN time.
 */
arma::mat orthogonal_poly(const arma::vec& t, std::int32_t d, arma::vec& alpha, arma::vec& norm2);

/** Three-term recurrence of the orthogonal basis at any times: n × d, degrees 1 … d. */
arma::mat orthogonal_poly_eval(
    const arma::vec& t, std::int32_t d, const arma::vec& alpha, const arma::vec& norm2
);

/** Powers t^0 … t^d by repeated multiplication: n × (d + 1). */
arma::mat raw_poly(const arma::vec& t, std::int32_t d);

/** Monomial coefficients (columns, ascending powers) of 1 and the orthogonal basis 1 … d. */
arma::mat orthogonal_to_monomial(std::int32_t d, const arma::vec& alpha, const arma::vec& norm2);

/**
 * Modified Gram–Schmidt V = Q·R. Returns false as soon as a column's residual norm is
 * ≤ 1e-12 (a NaN norm does not count as dependent).
 */
bool gram_schmidt_qr(const arma::mat& V, arma::mat& Q, arma::mat& R);

}  // namespace ovik::trajectory
