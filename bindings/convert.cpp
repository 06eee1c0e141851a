/*
 * Hands results to Python as NumPy arrays that own their memory, and makes float64 copies of
 * arrays the first import could not read. Each exporter ends with a Block whose buffer is released
 * into export_array; the Armadillo and integer variants first copy into such a block. After
 * release() only a raw pointer holds the buffer, so nothing that can throw belongs between it and
 * export_array.
 */
#include "convert.hpp"

#include "ovik/memory.hpp"

#include "common/adapter.hpp"

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <limits>
#include <new>
#include <string>
#include <utility>

namespace ovik::py {

using namespace nb::literals;

namespace {

// Hand a buffer from ovik::memory (a Block's, huge pages when large) to a capsule that gives it
// back to ovik::memory with the array.
template <typename Out, typename T>
Out export_array(T* data, std::initializer_list<std::size_t> shape) {
    nb::capsule owner;
    try {
        owner = nb::capsule(data, [](void* p) noexcept { memory::release(p); });
    } catch (...) {
        // Without a capsule no deleter will ever run, so the buffer is given back here. Once the
        // capsule exists it alone frees the buffer, even if building the array throws.
        memory::release(data);
        throw;
    }
    return Out(data, shape, owner);
}

}  // namespace

nb::object astype_float64(nb::handle src, int ndim) noexcept {
    try {
        // Only looks among the modules already loaded; it never imports NumPy.
        nb::handle numpy = PyImport_GetModule(nb::str("numpy").ptr());  // new reference or null
        if (!numpy.is_valid()) {
            PyErr_Clear();
            return {};  // without NumPy loaded, src is no NumPy array
        }
        // Takes over the new reference, so it is dropped on every way out, exceptions included.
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
        // The function is noexcept, so a Python error in any lookup above ends as an invalid
        // object and the caster refuses the argument.
        PyErr_Clear();
        return {};
    }
}

OutMatrix array_from_block(Block<double>&& b) {
    const std::size_t rows = b.n_rows(), cols = b.n_cols();
    return export_array<OutMatrix>(b.release(), {rows, cols});
}

OutVector vector_array_from_block(Block<double>&& b) {
    const std::size_t n = b.n_elem();
    return export_array<OutVector>(b.release(), {n});
}

OutIndexMatrix array_from_block(Block<std::int64_t>&& b) {
    const std::size_t rows = b.n_rows(), cols = b.n_cols();
    return export_array<OutIndexMatrix>(b.release(), {rows, cols});
}

OutMatrix array_from_matrix(const arma::mat& m) {
    return array_from_block(adapt::row_major<double>(m));
}

OutVector array_from_vector(const arma::mat& v) {
    return vector_array_from_block(adapt::elements(v));
}

OutIndexMatrix array_from_index_matrix(const arma::umat& m) {
    return array_from_block(adapt::row_major<std::int64_t>(m));
}

OutVector array_from_int_vector(const std::vector<std::int64_t>& v) {
    Block<double> out(v.size(), 1);
    // Integers beyond 2^53 in magnitude may be rounded, as a double cannot hold them all.
    std::transform(v.begin(), v.end(), out.data(), [](std::int64_t x) { return double(x); });
    return vector_array_from_block(std::move(out));
}

}  // namespace ovik::py
