#include "ovik/nesting.hpp"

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

// Lines scanned together; their presence bits (kBlock × ⌈n/64⌉ words) stay in cache.
constexpr std::size_t kBlock = 512;

// Finite and > 0, read off the bits: 0 < bits < bits(+inf) holds exactly for the positive
// finite doubles (subnormals included); +0, -0, negatives, ±inf and NaN all fall outside.
inline std::uint64_t present(double x) {
    std::uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return static_cast<std::uint64_t>(u - 1 < 0x7FF0000000000000ull - 1);
}

// n × n counts must be addressable as bytes before anything is allocated.
void check_table_size(std::size_t n) {
    constexpr std::size_t max = std::numeric_limits<std::size_t>::max();
    if (n != 0 && (n > max / n || n * n > max / sizeof(arma::uword)))
        throw std::overflow_error(
            "nesting_candidates: a co-occurrence table of " + std::to_string(n) + " x " +
            std::to_string(n) + " counts is too large to address"
        );
}

/*
 * Count, for every line, its present codes and every pair of them. The input is column-major,
 * so reading a line directly would stride across the whole matrix; instead a block of lines is
 * read column by column into one presence bitset per line, and each line's ascending list of
 * present codes is then taken from its bitset. Only the lower triangle (b, a), b ≥ a, is
 * counted here (column a is contiguous); the caller mirrors it. The counts are integers, so
 * the table equals the one built line by line in any order.
 */
void count_lower(const arma::mat& codes, arma::umat& table) {
    const std::size_t lines = codes.n_rows, n = codes.n_cols;
    const std::size_t words = (n + 63) / 64;  // bitset words per line
    const double* x = codes.memptr();
    arma::uword* t = table.memptr();
    std::vector<std::uint64_t> bits(kBlock * words);
    std::vector<std::size_t> on_line(n);  // present codes of the current line, ascending

    for (std::size_t r0 = 0; r0 < lines; r0 += kBlock) {
        const std::size_t len = std::min(kBlock, lines - r0);
        std::fill(bits.begin(), bits.end(), 0);
        for (std::size_t j = 0; j < n; ++j) {
            const double* col = x + j * lines + r0;
            std::uint64_t* word = bits.data() + j / 64;
            const unsigned shift = j % 64;
            for (std::size_t b = 0; b < len; ++b)
                word[b * words] |= present(col[b]) << shift;
        }
        for (std::size_t b = 0; b < len; ++b) {
            std::size_t m = 0;
            for (std::size_t w = 0; w < words; ++w)
                for (std::uint64_t v = bits[b * words + w]; v != 0; v &= v - 1)
                    on_line[m++] = w * 64 + std::size_t(__builtin_ctzll(v));
            for (std::size_t ia = 0; ia < m; ++ia) {
                arma::uword* col_a = t + on_line[ia] * n;
                ++col_a[on_line[ia]];
                for (std::size_t ib = ia + 1; ib < m; ++ib)
                    ++col_a[on_line[ib]];
            }
        }
    }
}

// Copy the lower triangle onto the upper one, tile by tile so both sides stay in cache.
void mirror_lower(arma::umat& table) {
    constexpr std::size_t tile = 32;
    const std::size_t n = table.n_rows;
    arma::uword* t = table.memptr();
    for (std::size_t a0 = 0; a0 < n; a0 += tile) {
        const std::size_t a1 = std::min(n, a0 + tile);
        for (std::size_t b0 = a0; b0 < n; b0 += tile) {
            const std::size_t b1 = std::min(n, b0 + tile);
            for (std::size_t b = b0; b < b1; ++b)
                for (std::size_t a = a0; a < std::min(a1, b); ++a)
                    t[a + b * n] = t[b + a * n];
        }
    }
}

arma::umat index_pairs(const std::vector<arma::uword>& flat) {
    const std::size_t rows = flat.size() / 2;
    arma::umat out(rows, 2, arma::fill::none);
    for (std::size_t r = 0; r < rows; ++r) {
        out(r, 0) = flat[2 * r];
        out(r, 1) = flat[2 * r + 1];
    }
    return out;
}

}  // namespace

NestingCandidates
nesting_candidates(const arma::mat& codes, double threshold, std::int32_t min_rows) {
    if (!(threshold > 0.0 && threshold <= 1.0))
        throw std::invalid_argument("nesting_candidates: threshold must be in (0, 1]");
    if (min_rows < 0)
        throw std::invalid_argument("nesting_candidates: min_rows must be >= 0");

    const std::size_t n = codes.n_cols;
    check_table_size(n);

    NestingCandidates out;
    out.cooccurrence.zeros(n, n);
    count_lower(codes, out.cooccurrence);
    mirror_lower(out.cooccurrence);

    // The table is symmetric, so (i, j) is read as (j, i): down column i, contiguously.
    const arma::uword* t = out.cooccurrence.memptr();
    auto count = [t, n](std::size_t i, std::size_t j) { return t[j + i * n]; };

    // flag[i * n + j]: codes i and j are duplicates.
    std::vector<unsigned char> flag(n * n, 0);
    std::vector<arma::uword> duplicates;
    for (std::size_t i = 0; i < n; ++i) {
        const arma::uword ci = count(i, i);
        if (ci == 0)
            continue;
        for (std::size_t j = i + 1; j < n; ++j) {
            const arma::uword e = count(i, j);
            if (e == ci && e == count(j, j)) {
                duplicates.push_back(i);
                duplicates.push_back(j);
                flag[i * n + j] = 1;
                flag[j * n + i] = 1;
            }
        }
    }

    const arma::uword least = std::max<arma::uword>(arma::uword(min_rows), 1);
    std::vector<arma::uword> pairs;
    std::vector<double> containment;
    for (std::size_t s = 0; s < n; ++s) {
        const arma::uword c = count(s, s);
        if (c < least)
            continue;
        for (std::size_t p = 0; p < n; ++p) {
            if (p == s || flag[s * n + p])
                continue;
            const arma::uword e = count(s, p);
            const double share = double(e) / double(c);
            if (share >= threshold && count(p, p) > e) {
                pairs.push_back(s);
                pairs.push_back(p);
                containment.push_back(share);
            }
        }
    }

    out.pairs = index_pairs(pairs);
    out.containment = arma::vec(containment);
    out.duplicates = index_pairs(duplicates);
    return out;
}

}  // namespace ovik::nesting
