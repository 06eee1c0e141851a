// Normalise the networks of six units and compare two groups of them, connection by connection.
#include <ovik/ovik.hpp>

#include <cstdio>

int main() {
    // One row per unit, one column per connection (co-occurrence counts); units 0-2 form group 1.
    const arma::mat counts = {{4, 1, 0}, {5, 2, 1}, {3, 1, 0}, {1, 3, 4}, {0, 2, 5}, {1, 4, 3}};
    const arma::mat networks = ovik::normalization::normalize_networks(counts);
    const ovik::modeling::GroupStats s =
        ovik::modeling::group_stats(networks.rows(0, 2), networks.rows(3, 5));
    for (arma::uword j = 0; j < networks.n_cols; ++j)
        std::printf(
            "connection %u: means %.3f vs %.3f, Welch t = %.3f (p = %.4f), Cohen's d = %.3f\n",
            unsigned(j), s.means(0, j), s.means(1, j), s.t(j), s.pvalue_t(j), s.cohens_d(j)
        );
}
