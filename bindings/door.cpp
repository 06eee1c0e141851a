/*
 * Binds two smoothing functions for a block of connection counts, a sliding window and an
 * exponential moving average. Both read the block in place and return the core's result as a 2-D
 * array without a further copy.
 */
#include "ovik/door.hpp"
#include "bind.hpp"
#include "convert.hpp"

namespace ovik::py {

using namespace nb::literals;

void bind_door(nb::module_ m) {
    m.def(
        "lookback_block",
        [](const InMatrix& block, std::int32_t lookback_size, bool aggregate_mean,
           bool weighting_linear, const IntList& segment_ids) {
            // Left out, segment_ids reaches the core as an empty vector, so the core needs no
            // separate case for a missing argument.
            return array_from_block(door::lookback_block(
                block.view(), lookback_size, aggregate_mean, weighting_linear, segment_ids.items
            ));
        },
        "block"_a, "lookback_size"_a = 20, "aggregate_mean"_a = false, "weighting_linear"_a = false,
        "segment_ids"_a = nb::list(),
        "Apply sliding lookback window pool over a block of connection counts."
    );

    m.def(
        "ema_block",
        [](const InMatrix& block, double alpha, const IntList& segment_ids) {
            return array_from_block(door::ema_block(block.view(), alpha, segment_ids.items));
        },
        "block"_a, "alpha"_a = 0.1, "segment_ids"_a = nb::list(),
        "Apply Exponential Moving Average (EMA) smoothing over a block of connection counts."
    );
}

}  // namespace ovik::py
