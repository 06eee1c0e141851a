#include "ovik/door.hpp"

#include "../common/adapter.hpp"
#include "../common/lanes.hpp"
#include "segments.hpp"

#include <algorithm>
#include <cmath>

namespace ovik::door {

namespace {

using lanes::f64x2;
using lanes::i64x2;

// Registers of two columns pooled side by side: enough independent sums to keep the adders
// busy, few enough (with their weights) to stay in registers.
constexpr arma::uword chunk_vecs = 4;
constexpr arma::uword chunk_cols = chunk_vecs * lanes::width;

bool has_nan(const double* x, arma::uword n) {
    i64x2 seen = {0, 0};
    arma::uword k = 0;
    for (; k + lanes::width <= n; k += lanes::width)
        seen |= lanes::is_nan(lanes::load(x + k));
    bool found = lanes::any(seen);
    for (; k < n; ++k)
        found = found || std::isnan(x[k]);
    return found;
}

/*
 * Pooling of one output row from its window, rows s … i, oldest row first, all columns side by
 * side. A cell's sum is ((0 + t_s) + t_{s+1}) + … + t_i with t_j = x(j, k) × w_j and w_j the
 * row's weight (1, or j − s + 1); its weight total is formed alike from the w_j, and a NaN cell
 * contributes to neither.
 *
 * In a window with a NaN, the term and the weight of a NaN cell are masked to +0.0. Both sums
 * start at +0.0 and, under round-to-nearest, a sum that starts at +0.0 never becomes −0.0, so
 * adding +0.0 leaves it unchanged: each cell still receives exactly its window's terms. In a
 * window without NaN (the usual case) nothing is masked, and the weight total, the same for
 * every column, is summed once.
 */
template <bool Linear, bool Mean>
struct RowPool {
    const RowMajorView& x;
    arma::uword s, i;
    bool clean;  // no NaN in rows s … i

    double weight_of(arma::uword j) const { return Linear ? double(j - s + 1) : 1.0; }

    double finish(double sum, double weight) const {
        if (!Mean)
            return sum;
        return weight > 0.0 ? sum / weight : arma::datum::nan;
    }

    f64x2 finish(f64x2 sum, f64x2 weight) const {
        if (!Mean)
            return sum;
        return lanes::select(
            weight > lanes::broadcast(0.0), sum / weight, lanes::broadcast(arma::datum::nan)
        );
    }

    // Columns k0 … k0 + V·2 − 1.
    template <arma::uword V, bool Clean>
    void columns(arma::uword k0, double clean_weight, double* y) const {
        f64x2 sum[V], weight[V];
        for (arma::uword u = 0; u < V; ++u)
            sum[u] = weight[u] = lanes::broadcast(0.0);
        for (arma::uword j = s; j <= i; ++j) {
            const double* row = x.row(j) + k0;
            const f64x2 w = lanes::broadcast(weight_of(j));
            for (arma::uword u = 0; u < V; ++u) {
                const f64x2 v = lanes::load(row + u * lanes::width);
                const f64x2 term = Linear ? v * w : v;
                if (Clean) {
                    sum[u] += term;
                } else {
                    const i64x2 take = ~lanes::is_nan(v);
                    sum[u] += lanes::keep(take, term);
                    if (Mean)
                        weight[u] += lanes::keep(take, w);
                }
            }
        }
        for (arma::uword u = 0; u < V; ++u) {
            const f64x2 total = Clean ? lanes::broadcast(clean_weight) : weight[u];
            lanes::store(y + k0 + u * lanes::width, finish(sum[u], total));
        }
    }

    // One column, as the written rule reads.
    void column(arma::uword k, double* y) const {
        double sum = 0.0, weight = 0.0;
        for (arma::uword j = s; j <= i; ++j) {
            const double v = x.at(j, k);
            if (std::isnan(v))
                continue;
            const double w = weight_of(j);
            sum += v * w;
            weight += w;
        }
        y[k] = finish(sum, weight);
    }

    template <bool Clean>
    void all_columns(double* y) const {
        double clean_weight = 0.0;
        if (Mean && Clean)
            for (arma::uword j = s; j <= i; ++j)
                clean_weight += weight_of(j);
        const arma::uword n = x.n_cols;
        arma::uword k = 0;
#if !defined(OVIK_SCALAR_POOLING)  // a benchmark build measures what the lanes buy
        for (; k + chunk_cols <= n; k += chunk_cols)
            columns<chunk_vecs, Clean>(k, clean_weight, y);
        for (; k + lanes::width <= n; k += lanes::width)
            columns<1, Clean>(k, clean_weight, y);
#endif
        for (; k < n; ++k)
            column(k, y);
    }

    void operator()(double* y) const {
        if (clean)
            all_columns<true>(y);
        else
            all_columns<false>(y);
    }
};

template <bool Linear, bool Mean>
void pool_rows(
    const RowMajorView& x, Block<double>& out, arma::uword length, const std::int32_t* ids
) {
    // One past the last row seen so far that holds a NaN (0: none yet).
    arma::uword nan_end = 0;
    for (arma::uword i = 0; i < x.n_rows; ++i) {
        if (has_nan(x.row(i), x.n_cols))
            nan_end = i + 1;
        const arma::uword s = window_start(i, length, ids);
        RowPool<Linear, Mean>{x, s, i, nan_end <= s}(out.row(i));
    }
}

}  // namespace

Block<double> lookback_block(
    RowMajorView block, std::int32_t lookback_size, bool aggregate_mean, bool weighting_linear,
    const std::vector<std::int32_t>& segment_ids
) {
    // Every cell is written below.
    Block<double> out(block.n_rows, block.n_cols);
    if (block.n_rows == 0 || block.n_cols == 0)
        return out;
    const arma::uword length = lookback_size > 1 ? arma::uword(lookback_size) : 1;
    const std::int32_t* ids = segment_ids_for(segment_ids, block.n_rows);
    if (weighting_linear) {
        if (aggregate_mean)
            pool_rows<true, true>(block, out, length, ids);
        else
            pool_rows<true, false>(block, out, length, ids);
    } else {
        if (aggregate_mean)
            pool_rows<false, true>(block, out, length, ids);
        else
            pool_rows<false, false>(block, out, length, ids);
    }
    return out;
}

arma::mat lookback_block(
    const arma::mat& block, std::int32_t lookback_size, bool aggregate_mean, bool weighting_linear,
    const std::vector<std::int32_t>& segment_ids
) {
    return adapt::matrix(lookback_block(
        adapt::rows(block), lookback_size, aggregate_mean, weighting_linear, segment_ids
    ));
}

}  // namespace ovik::door
