/*
 * Refuses bad arguments with a std::invalid_argument that starts with the caller's name, and
 * groups a conversation's lines by unit. The line positions are sorted once by unit, after which
 * the lines of one unit are a contiguous run found by two binary searches.
 */
#include "checks.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace ovik::kernels {

void refuse(const char* caller, const std::string& what) {
    throw std::invalid_argument(std::string(caller) + ": " + what);
}

UnitLines::UnitLines(const char* caller, const Conversation& conversation)
    : units_(conversation.units) {
    for (std::uint64_t k = 0; k < units_.size; ++k) {
        if (units_[k] < 0)
            refuse(
                caller, "units[" + std::to_string(k) + "] = " + std::to_string(units_[k]) +
                            " is not a unit index (they are >= 0)"
            );
        top_ = std::max(top_, units_[k]);
    }
    by_unit_.resize(units_.size);
    std::iota(by_unit_.begin(), by_unit_.end(), std::uint64_t(0));
    std::stable_sort(by_unit_.begin(), by_unit_.end(), [&](std::uint64_t a, std::uint64_t b) {
        return units_[a] < units_[b];
    });
}

std::vector<std::uint64_t> UnitLines::lines_of(std::int64_t unit) const {
    // The two comparators take their arguments in opposite orders because lower_bound passes
    // (element, value) and upper_bound (value, element). A unit without lines gives lo == hi and
    // an empty list.
    const auto lo = std::lower_bound(
        by_unit_.begin(), by_unit_.end(), unit,
        [&](std::uint64_t line, std::int64_t u) { return units_[line] < u; }
    );
    const auto hi =
        std::upper_bound(lo, by_unit_.end(), unit, [&](std::int64_t u, std::uint64_t line) {
            return u < units_[line];
        });
    return {lo, hi};
}

void UnitLines::require_unit(const char* caller, const std::string& name, std::int64_t value)
    const {
    // Without lines top_ is still −1, so no value passes and the message says that there are none.
    if (value >= 0 && value <= top_)
        return;
    refuse(
        caller, name + " = " + std::to_string(value) + " is not a unit of the conversation " +
                    (top_ < 0 ? std::string("(it has no lines)")
                              : "(units 0 … " + std::to_string(top_) + ")")
    );
}

void require_finite(const char* caller, Rows<double> networks) {
    for (std::uint64_t i = 0; i < networks.n_rows; ++i)
        for (std::uint64_t j = 0; j < networks.n_cols; ++j) {
            const double v = networks.row(i)[j];
            if (!std::isfinite(v))
                refuse(
                    caller, "networks[" + std::to_string(i) + ", " + std::to_string(j) + "] = " +
                                (std::isnan(v) ? "nan"
                                 : v > 0       ? "inf"
                                               : "-inf") +
                                " is not finite"
                );
        }
}

void require_conversation(
    const char* caller, const Conversation& conversation, std::int64_t max_lag
) {
    // Line positions come from units but index the rows of networks, so the two lengths must agree
    // before a row is read.
    if (conversation.units.size != conversation.networks.n_rows)
        refuse(
            caller, "units has " + std::to_string(conversation.units.size) +
                        " entries but networks has " +
                        std::to_string(conversation.networks.n_rows) + " rows"
        );
    if (max_lag < 1)
        refuse(caller, "max_lag must be >= 1, not " + std::to_string(max_lag));
}

// The zero test keeps n_lines − 1 from wrapping. Five lines with max_lag = 10 give 4, and a single
// line gives 0. max_lag must already be known to be positive, since it is cast to unsigned.
std::uint64_t reachable_lags(std::uint64_t n_lines, std::int64_t max_lag) {
    // A match l lines away needs two positions l apart in 0 … n − 1.
    return n_lines == 0 ? 0 : std::min<std::uint64_t>(std::uint64_t(max_lag), n_lines - 1);
}

}  // namespace ovik::kernels
