#include "ovik/door.hpp"

#include "segments.hpp"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ovik::door {

namespace {

// Rows pooled together per pass over the columns; the per-row buffers below are this long,
// so the working memory does not grow with the block.
constexpr arma::uword tile_rows = 256;

// Rows pooled side by side: four SSE2 registers of two doubles.
constexpr arma::uword chunk_vecs = 4;
constexpr arma::uword chunk_rows = 2 * chunk_vecs;
#if defined(__SSE2__)
constexpr bool pool_in_chunks = true;
#else
constexpr bool pool_in_chunks = false;  // every row goes through pool_window
#endif

template <bool Mean>
double finish(double sum, double weight) {
    if (!Mean)
        return sum;
    return weight > 0.0 ? sum / weight : arma::datum::nan;
}

// Pool one cell from its window, rows s … i of column x, oldest row first.
template <bool Linear, bool Mean>
double pool_window(const double* x, arma::uword s, arma::uword i) {
    double sum = 0.0, weight = 0.0;
    for (arma::uword j = s; j <= i; ++j) {
        if (std::isnan(x[j]))
            continue;
        const double w = Linear ? double(j - s + 1) : 1.0;
        sum += x[j] * w;
        weight += w;
    }
    return finish<Mean>(sum, weight);
}

/*
 * Pool the chunk_rows rows first, first + 1, … of column x into y, side by side. Every row is
 * pooled over a frame of the `span` rows that end at it (span ≥ its window length), so at step
 * t the lanes read one contiguous run of the column, starting at row first + 1 − span + t.
 *
 * rank is the place of the frame row within the lane's own window: 1 for the window's oldest
 * row, and so also its linear weight; frame rows before the window have rank ≤ 0. Terms of
 * those rows and of NaN cells are masked to +0.0, which leaves any sum started at +0.0 as it
 * is, so each cell receives exactly its window's terms, oldest first. Cut is false when every
 * lane's window fills the frame (the usual case), which spares the rank test.
 */
#if defined(__SSE2__)
template <bool Linear, bool Mean, bool Cut>
void pool_chunk(
    const double* x, double* y, arma::uword first, arma::uword span, const double* first_rank
) {
    const __m128d one = _mm_set1_pd(1.0);
    __m128d sum[chunk_vecs], weight[chunk_vecs], rank[chunk_vecs];
    for (arma::uword u = 0; u < chunk_vecs; ++u) {
        sum[u] = weight[u] = _mm_setzero_pd();
        rank[u] = _mm_loadu_pd(first_rank + 2 * u);
    }
    const double* frame = x + (first + 1 - span);
    for (arma::uword t = 0; t < span; ++t) {
        for (arma::uword u = 0; u < chunk_vecs; ++u) {
            const __m128d v = _mm_loadu_pd(frame + t + 2 * u);
            // Not NaN (ordered with itself) and in the window (rank ≥ 1).
            __m128d take = _mm_cmpord_pd(v, v);
            if (Cut)
                take = _mm_and_pd(_mm_cmpge_pd(rank[u], one), take);
            const __m128d w = Linear ? rank[u] : one;
            sum[u] = _mm_add_pd(sum[u], _mm_and_pd(_mm_mul_pd(v, w), take));
            if (Mean)
                weight[u] = _mm_add_pd(weight[u], _mm_and_pd(w, take));
            if (Linear || Cut)
                rank[u] = _mm_add_pd(rank[u], one);
        }
    }
    for (arma::uword u = 0; u < chunk_vecs; ++u) {
        double s[2], w[2];
        _mm_storeu_pd(s, sum[u]);
        _mm_storeu_pd(w, weight[u]);
        y[first + 2 * u] = finish<Mean>(s[0], w[0]);
        y[first + 2 * u + 1] = finish<Mean>(s[1], w[1]);
    }
}
#else
template <bool Linear, bool Mean, bool Cut>
void pool_chunk(const double*, double*, arma::uword, arma::uword, const double*) {}
#endif

template <bool Linear, bool Mean>
void pool_block(
    const arma::mat& block, arma::mat& out, arma::uword length, const std::int32_t* ids
) {
    const arma::uword rows = block.n_rows, cols = block.n_cols;
    arma::uword start[tile_rows];
    double first_rank[tile_rows];
    // Frame length of each chunk of the tile (0 for a chunk pooled row by row), and whether a
    // window of the chunk is shorter than its frame.
    arma::uword span[tile_rows / chunk_rows];
    bool cut[tile_rows / chunk_rows];
    for (arma::uword i0 = 0; i0 < rows; i0 += tile_rows) {
        const arma::uword i1 = std::min(rows, i0 + tile_rows);
        // Windows depend on the rows only: found once, used for every column.
        for (arma::uword i = i0; i < i1; ++i)
            start[i - i0] = window_start(i, length, ids);
        const arma::uword chunks = (i1 - i0) / chunk_rows;
        for (arma::uword c = 0; c < chunks; ++c) {
            const arma::uword first = i0 + c * chunk_rows;
            arma::uword longest = 1;
            for (arma::uword i = first; i < first + chunk_rows; ++i)
                longest = std::max(longest, i - start[i - i0] + 1);
            // Near the top of the block a frame would begin before row 0.
            span[c] = pool_in_chunks && first + 1 >= longest ? longest : 0;
            cut[c] = false;
            for (arma::uword i = first; span[c] != 0 && i < first + chunk_rows; ++i) {
                first_rank[i - i0] = 1.0 - double(start[i - i0] - (i + 1 - longest));
                cut[c] = cut[c] || first_rank[i - i0] != 1.0;
            }
        }
        for (arma::uword k = 0; k < cols; ++k) {
            const double* x = block.colptr(k);
            double* y = out.colptr(k);
            for (arma::uword c = 0; c < chunks; ++c) {
                const arma::uword first = i0 + c * chunk_rows;
                const double* rank = first_rank + (first - i0);
                if (span[c] != 0 && cut[c])
                    pool_chunk<Linear, Mean, true>(x, y, first, span[c], rank);
                else if (span[c] != 0)
                    pool_chunk<Linear, Mean, false>(x, y, first, span[c], rank);
                else
                    for (arma::uword i = first; i < first + chunk_rows; ++i)
                        y[i] = pool_window<Linear, Mean>(x, start[i - i0], i);
            }
            for (arma::uword i = i0 + chunks * chunk_rows; i < i1; ++i)
                y[i] = pool_window<Linear, Mean>(x, start[i - i0], i);
        }
    }
}

}  // namespace

arma::mat lookback_block(
    const arma::mat& block, std::int32_t lookback_size, bool aggregate_mean, bool weighting_linear,
    const std::vector<std::int32_t>& segment_ids
) {
    // Every cell is written below.
    arma::mat out(block.n_rows, block.n_cols, arma::fill::none);
    if (block.n_rows == 0 || block.n_cols == 0)
        return out;
    const arma::uword length = lookback_size > 1 ? arma::uword(lookback_size) : 1;
    const std::int32_t* ids = segment_ids_for(segment_ids, block.n_rows);
    if (weighting_linear) {
        if (aggregate_mean)
            pool_block<true, true>(block, out, length, ids);
        else
            pool_block<true, false>(block, out, length, ids);
    } else {
        if (aggregate_mean)
            pool_block<false, true>(block, out, length, ids);
        else
            pool_block<false, false>(block, out, length, ids);
    }
    return out;
}

}  // namespace ovik::door
