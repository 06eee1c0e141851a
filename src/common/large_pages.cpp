#include "ovik/memory.hpp"

#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace ovik::memory {

namespace {

constexpr std::size_t kHugePage = std::size_t(2) << 20;
// From this size on (NumPy's own threshold) blocks mostly come fresh from the kernel, and huge
// pages make their first touch several times cheaper.
constexpr std::size_t kLargeBlock = std::size_t(4) << 20;

void* aligned(std::size_t alignment, std::size_t bytes) noexcept {
    void* p = nullptr;
    return posix_memalign(&p, alignment, bytes) == 0 ? p : nullptr;
}

}  // namespace

void* acquire(std::size_t bytes) noexcept {
    if (bytes < kLargeBlock)
        return aligned(bytes >= 1024 ? 32 : 16, bytes > 0 ? bytes : 1);
    if (bytes > static_cast<std::size_t>(-1) - kHugePage)
        return nullptr;
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* p = aligned(kHugePage, rounded);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (p != nullptr)
        madvise(p, rounded, MADV_HUGEPAGE);  // advice only: failure leaves ordinary pages
#endif
    return p;
}

void release(void* p) noexcept { std::free(p); }

}  // namespace ovik::memory
