#pragma once
// Row-major data as callers hold it: read-only views of their arrays, and fresh result blocks
// that are computed in place and handed over whole. Kernels that work on these avoid the two
// transposing copies into and out of Armadillo's column-major storage.
#include "ovik/armadillo.hpp"
#include "ovik/memory.hpp"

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

}  // namespace ovik
