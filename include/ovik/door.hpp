#pragma once
#include "ovik/armadillo.hpp"
#include "ovik/layout.hpp"

#include <cstdint>
#include <vector>

// A block holds consecutive time steps as rows and connections as columns. Segment ids, one per
// row, cut it into segments that neither pooling nor smoothing reaches across. The ids count
// only when the list is non-empty and has at least one entry per row (extra entries are
// ignored); any shorter list leaves the whole block one segment. Only equality of ids matters.
namespace ovik::door {

/**
 * Pool every row with up to `lookback_size` − 1 rows before it, never reaching back past the
 * nearest row of another segment id (ids 1, 1, 2, 1 give row 3 a window of itself alone).
 *
 * Each output cell is computed afresh from its window, adding cell × weight from the oldest
 * window row to the current one. NaN cells add nothing, to the sum nor to the weight total;
 * infinite cells are pooled like any other value.
 *
 * Working memory beyond the result: none that grows with the block or the window.
 *
 * @param block             rows × columns, row-major; may have zero rows or columns.
 * @param lookback_size     window length; values below 1 act as 1 (the current row alone).
 * @param aggregate_mean    divide each sum by its weight total; a window column that is all
 *                          NaN then gives NaN (its sum is 0.0 otherwise).
 * @param weighting_linear  weights 1, 2, 3, … from the oldest window row to the current one
 *                          (after any cut by a segment or the start of the block), else all 1.
 * @param segment_ids       one id per row, or an ignored shorter list (see above).
 * @return                  a new row-major block of the block's shape.
 */
Block<double> lookback_block(
    RowMajorView block, std::int32_t lookback_size, bool aggregate_mean, bool weighting_linear,
    const std::vector<std::int32_t>& segment_ids
);

/**
 * The same on an Armadillo matrix (by way of a row-major copy).
 *
 * @param block  steps × connections.
 * @param lookback_size, aggregate_mean, weighting_linear, segment_ids  as above.
 * @return  a new matrix of the block's shape.
 */
arma::mat lookback_block(
    const arma::mat& block, std::int32_t lookback_size, bool aggregate_mean, bool weighting_linear,
    const std::vector<std::int32_t>& segment_ids
);

/**
 * Exponential moving average down every column: out(i) = (b × out(i − 1)) + (a × x(i)), with
 * b = 1 − a, restarting from the raw row at the first row of the block and of every segment
 * (every row whose id differs from the row before it).
 *
 * A NaN cell takes the previous output value in place of x, so smoothing carries over it; a
 * NaN in the first row of a segment is copied and then fills the rest of that column of the
 * segment.
 *
 * @param block        rows × columns, row-major; may have zero rows or columns.
 * @param alpha        weight a of the new row, clamped to [1e-6, 1]; NaN acts as 1.
 * @param segment_ids  one id per row, or an ignored shorter list (see above).
 * @return             a new row-major block of the block's shape.
 */
Block<double>
ema_block(RowMajorView block, double alpha, const std::vector<std::int32_t>& segment_ids);

/**
 * The same on an Armadillo matrix (by way of a row-major copy).
 *
 * @param block  steps × connections.
 * @param alpha, segment_ids  as above.
 * @return  a new matrix of the block's shape.
 */
arma::mat
ema_block(const arma::mat& block, double alpha, const std::vector<std::int32_t>& segment_ids);

}  // namespace ovik::door
