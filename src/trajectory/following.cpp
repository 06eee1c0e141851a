#include "ovik/trajectory.hpp"

#include "../common/adapter.hpp"
#include "sizes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace ovik::trajectory {

namespace {

void require_times(
    const char* caller, const char* times_name, VectorView times, const char* pts_name,
    RowMajorView pts
) {
    if (times.n_elem < pts.n_rows)
        throw std::invalid_argument(
            std::string(caller) + ": " + times_name + " has " + std::to_string(times.n_elem) +
            " entries but " + pts_name + " has " + std::to_string(pts.n_rows) + " rows"
        );
}

/*
 * The match of a target is found by scanning times_b from entry 0 while target >= times_b[k]
 * and taking the entry before the stop. A NaN in times_b stops every scan there, so only the
 * prefix before the first NaN matters; within it, the scan passes entry k exactly when target
 * is at least the running maximum of times_b[0..k]. The running maximum is non-decreasing,
 * so the stop is the first position whose running maximum exceeds the target: a binary
 * search that agrees with the scan for any order of times, ±inf included.
 */
class MatchIndex {
  public:
    explicit MatchIndex(VectorView times_b, arma::uword n_b) {
        runmax_.reserve(n_b);
        double top = -std::numeric_limits<double>::infinity();
        for (arma::uword k = 0; k < n_b; ++k) {
            const double v = times_b[k];
            if (std::isnan(v))
                break;
            if (k == 0 || v > top)
                top = v;
            runmax_.push_back(top);
        }
    }

    /** Matched row of B for a target, or −1 when the scan stops at entry 0 (or target NaN). */
    std::int64_t match(double target) const {
        if (std::isnan(target))
            return -1;
        const auto stop = std::upper_bound(runmax_.begin(), runmax_.end(), target);
        return std::int64_t(stop - runmax_.begin()) - 1;
    }

  private:
    std::vector<double> runmax_;
};

// A matched pair needs x and y of both points: Armadillo's own bounds check raises its error
// on the same element access, (0, 1) of a row with fewer than two columns.
[[noreturn]] void second_coordinate_missing(arma::uword cols) {
    // Built only to raise Armadillo's message, word for word (callers rely on its text).
    const arma::mat row(1, cols, arma::fill::zeros);
    const double y = row(0, 1);
    (void)y;
    throw std::logic_error("unreachable: Armadillo accepted a missing column");
}

struct LagSum {
    double mean = 0.0;
    std::int64_t count = 0;
};

LagSum lag_sum(
    RowMajorView pts_a, RowMajorView pts_b, VectorView times_a, const MatchIndex& index,
    std::int32_t delta
) {
    const arma::uword n_a = pts_a.n_rows;
    const double shift = double(delta);
    const bool two_columns = pts_a.n_cols >= 2 && pts_b.n_cols >= 2;
    double sum = 0.0;
    std::int64_t count = 0;
    for (arma::uword j = 0; j < n_a; ++j) {
        const std::int64_t k = index.match(times_a[j] - shift);
        if (k < 0)
            continue;
        if (!two_columns)
            second_coordinate_missing(std::min(pts_a.n_cols, pts_b.n_cols));
        const double* a = pts_a.row(j);
        const double* b = pts_b.row(arma::uword(k));
        const double dx = a[0] - b[0];
        const double dy = a[1] - b[1];
        sum += std::sqrt(dx * dx + dy * dy);
        ++count;
    }
    LagSum out;
    out.count = count;
    out.mean = count > 0 ? sum / double(count) : 0.0;
    return out;
}

}  // namespace

SignedTurnLag signed_turn_lag(
    RowMajorView pts_a, RowMajorView pts_b, VectorView times_a, VectorView times_b,
    std::int32_t delta
) {
    require_times("signed_turn_lag", "times_a", times_a, "pts_a", pts_a);
    require_times("signed_turn_lag", "times_b", times_b, "pts_b", pts_b);
    SignedTurnLag out;
    if (pts_a.n_rows == 0 || pts_b.n_rows == 0)
        return out;
    const MatchIndex index(times_b, pts_b.n_rows);
    const LagSum s = lag_sum(pts_a, pts_b, times_a, index, delta);
    out.mean_distance = s.mean;
    out.valid_count = std::int32_t(s.count);
    return out;
}

SignedTurnLagSweep sweep_signed_turn_lags(
    RowMajorView pts_a, RowMajorView pts_b, VectorView times_a, VectorView times_b,
    std::int32_t max_lag
) {
    require_times("sweep_signed_turn_lags", "times_a", times_a, "pts_a", pts_a);
    require_times("sweep_signed_turn_lags", "times_b", times_b, "pts_b", pts_b);

    const std::int64_t L = max_lag > 1 ? std::int64_t(max_lag) : 1;
    const std::uint64_t n_lags = std::uint64_t(2 * L + 1);
    // Three 8-byte entries per lag; a range that cannot fit ends here, before any work.
    require_memory(checked_bytes(n_lags, 3 * sizeof(double)));

    SignedTurnLagSweep out;
    out.lags.resize(n_lags);
    out.mean_distances.zeros(n_lags);
    out.valid_counts.resize(n_lags, 0);

    const bool empty = pts_a.n_rows == 0 || pts_b.n_rows == 0;
    const MatchIndex index(times_b, empty ? 0 : pts_b.n_rows);
    double best = std::numeric_limits<double>::infinity();
    std::int64_t best_lag = 0;
    for (std::uint64_t i = 0; i < n_lags; ++i) {
        const std::int64_t lag = -L + std::int64_t(i);
        out.lags[i] = lag;
        if (empty)
            continue;
        const LagSum s = lag_sum(pts_a, pts_b, times_a, index, std::int32_t(lag));
        out.mean_distances[i] = s.mean;
        out.valid_counts[i] = s.count;
        // Strictly smaller: ties keep the most negative lag, a NaN mean never wins.
        if (s.count > 0 && s.mean < best) {
            best = s.mean;
            best_lag = lag;
        }
    }
    out.best_lag = std::int32_t(best_lag);
    out.min_mean_distance = std::isinf(best) ? 0.0 : best;
    return out;
}

SignedTurnLag signed_turn_lag(
    const arma::mat& pts_a, const arma::mat& pts_b, const arma::vec& times_a,
    const arma::vec& times_b, std::int32_t delta
) {
    return signed_turn_lag(
        adapt::rows(pts_a), adapt::rows(pts_b), adapt::view(times_a), adapt::view(times_b), delta
    );
}

SignedTurnLagSweep sweep_signed_turn_lags(
    const arma::mat& pts_a, const arma::mat& pts_b, const arma::vec& times_a,
    const arma::vec& times_b, std::int32_t max_lag
) {
    return sweep_signed_turn_lags(
        adapt::rows(pts_a), adapt::rows(pts_b), adapt::view(times_a), adapt::view(times_b), max_lag
    );
}

}  // namespace ovik::trajectory
