/*
 * Numbers the byte-identical network rows and, when a square table over the distinct ones fits the
 * allowance, stores their distances there. The constructor only marks the entries as not computed;
 * prepare must cover a pair of keys before Table reads it, because the look-up itself does not
 * check.
 */
#include "distances.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace ovik::kernels {

LineDistances::LineDistances(Rows<double> networks, std::uint64_t table_entries)
    : networks_(networks) {
    const std::uint64_t n = networks.n_rows;
    const std::size_t bytes = std::size_t(networks.n_cols) * sizeof(double);
    std::vector<std::uint64_t> order(n);
    std::iota(order.begin(), order.end(), std::uint64_t(0));
    // Bytes, not values: -0.0 and 0.0 (or two NaNs) may get two keys, which costs a duplicate
    // entry and never a wrong distance.
    std::sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) {
        const int c = std::memcmp(networks.row(a), networks.row(b), bytes);
        return c < 0 || (c == 0 && a < b);
    });
    std::uint64_t distinct = 0;
    for (std::uint64_t k = 0; k < n; ++k)
        if (k == 0 || std::memcmp(networks.row(order[k - 1]), networks.row(order[k]), bytes) != 0)
            ++distinct;
    // Tests distinct² against the allowance without overflow: 4 distinct rows need 16 entries, and
    // with 15 allowed 4 > 15 / 4 returns. width_ then stays 0, which selects Direct.
    if (distinct == 0 || distinct > table_entries / distinct)
        return;  // computed on demand
    id_.resize(n);
    first_.reserve(distinct);
    for (std::uint64_t k = 0; k < n; ++k) {
        // Sorting made equal rows adjacent, so a new id starts where the bytes change.
        if (k == 0 || std::memcmp(networks.row(order[k - 1]), networks.row(order[k]), bytes) != 0)
            first_.push_back(order[k]);
        id_[order[k]] = first_.size() - 1;
    }
    width_ = distinct;
    table_.assign(distinct * distinct, -1.0);
}

void LineDistances::prepare(
    const std::vector<std::uint64_t>& follower_keys, const std::vector<std::uint64_t>& leader_keys
) {
    if (!tabled())
        return;
    const std::uint64_t p = networks_.n_cols;
    for (const std::uint64_t a : follower_keys) {
        double* row = table_.data() + a * width_;
        for (const std::uint64_t b : leader_keys) {
            // Distances are >= 0 (+inf at worst), so −1 marks an entry not yet computed.
            if (row[b] < 0.0) {
                const double d =
                    line_distance(networks_.row(first_[a]), networks_.row(first_[b]), p);
                row[b] = d;
                // The distance is the same bits both ways, so the mirror entry is filled too.
                table_[b * width_ + a] = d;
            }
        }
    }
}

}  // namespace ovik::kernels
