/*
 * Allocates the result matrices, throwing std::bad_alloc before the allocation is tried when a
 * size would wrap or exceed the machine's physical memory.
 */
#include "kernels.hpp"

#include <limits>
#include <new>

#include <unistd.h>

namespace ovik::kernels {

namespace {

// The machine's physical memory in bytes; the largest value when unknown.
std::uint64_t physical_memory() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    if (pages <= 0 || page_size <= 0 || std::uint64_t(pages) > most / std::uint64_t(page_size))
        return most;  // unknown: let the allocation itself decide
    return std::uint64_t(pages) * std::uint64_t(page_size);
}

}  // namespace

void require_memory(std::uint64_t count, std::uint64_t bytes_each) {
    static const std::uint64_t available = physical_memory();  // asked once per process
    if (bytes_each != 0 && count > std::numeric_limits<std::uint64_t>::max() / bytes_each)
        throw std::bad_alloc();
    // The division above has ruled out a wrapped product, which could otherwise pass as a small
    // request.
    if (count * bytes_each > available)
        throw std::bad_alloc();
}

template <typename T>
Buffer<T>::Buffer(std::uint64_t rows, std::uint64_t cols) : n_rows_(rows), n_cols_(cols) {
    if (cols != 0 && rows > std::numeric_limits<std::uint64_t>::max() / cols)
        throw std::bad_alloc();
    const std::uint64_t count = rows * cols;
    require_memory(count, sizeof(T));
    // Elements start uninitialized, so whoever creates a buffer must write each cell before it is
    // read. An empty shape still gets one element.
    data_.reset(new T[count == 0 ? 1 : count]);
}

// The constructor's body is visible here alone, so a further element type needs its own line to
// link.
template class Buffer<double>;
template class Buffer<std::int64_t>;
template class Buffer<bool>;

}  // namespace ovik::kernels
