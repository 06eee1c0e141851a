#include "convert.hpp"

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <limits>
#include <new>
#include <string>

namespace ovik::py {

using namespace nb::literals;

namespace {

/*
 * Transpose a row-major rows × cols grid into column-major order: dst[j·rows + i] =
 * src[i·cols + j]. Tiles of 32 × 32 keep the reads and the scattered writes of a tile in cache.
 * The same routine turns a column-major matrix into a row-major array (read it as its
 * transpose). Elements are converted with static_cast (unsigned indices keep their bits).
 */
template <typename From, typename To>
void transpose(const From* src, std::size_t rows, std::size_t cols, To* dst) {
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

// A fresh buffer of `count` elements from the core's allocator (ovik::memory, force-included
// from src/common/large_pages.hpp: huge pages for large blocks);
// never null, also for zero elements, so that empty results still carry a data pointer.
template <typename T>
T* fresh_buffer(std::size_t count) {
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(T))
        throw std::bad_alloc();
    void* p = memory::acquire(std::max<std::size_t>(count, 1) * sizeof(T));
    if (p == nullptr)
        throw std::bad_alloc();
    return static_cast<T*>(p);
}

// Hand a buffer from fresh_buffer() to a capsule that releases it with the array.
template <typename Out, typename T>
Out export_array(T* data, std::initializer_list<std::size_t> shape) {
    nb::capsule owner;
    try {
        owner = nb::capsule(data, [](void* p) noexcept { memory::release(p); });
    } catch (...) {
        memory::release(data);
        throw;
    }
    return Out(data, shape, owner);
}

}  // namespace

nb::object astype_float64(nb::handle src, int ndim) noexcept {
    try {
        nb::handle numpy = PyImport_GetModule(nb::str("numpy").ptr());  // new reference or null
        if (!numpy.is_valid()) {
            PyErr_Clear();
            return {};  // without NumPy loaded, src is no NumPy array
        }
        const nb::object owner = nb::steal(numpy);
        if (!nb::isinstance(src, owner.attr("ndarray")))
            return {};
        const nb::object dtype = src.attr("dtype");
        const std::string kind = nb::cast<std::string>(dtype.attr("kind"));
        // Real element types only: bool, signed and unsigned integers, floating point.
        if (kind != "b" && kind != "i" && kind != "u" && kind != "f")
            return {};
        if (nb::cast<int>(src.attr("ndim")) != ndim ||
            !nb::cast<bool>(src.attr("flags").attr("writeable")))
            return {};
        return src.attr("astype")("float64", "order"_a = "C");
    } catch (...) {
        PyErr_Clear();
        return {};
    }
}

arma::mat matrix_from_array(const InMatrix& arg) {
    const NbMatrix& a = arg.array;
    const std::size_t rows = a.shape(0), cols = a.shape(1);
    arma::mat m(rows, cols, arma::fill::none);
    if (m.n_elem == 0)
        return m;
    const double* src = a.data();
    const std::ptrdiff_t rs = a.stride(0), cs = a.stride(1);
    if (cs == 1 && (rs == std::ptrdiff_t(cols) || rows == 1)) {
        transpose(src, rows, cols, m.memptr());
    } else {  // a layout nanobind accepted without copying (e.g. a single row or column)
        for (std::size_t j = 0; j < cols; ++j)
            for (std::size_t i = 0; i < rows; ++i)
                m.at(i, j) = src[std::ptrdiff_t(i) * rs + std::ptrdiff_t(j) * cs];
    }
    return m;
}

template <typename Vec>
Vec vector_from_array(const InVector& arg) {
    const NbVector& a = arg.array;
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
    double* buffer = fresh_buffer<double>(rows * cols);  // rows·cols elements exist already
    if (m.n_elem > 0)
        transpose(m.memptr(), cols, rows, buffer);
    return export_array<OutMatrix>(buffer, {rows, cols});
}

OutVector array_from_vector(const arma::mat& v) {
    double* buffer = fresh_buffer<double>(v.n_elem);
    std::copy(v.memptr(), v.memptr() + v.n_elem, buffer);
    return export_array<OutVector>(buffer, {std::size_t(v.n_elem)});
}

OutIndexMatrix array_from_index_matrix(const arma::umat& m) {
    static_assert(sizeof(arma::uword) == sizeof(std::int64_t), "indices are 64-bit");
    const std::size_t rows = m.n_rows, cols = m.n_cols;
    auto* buffer = fresh_buffer<std::int64_t>(rows * cols);
    if (m.n_elem > 0)
        transpose(m.memptr(), cols, rows, buffer);
    return export_array<OutIndexMatrix>(buffer, {rows, cols});
}

OutVector array_from_int_vector(const std::vector<std::int64_t>& v) {
    double* buffer = fresh_buffer<double>(v.size());
    std::transform(v.begin(), v.end(), buffer, [](std::int64_t x) { return double(x); });
    return export_array<OutVector>(buffer, {v.size()});
}

}  // namespace ovik::py
