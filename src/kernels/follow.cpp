/*
 * For each requested leader and follower, averages the mirror differences of line distances at
 * each lag, takes the largest average as the statistic and tests it by rearranging the follower's
 * slots within blocks. follow_pairs checks its arguments, allocates the results, then runs observe
 * and permute for one pair after another, sharing one set of distances and giving each pair its
 * own output row. pair_contrasts computes the same averages for orders supplied by the caller.
 */
#include "arrangements.hpp"
#include "checks.hpp"
#include "distances.hpp"
#include "kernels.hpp"
#include "matches.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <numeric>
#include <string>
#include <vector>

namespace ovik::kernels {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// Contrasts within this (relative) distance of the largest are a tie: the shortest lag wins,
// whatever order the sums were taken in.
constexpr double lag_tie = 1e-12;
// A permuted statistic this close to the observed one (relative) counts as reaching it.
constexpr double reach_tolerance = 1e-9;
// (slot, lag) terms of draws between checkpoints: a few tens of milliseconds.
constexpr std::uint64_t checkpoint_terms = std::uint64_t(1) << 23;

// A lag with nothing paired gives NaN, which largest_contrast skips; a 0 here would beat lags
// whose contrast is negative.
double contrast_at(const double* sums, const std::vector<std::int64_t>& paired, std::uint64_t l) {
    return paired[l] > 0 ? sums[l] / static_cast<double>(paired[l]) : nan;
}

/// S: the largest finite C(l), NaN when there is none.
double largest_contrast(const double* sums, const std::vector<std::int64_t>& paired) {
    double best = nan;
    for (std::uint64_t l = 0; l < paired.size(); ++l) {
        const double c = contrast_at(sums, paired, l);
        if (std::isfinite(c) && !(c <= best))  // !(c <= NaN) takes the first finite one
            best = c;
    }
    return best;
}

/// The output rows of one pair.
struct PairRow {
    // The pointers lead into the buffers of FollowPairsResult, which own the memory and must
    // outlive this row.
    std::int64_t* lag;
    double* statistic;
    double* contrast;       // L
    std::int64_t* paired;   // L
    double* distance;       // 2L + 1
    std::int64_t* matched;  // 2L + 1
    std::int64_t* draws;
    std::int64_t* hits;
    bool* exact;
    bool* stopped;
};

/*
 * The observed sweep of a pair into its row, and its statistic S. C(l) is the mean of the
 * mirror differences at lag l, l* the shortest lag whose C is within lag_tie of the largest.
 */
template <typename Dist>
double observe(const PairMatches& pm, const Dist& dist, std::uint64_t max_lag, PairRow& out) {
    // pm.lags() must not exceed max_lag, or the writes below would leave the row.
    const std::uint64_t lags = pm.lags();
    // The identity keeps the slots as observed; it is also the first arrangement that an exact
    // test evaluates.
    std::vector<std::uint64_t> identity(pm.slots());
    std::iota(identity.begin(), identity.end(), std::uint64_t(0));
    std::vector<double> sums(lags), back_sums(lags), fwd_sums(lags);
    pm.contrast_sums(dist, identity.data(), sums.data());
    pm.distance_sums(dist, back_sums.data(), fwd_sums.data());

    // The buffers arrive uninitialized and the loop stops at the reachable lags, so the whole row
    // is first set to NaN and 0. With max_lag = 3 there are 7 distance columns: l = 0 writes
    // columns 4 and 2, and column 3 keeps its NaN.
    std::fill(out.contrast, out.contrast + max_lag, nan);
    std::fill(out.paired, out.paired + max_lag, 0);
    std::fill(out.distance, out.distance + 2 * max_lag + 1, nan);
    std::fill(out.matched, out.matched + 2 * max_lag + 1, 0);
    for (std::uint64_t l = 0; l < lags; ++l) {
        out.contrast[l] = contrast_at(sums.data(), pm.paired(), l);
        out.paired[l] = pm.paired()[l];
        const std::int64_t nb = pm.back_count()[l], nf = pm.fwd_count()[l];
        // Column max_lag is lag 0; lag +l (back) to its right, −l (forward) to its left.
        out.distance[max_lag + 1 + l] = nb > 0 ? back_sums[l] / static_cast<double>(nb) : nan;
        out.matched[max_lag + 1 + l] = nb;
        out.distance[max_lag - 1 - l] = nf > 0 ? fwd_sums[l] / static_cast<double>(nf) : nan;
        out.matched[max_lag - 1 - l] = nf;
    }

    const double s = largest_contrast(sums.data(), pm.paired());
    *out.statistic = s;
    *out.lag = 0;
    // A reported lag of 0 means that no lag had a finite contrast, since real lags start at 1.
    if (std::isfinite(s)) {
        // The margin is absolute for |S| below 1 and relative above it: S = 50 gives a floor 5e-11
        // lower. Contrasts 0.2, 0.5, 0.5 report lag 2.
        const double floor = s - lag_tie * std::max(1.0, std::fabs(s));
        for (std::uint64_t l = 0; l < lags; ++l)
            if (std::isfinite(out.contrast[l]) && out.contrast[l] >= floor) {
                *out.lag = std::int64_t(l + 1);
                break;
            }
    }
    return s;
}

/*
 * The permutation test of one pair: every arrangement when they number at most `draws`,
 * otherwise random draws 0, 1, … < draws, stopping at the stop_after-th that reaches S.
 */
template <typename Dist>
void permute(
    const PairMatches& pm, const Dist& dist, double s, std::int64_t draws, std::uint64_t seed,
    const TestOptions& options, PairRow& out
) {
    *out.draws = 0;
    *out.hits = 0;
    *out.exact = false;
    *out.stopped = false;
    // The row then shows 0 draws, which a reader must handle before dividing hits by draws.
    if (!std::isfinite(s) || draws == 0)
        return;
    // A rearranged sum can differ in its last bits from an equal observed one, so the bar is
    // lowered slightly: S = 3 gives 3 − 4e-9. The added 1 keeps a margin when S is near 0.
    const double reach = s - reach_tolerance * (1.0 + std::fabs(s));
    const std::uint64_t n = pm.slots();
    const std::vector<SlotBlock> blocks = slot_blocks(n, std::uint64_t(options.block));
    std::vector<std::uint64_t> order(n);
    std::vector<double> sums(pm.lags());
    // 200 slots and 40 lags make 8000 terms per arrangement, so the checkpoint is called at every
    // 1049th one.
    const std::uint64_t terms = std::max<std::uint64_t>(1, n * pm.lags());
    std::uint64_t since_checkpoint = 0;
    // Evaluates whatever order holds at the time, so the arrangement must be in place before each
    // call.
    auto reaches = [&]() {
        since_checkpoint += terms;
        if (options.checkpoint && since_checkpoint >= checkpoint_terms) {
            options.checkpoint();
            since_checkpoint = 0;
        }
        pm.contrast_sums(dist, order.data(), sums.data());
        return largest_contrast(sums.data(), pm.paired()) >= reach;  // false for NaN
    };

    // Counting stops at draws + 1, which is enough to choose the branch. Six slots in blocks of 3
    // have 3! × 3! = 36 arrangements: draws = 36 enumerates them all, draws = 35 samples.
    const std::uint64_t every = arrangement_count(blocks, std::uint64_t(draws));
    if (every <= std::uint64_t(draws)) {
        // Enumeration has to begin at the identity to visit every arrangement. The do-while
        // evaluates it before the first step, so the observed order is among the hits, and
        // stop_after plays no part here.
        std::iota(order.begin(), order.end(), std::uint64_t(0));
        std::int64_t hits = 0;
        do
            hits += reaches();
        while (next_arrangement(order.data(), blocks));
        *out.draws = std::int64_t(every);
        *out.hits = hits;
        *out.exact = true;
        return;
    }
    // Here hits counts the random draws alone; the observed order is not added to them as it is in
    // the enumeration.
    std::int64_t hits = 0, k = 0;
    while (k < draws) {
        draw_arrangement(order.data(), n, blocks, seed, std::uint64_t(k));
        ++k;
        // ++hits is at least 1, so stop_after = 0 never matches and all draws are made. k was
        // advanced beforehand and so includes the draw that stops the loop.
        if (reaches() && ++hits == options.stop_after) {
            *out.stopped = true;
            break;
        }
    }
    *out.draws = k;
    *out.hits = hits;
}

// permute casts block to unsigned, where a negative value would become huge, and a negative
// stop_after would never be reached.
void require_options(const char* caller, const TestOptions& options) {
    if (options.stop_after < 0)
        refuse(caller, "stop_after must be >= 0, not " + std::to_string(options.stop_after));
    if (options.block < 0)
        refuse(caller, "block must be >= 0, not " + std::to_string(options.block));
}

// Only the indices are tested: a unit within range that has no lines is accepted.
void require_pair(
    const char* caller, const UnitLines& units, const std::string& leader_name, std::int64_t leader,
    const std::string& follower_name, std::int64_t follower
) {
    units.require_unit(caller, leader_name, leader);
    units.require_unit(caller, follower_name, follower);
    if (leader == follower)
        refuse(
            caller, leader_name + " and " + follower_name + " are the same unit (" +
                        std::to_string(leader) + ")"
        );
}

}  // namespace

