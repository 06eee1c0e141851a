#pragma once
#include "ovik/armadillo.hpp"
#include "ovik/layout.hpp"

#include <cstdint>
#include <string>
#include <vector>

// Connection vectors hold the upper triangle of an n × n network column by column, ascending
// rows within a column: pair (i, j), i < j, sits at j·(j−1)/2 + i (with the diagonal, i ≤ j,
// at j·(j+1)/2 + i).
namespace ovik::adjacency {

/**
 * Number of pairs of n codes: n·(n−1)/2. Negative n is not rejected; the formula is evaluated
 * as it stands (choose_two(−3) = 6).
 *
 * @param n  number of codes.
 * @return   the pair count as a 32-bit int.
 * @throws std::overflow_error when n·(n−1) leaves the signed 32-bit range.
 */
std::int32_t choose_two(std::int32_t n);

/**
 * Number of connections of n codes: n·(n−1)/2, or n·(n+1)/2 with the diagonal; negative n as
 * for choose_two.
 *
 * @param n         number of codes.
 * @param diagonal  count the self-pairs (i, i) too.
 * @return          the connection count as a 32-bit int.
 * @throws std::overflow_error when the product leaves the signed 32-bit range.
 */
std::int32_t n_connections(std::int32_t n, bool diagonal);

/**
 * Row and column index of every position of a connection vector.
 *
 * @param len       side of the square network (not validated; a negative len yields zeros).
 * @param row       −1 for the 2 × k form [rows; columns]; 0 for the rows only, 1 for the
 *                  columns only (1 × k); any other value gives a 1 × k matrix of zeros.
 * @param diagonal  include the pairs (i, i).
 * @return          2 × k or 1 × k index matrix, k = n_connections(len, diagonal).
 */
arma::umat connection_indices(std::int32_t len, std::int32_t row, bool diagonal);

/**
 * Pairwise products of one code vector in connection order: v[c]·v[r] for r < c.
 *
 * @param v  n code values, read in place.
 * @return   1 × n·(n−1)/2 block; empty for n < 2.
 * @throws std::overflow_error when n·(n−1) leaves the signed 32-bit range.
 */
Block<double> code_connections(VectorView v);

/**
 * The same on an Armadillo row.
 *
 * @param v  1 × n code values.
 * @return   1 × n·(n−1)/2 row.
 */
arma::rowvec code_connections(const arma::rowvec& v);

/**
 * Fold a directed network, flattened column by column, into an undirected connection vector:
 * pair (i, j) gets M(i, j) + M(j, i); with the diagonal, (i, i) keeps M(i, i) once.
 *
 * n is √L rounded to the nearest integer; entries from n·n on are ignored and missing ones
 * count as 0. Working memory beyond the result: n doubles.
 *
 * @param v         L weights, entry i + n·j the weight of i → j; read in place.
 * @param diagonal  keep the self-connections (i, i).
 * @return          1 × k block, k = n_connections(n, diagonal).
 * @throws std::out_of_range (Armadillo's trimatu_ind message) without diagonal when n ≤ 1.
 */
Block<double> fold_directed_network(VectorView v, bool diagonal);

/**
 * The same on an Armadillo vector.
 *
 * @param v         the flattened directed network.
 * @param diagonal  keep the self-connections (i, i).
 * @return          1 × k row.
 */
arma::rowvec fold_directed_network(const arma::vec& v, bool diagonal);

/**
 * Flatten an adjacency matrix: all entries column by column (full), the entries with
 * row ≤ column (diagonal), or the strict upper triangle of a square matrix.
 *
 * @param x         row-major, read in place; any shape unless the strict upper triangle is
 *                  asked for.
 * @param full      all entries (the diagonal flag is then not used).
 * @param diagonal  with full false: include the entries (i, i).
 * @return          1 × k block.
 * @throws std::logic_error  (Armadillo) strict upper triangle of a non-square matrix.
 * @throws std::out_of_range (Armadillo) strict upper triangle of a 0 × 0 or 1 × 1 matrix.
 */
Block<double> network_to_vector(RowMajorView x, bool full, bool diagonal);

/**
 * The same on an Armadillo matrix (by way of a row-major copy).
 *
 * @param x         the adjacency matrix.
 * @param full      all entries column by column.
 * @param diagonal  with full false: include the entries (i, i).
 * @return          1 × k row.
 */
arma::rowvec network_to_vector(const arma::mat& x, bool full, bool diagonal);

/**
 * "A & B" labels for every position of a connection vector, in connection order.
 *
 * @param names     code names (UTF-8), used unchanged; duplicates allowed.
 * @param diagonal  include the self-pairs "A & A".
 * @return          n_connections(names.size(), diagonal) labels "name_i & name_j".
 * @throws std::overflow_error when the pair count leaves the signed 32-bit range.
 */
std::vector<std::string> connection_names(const std::vector<std::string>& names, bool diagonal);

}  // namespace ovik::adjacency
