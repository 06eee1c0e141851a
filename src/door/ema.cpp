#include "ovik/door.hpp"

#include "../common/adapter.hpp"
#include "../common/lanes.hpp"
#include "segments.hpp"

#include <algorithm>
#include <cmath>

namespace ovik::door {

namespace {

using lanes::f64x2;

// The tests run in this order so that a NaN alpha falls through the first one to 1.
double clamp_alpha(double alpha) {
    double a = alpha < 1.0 ? alpha : 1.0;
    a = a > 1e-6 ? a : 1e-6;
    return a;
}

// y = (b × prev) + (a × x) cell by cell, x replaced by prev where it is NaN. Each column is its
// own chain, so the columns go two by two.
void smooth_row(const double* x, const double* prev, double* y, arma::uword n, double a, double b) {
    const f64x2 va = lanes::broadcast(a), vb = lanes::broadcast(b);
    arma::uword k = 0;
    for (; k + lanes::width <= n; k += lanes::width) {
        const f64x2 p = lanes::load(prev + k);
        f64x2 v = lanes::load(x + k);
        v = lanes::select(lanes::is_nan(v), p, v);
        lanes::store(y + k, (vb * p) + (va * v));
    }
    for (; k < n; ++k) {
        const double v = std::isnan(x[k]) ? prev[k] : x[k];
        y[k] = (b * prev[k]) + (a * v);
    }
}

}  // namespace

Block<double>
ema_block(RowMajorView block, double alpha, const std::vector<std::int32_t>& segment_ids) {
    // Every cell is written below.
    Block<double> out(block.n_rows, block.n_cols);
    const arma::uword n = block.n_cols;
    if (block.n_rows == 0 || n == 0)
        return out;
    const std::int32_t* ids = segment_ids_for(segment_ids, block.n_rows);
    const double a = clamp_alpha(alpha);
    const double b = 1.0 - a;
    std::copy(block.row(0), block.row(0) + n, out.row(0));
    for (arma::uword i = 1; i < block.n_rows; ++i) {
        if (starts_segment(i, ids))
            std::copy(block.row(i), block.row(i) + n, out.row(i));  // restart from the raw row
        else
            smooth_row(block.row(i), out.row(i - 1), out.row(i), n, a, b);
    }
    return out;
}

arma::mat
ema_block(const arma::mat& block, double alpha, const std::vector<std::int32_t>& segment_ids) {
    return adapt::matrix(ema_block(adapt::rows(block), alpha, segment_ids));
}

}  // namespace ovik::door