FollowPairsResult follow_pairs(
    const Conversation& conversation, const PairRequests& pairs, const TestOptions& options
) {
    const char* caller = "follow_pairs";
    require_conversation(caller, conversation, options.max_lag);
    const std::uint64_t m = pairs.leaders.size;
    // The lists are read in parallel by k below, so their lengths must match first.
    const std::pair<const char*, std::uint64_t> lengths[] = {
        {"followers", pairs.followers.size},
        {"draws", pairs.draws.size},
        {"seeds", pairs.seeds.size}};
    for (const auto& [name, size] : lengths)
        if (size != m)
            refuse(
                caller, std::string(name) + " has " + std::to_string(size) +
                            " entries but leaders has " + std::to_string(m)
            );
    require_options(caller, options);
    const UnitLines units(caller, conversation);
    for (std::uint64_t k = 0; k < m; ++k) {
        const std::string at = "[" + std::to_string(k) + "]";
        require_pair(
            caller, units, "leaders" + at, pairs.leaders[k], "followers" + at, pairs.followers[k]
        );
        if (pairs.draws[k] < 0)
            refuse(caller, "draws" + at + " = " + std::to_string(pairs.draws[k]) + " must be >= 0");
    }
    // Finite networks keep NaN out of the distances; a sum of squares can still overflow to +inf,
    // and largest_contrast passes over contrasts that are not finite.
    require_finite(caller, conversation.networks);

    const std::uint64_t max_lag = std::uint64_t(options.max_lag);
    // 2L + 1 < 2^64 for L < 2^63. All the results together, not only each of them, must fit.
    const std::uint64_t width = 2 * max_lag + 1;
    if (max_lag > std::numeric_limits<std::uint64_t>::max() / 48)
        throw std::bad_alloc();
    // Per pair, contrast and paired take 16L bytes, distance and matched 16(2L + 1), and the six
    // scalars are counted as 8 each: 48L + 64, or 544 for L = 10.
    require_memory(m, 48 * max_lag + 64);  // 16 bytes per lag, 16 per column, 6 scalars
    FollowPairsResult r;
    r.lag = Buffer<std::int64_t>(m, 1);
    r.statistic = Buffer<double>(m, 1);
    r.contrast = Buffer<double>(m, max_lag);
    r.paired = Buffer<std::int64_t>(m, max_lag);
    r.distance = Buffer<double>(m, width);
    r.matched = Buffer<std::int64_t>(m, width);
    r.draws = Buffer<std::int64_t>(m, 1);
    r.hits = Buffer<std::int64_t>(m, 1);
    r.exact = Buffer<bool>(m, 1);
    r.stopped = Buffer<bool>(m, 1);

    const std::uint64_t lags = reachable_lags(conversation.networks.n_rows, options.max_lag);
    // Shared by all pairs, so a table entry filled for one pair is not computed again for the
    // next.
    LineDistances distances(conversation.networks, options.table_entries);
    for (std::uint64_t k = 0; k < m; ++k) {
        // permute counts its terms afresh for each pair, so this call covers runs of pairs too
        // small to reach its threshold.
        if (options.checkpoint)
            options.checkpoint();
        // The follower's lines go first, since its slots are the ones rearranged; both lists have
        // the same type, so the compiler would not catch a swap.
        const PairMatches pm(
            units.lines_of(pairs.followers[k]), units.lines_of(pairs.leaders[k]), lags, distances
        );
        PairRow row{r.lag.data() + k,    r.statistic.data() + k, r.contrast.row(k),
                    r.paired.row(k),     r.distance.row(k),      r.matched.row(k),
                    r.draws.data() + k,  r.hits.data() + k,      r.exact.data() + k,
                    r.stopped.data() + k};
        // The look-up is chosen once per pair and the body compiled for each kind. observe has to
        // run first because permute needs its statistic.
        distances.visit([&](const auto& dist) {
            const double s = observe(pm, dist, max_lag, row);
            permute(pm, dist, s, pairs.draws[k], pairs.seeds[k], options, row);
        });
    }
    return r;
}

