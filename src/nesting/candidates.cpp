#include "ovik/nesting.hpp"

#include "../common/adapter.hpp"
#include "../common/lanes.hpp"
#include "rule.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace ovik::nesting {

namespace {

using lanes::u64x2;

// Bits of the largest finite double, 0x7FEFFFFFFFFFFFFF, less one more: see present().
constexpr std::uint64_t kBelowInf = 0x7FF0000000000000ull - 1;

// Finite and > 0, read off the bits: 0 < bits < bits(+inf) holds exactly for the positive
// finite doubles (subnormals included); +0, -0, negatives, ±inf and NaN all fall outside.
// Reading the bits keeps the test independent of the floating-point environment.
inline bool present(double x) {
    std::uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return u - 1 < kBelowInf;
}

/*
 * The same test on two lanes, answered in the top bit of each: a = bits − 1 is below kBelowInf
 * (unsigned) exactly when a's top bit is clear and a − kBelowInf, with both below 2^63, is
 * negative. SSE2 has no unsigned 64-bit compare; two subtractions and a mask do it.
 */
inline u64x2 present_top_bit(const double* p) {
    u64x2 bits;
    std::memcpy(&bits, p, sizeof bits);
    const u64x2 a = bits - 1;
    return ~a & (a - kBelowInf);
}

// Codes read per presence test: one cache line of the line's values.
constexpr std::size_t kGroup = 8;

// How far ahead of the scan to ask for the input: the hardware prefetcher alone leaves the
// scan well short of the memory's speed.
constexpr std::uintptr_t kPrefetchBytes = 4096;

/*
 * The present codes of one line, in ascending order, into `on`; returns their number. Lines
 * are mostly sparse, so a group of kGroup values is first tested as a whole and only a group
 * with a present value is looked at one by one.
 */
std::size_t present_codes(const double* x, std::size_t n, std::size_t* on) {
    std::size_t m = 0, k = 0;
    for (; k + kGroup <= n; k += kGroup) {
        // An address past the end is harmless: a prefetch never faults.
        __builtin_prefetch(
            reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(x + k) + kPrefetchBytes)
        );
        u64x2 any = present_top_bit(x + k);
        for (std::size_t g = lanes::width; g < kGroup; g += lanes::width)
            any |= present_top_bit(x + k + g);
        if (((any[0] | any[1]) >> 63) == 0)
            continue;
        for (std::size_t g = k; g < k + kGroup; ++g)
            if (present(x[g]))
                on[m++] = g;
    }
    for (; k < n; ++k)
        if (present(x[k]))
            on[m++] = k;
    return m;
}

// n × n counts must be addressable as bytes before anything is allocated.
void check_table_size(std::size_t n) {
    constexpr std::size_t max = std::numeric_limits<std::size_t>::max();
    if (n != 0 && (n > max / n || n * n > max / sizeof(std::int64_t)))
        throw std::overflow_error(
            "nesting_candidates: a co-occurrence table of " + std::to_string(n) + " x " +
            std::to_string(n) + " counts is too large to address"
        );
}

/*
 * Count, line by line, the present codes and every pair of them. Lines are rows of the
 * row-major input, so each is read contiguously once. Only the upper triangle (a, b), a ≤ b,
 * is counted here (row a is contiguous); the caller mirrors it. The counts are integers, so
 * the table equals the one built in any order.
 */
void count_upper(RowMajorView codes, Block<std::int64_t>& table) {
    const std::size_t n = codes.n_cols;
    std::int64_t* t = table.data();
    std::vector<std::size_t> on_line(n);  // present codes of the current line, ascending
    for (std::size_t line = 0; line < codes.n_rows; ++line) {
        const std::size_t m = present_codes(codes.row(line), n, on_line.data());
        for (std::size_t ia = 0; ia < m; ++ia) {
            std::int64_t* row_a = t + on_line[ia] * n;
            ++row_a[on_line[ia]];
            for (std::size_t ib = ia + 1; ib < m; ++ib)
                ++row_a[on_line[ib]];
        }
    }
}

/*
 * Copy the upper triangle onto the lower one, a band of rows at a time: the rectangle right of
 * the band's diagonal tile is transposed below it, and the tile itself is mirrored in place.
 */
void mirror_upper(Block<std::int64_t>& table) {
    constexpr std::size_t band = 32;
    const std::size_t n = table.n_rows();
    std::int64_t* t = table.data();
    for (std::size_t a0 = 0; a0 < n; a0 += band) {
        const std::size_t a1 = std::min(n, a0 + band);
        for (std::size_t b = a0 + 1; b < a1; ++b)
            for (std::size_t a = a0; a < b; ++a)
                t[b * n + a] = t[a * n + b];
        adapt::transpose(t + a0 * n + a1, n, a1 - a0, n - a1, t + a1 * n + a0, n);
    }
}

// Index pairs, stored one after the other, as the rows of a k × 2 block.
Block<std::int64_t> index_pairs(const std::vector<std::int64_t>& flat) {
    Block<std::int64_t> out(flat.size() / 2, 2);
    std::copy(flat.begin(), flat.end(), out.data());
    return out;
}

}  // namespace

NestingCandidateBlocks
nesting_candidates(RowMajorView codes, double threshold, std::int32_t min_rows) {
    if (!(threshold > 0.0 && threshold <= 1.0))
        throw std::invalid_argument("nesting_candidates: threshold must be in (0, 1]");
    if (min_rows < 0)
        throw std::invalid_argument("nesting_candidates: min_rows must be >= 0");

    const std::size_t n = codes.n_cols;
    check_table_size(n);

    NestingCandidateBlocks out;
    out.cooccurrence = Block<std::int64_t>(n, n);
    std::fill(out.cooccurrence.data(), out.cooccurrence.data() + n * n, 0);
    count_upper(codes, out.cooccurrence);
    mirror_upper(out.cooccurrence);

    const rule::Found found = rule::apply(out.cooccurrence.data(), n, threshold, min_rows);
    out.pairs = index_pairs(found.pairs);
    out.containment = Block<double>(found.containment.size(), 1);
    std::copy(found.containment.begin(), found.containment.end(), out.containment.data());
    out.duplicates = index_pairs(found.duplicates);
    return out;
}

NestingCandidates
nesting_candidates(const arma::mat& codes, double threshold, std::int32_t min_rows) {
    return adapt::arma_record(nesting_candidates(adapt::rows(codes), threshold, min_rows));
}

}  // namespace ovik::nesting
