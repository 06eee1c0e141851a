#include "ovik/normalization.hpp"

#include <cmath>

namespace ovik::normalization {

namespace {

// Armadillo's norm falls back to a rescaled sum when the plain one under- or overflows, so
// tiny and huge rows keep their true norm; an empty row has norm 0.
double row_norm(const arma::mat& m, arma::uword i) {
    return m.n_cols == 0 ? 0.0 : arma::norm(m.row(i));
}

}  // namespace

arma::mat normalize_networks(const arma::mat& m) {
    arma::mat out(m.n_rows, m.n_cols, arma::fill::zeros);
    for (arma::uword i = 0; i < m.n_rows; ++i) {
        const double x = row_norm(m, i);
        if (std::isfinite(x) && x > 0.0)
            out.row(i) = m.row(i) / x;
    }
    return out;
}

arma::mat scale_networks(const arma::mat& m) {
    double s = 0.0;
    for (arma::uword i = 0; i < m.n_rows; ++i) {
        const double x = row_norm(m, i);
        if (x > s && std::isfinite(x))
            s = x;
    }
    return s > 0.0 ? arma::mat(m / s) : m;
}

}  // namespace ovik::normalization
