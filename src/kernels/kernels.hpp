#pragma once
// The compiled kernels of the zavorer package (its private module zavorer._kernels): plain
// C++17 over row-major views of the caller's arrays, no Armadillo, no Python.
#include <cstdint>
#include <functional>
#include <memory>

namespace ovik::kernels {

/** A read-only run of `size` contiguous values owned by the caller. */
template <typename T>
struct Span {
    const T* data = nullptr;
    std::uint64_t size = 0;

    const T& operator[](std::uint64_t i) const { return data[i]; }
};

/** A read-only row-major matrix owned by the caller: element (i, j) is data[i·n_cols + j]. */
template <typename T>
struct Rows {
    const T* data = nullptr;
    std::uint64_t n_rows = 0;
    std::uint64_t n_cols = 0;

    const T* row(std::uint64_t i) const { return data + i * n_cols; }
};

/// Throw std::bad_alloc when count·bytes_each leaves 64 bits or exceeds the machine's memory:
/// refused up front rather than over-committed, paged and hung.
void require_memory(std::uint64_t count, std::uint64_t bytes_each);

/**
 * A fresh array of rows × cols values (row-major), owned until release() hands it over; its
 * memory is freed with delete[].
 */
template <typename T>
class Buffer {
  public:
    Buffer() = default;
    /// @throws std::bad_alloc when the size leaves 64 bits or exceeds the machine's memory.
    Buffer(std::uint64_t rows, std::uint64_t cols);

    T* data() { return data_.get(); }
    const T* data() const { return data_.get(); }
    T* row(std::uint64_t i) { return data_.get() + i * n_cols_; }
    std::uint64_t n_rows() const { return n_rows_; }
    std::uint64_t n_cols() const { return n_cols_; }
    T* release() { return data_.release(); }

  private:
    std::unique_ptr<T[]> data_;
    std::uint64_t n_rows_ = 0;
    std::uint64_t n_cols_ = 0;
};

/** One conversation: every line's network (row = the line's position) and its unit. */
struct Conversation {
    Rows<double> networks;
    Span<std::int64_t> units;
};

/** The ordered pairs to test, one entry each. */
struct PairRequests {
    Span<std::int64_t> leaders;
    Span<std::int64_t> followers;
    Span<std::int64_t> draws;
    Span<std::uint64_t> seeds;
};

/** Distances between distinct networks are tabled up to this many entries (16 MiB). */
inline constexpr std::uint64_t default_table_entries = std::uint64_t(1) << 21;

struct TestOptions {
    std::int64_t max_lag = 1;
    std::int64_t stop_after = 0;
    std::int64_t block = 0;
    /// Most entries of the table of distances between distinct networks; above it they are
    /// computed as needed. Either way the results are the same bits.
    std::uint64_t table_entries = default_table_entries;
    /// When set, called before every pair and every few tens of milliseconds of draws; an
    /// exception it throws ends the call (the module checks for signals there).
    std::function<void()> checkpoint;
};

/** The results of follow_pairs: one row per pair; L = max_lag. */
struct FollowPairsResult {
    Buffer<std::int64_t> lag;      ///< (m): the best lag l*, 0 without a finite contrast
    Buffer<double> statistic;      ///< (m): S = the largest finite C(l), NaN without one
    Buffer<double> contrast;       ///< (m, L): C(1 … L), NaN where no line has both matches
    Buffer<std::int64_t> paired;   ///< (m, L): lines with both matches at each lag
    Buffer<double> distance;       ///< (m, 2L+1): d(−L … +L), NaN where nothing matched
    Buffer<std::int64_t> matched;  ///< (m, 2L+1): lines matched at each lag
    Buffer<std::int64_t> draws;    ///< (m): arrangements evaluated
    Buffer<std::int64_t> hits;     ///< (m): arrangements that reached S
    Buffer<bool> exact;            ///< (m): every arrangement was enumerated
    Buffer<bool> stopped;          ///< (m): the draws stopped after stop_after hits
};

/**
 * The sweep and the permutation test of "who follows whom" for every requested ordered pair
 * of one conversation (definitions in the Python docstring of zavorer._kernels.follow_pairs).
 *
 * @throws std::invalid_argument for inconsistent shapes, a unit index out of range, a pair of
 *         one unit with itself, max_lag < 1, negative draws, stop_after or block, or a network
 *         value that is not finite (message: "follow_pairs: ...").
 * @throws std::bad_alloc when the results or the work space cannot be allocated.
 */
FollowPairsResult follow_pairs(
    const Conversation& conversation, const PairRequests& pairs, const TestOptions& options
);

/**
 * The arrangements that random draws first … first+count−1 of a test use, row k holding draw
 * first+k: row[i] is the slot whose network goes to slot i.
 *
 * @throws std::invalid_argument for a negative n, block, first or count ("arrangements: ...").
 * @throws std::bad_alloc when count·n values cannot be allocated.
 */
Buffer<std::int64_t> arrangements(
    std::int64_t n, std::int64_t block, std::uint64_t seed, std::int64_t first, std::int64_t count
);

/**
 * C(1 … max_lag) of one pair for each given arrangement of the follower's lines (rows of
 * `orders`, as from arrangements()).
 *
 * @throws std::invalid_argument as follow_pairs does, and when a row of `orders` is not an
 *         arrangement of the follower's slots ("pair_contrasts: ...").
 */
Buffer<double> pair_contrasts(
    const Conversation& conversation, std::int64_t leader, std::int64_t follower,
    std::int64_t max_lag, Rows<std::int64_t> orders,
    std::uint64_t table_entries = default_table_entries
);

}  // namespace ovik::kernels
