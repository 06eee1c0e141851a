#include "ovik/adjacency.hpp"

#include "../common/adapter.hpp"
#include "pair_count.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace ovik::adjacency {

namespace {

// Largest n whose product n·(n−1) still fits a signed 32-bit int.
constexpr std::int64_t kMaxN = 46341;

}  // namespace

/*
 * Pair count of n elements, for a count that may come from a 64-bit size. The product is
 * formed in 64 bits and checked against the 32-bit range before it is halved, so inputs that
 * the 32-bit formula handles give the same value and the others fail loudly instead of wrapping.
 */
std::int32_t
checked_pair_count(std::int64_t n, bool diagonal, const char* caller, const char* what) {
    const std::int64_t lo = diagonal ? -kMaxN : -(kMaxN - 1);
    const std::int64_t hi = diagonal ? kMaxN - 1 : kMaxN;
    if (n < lo || n > hi)
        throw std::overflow_error(
            std::string(caller) + ": " + what + " = " + std::to_string(n) + " is outside [" +
            std::to_string(lo) + ", " + std::to_string(hi) +
            "], the range where the pair count fits a 32-bit int"
        );
    const std::int64_t product = diagonal ? n * (n + 1) : n * (n - 1);
    return static_cast<std::int32_t>(product / 2);
}

std::int32_t upper_pair_count(std::int32_t n, bool diagonal, const char* caller) {
    return checked_pair_count(n, diagonal, caller, "n");
}

std::int32_t choose_two(std::int32_t n) { return upper_pair_count(n, false, "choose_two"); }

std::int32_t n_connections(std::int32_t n, bool diagonal) {
    return upper_pair_count(n, diagonal, "n_connections");
}

arma::umat connection_indices(std::int32_t len, std::int32_t row, bool diagonal) {
    const arma::uword k =
        static_cast<arma::uword>(checked_pair_count(len, diagonal, "connection_indices", "len"));
    // The loops below generate exactly k pairs (none for len ≤ 0), so every write is in range.
    const bool both = row == -1;
    const bool fill = both || row == 0 || row == 1;
    if (!fill)
        return arma::umat(1, k, arma::fill::zeros);
    arma::umat out(both ? 2 : 1, k, arma::fill::none);
    if (len <= 0)
        out.zeros();  // a negative len has a pair count but generates no pair
    arma::uword* o = out.memptr();
    for (arma::uword c = 0; c < static_cast<arma::uword>(std::max(len, 0)); ++c) {
        const arma::uword rows_in_column = diagonal ? c + 1 : c;
        for (arma::uword r = 0; r < rows_in_column; ++r) {
            if (both) {  // column-major 2 × k: row index, then column index
                *o++ = r;
                *o++ = c;
            } else {
                *o++ = row == 0 ? r : c;
            }
        }
    }
    return out;
}

Block<double> code_connections(VectorView v) {
    const std::int64_t n = static_cast<std::int64_t>(
        std::min<arma::uword>(v.n_elem, std::numeric_limits<std::int64_t>::max())
    );
    const arma::uword k =
        static_cast<arma::uword>(checked_pair_count(n, false, "code_connections", "len(v)"));
    Block<double> out(1, k);
    double* o = out.data();
    for (arma::uword c = 1; c < v.n_elem; ++c) {
        const double x = v[c];
        for (arma::uword r = 0; r < c; ++r)
            o[r] = x * v[r];
        o += c;
    }
    return out;
}

arma::rowvec code_connections(const arma::rowvec& v) {
    return adapt::row(code_connections(adapt::view(v)));
}

}  // namespace ovik::adjacency
