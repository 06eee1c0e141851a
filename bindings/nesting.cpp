/*
 * Exposes the nested-code search to Python. A call passes a view of the input array to the kernel,
 * which returns row-major blocks; to_python then moves those blocks into arrays held by a small
 * result object with read-only attributes. Threshold and min_rows reach the kernel as given, and
 * its std::invalid_argument for bad values surfaces in Python as ValueError.
 */
#include "ovik/nesting.hpp"
#include "bind.hpp"
#include "convert.hpp"

#include <string>
#include <utility>

namespace ovik::py {

using namespace nb::literals;

namespace {

// The result as Python sees it: arrays made once, so every attribute read returns the same one.
struct PyNestingCandidates {
    nb::object cooccurrence;
    nb::object pairs;
    nb::object containment;
    nb::object duplicates;
};

// Takes the blocks by rvalue because Block cannot be copied: each one is moved into its array and
// r is spent afterwards. Containment arrives as a k × 1 block and takes the vector helper so that
// Python sees shape (k,).
PyNestingCandidates to_python(nesting::NestingCandidateBlocks&& r) {
    return {
        nb::cast(array_from_block(std::move(r.cooccurrence))),
        nb::cast(array_from_block(std::move(r.pairs))),
        nb::cast(vector_array_from_block(std::move(r.containment))),
        nb::cast(array_from_block(std::move(r.duplicates))),
    };
}

}  // namespace

void bind_nesting(nb::module_ m) {
    // No constructor is bound, so Python obtains instances from nesting_candidates(). def_ro stops
    // an attribute from being rebound; it does not govern writes to array elements.
    nb::class_<PyNestingCandidates>(
        m, "NestingCandidatesResult",
        "Nested-code candidates returned by nesting_candidates().\n"
        "\n"
        "Attributes\n"
        "----------\n"
        "cooccurrence : ndarray int64 (n_codes × n_codes)  — (i, i) = lines with code i,\n"
        "               (i, j) = lines with both\n"
        "pairs        : ndarray int64 (k × 2)  — (sub, parent) column indices, by sub then parent\n"
        "containment  : ndarray (k,)  — cooccurrence[sub, parent] / cooccurrence[sub, sub]\n"
        "duplicates   : ndarray int64 (d × 2)  — (i, j), i < j, identical presence; never nested"
    )
        .def_ro("cooccurrence", &PyNestingCandidates::cooccurrence)
        .def_ro("pairs", &PyNestingCandidates::pairs)
        .def_ro("containment", &PyNestingCandidates::containment)
        .def_ro("duplicates", &PyNestingCandidates::duplicates)
        .def("__repr__", [](const PyNestingCandidates& r) {
            // len() of an array is its first extent, so a 3 × 2 pairs array prints pairs=3, not 6.
            return "<NestingCandidatesResult pairs=" + std::to_string(nb::len(r.pairs)) +
                   " duplicates=" + std::to_string(nb::len(r.duplicates)) + ">";
        });

    // With the defaults, a sub on 20 lines needs 19 shared with the parent (19/20 = 0.95 passes,
    // 18/20 = 0.90 does not), and the parent must then be on at least 20 lines. A sub on 4 lines
    // is never reported.
    m.def(
        "nesting_candidates",
        [](const InMatrix& codes, double threshold, std::int32_t min_rows) {
            return to_python(nesting::nesting_candidates(codes.view(), threshold, min_rows));
        },
        "codes"_a, "threshold"_a = 0.95, "min_rows"_a = 5,
        "Pairs of codes where one is (nearly) always coded with another.\n"
        "\n"
        "A value is present when it is finite and > 0 (NaN is absent). A pair\n"
        "(sub, parent) is reported when the sub occurs on at least min_rows lines,\n"
        "at least `threshold` of them also carry the parent, and the parent occurs\n"
        "on more lines than the two share. Codes with identical presence are\n"
        "duplicates, never pairs. Nesting is applied before accumulation, so this\n"
        "signal is shared by every model; codebook and name signals are the caller's.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "codes     : ndarray (lines × codes)  — 0/1 or counts\n"
        "threshold : float in (0, 1], default 0.95\n"
        "min_rows  : int, default 5\n"
        "\n"
        "Returns NestingCandidatesResult."
    );
}

}  // namespace ovik::py
