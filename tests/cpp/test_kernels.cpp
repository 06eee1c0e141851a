// The package's kernels (src/kernels): distances from the table and computed on demand give the
// same bits, and the enumeration of arrangements within blocks visits each one once.
#include "kernels/arrangements.hpp"
#include "kernels/kernels.hpp"

#include <catch2/catch.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <vector>

using namespace ovik::kernels;

namespace {

// Checks that follow_pairs and pair_contrasts give identical bytes with and without the distance
// table, and that stepping through arrangements agrees with their computed count. Talk makes
// reproducible input and lends it out through view, so it must outlive the calls. Results are
// compared through bytes, which copies a Buffer's elements but not its shape; raw bytes make
// identical NaNs equal and tell −0.0 from 0.0.
template <typename T>
std::vector<unsigned char> bytes(const Buffer<T>& b) {
    const auto* p = reinterpret_cast<const unsigned char*>(b.data());
    return {p, p + b.n_rows() * b.n_cols() * sizeof(T)};
}

// 400 lines of four units; networks drawn from 25 distinct rows (as coded lines repeat), a
// few of them zero.
struct Talk {
    std::vector<double> networks;
    std::vector<std::int64_t> units;
    std::uint64_t n = 400, p = 6;

    Talk() {
        std::mt19937_64 rng(20261217);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        std::vector<double> pool(25 * p);
        for (double& x : pool)
            x = u(rng) < 0.3 ? 0.0 : u(rng);
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::uint64_t k = rng() % 25;
            // Copies one row of p values: k = 2 takes pool entries 12 to 17. Drawing 400 lines
            // from 25 rows forces repeated networks.
            networks.insert(networks.end(), pool.begin() + k * p, pool.begin() + (k + 1) * p);
            units.push_back(std::int64_t(rng() % 4));
        }
    }

    Conversation view() const { return {{networks.data(), n, p}, {units.data(), n}}; }
};

}  // namespace

TEST_CASE("follow_pairs gives the same bits with and without the distance table") {
    const Talk talk;
    std::vector<std::int64_t> leaders, followers, draws;
    std::vector<std::uint64_t> seeds;
    for (std::int64_t a = 0; a < 4; ++a)
        for (std::int64_t b = 0; b < 4; ++b)
            if (a != b) {
                leaders.push_back(a);
                followers.push_back(b);
                draws.push_back(300);
                // For the twelve ordered pairs a·4 + b is distinct, from 1 to 14, and the odd
                // factor keeps the seeds distinct when the product wraps modulo 2^64.
                seeds.push_back(std::uint64_t(a * 4 + b) * 0x9E3779B97F4A7C15ULL);
            }
    const std::uint64_t m = leaders.size();
    // Points into the four vectors, so they must be complete by now: a later push_back could move
    // their storage.
    const PairRequests pairs{
        {leaders.data(), m}, {followers.data(), m}, {draws.data(), m}, {seeds.data(), m}};
    for (const std::int64_t block : {0, 7}) {
        TestOptions tabled;
        tabled.max_lag = 12;
        tabled.stop_after = 4;
        tabled.block = block;
        // Copied after the other options are set, so that the two runs differ in table_entries
        // alone.
        TestOptions on_demand = tabled;
        on_demand.table_entries = 0;
        const FollowPairsResult a = follow_pairs(talk.view(), pairs, tabled);
        const FollowPairsResult b = follow_pairs(talk.view(), pairs, on_demand);
        CHECK(bytes(a.lag) == bytes(b.lag));
        CHECK(bytes(a.statistic) == bytes(b.statistic));
        CHECK(bytes(a.contrast) == bytes(b.contrast));
        CHECK(bytes(a.distance) == bytes(b.distance));
        CHECK(bytes(a.matched) == bytes(b.matched));
        CHECK(bytes(a.draws) == bytes(b.draws));
        CHECK(bytes(a.hits) == bytes(b.hits));
        CHECK(bytes(a.stopped) == bytes(b.stopped));
    }
}

TEST_CASE("pair_contrasts gives the same bits with and without the distance table") {
    const Talk talk;
    // Counts the lines of unit 2, the same id that pair_contrasts gets below; change both
    // together.
    const std::int64_t n_f = std::count(talk.units.begin(), talk.units.end(), 2);
    const Buffer<std::int64_t> orders = arrangements(n_f, 0, 99, 0, 20);
    const Rows<std::int64_t> rows{orders.data(), orders.n_rows(), orders.n_cols()};
    const Buffer<double> a = pair_contrasts(talk.view(), 1, 2, 9, rows);
    const Buffer<double> b = pair_contrasts(talk.view(), 1, 2, 9, rows, 0);
    CHECK(bytes(a) == bytes(b));
}

TEST_CASE("arrangements within blocks are enumerated once each, from the identity back to it") {
    for (const std::uint64_t block : {0, 1, 2, 3, 5}) {
        const std::uint64_t n = 7;
        // Seven slots split into 7 for block 0, 2+2+2+1 for 2, 3+3+1 for 3 and 5+2 for 5, giving
        // 5040, 8, 36 and 240 arrangements; block 1 leaves one. All lie below the limit of 2^20,
        // so the count is exact.
        const std::vector<SlotBlock> blocks = slot_blocks(n, block);
        const std::uint64_t count = arrangement_count(blocks, 1u << 20);
        std::vector<std::uint64_t> order(n);
        for (std::uint64_t i = 0; i < n; ++i)
            order[i] = i;
        const std::vector<std::uint64_t> identity = order;
        std::set<std::vector<std::uint64_t>> seen;
        // The body runs before the first step so that the identity is recorded too; for block 1 it
        // is the sole arrangement.
        do
            seen.insert(order);
        while (next_arrangement(order.data(), blocks));
        CHECK(seen.size() == count);
        CHECK(order == identity);
    }
    CHECK(arrangement_count(slot_blocks(7, 0), 5039) == 5040);  // 7! > limit: limit + 1
    CHECK(arrangement_count(slot_blocks(7, 0), 5040) == 5040);
    CHECK(arrangement_count(slot_blocks(7, 3), 100) == 6 * 6 * 1);
    // 100000! is far beyond 64 bits, so the count has to stop at the limit instead of multiplying
    // on; 2^62 + 1 still fits.
    CHECK(
        arrangement_count(slot_blocks(100000, 0), std::uint64_t(1) << 62) ==
        (std::uint64_t(1) << 62) + 1
    );
}
