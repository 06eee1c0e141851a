#include "bind.hpp"
#include "convert.hpp"
#include "ovik/door.hpp"

namespace ovik::py {

using namespace nb::literals;

// The core result is kept in a named matrix so that the input copy is freed before the export
// copy is made: at no point are more than one input and one output copy alive.
void bind_door(nb::module_ m) {
    m.def(
        "lookback_block",
        [](const InMatrix& block, std::int32_t lookback_size, bool aggregate_mean,
           bool weighting_linear, const IntList& segment_ids) {
            const arma::mat out = door::lookback_block(
                matrix_from_array(block), lookback_size, aggregate_mean, weighting_linear,
                segment_ids.items
            );
            return array_from_matrix(out);
        },
        "block"_a, "lookback_size"_a = 20, "aggregate_mean"_a = false, "weighting_linear"_a = false,
        "segment_ids"_a = nb::list(),
        "Apply sliding lookback window pool over a block of connection counts."
    );

    m.def(
        "ema_block",
        [](const InMatrix& block, double alpha, const IntList& segment_ids) {
            const arma::mat out =
                door::ema_block(matrix_from_array(block), alpha, segment_ids.items);
            return array_from_matrix(out);
        },
        "block"_a, "alpha"_a = 0.1, "segment_ids"_a = nb::list(),
        "Apply Exponential Moving Average (EMA) smoothing over a block of connection counts."
    );
}

}  // namespace ovik::py
