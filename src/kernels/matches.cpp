#include "matches.hpp"

#include <algorithm>
#include <limits>
#include <new>

namespace ovik::kernels {

namespace {

// The marked keys, ascending.
std::vector<std::uint64_t> marked(const std::vector<char>& marks) {
    std::vector<std::uint64_t> keys;
    for (std::uint64_t k = 0; k < marks.size(); ++k)
        if (marks[k])
            keys.push_back(k);
    return keys;
}

std::uint64_t
index_of(std::vector<std::uint64_t>::const_iterator at, const std::vector<std::uint64_t>& v) {
    return static_cast<std::uint64_t>(at - v.begin());
}

}  // namespace

PairMatches::PairMatches(
    const std::vector<std::uint64_t>& follower, const std::vector<std::uint64_t>& leader,
    std::uint64_t lags, LineDistances& distances
)
    : slots_(follower.size()), lags_(lags) {
    if (lags_ != 0 && slots_ > std::numeric_limits<std::uint64_t>::max() / lags_)
        throw std::bad_alloc();
    require_memory(slots_ * lags_, 2 * sizeof(std::uint64_t));  // back and forward keys
    follower_keys_.resize(slots_);
    back_keys_.resize(slots_ * lags_);
    fwd_keys_.resize(slots_ * lags_);
    n_back_.assign(slots_, 0);
    n_fwd_.assign(slots_, 0);
    n_both_.assign(slots_, 0);
    paired_.assign(lags_, 0);
    back_count_.assign(lags_, 0);
    fwd_count_.assign(lags_, 0);
    // The distinct rows met on either side, for the distance table (one mark per distinct row).
    const bool tabled = distances.tabled();
    std::vector<char> leader_met(distances.width()), follower_met(distances.width());
    for (std::uint64_t i = 0; i < slots_; ++i) {
        const std::uint64_t t = follower[i];
        follower_keys_[i] = distances.key(t);
        if (tabled)
            follower_met[follower_keys_[i]] = 1;
        if (leader.empty())
            continue;
        // A lag l has a back match while t − l >= the leader's first position, a forward one
        // while t + l <= its last (positions are distinct: two units never share a line).
        const std::uint64_t first = leader.front(), last = leader.back();
        const std::uint64_t nb = t > first ? std::min(lags_, t - first) : 0;
        const std::uint64_t nf = last > t ? std::min(lags_, last - t) : 0;
        n_back_[i] = nb;
        n_fwd_[i] = nf;
        n_both_[i] = std::min(nb, nf);
        std::uint64_t* back = back_keys_.data() + i * lags_;
        std::uint64_t* fwd = fwd_keys_.data() + i * lags_;
        if (nb > 0) {
            // The latest leader line before t (there is one: first < t), then further back.
            std::uint64_t j =
                index_of(std::upper_bound(leader.begin(), leader.end(), t - 1), leader) - 1;
            for (std::uint64_t l = 1; l <= nb; ++l) {
                while (leader[j] > t - l)
                    --j;
                back[l - 1] = distances.key(leader[j]);
                if (tabled)
                    leader_met[back[l - 1]] = 1;
                ++back_count_[l - 1];
            }
        }
        if (nf > 0) {
            std::uint64_t j =
                index_of(std::lower_bound(leader.begin(), leader.end(), t + 1), leader);
            for (std::uint64_t l = 1; l <= nf; ++l) {
                while (leader[j] < t + l)
                    ++j;
                fwd[l - 1] = distances.key(leader[j]);
                if (tabled)
                    leader_met[fwd[l - 1]] = 1;
                ++fwd_count_[l - 1];
            }
        }
        for (std::uint64_t l = 0; l < n_both_[i]; ++l)
            ++paired_[l];
    }
    // Any follower network can land on any slot: the table needs all of them against every
    // leader line met.
    if (tabled)
        distances.prepare(marked(follower_met), marked(leader_met));
}

}  // namespace ovik::kernels
