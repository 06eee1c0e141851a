#pragma once
// Row-major data as callers hold it: read-only views of their arrays, and fresh result blocks
// that are computed in place and handed over whole. Kernels that work on these avoid the two
// transposing copies into and out of Armadillo's column-major storage.
#include "ovik/memory.hpp"

#include <armadillo>

// Armadillo's own matrices must come from ovik::memory too (a result may be an Armadillo
// buffer or a Block): the allocator hook is force-included into every translation unit of the
// library (src/common/large_pages.hpp, see CMakeLists.txt). Without it the build stops here.
#if !defined(ARMA_ALIEN_MEM_ALLOC_FUNCTION) || !defined(ARMA_ALIEN_MEM_FREE_FUNCTION)
#error "Armadillo's allocator hook is missing: compile with -include src/common/large_pages.hpp"
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>

namespace ovik {

/** A read-only row-major matrix owned by the caller: element (i, j) is data[i·n_cols + j]. */
struct RowMajorView {
    const double* data = nullptr;
    arma::uword n_rows = 0;
    arma::uword n_cols = 0;

    const double* row(arma::uword i) const { return data + i * n_cols; }
    double at(arma::uword i, arma::uword j) const { return data[i * n_cols + j]; }
    arma::uword n_elem() const { return n_rows * n_cols; }
};

/** A read-only run of n_elem contiguous doubles owned by the caller. */
struct VectorView {
    const double* data = nullptr;
    arma::uword n_elem = 0;

    double operator[](arma::uword i) const { return data[i]; }
};

/**
 * A fresh, uninitialised rows × cols block of T in row-major order from ovik::memory, owned
 * until release() hands it over. The data pointer is never null, also for zero elements.
 */
template <typename T>
class Block {
  public:
    Block() = default;

    /// @throws std::bad_alloc when rows·cols elements cannot be addressed or allocated.
    Block(arma::uword rows, arma::uword cols) : n_rows_(rows), n_cols_(cols) {
        constexpr std::size_t most = std::numeric_limits<std::size_t>::max() / sizeof(T);
        if (cols != 0 && rows > most / cols)
            throw std::bad_alloc();
        const std::size_t count = std::size_t(rows) * cols;
        data_ = static_cast<T*>(memory::acquire(std::max<std::size_t>(count, 1) * sizeof(T)));
        if (data_ == nullptr)
            throw std::bad_alloc();
    }

    Block(Block&& other) noexcept
        : data_(other.data_), n_rows_(other.n_rows_), n_cols_(other.n_cols_) {
        other.data_ = nullptr;
    }
    Block& operator=(Block&& other) noexcept {
        if (this != &other) {
            memory::release(data_);
            data_ = other.data_;
            n_rows_ = other.n_rows_;
            n_cols_ = other.n_cols_;
            other.data_ = nullptr;
        }
        return *this;
    }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    ~Block() { memory::release(data_); }

    T* data() { return data_; }
    const T* data() const { return data_; }
    T* row(arma::uword i) { return data_ + i * n_cols_; }
    arma::uword n_rows() const { return n_rows_; }
    arma::uword n_cols() const { return n_cols_; }
    arma::uword n_elem() const { return n_rows_ * n_cols_; }

    /// The memory, for ovik::memory::release by its new owner; the block is left empty.
    T* release() {
        T* p = data_;
        data_ = nullptr;
        return p;
    }

  private:
    T* data_ = nullptr;
    arma::uword n_rows_ = 0;
    arma::uword n_cols_ = 0;
};

/** The read-only view of a result block (of doubles). */
inline RowMajorView view_of(const Block<double>& b) { return {b.data(), b.n_rows(), b.n_cols()}; }

/**
 * dst[j·rows + i] = src[i·cols + j]: a row-major rows × cols grid into column-major order, or
 * (reading it as its transpose) a column-major matrix into row-major order. Tiles of 32 × 32
 * keep the reads and the scattered writes of a tile in cache. Elements are converted with
 * static_cast (unsigned indices keep their bits in int64).
 */
template <typename From, typename To>
void transpose_into(const From* src, std::size_t rows, std::size_t cols, To* dst) {
    if (cols <= 4) {  // a few long output rows: stream each of them
        for (std::size_t j = 0; j < cols; ++j)
            for (std::size_t i = 0; i < rows; ++i)
                dst[j * rows + i] = static_cast<To>(src[i * cols + j]);
        return;
    }
    constexpr std::size_t tile = 32;
    for (std::size_t i0 = 0; i0 < rows; i0 += tile) {
        const std::size_t i1 = std::min(rows, i0 + tile);
        for (std::size_t j0 = 0; j0 < cols; j0 += tile) {
            const std::size_t j1 = std::min(cols, j0 + tile);
            for (std::size_t i = i0; i < i1; ++i) {
                const From* row = src + i * cols;
                for (std::size_t j = j0; j < j1; ++j)
                    dst[j * rows + i] = static_cast<To>(row[j]);
            }
        }
    }
}

/** A row-major copy of a column-major matrix (for C++ callers of the view kernels). */
inline Block<double> row_major_copy(const arma::mat& m) {
    Block<double> out(m.n_rows, m.n_cols);
    if (m.n_elem > 0)
        transpose_into(m.memptr(), m.n_cols, m.n_rows, out.data());
    return out;
}

/** A column-major Armadillo copy of a row-major view. */
inline arma::mat column_major_copy(RowMajorView v) {
    arma::mat m(v.n_rows, v.n_cols, arma::fill::none);
    if (m.n_elem > 0)
        transpose_into(v.data, v.n_rows, v.n_cols, m.memptr());
    return m;
}

}  // namespace ovik
