#include "adapter.hpp"

#include "lanes.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace ovik::adapt {

/*
 * Out of line on purpose: the bindings are built for size, and an inline copy instantiated
 * there could be the one the linker keeps for the kernels too.
 *
 * A few columns are streamed one output run at a time; otherwise tiles of 32 × 32 keep the rows
 * read and the runs written in cache, and within a tile eight rows are read two columns at a
 * time and regrouped in registers, so each output run receives eight consecutive entries, a
 * whole cache line, at once.
 */
void transpose_words(
    const void* src, std::size_t src_stride, std::size_t rows, std::size_t cols, void* dst,
    std::size_t dst_stride
) {
    using lanes::u64x2;
    const auto* from = static_cast<const unsigned char*>(src);
    auto* to = static_cast<unsigned char*>(dst);
    constexpr std::size_t word = 8;
    auto in = [&](std::size_t i, std::size_t j) { return from + (i * src_stride + j) * word; };
    auto out = [&](std::size_t j, std::size_t i) { return to + (j * dst_stride + i) * word; };
    if (cols <= 4) {  // a few long output runs: stream each of them
        for (std::size_t j = 0; j < cols; ++j)
            for (std::size_t i = 0; i < rows; ++i)
                std::memcpy(out(j, i), in(i, j), word);
        return;
    }
    constexpr std::size_t tile = 32, band = 8;
    for (std::size_t j0 = 0; j0 < cols; j0 += tile) {
        const std::size_t j1 = std::min(cols, j0 + tile);
        for (std::size_t i0 = 0; i0 < rows; i0 += tile) {
            const std::size_t i1 = std::min(rows, i0 + tile);
            std::size_t i = i0;
            for (; i + band <= i1; i += band) {
                std::size_t j = j0;
                for (; j + 2 <= j1; j += 2) {
                    u64x2 v[band];
                    for (std::size_t u = 0; u < band; ++u)
                        std::memcpy(&v[u], in(i + u, j), sizeof v[u]);
                    for (std::size_t u = 0; u < band; u += 2) {
                        const u64x2 even{v[u][0], v[u + 1][0]}, odd{v[u][1], v[u + 1][1]};
                        std::memcpy(out(j, i + u), &even, sizeof even);
                        std::memcpy(out(j + 1, i + u), &odd, sizeof odd);
                    }
                }
                for (; j < j1; ++j)
                    for (std::size_t u = 0; u < band; ++u)
                        std::memcpy(out(j, i + u), in(i + u, j), word);
            }
            for (; i < i1; ++i)
                for (std::size_t j = j0; j < j1; ++j)
                    std::memcpy(out(j, i), in(i, j), word);
        }
    }
}

}  // namespace ovik::adapt
