#pragma once
// The matches of one ordered pair (leader, follower), fixed by the line positions, and the sums
// of a sweep over them for any arrangement of the follower's networks.
#include "distances.hpp"
#include "kernels.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace ovik::kernels {

/*
 * Follower slot i is the follower's i-th line, at position t_i. At lag l = 1 … L:
 *   back(i, l) = the leader's latest line at a position <= t_i − l,
 *   fwd(i, l)  = the leader's earliest line at a position >= t_i + l.
 * Both move away from t_i as l grows and exist for a prefix of the lags: slot i has a back
 * match at l = 1 … n_back[i] (the distance to the leader's first line, at most L), a forward
 * one at 1 … n_fwd[i], both at 1 … n_both[i]. Only the networks move under a permutation, so
 * the matches are found once: O(slots · L) keys, never a slots × leader-lines matrix.
 */
class PairMatches {
  public:
    /// `follower` and `leader`: the two units' lines, ascending; `lags`: L.
    PairMatches(
        const std::vector<std::uint64_t>& follower, const std::vector<std::uint64_t>& leader,
        std::uint64_t lags, LineDistances& distances
    );

    std::uint64_t slots() const { return slots_; }
    std::uint64_t lags() const { return lags_; }
    /// Lines with both matches at lag l + 1, for l = 0 … L−1.
    const std::vector<std::int64_t>& paired() const { return paired_; }
    const std::vector<std::int64_t>& back_count() const { return back_count_; }
    const std::vector<std::int64_t>& fwd_count() const { return fwd_count_; }

    /*
     * sums[l] = Σ over slots i with both matches at lag l + 1, in slot order, of
     * dist(f_order[i], fwd) − dist(f_order[i], back): the numerator of C(l + 1) when slot i holds
     * the follower's network order[i].
     */
    template <typename Dist>
    void contrast_sums(const Dist& dist, const std::uint64_t* order, double* sums) const {
        std::fill(sums, sums + lags_, 0.0);
        for (std::uint64_t i = 0; i < slots_; ++i) {
            const std::uint64_t from = follower_keys_[order[i]];
            const std::uint64_t* back = back_keys_.data() + i * lags_;
            const std::uint64_t* fwd = fwd_keys_.data() + i * lags_;
            const std::uint64_t both = n_both_[i];
            if constexpr (Dist::costly) {
                // Neighbouring lags mostly meet the same leader lines: compute each once.
                std::uint64_t last_back = ~std::uint64_t(0), last_fwd = ~std::uint64_t(0);
                double d_back = 0.0, d_fwd = 0.0;
                for (std::uint64_t l = 0; l < both; ++l) {
                    if (fwd[l] != last_fwd) {
                        last_fwd = fwd[l];
                        d_fwd = dist(from, last_fwd);
                    }
                    if (back[l] != last_back) {
                        last_back = back[l];
                        d_back = dist(from, last_back);
                    }
                    sums[l] += d_fwd - d_back;
                }
            } else {
                for (std::uint64_t l = 0; l < both; ++l)
                    sums[l] += dist(from, fwd[l]) - dist(from, back[l]);
            }
        }
    }

    /// back_sums[l], fwd_sums[l]: Σ in slot order of the distance from the slot's own network
    /// to its back (forward) match at lag l + 1, over the slots that have one.
    template <typename Dist>
    void distance_sums(const Dist& dist, double* back_sums, double* fwd_sums) const {
        std::fill(back_sums, back_sums + lags_, 0.0);
        std::fill(fwd_sums, fwd_sums + lags_, 0.0);
        for (std::uint64_t i = 0; i < slots_; ++i) {
            const std::uint64_t from = follower_keys_[i];
            const std::uint64_t* back = back_keys_.data() + i * lags_;
            const std::uint64_t* fwd = fwd_keys_.data() + i * lags_;
            for (std::uint64_t l = 0; l < n_back_[i]; ++l)
                back_sums[l] += dist(from, back[l]);
            for (std::uint64_t l = 0; l < n_fwd_[i]; ++l)
                fwd_sums[l] += dist(from, fwd[l]);
        }
    }

  private:
    std::uint64_t slots_ = 0;
    std::uint64_t lags_ = 0;
    std::vector<std::uint64_t> follower_keys_;  // slots
    std::vector<std::uint64_t> back_keys_;      // slots × L, valid below n_back
    std::vector<std::uint64_t> fwd_keys_;       // slots × L, valid below n_fwd
    std::vector<std::uint64_t> n_back_, n_fwd_, n_both_;
    std::vector<std::int64_t> paired_, back_count_, fwd_count_;  // L each
};

}  // namespace ovik::kernels
