#include "convert.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

namespace ovik::py {

namespace {

/*
 * Copy a rows × cols grid between two strided layouts (strides in elements), tile by tile so
 * that both the reads and the writes of a tile stay in cache. Used for both directions of the
 * row-major <-> column-major transposition.
 */
template <typename From, typename To>
void copy_grid(const From* src, std::ptrdiff_t src_rs, std::ptrdiff_t src_cs, To* dst,
               std::ptrdiff_t dst_rs, std::ptrdiff_t dst_cs, std::size_t rows, std::size_t cols) {
    constexpr std::size_t tile = 32;
    for (std::size_t i0 = 0; i0 < rows; i0 += tile) {
        const std::size_t i1 = std::min(rows, i0 + tile);
        for (std::size_t j0 = 0; j0 < cols; j0 += tile) {
            const std::size_t j1 = std::min(cols, j0 + tile);
            for (std::size_t j = j0; j < j1; ++j)
                for (std::size_t i = i0; i < i1; ++i)
                    dst[std::ptrdiff_t(i) * dst_rs + std::ptrdiff_t(j) * dst_cs] =
                        static_cast<To>(src[std::ptrdiff_t(i) * src_rs + std::ptrdiff_t(j) * src_cs]);
        }
    }
}

// A fresh buffer of `count` elements; never null, also for zero elements, so that empty
// results still carry a valid data pointer and their shape.
template <typename T>
std::unique_ptr<T[]> fresh_buffer(std::size_t count) {
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(T))
        throw std::bad_alloc();
    return std::unique_ptr<T[]>(new T[std::max<std::size_t>(count, 1)]);
}

template <typename T>
nb::capsule owner_of(std::unique_ptr<T[]>& buffer) {
    nb::capsule owner(buffer.get(), [](void* p) noexcept { delete[] static_cast<T*>(p); });
    buffer.release();
    return owner;
}

template <typename Out, typename T>
Out export_1d(std::unique_ptr<T[]> buffer, std::size_t n) {
    T* data = buffer.get();
    nb::capsule owner = owner_of(buffer);
    return Out(data, {n}, owner);
}

template <typename Out, typename T>
Out export_2d(std::unique_ptr<T[]> buffer, std::size_t rows, std::size_t cols) {
    T* data = buffer.get();
    nb::capsule owner = owner_of(buffer);
    return Out(data, {rows, cols}, owner);
}

}  // namespace

arma::mat matrix_from_array(const InMatrix& a) {
    const std::size_t rows = a.shape(0), cols = a.shape(1);
    arma::mat m(rows, cols, arma::fill::none);
    copy_grid(a.data(), a.stride(0), a.stride(1), m.memptr(), 1, std::ptrdiff_t(rows), rows, cols);
    return m;
}

template <typename Vec>
Vec vector_from_array(const InVector& a) {
    const std::size_t n = a.shape(0);
    Vec v(n, arma::fill::none);
    const double* src = a.data();
    const std::ptrdiff_t stride = a.stride(0);
    if (stride == 1 || n <= 1)
        std::copy(src, src + n, v.memptr());
    else
        for (std::size_t i = 0; i < n; ++i)
            v[i] = src[std::ptrdiff_t(i) * stride];
    return v;
}

template arma::vec vector_from_array<arma::vec>(const InVector&);
template arma::rowvec vector_from_array<arma::rowvec>(const InVector&);

OutMatrix array_from_matrix(const arma::mat& m) {
    const std::size_t rows = m.n_rows, cols = m.n_cols;
    auto buffer = fresh_buffer<double>(rows * cols);
    // Overflow of rows·cols is impossible: the matrix already holds that many elements.
    copy_grid(m.memptr(), 1, std::ptrdiff_t(rows), buffer.get(), std::ptrdiff_t(cols), 1, rows, cols);
    return export_2d<OutMatrix>(std::move(buffer), rows, cols);
}

OutVector array_from_vector(const arma::mat& v) {
    auto buffer = fresh_buffer<double>(v.n_elem);
    std::copy(v.memptr(), v.memptr() + v.n_elem, buffer.get());
    return export_1d<OutVector>(std::move(buffer), v.n_elem);
}

OutIndexMatrix array_from_index_matrix(const arma::umat& m) {
    static_assert(sizeof(arma::uword) == sizeof(std::int64_t), "indices are 64-bit");
    const std::size_t rows = m.n_rows, cols = m.n_cols;
    auto buffer = fresh_buffer<std::int64_t>(rows * cols);
    copy_grid(m.memptr(), 1, std::ptrdiff_t(rows), buffer.get(), std::ptrdiff_t(cols), 1, rows, cols);
    return export_2d<OutIndexMatrix>(std::move(buffer), rows, cols);
}

OutVector array_from_int_vector(const std::vector<std::int64_t>& v) {
    auto buffer = fresh_buffer<double>(v.size());
    std::transform(v.begin(), v.end(), buffer.get(), [](std::int64_t x) { return double(x); });
    return export_1d<OutVector>(std::move(buffer), v.size());
}

}  // namespace ovik::py
