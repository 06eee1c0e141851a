#pragma once
// The one place where Armadillo's column-major objects meet the kernels' row-major views and
// blocks. The functions on Armadillo types are each one call through here, the bindings hand
// Armadillo results to Python through here, and every copy between the two layouts is the one
// tiled transpose below.
#include "ovik/armadillo.hpp"
#include "ovik/layout.hpp"
#include "ovik/nesting.hpp"
#include "ovik/trajectory.hpp"

#include "lanes.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace ovik::adapt {

/**
 * dst[j·dst_stride + i] = src[i·src_stride + j] for i < rows, j < cols: a row-major grid into
 * column-major order or, read as its transpose, a column-major matrix into row-major order.
 * Elements are 8 bytes and keep their bits (an unsigned index becomes the int64 of the same
 * bits). A few columns are streamed one output run at a time; otherwise tiles of 32 × 32 keep
 * the rows read and the runs written in cache, and within a tile eight rows are read two
 * columns at a time and regrouped in registers, so each output run receives eight consecutive
 * entries, a whole cache line, at once.
 */
template <typename From, typename To>
void transpose(
    const From* src, std::size_t src_stride, std::size_t rows, std::size_t cols, To* dst,
    std::size_t dst_stride
) {
    static_assert(sizeof(From) == 8 && sizeof(To) == 8, "elements are moved as 8-byte words");
    using lanes::u64x2;
    auto move = [](const From* from, To* to) { std::memcpy(to, from, 8); };
    if (cols <= 4) {  // a few long output runs: stream each of them
        for (std::size_t j = 0; j < cols; ++j)
            for (std::size_t i = 0; i < rows; ++i)
                move(src + i * src_stride + j, dst + j * dst_stride + i);
        return;
    }
    constexpr std::size_t tile = 32, band = 8;
    for (std::size_t j0 = 0; j0 < cols; j0 += tile) {
        const std::size_t j1 = std::min(cols, j0 + tile);
        for (std::size_t i0 = 0; i0 < rows; i0 += tile) {
            const std::size_t i1 = std::min(rows, i0 + tile);
            std::size_t i = i0;
            for (; i + band <= i1; i += band) {
                std::size_t j = j0;
                for (; j + 2 <= j1; j += 2) {
                    u64x2 v[band];
                    for (std::size_t u = 0; u < band; ++u)
                        std::memcpy(&v[u], src + (i + u) * src_stride + j, sizeof v[u]);
                    To* first = dst + j * dst_stride + i;
                    for (std::size_t u = 0; u < band; u += 2) {
                        const u64x2 even{v[u][0], v[u + 1][0]}, odd{v[u][1], v[u + 1][1]};
                        std::memcpy(first + u, &even, sizeof even);
                        std::memcpy(first + dst_stride + u, &odd, sizeof odd);
                    }
                }
                for (; j < j1; ++j)
                    for (std::size_t u = 0; u < band; ++u)
                        move(src + (i + u) * src_stride + j, dst + j * dst_stride + i + u);
            }
            for (; i < i1; ++i)
                for (std::size_t j = j0; j < j1; ++j)
                    move(src + i * src_stride + j, dst + j * dst_stride + i);
        }
    }
}

/// A fresh row-major block of a column-major Armadillo matrix (indices as int64 of the same bits).
template <typename T, typename Elem = T>
Block<T> row_major(const arma::Mat<Elem>& m) {
    Block<T> out(m.n_rows, m.n_cols);
    if (m.n_elem > 0)
        transpose(m.memptr(), m.n_rows, m.n_cols, m.n_rows, out.data(), m.n_cols);
    return out;
}

/// A fresh n × 1 block of the elements of an Armadillo vector (a column or a row).
inline Block<double> elements(const arma::mat& v) {
    Block<double> out(v.n_elem, 1);
    std::copy(v.memptr(), v.memptr() + v.n_elem, out.data());
    return out;
}

/// A column-major Armadillo matrix of a row-major block (int64 entries become the same bits).
template <typename Elem, typename T>
arma::Mat<Elem> column_major(const Block<T>& b) {
    arma::Mat<Elem> m(b.n_rows(), b.n_cols(), arma::fill::none);
    if (m.n_elem > 0)
        transpose(b.data(), b.n_cols(), b.n_rows(), b.n_cols(), m.memptr(), b.n_rows());
    return m;
}

/**
 * A matrix argument as the kernels read it: its row-major copy, alive until the end of the
 * full expression that made it, so `kernel(adapt::rows(m))` needs no named temporary.
 */
class Rows {
  public:
    explicit Rows(const arma::mat& m) : copy_(row_major<double>(m)) {}
    operator RowMajorView() const { return view_of(copy_); }

  private:
    Block<double> copy_;
};

inline Rows rows(const arma::mat& m) { return Rows(m); }

/// A vector argument (a column or a row) read in place.
inline VectorView view(const arma::mat& v) { return {v.memptr(), v.n_elem}; }

/// A block of results as an Armadillo matrix, column or row.
inline arma::mat matrix(const Block<double>& b) { return column_major<double>(b); }
inline arma::vec column(const Block<double>& b) { return arma::vec(b.data(), b.n_elem()); }
inline arma::rowvec row(const Block<double>& b) { return arma::rowvec(b.data(), b.n_elem()); }

/// The records of blocks as their Armadillo counterparts.
inline trajectory::CurveDerivatives arma_record(const trajectory::CurveDerivativeBlocks& b) {
    return {column(b.t),  column(b.vx), column(b.vy),           column(b.speed),
            column(b.ax), column(b.ay), column(b.heading_rate), column(b.curvature)};
}

inline nesting::NestingCandidates arma_record(const nesting::NestingCandidateBlocks& b) {
    return {
        column_major<arma::uword>(b.cooccurrence), column_major<arma::uword>(b.pairs),
        column(b.containment), column_major<arma::uword>(b.duplicates)};
}

}  // namespace ovik::adapt
