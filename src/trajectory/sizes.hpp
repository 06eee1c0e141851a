#pragma once
// Guards for result sizes that follow from user integers (lag ranges, pair counts): refuse
// them with std::bad_alloc before allocating, rather than over-commit, page and hang.
#include <cstdint>
#include <limits>
#include <new>

#include <unistd.h>

namespace ovik::trajectory {

/** count·bytes_each, or std::bad_alloc when the product leaves 64 bits. */
inline std::uint64_t checked_bytes(std::uint64_t count, std::uint64_t bytes_each) {
    if (bytes_each != 0 && count > std::numeric_limits<std::uint64_t>::max() / bytes_each)
        throw std::bad_alloc();
    return count * bytes_each;
}

/** Throw std::bad_alloc when `bytes` exceed the physical memory of this machine. */
inline void require_memory(std::uint64_t bytes) {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0)
        return;  // unknown: let the allocation itself decide
    if (std::uint64_t(pages) > std::numeric_limits<std::uint64_t>::max() / std::uint64_t(page_size))
        return;
    if (bytes > std::uint64_t(pages) * std::uint64_t(page_size))
        throw std::bad_alloc();
}

}  // namespace ovik::trajectory
