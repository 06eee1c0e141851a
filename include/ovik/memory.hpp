#pragma once
// The allocator of every matrix the library makes: Armadillo's storage (through its alien
// allocator hook) and the result blocks handed to callers. Large blocks go on transparent huge
// pages, which makes first touching a fresh block several times cheaper.
#include <cstddef>

namespace ovik::memory {

/// Memory for `bytes` bytes, aligned for SIMD; nullptr when it cannot be had.
void* acquire(std::size_t bytes) noexcept;

/// Give back memory from acquire(); nullptr is ignored.
void release(void* p) noexcept;

}  // namespace ovik::memory
