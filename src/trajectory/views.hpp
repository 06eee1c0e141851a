#pragma once
// Views of Armadillo values for the row-major kernels, so that the functions on Armadillo
// types run the very same code.
#include "ovik/layout.hpp"

#include <armadillo>

namespace ovik::trajectory {

/** The elements of a vector (a column or a row) as a read-only run. */
inline VectorView vector_view(const arma::vec& v) { return {v.memptr(), v.n_elem}; }

/** A fresh Armadillo column holding the elements of a block. */
inline arma::vec vec_of(const Block<double>& b) { return arma::vec(b.data(), b.n_elem()); }

}  // namespace ovik::trajectory
