#pragma once
// The nesting rule on a co-occurrence table, written once: nesting_candidates applies it to the
// table it counts, and the zavorer package's kernels to a table summed over parts of the lines
// (counts add up exactly over any split, so the parts give the result of the whole).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ovik::nesting::rule {

/// Pairs (sub, parent) and duplicates (i, j), stored one index after the other.
struct Found {
    std::vector<std::int64_t> pairs;
    std::vector<double> containment;
    std::vector<std::int64_t> duplicates;
};

/*
 * t: n × n row-major counts, (i, i) the lines on which code i is present and (i, j) those with
 * both. Codes present on the same non-empty set of lines are duplicates and never a pair;
 * otherwise (sub, parent) is a pair when the sub is present on c ≥ max(min_rows, 1) lines, at
 * least `threshold` of them (e/c in double precision) carry the parent, and the parent is
 * present on more than e lines. The caller checks threshold and min_rows.
 */
inline Found apply(const std::int64_t* t, std::size_t n, double threshold, std::int32_t min_rows) {
    auto count = [t, n](std::size_t i, std::size_t j) { return t[i * n + j]; };
    Found out;
    // flag[i * n + j]: codes i and j are duplicates.
    std::vector<unsigned char> flag(n * n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t ci = count(i, i);
        if (ci == 0)
            continue;
        for (std::size_t j = i + 1; j < n; ++j) {
            const std::int64_t e = count(i, j);
            if (e == ci && e == count(j, j)) {
                out.duplicates.push_back(std::int64_t(i));
                out.duplicates.push_back(std::int64_t(j));
                flag[i * n + j] = 1;
                flag[j * n + i] = 1;
            }
        }
    }
    const std::int64_t least = std::max<std::int64_t>(min_rows, 1);
    for (std::size_t s = 0; s < n; ++s) {
        const std::int64_t c = count(s, s);
        if (c < least)
            continue;
        for (std::size_t p = 0; p < n; ++p) {
            if (p == s || flag[s * n + p])
                continue;
            const std::int64_t e = count(s, p);
            const double share = double(e) / double(c);
            if (share >= threshold && count(p, p) > e) {
                out.pairs.push_back(std::int64_t(s));
                out.pairs.push_back(std::int64_t(p));
                out.containment.push_back(share);
            }
        }
    }
    return out;
}

}  // namespace ovik::nesting::rule
