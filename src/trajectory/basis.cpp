/*
 * Builds the design matrix of a polynomial fit in an orthogonal or raw power basis, plus a matrix
 * T that turns fitted coefficients into monomial ones. poly_basis picks the basis; for the
 * orthogonal one, Gram–Schmidt on centred powers of t yields alpha and norm2, and the recurrence
 * then computes the columns from those two vectors. orthogonal_to_monomial replays the same
 * recurrence on coefficient vectors, so it must receive the alpha and norm2 that produced the
 * columns. In norm2 the squared norm of P_j sits at index j + 1, behind a leading 1.
 */
#include "basis.hpp"

#include <cmath>
#include <stdexcept>

namespace ovik::trajectory {

namespace {

const char* const degree_message =
    "orthogonal polynomial degree must be less than number of unique time points.";

}  // namespace

bool gram_schmidt_qr(const arma::mat& V, arma::mat& Q, arma::mat& R) {
    const arma::uword n = V.n_rows, p = V.n_cols;
    Q.zeros(n, p);
    R.zeros(p, p);
    arma::vec v(n);
    for (arma::uword i = 0; i < p; ++i) {
        v = V.col(i);
        // Modified Gram–Schmidt: each projection uses the already reduced v.
        for (arma::uword j = 0; j < i; ++j) {
            const double r = arma::dot(Q.col(j), v);
            R(j, i) = r;
            v -= r * Q.col(j);
        }
        const double r = std::sqrt(arma::dot(v, v));
        // A false return leaves column i and the later ones of Q at zero, so Q and R are complete
        // after true alone.
        if (r <= 1e-12)
            return false;
        R(i, i) = r;
        Q.col(i) = v / r;
    }
    return true;
}

/*
 * Three-term recurrence of R's poly():
 *   P_0 = 1, P_1 = t − α_0, P_j = (t − α_{j−1})·P_{j−1} − (ν_j / ν_{j−1})·P_{j−2},
 * each P_j then divided by √ν_{j+1}, with ν = norm2.
 */
arma::mat orthogonal_poly_eval(
    const arma::vec& t, std::int32_t d, const arma::vec& alpha, const arma::vec& norm2
) {
    const arma::uword n = t.n_elem;
    if (d <= 0)
        return arma::mat(n, 0);
    const arma::uword deg = arma::uword(d);
    arma::mat P(n, deg + 1, arma::fill::ones);
    for (arma::uword i = 0; i < n; ++i)
        P(i, 1) = t[i] - alpha(0);
    for (arma::uword j = 2; j <= deg; ++j) {
        const double a = alpha(j - 1);
        const double ratio = norm2(j) / norm2(j - 1);
        const double* p1 = P.colptr(j - 1);
        const double* p2 = P.colptr(j - 2);
        double* pj = P.colptr(j);
        for (arma::uword i = 0; i < n; ++i)
            pj[i] = (t[i] - a) * p1[i] - ratio * p2[i];
    }
    // Scaling waits until the recurrence is done, because each step reads its two predecessors
    // unnormalised.
    for (arma::uword j = 0; j <= deg; ++j)
        P.col(j) /= std::sqrt(norm2(j + 1));
    return P.cols(1, deg);
}

arma::mat orthogonal_poly(const arma::vec& t, std::int32_t d, arma::vec& alpha, arma::vec& norm2) {
    const arma::uword n = t.n_elem;
    if (d <= 0)
        return arma::mat(n, 0);
    const arma::uword deg = arma::uword(d);
    const arma::uword distinct = arma::vec(arma::unique(t)).n_elem;  // throws on NaN
    // Times 0, 0, 1 have two distinct values, so degree 1 passes this test and degree 2 throws.
    if (deg >= distinct)
        throw std::invalid_argument(degree_message);

    // Powers are taken around the mean, which makes them less collinear than raw ones; alpha gets
    // tbar added back below and so fits the raw times.
    const double tbar = arma::mean(t);
    const arma::vec c = t - tbar;
    arma::mat V(n, deg + 1, arma::fill::ones);
    for (arma::uword j = 1; j <= deg; ++j)
        V.col(j) = V.col(j - 1) % c;

    arma::mat Q, R;
    if (!gram_schmidt_qr(V, Q, R))
        throw std::invalid_argument(degree_message);

    // Z = Q·diag(R): V orthogonalised column by column without normalisation.
    arma::mat Z = Q;
    for (arma::uword j = 0; j <= deg; ++j)
        Z.col(j) *= R(j, j);

    arma::vec s(deg + 1);
    for (arma::uword j = 0; j <= deg; ++j)
        s[j] = arma::accu(arma::square(Z.col(j)));

    alpha.set_size(deg);
    // For times 0, 1, 2 and degree 2, c is −1, 0, 1 and the squared norms s are 3, 2, 2/3, so
    // alpha becomes 1, 1 and norm2 becomes 1, 3, 2, 2/3.
    for (arma::uword j = 0; j < deg; ++j)
        alpha[j] = arma::accu(c % arma::square(Z.col(j))) / s[j] + tbar;

    norm2.set_size(deg + 2);
    norm2[0] = 1.0;
    norm2.tail(deg + 1) = s;

    // The columns come from the recurrence at the raw times, not from Q or Z.
    return orthogonal_poly_eval(t, d, alpha, norm2);
}

arma::mat raw_poly(const arma::vec& t, std::int32_t d) {
    const arma::uword n = t.n_elem;
    const arma::uword cols = d < 0 ? 0 : arma::uword(d) + 1;
    arma::mat X(n, cols, arma::fill::ones);
    for (arma::uword j = 1; j < cols; ++j)
        X.col(j) = X.col(j - 1) % t;
    return X;
}

/*
 * The unnormalised recurrence polynomials as monomial coefficient vectors:
 * new = (t − α_{i−1})·cur − (ν_i / ν_{i−1})·prev, column i of T = new / √ν_{i+1}.
 */
arma::mat orthogonal_to_monomial(std::int32_t d, const arma::vec& alpha, const arma::vec& norm2) {
    const arma::uword deg = d < 0 ? 0 : arma::uword(d);
    arma::mat T(deg + 1, deg + 1, arma::fill::zeros);
    T(0, 0) = 1.0;
    if (deg == 0)
        return T;
    arma::vec prev = {1.0};
    arma::vec cur = {-alpha(0), 1.0};
    T.submat(0, 1, 1, 1) = cur / std::sqrt(norm2(2));
    for (arma::uword i = 2; i <= deg; ++i) {
        const double a = alpha(i - 1);
        arma::vec w(cur.n_elem + 1, arma::fill::zeros);
        // w = (t − a)·cur: each coefficient goes to its own power times −a and to the next power
        // unchanged. With cur = −1, 1 and a = 1, w is 1, −2, 1; a ratio of 2/3 and prev = 1 then
        // give next = 1/3, −2, 1.
        for (arma::uword k = 0; k < cur.n_elem; ++k) {
            w[k] = -a * cur[k] + w[k];
            w[k + 1] = w[k + 1] + cur[k];
        }
        arma::vec q(w.n_elem, arma::fill::zeros);
        q.head(prev.n_elem) = prev;
        arma::vec next = w - (norm2(i) / norm2(i - 1)) * q;
        T.submat(0, i, i, i) = next / std::sqrt(norm2(i + 1));
        prev = std::move(cur);
        cur = std::move(next);
    }
    return T;
}

arma::mat poly_basis(
    const arma::vec& t, std::int32_t d, const std::string& basis, arma::vec& alpha,
    arma::vec& norm2, arma::mat& T
) {
    const arma::uword n = t.n_elem;
    const arma::uword deg = d < 0 ? 0 : arma::uword(d);
    arma::mat X(n, deg + 1, arma::fill::zeros);
    X.col(0).ones();
    if (basis == "orthogonal") {
        const arma::mat Z = orthogonal_poly(t, d, alpha, norm2);
        // At degree 0 orthogonal_poly returns n × 0 and sets no parameters; X keeps its column of
        // ones and T is 1 × 1.
        if (deg > 0)
            X.cols(1, deg) = Z;
        T = orthogonal_to_monomial(d, alpha, norm2);
    } else if (basis == "raw") {
        X = raw_poly(t, d);
        alpha.reset();
        norm2.reset();
        T.eye(deg + 1, deg + 1);
    } else {
        throw std::invalid_argument("basis must be 'orthogonal' or 'raw'.");
    }
    return X;
}

}  // namespace ovik::trajectory
