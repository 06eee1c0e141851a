#include "ovik/adjacency.hpp"

#include "../common/adapter.hpp"
#include "pair_count.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace ovik::adjacency {

namespace {

// Tiles of tile × tile entries: the rows read and the column runs written by a tile stay in
// cache together.
constexpr arma::uword tile = 32;

/*
 * The entries of column c with row index below c + d (d = 1: row ≤ column; d = 0: row < column)
 * in a matrix of `rows` rows, column by column: column c holds min(c + d, rows) of them and
 * starts at the sum of the earlier columns' counts.
 */
struct UpperLayout {
    arma::uword rows, d;

    arma::uword height(arma::uword c) const { return std::min(c + d, rows); }

    // Columns k < m have k + d < rows entries each, the later ones all rows.
    arma::uword offset(arma::uword c) const {
        const arma::uword m = std::min(c, rows - d);
        return m * (m - 1) / 2 + m * d + (c - m) * rows;
    }
};

/*
 * The upper triangle of a row-major matrix in connection order: a transposition restricted to
 * the triangle. Tile by tile, each row of the input is read along a run of columns and each
 * output column is written along a run of rows.
 */
Block<double> upper_triangle(RowMajorView x, bool strict) {
    if (x.n_rows == 0)
        return Block<double>(1, 0);
    const UpperLayout layout{x.n_rows, strict ? arma::uword(0) : arma::uword(1)};
    Block<double> out(1, layout.offset(x.n_cols));
    double* o = out.data();
    arma::uword start[tile];
    for (arma::uword c0 = 0; c0 < x.n_cols; c0 += tile) {
        const arma::uword c1 = std::min(x.n_cols, c0 + tile);
        for (arma::uword c = c0; c < c1; ++c)
            start[c - c0] = layout.offset(c);
        // Rows down to the bottom of the tallest column of the tile.
        const arma::uword depth = layout.height(c1 - 1);
        for (arma::uword i0 = 0; i0 < depth; i0 += tile) {
            const arma::uword i1 = std::min(depth, i0 + tile);
            for (arma::uword i = i0; i < i1; ++i) {
                const double* row = x.row(i);
                // Row i reaches the columns c with i < c + d.
                for (arma::uword c = std::max(c0, i + 1 - layout.d); c < c1; ++c)
                    o[start[c - c0] + i] = row[c];
            }
        }
    }
    return out;
}

}  // namespace

/*
 * M(i, j) = v[i + n·j] is read straight from v, except in the last column, where entries past
 * the end of a short v count as 0: n is √L rounded, so n·n − L < n and only that column can
 * miss entries. S(r, c) = M(r, c) + M(c, r) pairs a contiguous run of column c with a strided
 * run across the columns r; tiles keep both in cache.
 */
Block<double> fold_directed_network(VectorView v, bool diagonal) {
    const arma::uword len = v.n_elem;
    const std::int64_t rounded = std::llround(std::sqrt(static_cast<double>(len)));
    const auto pairs =
        static_cast<arma::uword>(checked_pair_count(rounded, diagonal, "fold_directed_network", "n")
        );
    const arma::uword n = static_cast<arma::uword>(rounded);
    if (!diagonal && n <= 1) {
        // Built only to raise Armadillo's message, word for word (callers rely on its text).
        const arma::uvec none = arma::trimatu_ind(arma::size(n, n), 1);
    }
    Block<double> out(1, pairs);
    if (n == 0)
        return out;

    std::vector<double> last(n, 0.0);  // column n − 1 of M, padded with zeros
    const arma::uword first_of_last = n * (n - 1);
    std::copy(v.data + first_of_last, v.data + std::min(len, n * n), last.begin());
    auto column = [&](arma::uword j) { return j + 1 < n ? v.data + n * j : last.data(); };

    // Column c starts at c·(c+1)/2 with the diagonal, c·(c−1)/2 without.
    auto start = [&](arma::uword c) { return diagonal ? c * (c + 1) / 2 : c * (c - 1) / 2; };
    double* o = out.data();
    const double* across[tile];  // the columns r of a tile, read at row c
    for (arma::uword c0 = 0; c0 < n; c0 += tile) {
        const arma::uword c1 = std::min(n, c0 + tile);
        for (arma::uword r0 = 0; r0 < c1; r0 += tile) {
            const arma::uword r1 = std::min(c1, r0 + tile);
            for (arma::uword r = r0; r < r1; ++r)
                across[r - r0] = column(r);
            for (arma::uword c = std::max(c0, r0 + 1); c < c1; ++c) {
                const double* a = column(c);
                double* s = o + start(c);
                for (arma::uword r = r0; r < std::min(r1, c); ++r)
                    s[r] = a[r] + across[r - r0][c];
            }
        }
        if (diagonal)
            for (arma::uword c = c0; c < c1; ++c)
                o[start(c) + c] = column(c)[c];
    }
    return out;
}

Block<double> network_to_vector(RowMajorView x, bool full, bool diagonal) {
    if (full) {
        Block<double> out(1, x.n_elem());
        adapt::transpose(x.data, x.n_cols, x.n_rows, x.n_cols, out.data(), x.n_rows);
        return out;
    }
    if (diagonal)
        return upper_triangle(x, false);
    if (x.n_rows != x.n_cols || x.n_rows < 2) {
        // Built only to raise Armadillo's message, word for word (callers rely on its text): a
        // small matrix that fails the same check first.
        const bool square = x.n_rows == x.n_cols;
        const arma::mat probe(square ? x.n_rows : 1, square ? x.n_cols : 2, arma::fill::zeros);
        const arma::mat rejected = arma::trimatu(probe, 1);
    }
    return upper_triangle(x, true);
}

arma::rowvec fold_directed_network(const arma::vec& v, bool diagonal) {
    return adapt::row(fold_directed_network(adapt::view(v), diagonal));
}

arma::rowvec network_to_vector(const arma::mat& x, bool full, bool diagonal) {
    return adapt::row(network_to_vector(adapt::rows(x), full, diagonal));
}

}  // namespace ovik::adjacency
