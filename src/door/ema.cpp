#include "ovik/door.hpp"

#include "segments.hpp"

#include <cmath>

namespace ovik::door {

namespace {

// Columns smoothed side by side: each column is one long chain of dependent steps, and
// interleaving a few chains keeps the processor busy while each waits for its predecessor.
constexpr arma::uword group_cols = 8;

// The tests run in this order so that a NaN alpha falls through the first one to 1.
double clamp_alpha(double alpha) {
    double a = alpha < 1.0 ? alpha : 1.0;
    a = a > 1e-6 ? a : 1e-6;
    return a;
}

// Smooth columns k0 … k0 + G − 1 down all rows.
template <arma::uword G>
void smooth_columns(
    const arma::mat& block, arma::mat& out, arma::uword k0, double a, double b,
    const std::int32_t* ids
) {
    const double* x[G];
    double* y[G];
    double prev[G];
    for (arma::uword g = 0; g < G; ++g) {
        x[g] = block.colptr(k0 + g);
        y[g] = out.colptr(k0 + g);
        prev[g] = y[g][0] = x[g][0];
    }
    for (arma::uword i = 1; i < block.n_rows; ++i) {
        if (starts_segment(i, ids)) {
            for (arma::uword g = 0; g < G; ++g)
                prev[g] = y[g][i] = x[g][i];
            continue;
        }
        for (arma::uword g = 0; g < G; ++g) {
            const double v = std::isnan(x[g][i]) ? prev[g] : x[g][i];
            prev[g] = y[g][i] = (b * prev[g]) + (a * v);
        }
    }
}

}  // namespace

arma::mat
ema_block(const arma::mat& block, double alpha, const std::vector<std::int32_t>& segment_ids) {
    // Every cell is written below.
    arma::mat out(block.n_rows, block.n_cols, arma::fill::none);
    if (block.n_rows == 0 || block.n_cols == 0)
        return out;
    const std::int32_t* ids = segment_ids_for(segment_ids, block.n_rows);
    const double a = clamp_alpha(alpha);
    const double b = 1.0 - a;
    arma::uword k = 0;
    for (; k + group_cols <= block.n_cols; k += group_cols)
        smooth_columns<group_cols>(block, out, k, a, b, ids);
    for (; k < block.n_cols; ++k)
        smooth_columns<1>(block, out, k, a, b, ids);
    return out;
}

}  // namespace ovik::door
