#pragma once
// The random arrangements of a permutation test: each draw has a generator of its own, seeded
// from (seed, draw) alone, so that draw k is the same whatever else is asked for and wherever.
#include <cstdint>

namespace ovik::kernels {

/** SplitMix64's finaliser (Stafford's mix 13): a bijection of 64-bit words. */
inline std::uint64_t mix64(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

/** SplitMix64 (Steele, Lea and Flood 2014): a Weyl sequence through mix64. */
struct SplitMix64 {
    static constexpr std::uint64_t gamma = 0x9E3779B97F4A7C15ULL;
    std::uint64_t state;

    std::uint64_t next() {
        state += gamma;
        return mix64(state);
    }
};

/*
 * xoshiro256** 1.0 (Blackman and Vigna 2018). The generator of draw k of a stream `seed`:
 * a SplitMix64 started at seed ^ SplitMix64{k}.next() gives the four state words.
 */
class Xoshiro256 {
  public:
    Xoshiro256(std::uint64_t seed, std::uint64_t draw) {
        SplitMix64 sm{seed ^ SplitMix64{draw}.next()};
        for (std::uint64_t& word : s_)
            word = sm.next();
    }

    std::uint64_t next() {
        const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
        const std::uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = rotl(s_[3], 45);
        return result;
    }

    /*
     * A uniform integer in [0, n) for n >= 1 by Lemire's multiply-and-reject (ACM TOMACS 2019):
     * the high word of x·n, redrawn while the low word falls in the biased sliver below
     * 2^64 mod n.
     */
    std::uint64_t below(std::uint64_t n) {
        unsigned __int128 m = static_cast<unsigned __int128>(next()) * n;
        std::uint64_t low = static_cast<std::uint64_t>(m);
        if (low < n) {
            const std::uint64_t threshold = (0 - n) % n;
            while (low < threshold) {
                m = static_cast<unsigned __int128>(next()) * n;
                low = static_cast<std::uint64_t>(m);
            }
        }
        return static_cast<std::uint64_t>(m >> 64);
    }

  private:
    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

    std::uint64_t s_[4];
};

}  // namespace ovik::kernels
