/*
 * Binds two row-scaling functions; each hands the kernel a view of the input and returns the
 * resulting block as an array.
 */
#include "ovik/normalization.hpp"
#include "bind.hpp"
#include "convert.hpp"

namespace ovik::py {

using namespace nb::literals;

void bind_normalization(nb::module_ m) {
    m.def(
        "normalize_networks",
        [](const InMatrix& m) {
            return array_from_block(normalization::normalize_networks(m.view()));
        },
        "m"_a,
        "Divide each row by its own L2 norm (project onto unit hypersphere). "
        "Zero rows are left unchanged."
    );

    // Rows (3, 4) and (6, 8) have norms 5 and 10, so dividing by 10 gives (0.3, 0.4) and (0.6,
    // 0.8).
    m.def(
        "scale_networks",
        [](const InMatrix& m) { return array_from_block(normalization::scale_networks(m.view())); },
        "m"_a,
        "Divide all entries by the *largest* row L2 norm. Preserves relative magnitudes across rows."
    );
}

}  // namespace ovik::py
