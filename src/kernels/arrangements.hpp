#pragma once
// Arrangements of a follower's slots within blocks: drawn at random, one generator per draw,
// or enumerated one after another.
#include <cstdint>
#include <vector>

namespace ovik::kernels {

/** Slots [begin, end) permuted among themselves. */
struct SlotBlock {
    std::uint64_t begin;
    std::uint64_t end;
};

/// Consecutive blocks of `block` slots of n (the last may be shorter); one block of all n
/// when block is 0 or at least n.
std::vector<SlotBlock> slot_blocks(std::uint64_t n, std::uint64_t block);

/// Π over blocks of (block size)! when it is at most `limit` (< 2^63), else limit + 1.
std::uint64_t arrangement_count(const std::vector<SlotBlock>& blocks, std::uint64_t limit);

/*
 * Random draw k of the stream `seed` into order[0 … n): from the identity, a Fisher–Yates
 * shuffle of each block in turn (j from its last slot down to its second, swapped with a
 * uniform slot among the first j + 1), the numbers from Xoshiro256(seed, k).
 */
void draw_arrangement(
    std::uint64_t* order, std::uint64_t n, const std::vector<SlotBlock>& blocks, std::uint64_t seed,
    std::uint64_t k
);

/// The next arrangement in an enumeration that starts from the identity: the first block
/// steps through its permutations in lexicographic order, carrying into the next block when
/// it wraps around. False (and the identity again) after the last one.
bool next_arrangement(std::uint64_t* order, const std::vector<SlotBlock>& blocks);

}  // namespace ovik::kernels
