#pragma once
// The checks of a conversation's arguments and its lines grouped by unit.
#include "kernels.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace ovik::kernels {

/// std::invalid_argument with the message `caller: what`.
[[noreturn]] void refuse(const char* caller, const std::string& what);

/*
 * The lines of every unit of a conversation, ascending. Unit indices are checked here (>= 0);
 * a unit index in 0 … top() is a unit of the conversation, with or without lines.
 */
class UnitLines {
  public:
    UnitLines(const char* caller, const Conversation& conversation);

    std::int64_t top() const { return top_; }
    std::vector<std::uint64_t> lines_of(std::int64_t unit) const;

    /// Refuse a unit index `name` = value (name[k] = value for an entry k of a list) outside
    /// 0 … top().
    void require_unit(const char* caller, const std::string& name, std::int64_t value) const;

  private:
    std::vector<std::uint64_t> by_unit_;  // line positions ordered by (unit, position)
    Span<std::int64_t> units_;
    std::int64_t top_ = -1;
};

/// Refuse a network value that is not finite, naming its row and column.
void require_finite(const char* caller, Rows<double> networks);

/// Refuse max_lag < 1 and units whose length differs from the networks' rows.
void require_conversation(
    const char* caller, const Conversation& conversation, std::int64_t max_lag
);

/// Lags that can match at all in n lines: min(L, n − 1), 0 without lines.
std::uint64_t reachable_lags(std::uint64_t n_lines, std::int64_t max_lag);

}  // namespace ovik::kernels
