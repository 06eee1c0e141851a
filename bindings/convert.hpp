#pragma once
// The argument casters of the module and the hand-over of results as NumPy arrays.
#include "ovik/armadillo.hpp"
#include "ovik/layout.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ovik::py {

namespace nb = nanobind;

// Declared argument types: float64, C order, CPU. nanobind converts other real dtypes and
// layouts with the array's own astype() and refuses read-only, complex and non-CPU arrays.
using NbMatrix = nb::ndarray<double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using NbVector = nb::ndarray<double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

/// A matrix argument: nanobind's import, plus the conversions it cannot make itself (below).
struct InMatrix {
    NbMatrix array;

    /// The argument read in place: C-contiguous, so element (i, j) is data[i·columns + j].
    RowMajorView view() const { return {array.data(), array.shape(0), array.shape(1)}; }
};

/// A vector argument, matched like InMatrix.
struct InVector {
    NbVector array;

    /// The argument read in place (contiguous).
    VectorView view() const { return {array.data(), array.shape(0)}; }
};

/**
 * The float64, C-ordered copy `src.astype("float64", order="C")` of a writable real NumPy array
 * of `ndim` dimensions whose elements nanobind's import cannot read (another byte order, long
 * double); an invalid object for anything else, which then stays refused.
 */
nb::object astype_float64(nb::handle src, int ndim) noexcept;

using OutMatrix = nb::ndarray<nb::numpy, double, nb::ndim<2>>;
using OutVector = nb::ndarray<nb::numpy, double, nb::ndim<1>>;
using OutIndexMatrix = nb::ndarray<nb::numpy, std::int64_t, nb::ndim<2>>;

/// Sequence-of-str argument that, unlike nanobind's list caster, refuses a str (or bytes)
/// object of any subclass instead of reading it as a list of characters.
struct StringList {
    std::vector<std::string> items;
};

/// Sequence-of-int argument (each element in the signed 32-bit range); str and bytes refused.
struct IntList {
    std::vector<std::int32_t> items;
};

/// New C-ordered float64 array of the matrix's shape (1 × k stays 2-D), owned by a capsule.
OutMatrix array_from_matrix(const arma::mat& m);

/// New 1-D float64 array of a vector's elements (a column or a row give the same result).
OutVector array_from_vector(const arma::mat& v);

/// New C-ordered int64 array holding the unsigned 64-bit indices bit for bit.
OutIndexMatrix array_from_index_matrix(const arma::umat& m);

/// The block itself as a new C-ordered float64 array of its shape (no copy; the array owns it).
OutMatrix array_from_block(Block<double>&& b);

/// The block itself as a new 1-D float64 array of its n_elem elements.
OutVector vector_array_from_block(Block<double>&& b);

/// The block itself as a new C-ordered int64 array of its shape.
OutIndexMatrix array_from_block(Block<std::int64_t>&& b);

/// New 1-D float64 array holding 64-bit integers converted element by element.
OutVector array_from_int_vector(const std::vector<std::int64_t>& v);

}  // namespace ovik::py

namespace nanobind::detail {

template <typename List, typename Elem>
struct refusing_str_list_caster {
    NB_TYPE_CASTER(
        List, io_name("collections.abc.Sequence", "list") + const_name("[") +
                  make_caster<Elem>::Name + const_name("]")
    )

    bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
        if (PyUnicode_Check(src.ptr()) || PyBytes_Check(src.ptr()))
            return false;
        make_caster<std::vector<Elem>> inner;
        if (!inner.from_python(src, flags, cleanup))
            return false;
        value.items = std::move(inner.value);
        return true;
    }

    static handle from_cpp(const List& value, rv_policy policy, cleanup_list* cleanup) noexcept {
        return make_caster<std::vector<Elem>>::from_cpp(value.items, policy, cleanup);
    }
};

/*
 * Array arguments: nanobind's own import first, so the usual path does no extra work; only
 * when it fails does a convertible array get its float64 copy and a second import.
 */
template <typename Arg, typename Nb, int Ndim>
struct array_argument_caster {
    NB_TYPE_CASTER(Arg, make_caster<Nb>::Name)

    bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
        make_caster<Nb> inner;
        // The core reads arguments in place as doubles; data off their 8-byte alignment (a
        // buffer sliced at an odd offset) is converted like any other foreign layout.
        if (inner.from_python(src, flags, cleanup) &&
            reinterpret_cast<std::uintptr_t>(inner.value.data()) % alignof(double) == 0) {
            value.array = std::move(inner.value);
            return true;
        }
        if (!(flags & (uint32_t)cast_flags::convert))
            return false;
        object converted = ovik::py::astype_float64(src, Ndim);
        if (!converted.is_valid() || !inner.from_python(converted, flags, cleanup))
            return false;
        value.array = std::move(inner.value);  // the array keeps the copy alive
        return true;
    }
};

template <>
struct type_caster<ovik::py::InMatrix>
    : array_argument_caster<ovik::py::InMatrix, ovik::py::NbMatrix, 2> {};

template <>
struct type_caster<ovik::py::InVector>
    : array_argument_caster<ovik::py::InVector, ovik::py::NbVector, 1> {};

template <>
struct type_caster<ovik::py::StringList>
    : refusing_str_list_caster<ovik::py::StringList, std::string> {};

template <>
struct type_caster<ovik::py::IntList> : refusing_str_list_caster<ovik::py::IntList, std::int32_t> {
};

}  // namespace nanobind::detail
