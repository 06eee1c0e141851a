#include "ovik/adjacency.hpp"

#include "pair_count.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace ovik::adjacency {

namespace {

// Entries of the upper triangle (row ≤ column, or row < column when strict) column by column,
// ascending rows: the connection order. Works for any shape.
arma::rowvec upper_triangle(const arma::mat& x, bool strict) {
    const arma::uword rows = x.n_rows, cols = x.n_cols;
    if (rows == 0)
        return arma::rowvec();
    auto height = [&](arma::uword c) { return std::min(strict ? c : c + 1, rows); };
    arma::uword count = 0;
    for (arma::uword c = 0; c < cols; ++c)
        count += height(c);
    arma::rowvec out(count, arma::fill::none);
    double* o = out.memptr();
    for (arma::uword c = 0; c < cols; ++c)
        o = std::copy(x.colptr(c), x.colptr(c) + height(c), o);
    return out;
}

// Tiled transpose of a square n × n matrix, so that both operands of M + Mᵀ are read along
// contiguous columns.
arma::mat transposed(const arma::mat& m) {
    const arma::uword n = m.n_rows;
    arma::mat t(n, n, arma::fill::none);
    constexpr arma::uword tile = 32;
    for (arma::uword j0 = 0; j0 < n; j0 += tile)
        for (arma::uword i0 = 0; i0 < n; i0 += tile)
            for (arma::uword j = j0; j < std::min(n, j0 + tile); ++j)
                for (arma::uword i = i0; i < std::min(n, i0 + tile); ++i)
                    t.at(j, i) = m.at(i, j);
    return t;
}

}  // namespace

arma::rowvec fold_directed_network(const arma::vec& v, bool diagonal) {
    const arma::uword len = v.n_elem;
    const std::int64_t rounded = std::llround(std::sqrt(static_cast<double>(len)));
    const auto pairs = static_cast<arma::uword>(
        checked_pair_count(rounded, diagonal, "fold_directed_network", "n")
    );
    const arma::uword n = static_cast<arma::uword>(rounded);
    if (!diagonal && n <= 1)
        const arma::uvec none = arma::trimatu_ind(arma::size(n, n), 1);  // throws Armadillo's error
    if (n == 0)
        return arma::rowvec();

    // Lay v out column by column; entries past the end count as 0, entries from n·n on are
    // ignored. A vector of exactly n·n entries is read in place.
    arma::mat padded;
    const bool exact = len == n * n;
    if (!exact) {
        padded.zeros(n, n);
        std::copy(v.memptr(), v.memptr() + std::min(len, n * n), padded.memptr());
    }
    const arma::mat m(exact ? const_cast<double*>(v.memptr()) : padded.memptr(), n, n, false, true);
    const arma::mat mt = transposed(m);

    // S(r, c) = M(r, c) + M(c, r); with the diagonal, S(c, c) = M(c, c) once.
    arma::rowvec out(pairs, arma::fill::none);
    double* o = out.memptr();
    for (arma::uword c = 0; c < n; ++c) {
        const double* a = m.colptr(c);
        const double* b = mt.colptr(c);
        for (arma::uword r = 0; r < c; ++r)
            *o++ = a[r] + b[r];
        if (diagonal)
            *o++ = a[c];
    }
    return out;
}

arma::rowvec network_to_vector(const arma::mat& x, bool full, bool diagonal) {
    if (full)
        return arma::rowvec(x.memptr(), x.n_elem);  // column by column
    if (diagonal)
        return upper_triangle(x, false);
    if (x.n_rows != x.n_cols || x.n_rows < 2)
        const arma::mat rejected = arma::trimatu(x, 1);  // throws Armadillo's own shape error
    return upper_triangle(x, true);
}

}  // namespace ovik::adjacency
