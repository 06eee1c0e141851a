#pragma once
#include <cstdint>

namespace ovik::adjacency {

/**
 * Pair count n·(n−1)/2 (n·(n+1)/2 with the diagonal) of a count that may come from a 64-bit
 * size. Equal to the 32-bit formula wherever that does not overflow.
 *
 * @param caller  public function named in the error message.
 * @param what    argument named in the error message ("n", "len", "len(v)").
 * @throws std::overflow_error when the product leaves the signed 32-bit range.
 */
std::int32_t
checked_pair_count(std::int64_t n, bool diagonal, const char* caller, const char* what);

/**
 * Pair count of a 32-bit n, n·(n−1)/2 or n·(n+1)/2 with the diagonal: checked_pair_count with
 * the argument named "n". Negative n is not rejected.
 *
 * @param caller  public function named in the error message.
 * @throws std::overflow_error when the product leaves the signed 32-bit range.
 */
std::int32_t upper_pair_count(std::int32_t n, bool diagonal, const char* caller);

}  // namespace ovik::adjacency
