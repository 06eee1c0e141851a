#include "ovik/adjacency.hpp"

#include "pair_count.hpp"

#include <cmath>
#include <algorithm>
#include <cstdint>

namespace ovik::adjacency {

arma::rowvec fold_directed_network(const arma::vec& v, bool diagonal) {
    const arma::uword len = v.n_elem;
    const std::int64_t rounded = std::llround(std::sqrt(static_cast<double>(len)));
    checked_pair_count(rounded, diagonal, "fold_directed_network", "n");  // size check only
    const arma::uword n = static_cast<arma::uword>(rounded);

    // Lay v out column by column; entries past the end count as 0, entries from n·n on are ignored.
    arma::mat m(n, n, arma::fill::zeros);
    const arma::uword used = std::min(len, n * n);
    std::copy(v.memptr(), v.memptr() + used, m.memptr());

    arma::mat s = m + m.t();
    if (diagonal)
        s.diag() = m.diag();
    const arma::uvec upper = arma::trimatu_ind(arma::size(s), diagonal ? 0 : 1);
    return s.elem(upper).t();
}

arma::rowvec network_to_vector(const arma::mat& x, bool full, bool diagonal) {
    if (full)
        return arma::vectorise(x).t();
    if (diagonal)
        return x.elem(arma::trimatu_ind(arma::size(x), 0)).t();
    // trimatu() checks squareness and size with Armadillo's own messages.
    const arma::mat upper = arma::trimatu(x, 1);
    return upper.elem(arma::trimatu_ind(arma::size(upper), 1)).t();
}

}  // namespace ovik::adjacency
