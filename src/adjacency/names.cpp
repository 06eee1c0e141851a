/*
 * Labels each pair of names in upper-triangle order, column by column, matching the column order
 * of the pair values.
 */
#include "ovik/adjacency.hpp"

#include "pair_count.hpp"

namespace ovik::adjacency {

std::vector<std::string> connection_names(const std::vector<std::string>& names, bool diagonal) {
    const auto n = static_cast<std::int64_t>(names.size());
    std::vector<std::string> out;
    // Throws on too many names before any label is built.
    out.reserve(
        static_cast<std::size_t>(checked_pair_count(n, diagonal, "connection_names", "len(v)"))
    );
    for (std::size_t c = 0; c < names.size(); ++c) {
        // Names a, b, c give "a & b", "a & c", "b & c"; the diagonal adds "a & a" first.
        const std::size_t rows = diagonal ? c + 1 : c;
        for (std::size_t r = 0; r < rows; ++r)
            out.push_back(names[r] + " & " + names[c]);
    }
    return out;
}

}  // namespace ovik::adjacency
