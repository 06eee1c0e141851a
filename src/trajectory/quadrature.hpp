#pragma once
#include "ovik/armadillo.hpp"

namespace ovik::trajectory {

/** The 32-point Gauss–Legendre rule on [−1, 1]: ascending nodes, positive weights summing to 2. */
struct QuadratureRule {
    arma::vec nodes;
    arma::vec weights;
};

/**
 * The process-wide rule, built on first use (Golub–Welsch: eigen-decomposition of the Jacobi
 * matrix of the Legendre polynomials) under thread-safe one-time initialisation, read-only
 * afterwards.
 */
const QuadratureRule& gauss_legendre_rule();

}  // namespace ovik::trajectory
