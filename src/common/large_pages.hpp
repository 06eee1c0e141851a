#pragma once
// Force-included before every other header of the core and the bindings (see CMakeLists.txt), so
// that every Armadillo matrix takes its memory from here: large blocks are put on transparent
// huge pages, which makes first touching a fresh matrix several times cheaper.
#include <cstddef>

namespace ovik::memory {

/// Memory for `bytes` bytes, aligned for SIMD; nullptr when it cannot be had.
void* acquire(std::size_t bytes) noexcept;

/// Give back memory from acquire(); nullptr is ignored.
void release(void* p) noexcept;

}  // namespace ovik::memory

#define ARMA_ALIEN_MEM_ALLOC_FUNCTION ::ovik::memory::acquire
#define ARMA_ALIEN_MEM_FREE_FUNCTION ::ovik::memory::release