// Returns one row per given order, with lag l + 1 in column l. Orders index the follower's own
// lines, 0 being its earliest, not the lines of the conversation.
Buffer<double> pair_contrasts(
    const Conversation& conversation, std::int64_t leader, std::int64_t follower,
    std::int64_t max_lag, Rows<std::int64_t> orders, std::uint64_t table_entries
) {
    const char* caller = "pair_contrasts";
    require_conversation(caller, conversation, max_lag);
    const UnitLines units(caller, conversation);
    require_pair(caller, units, "leader", leader, "follower", follower);
    require_finite(caller, conversation.networks);
    const std::vector<std::uint64_t> lines = units.lines_of(follower);
    const std::uint64_t n = lines.size();
    if (orders.n_cols != n)
        refuse(
            caller, "orders has " + std::to_string(orders.n_cols) +
                        " columns but the follower has " + std::to_string(n) + " lines"
        );
    std::vector<std::uint64_t> order(n);
    std::vector<bool> seen(n);
    for (std::uint64_t r = 0; r < orders.n_rows; ++r) {
        std::fill(seen.begin(), seen.end(), false);
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::int64_t v = orders.row(r)[i];
            // n values in range without a repeat must be a full arrangement, so no final check of
            // seen is needed: for n = 3, {0, 2, 2} is refused at its third entry.
            if (v < 0 || std::uint64_t(v) >= n || seen[std::uint64_t(v)])
                refuse(
                    caller, "orders row " + std::to_string(r) + " is not an arrangement of 0 … " +
                                std::to_string(std::int64_t(n) - 1)
                );
            seen[std::uint64_t(v)] = true;
        }
    }

    const std::uint64_t width = std::uint64_t(max_lag);
    Buffer<double> out(orders.n_rows, width);
    const std::uint64_t lags = reachable_lags(conversation.networks.n_rows, max_lag);
    LineDistances distances(conversation.networks, table_entries);
    const PairMatches pm(lines, units.lines_of(leader), lags, distances);
    std::vector<double> sums(lags);
    distances.visit([&](const auto& dist) {
        for (std::uint64_t r = 0; r < orders.n_rows; ++r) {
            // The copy turns signed entries into unsigned ones, which the check above has made
            // lossless.
            std::copy(orders.row(r), orders.row(r) + n, order.begin());
            pm.contrast_sums(dist, order.data(), sums.data());
            double* row = out.row(r);
            // Lags that the conversation is too short to reach keep this NaN.
            std::fill(row, row + width, nan);
            for (std::uint64_t l = 0; l < lags; ++l)
                row[l] = contrast_at(sums.data(), pm.paired(), l);
        }
    });
    return out;
}

}  // namespace ovik::kernels
