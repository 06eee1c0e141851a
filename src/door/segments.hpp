#pragma once
// The segment rule shared by pooling and smoothing.
#include "ovik/armadillo.hpp"

#include <cstdint>
#include <vector>

namespace ovik::door {

/**
 * The ids to honour for a block of `rows` rows: the list's data when it holds an id for every
 * row, else nullptr (an empty or short list makes the whole block one segment).
 */
inline const std::int32_t* segment_ids_for(const std::vector<std::int32_t>& ids, arma::uword rows) {
    return !ids.empty() && ids.size() >= rows ? ids.data() : nullptr;
}

/**
 * First row of the window that ends at row i: at most `length` rows back (length ≥ 1), cut
 * just after the nearest earlier row whose id differs from row i's. The walk stops at that
 * first difference even if row i's id occurs again further back.
 *
 * @param ids  the honoured ids (see segment_ids_for), or nullptr for a single segment.
 */
inline arma::uword window_start(arma::uword i, arma::uword length, const std::int32_t* ids) {
    const arma::uword s = i + 1 > length ? i + 1 - length : 0;
    if (ids == nullptr)
        return s;
    for (arma::uword j = i; j > s; --j)
        if (ids[j - 1] != ids[i])
            return j;
    return s;
}

/** Whether row i ≥ 1 opens a new segment (its id differs from the row before). */
inline bool starts_segment(arma::uword i, const std::int32_t* ids) {
    return ids != nullptr && ids[i] != ids[i - 1];
}

}  // namespace ovik::door
