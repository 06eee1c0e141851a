#pragma once
// The one place where Armadillo's column-major objects meet the kernels' row-major views and
// blocks. The functions on Armadillo types are each one call through here, the bindings hand
// Armadillo results to Python through here, and every copy between the two layouts is the one
// tiled transpose below.
#include "ovik/armadillo.hpp"
#include "ovik/layout.hpp"
#include "ovik/nesting.hpp"
#include "ovik/trajectory.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace ovik::adapt {

/**
 * dst[j·dst_stride + i] = src[i·src_stride + j] for i < rows, j < cols, on 8-byte elements
 * whose bits are moved unchanged: a row-major grid into column-major order or, read as its
 * transpose, a column-major matrix into row-major order. Compiled once, in the core with its
 * optimisation flags, whoever calls it (see adapter.cpp).
 */
void transpose_words(
    const void* src, std::size_t src_stride, std::size_t rows, std::size_t cols, void* dst,
    std::size_t dst_stride
);

/// transpose_words on typed pointers (an unsigned index becomes the int64 of the same bits).
template <typename From, typename To>
void transpose(
    const From* src, std::size_t src_stride, std::size_t rows, std::size_t cols, To* dst,
    std::size_t dst_stride
) {
    static_assert(sizeof(From) == 8 && sizeof(To) == 8, "elements are moved as 8-byte words");
    transpose_words(src, src_stride, rows, cols, dst, dst_stride);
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
