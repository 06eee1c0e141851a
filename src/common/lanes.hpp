#pragma once
// Two doubles side by side in one 16-byte register (SSE2 on x86-64, NEON on arm64), written
// with the vector types GCC and Clang share, so there is one code path on every target. Every
// operation acts lane by lane exactly as on a scalar, so a kernel that keeps each cell in its
// own lane produces the bits of the scalar loop.
#include <cstdint>
#include <cstring>

namespace ovik::lanes {

typedef double f64x2 __attribute__((vector_size(16)));
typedef std::int64_t i64x2 __attribute__((vector_size(16)));
typedef std::uint64_t u64x2 __attribute__((vector_size(16)));

constexpr int width = 2;

/// Two doubles from p, any alignment.
inline f64x2 load(const double* p) {
    f64x2 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

/// Two doubles to p, any alignment.
inline void store(double* p, f64x2 v) { std::memcpy(p, &v, sizeof v); }

inline f64x2 broadcast(double x) { return f64x2{x, x}; }

/// All ones in the lanes that hold NaN, zeros elsewhere.
inline i64x2 is_nan(f64x2 v) { return v != v; }

/// `mask ? yes : no` lane by lane, for a mask of all ones or all zeros per lane.
inline f64x2 select(i64x2 mask, f64x2 yes, f64x2 no) {
    return reinterpret_cast<f64x2>(
        (reinterpret_cast<i64x2>(yes) & mask) | (reinterpret_cast<i64x2>(no) & ~mask)
    );
}

/// The lanes of v where mask is set, +0.0 elsewhere.
inline f64x2 keep(i64x2 mask, f64x2 v) {
    return reinterpret_cast<f64x2>(reinterpret_cast<i64x2>(v) & mask);
}

/// Whether any lane of the mask is set.
inline bool any(i64x2 mask) { return (mask[0] | mask[1]) != 0; }

}  // namespace ovik::lanes
