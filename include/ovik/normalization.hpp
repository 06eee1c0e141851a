#pragma once
#include "ovik/armadillo.hpp"
#include "ovik/layout.hpp"

namespace ovik::normalization {

/**
 * Put every row of `m` on the unit sphere: row i is divided by its Euclidean norm.
 * Rows whose norm is zero or not finite (a NaN or an infinity in the row) come back as zeros.
 * Norms are Armadillo's, which rescale internally: tiny and huge rows keep their true norm.
 *
 * @param m  units × connections, row-major; may have zero rows or columns.
 * @return   a new row-major block of the same shape.
 */
Block<double> normalize_networks(RowMajorView m);

/**
 * The same on an Armadillo matrix (by way of a row-major copy).
 *
 * @param m  units × connections.
 * @return   a new matrix of the same shape.
 */
arma::mat normalize_networks(const arma::mat& m);

/**
 * Divide every entry of `m` by the largest finite row norm, so the longest row gets norm 1
 * and the ratios between rows stay. NaN and infinite norms take no part in the choice; when
 * no row has a positive finite norm the matrix comes back unchanged.
 *
 * @param m  units × connections, row-major; may have zero rows or columns.
 * @return   a new row-major block of the same shape.
 */
Block<double> scale_networks(RowMajorView m);

/**
 * The same on an Armadillo matrix (by way of a row-major copy).
 *
 * @param m  units × connections.
 * @return   a new matrix of the same shape.
 */
arma::mat scale_networks(const arma::mat& m);

}  // namespace ovik::normalization
