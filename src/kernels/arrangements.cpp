/*
 * Cuts a follower's slots into blocks, counts the orders that keep each slot within its block, and
 * produces such orders at random or in sequence. A random draw depends on the seed and draw number
 * alone, so it can be repeated without the draws before it, while enumeration keeps its state in
 * the order array itself.
 */
#include "arrangements.hpp"

#include "kernels.hpp"
#include "random.hpp"

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>

namespace ovik::kernels {

std::vector<SlotBlock> slot_blocks(std::uint64_t n, std::uint64_t block) {
    // Block 0 becomes n, since a step of 0 would never end the loop; n = 7 with block = 3 gives
    // [0, 3), [3, 6), [6, 7).
    const std::uint64_t size = (block == 0 || block >= n) ? n : block;
    std::vector<SlotBlock> out;
    for (std::uint64_t b = 0; b < n; b += size)
        out.push_back({b, std::min(b + size, n)});
    return out;
}

std::uint64_t arrangement_count(const std::vector<SlotBlock>& blocks, std::uint64_t limit) {
    std::uint64_t count = 1;
    for (const SlotBlock& b : blocks)
        for (std::uint64_t j = 2; j <= b.end - b.begin; ++j) {
            // Dividing first keeps the product from wrapping. One block of 4 slots with limit 10
            // counts 1, 2, 6, then 6 > 10 / 4 returns 11.
            if (count > limit / j)
                return limit + 1;
            count *= j;
        }
    return count;
}

void draw_arrangement(
    std::uint64_t* order, std::uint64_t n, const std::vector<SlotBlock>& blocks, std::uint64_t seed,
    std::uint64_t k
) {
    std::iota(order, order + n, std::uint64_t(0));
    Xoshiro256 generator(seed, k);
    for (const SlotBlock& b : blocks)
        for (std::uint64_t j = b.end - b.begin; j-- > 1;)
            std::swap(order[b.begin + j], order[b.begin + generator.below(j + 1)]);
}

bool next_arrangement(std::uint64_t* order, const std::vector<SlotBlock>& blocks) {
    // A block that wraps is left ascending again, which is the carry: two blocks of 2 go 0123,
    // 1023, 0132, 1032, then 0123 with false.
    for (const SlotBlock& b : blocks)
        if (std::next_permutation(order + b.begin, order + b.end))
            return true;
    return false;
}

Buffer<std::int64_t> arrangements(
    std::int64_t n, std::int64_t block, std::uint64_t seed, std::int64_t first, std::int64_t count
) {
    const std::pair<const char*, std::int64_t> sizes[] = {
        {"n", n}, {"block", block}, {"first", first}, {"count", count}};
    for (const auto& [name, value] : sizes)
        if (value < 0)
            throw std::invalid_argument(
                std::string("arrangements: ") + name + " must be >= 0, not " + std::to_string(value)
            );
    const auto rows = static_cast<std::uint64_t>(count), size = static_cast<std::uint64_t>(n);
    Buffer<std::int64_t> out(rows, size);
    const std::vector<SlotBlock> blocks = slot_blocks(size, static_cast<std::uint64_t>(block));
    std::vector<std::uint64_t> order(size);
    for (std::uint64_t r = 0; r < rows; ++r) {
        // first + r < 2^63 + 2^63: no wrap in 64 unsigned bits.
        draw_arrangement(order.data(), order.size(), blocks, seed, std::uint64_t(first) + r);
        std::copy(order.begin(), order.end(), out.row(r));
    }
    return out;
}

}  // namespace ovik::kernels
