#pragma once
#include "ovik/armadillo.hpp"
#include "ovik/layout.hpp"

#include <cstdint>

namespace ovik::nesting {

/**
 * What nesting_candidates found in a lines × codes matrix. Code indices are 0-based column
 * positions of the input. The kernel hands over row-major blocks, counts and indices as int64
 * (NestingCandidateBlocks); the function on Armadillo types gives Armadillo matrices
 * (NestingCandidates).
 */
template <typename Counts, typename Values>
struct NestingCandidatesOf {
    /// n × n: (i, i) = lines on which code i is present, (i, j) = lines with both; symmetric.
    Counts cooccurrence;
    /// k × 2: (sub, parent) per row, ordered by sub, then parent.
    Counts pairs;
    /// k (× 1): cooccurrence(sub, parent) / cooccurrence(sub, sub) of the pair in the same row.
    Values containment;
    /// m × 2: (i, j), i < j, codes present on exactly the same lines; ordered by i, then j.
    Counts duplicates;
};

using NestingCandidateBlocks = NestingCandidatesOf<Block<std::int64_t>, Block<double>>;
using NestingCandidates = NestingCandidatesOf<arma::umat, arma::vec>;

/**
 * Codes that are (nearly) always coded on lines that also carry another code.
 *
 * A value is present when it is finite and > 0; 0, negatives, NaN and ±inf are absent.
 * Codes present on the same non-empty set of lines are duplicates and never form a pair.
 * Otherwise (sub, parent) is a pair when the sub is present on c ≥ max(min_rows, 1) lines,
 * at least `threshold` of them (e/c in double precision, e the lines shared) carry the parent,
 * and the parent is present on more than e lines.
 *
 * Working memory beyond the result: n² flag bytes and one list of present codes of capacity n.
 *
 * @param codes      lines × codes, row-major, 0/1 flags or counts; either extent may be 0.
 * @param threshold  smallest containment reported, in (0, 1].
 * @param min_rows   smallest number of lines a sub must be present on, ≥ 0.
 * @return           the co-occurrence table, the pairs with their containment, the duplicates.
 * @throws std::invalid_argument threshold outside (0, 1] or NaN; min_rows < 0.
 * @throws std::overflow_error   when n × n counts cannot be addressed in memory.
 * @throws std::bad_alloc        when the n × n tables cannot be allocated.
 */
NestingCandidateBlocks
nesting_candidates(RowMajorView codes, double threshold, std::int32_t min_rows);

/**
 * The same on an Armadillo matrix (by way of a row-major copy).
 *
 * @param codes      lines × codes.
 * @param threshold  in (0, 1].
 * @param min_rows   ≥ 0.
 * @return  the findings as Armadillo matrices.
 */
NestingCandidates
nesting_candidates(const arma::mat& codes, double threshold, std::int32_t min_rows);

}  // namespace ovik::nesting
