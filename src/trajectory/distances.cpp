/*
 * Computes the distance between two planar polynomial curves, either integrated over a time
 * interval or averaged over the overlap left by a lag. Both calculations map the same 32
 * Gauss–Legendre nodes from [−1, 1] onto their interval, evaluate the curves there with eval_poly
 * and add up weighted distances. The rule is built on first use and then shared by later calls;
 * the arma::vec overloads forward to the view versions.
 */
#include "ovik/trajectory.hpp"

#include "../common/adapter.hpp"
#include "quadrature.hpp"

#include <cmath>
#include <stdexcept>

namespace ovik::trajectory {

namespace {

constexpr arma::uword rule_points = 32;

/*
 * Golub–Welsch: the Jacobi matrix J of the Legendre recurrence has zero diagonal and
 * off-diagonal k / sqrt(4k² − 1); its eigenvalues are the nodes and 2·(first component of
 * each unit eigenvector)² the weights.
 */
QuadratureRule build_rule() {
    arma::mat J(rule_points, rule_points, arma::fill::zeros);
    for (arma::uword k = 1; k < rule_points; ++k) {
        const double kd = double(k);
        const double b = kd / std::sqrt((4.0 * kd) * kd - 1.0);
        J(k - 1, k) = b;
        J(k, k - 1) = b;
    }
    arma::vec eigval;
    arma::mat eigvec;
    if (!arma::eig_sym(eigval, eigvec, J, "dc"))
        throw std::runtime_error("eig_sym(): decomposition failed");
    QuadratureRule rule;
    rule.nodes = eigval;
    rule.weights.set_size(rule_points);
    for (arma::uword i = 0; i < rule_points; ++i) {
        // Column i of eigvec belongs to eigval[i], which keeps each weight paired with its node.
        const double v = eigvec(0, i);
        rule.weights[i] = 2.0 * (v * v);
    }
    return rule;
}

}  // namespace

const QuadratureRule& gauss_legendre_rule() {
    // If build_rule throws, the static stays uninitialised and the next call tries again.
    static const QuadratureRule rule = build_rule();  // C++11 guarantees a one-time build
    return rule;
}

double integrated_distance(
    VectorView ax, VectorView ay, VectorView bx, VectorView by, double t_start, double t_end
) {
    // The negated test also returns 0 when either bound is NaN.
    if (!(t_start < t_end))
        return 0.0;
    const QuadratureRule& rule = gauss_legendre_rule();
    // An interval from 2 to 4 gives h = 1 and m = 3, so nodes in (−1, 1) land between 2 and 4; the
    // final factor h accounts for that change of variable.
    const double h = (t_end - t_start) * 0.5;
    const double m = (t_start + t_end) * 0.5;
    double acc = 0.0;
    for (arma::uword i = 0; i < rule_points; ++i) {
        const double t = h * rule.nodes[i] + m;
        const double dx = eval_poly(ax, t) - eval_poly(bx, t);
        const double dy = eval_poly(ay, t) - eval_poly(by, t);
        const double d = std::sqrt(dy * dy + dx * dx);
        acc = acc + d * rule.weights[i];
    }
    return acc * h;
}

double lagged_distance(
    VectorView fol_x, VectorView fol_y, VectorView ldr_x, VectorView ldr_y, double lag
) {
    if (lag < 0.0 || lag >= 0.999)
        return 0.0;
    const QuadratureRule& rule = gauss_legendre_rule();
    // The fol curve is read at t in [lag, 1] and the ldr curve at t − lag, so both stay within [0,
    // 1]: lag 0.2 gives w = 0.8, h = 0.4, m = 0.6, and s lies between 0 and 0.8.
    const double w = 1.0 - lag;
    const double h = w * 0.5;
    const double m = (lag + 1.0) * 0.5;
    double acc = 0.0;
    for (arma::uword i = 0; i < rule_points; ++i) {
        const double t = h * rule.nodes[i] + m;
        const double s = t - lag;
        const double dx = eval_poly(fol_x, t) - eval_poly(ldr_x, s);
        const double dy = eval_poly(fol_y, t) - eval_poly(ldr_y, s);
        const double d = std::sqrt(dy * dy + dx * dx);
        acc = acc + d * rule.weights[i];
    }
    // A NaN lag passes the range test above and ends here: w > 1e-6 is false for NaN.
    if (w > 1e-6)
        return (acc * h) / w;
    return 0.0;
}

double integrated_distance(
    const arma::vec& ax, const arma::vec& ay, const arma::vec& bx, const arma::vec& by,
    double t_start, double t_end
) {
    return integrated_distance(
        adapt::view(ax), adapt::view(ay), adapt::view(bx), adapt::view(by), t_start, t_end
    );
}

double lagged_distance(
    const arma::vec& fol_x, const arma::vec& fol_y, const arma::vec& ldr_x, const arma::vec& ldr_y,
    double lag
) {
    return lagged_distance(
        adapt::view(fol_x), adapt::view(fol_y), adapt::view(ldr_x), adapt::view(ldr_y), lag
    );
}

}  // namespace ovik::trajectory
