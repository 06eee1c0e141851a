#include "distributions.hpp"

#include <cmath>
#include <limits>

namespace ovik::modeling {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Lentz's floor keeps the continued fraction away from a division by zero.
constexpr double kLentzFloor = 0x1p-970;
constexpr double kLentzTolerance = 0x1p-52;
constexpr int kLentzMaxIterations = 200;

constexpr int kQuantileMaxIterations = 100;
constexpr double kQuantileStepTolerance = 1e-13;
constexpr double kStartLow = 1e-12;
constexpr double kStartHigh = 0.999999999999;
constexpr double kLogDensityCutoff = -700.0;

constexpr double kNormalLow = 0.02425;
constexpr double kNormalHigh = 0.97575;

double lentz_floor(double v) { return std::fabs(v) < kLentzFloor ? kLentzFloor : v; }

}  // namespace

/*
 * Acklam's rational approximation of the inverse normal distribution function, relative error
 * below 1.15e-9, without the Halley refinement step. Three regions: the two tails in
 * q = √(−2 ln p) (or of 1 − p) and the centre in r = (p − 0.5)²; the bounds belong to the centre.
 */
double normal_quantile(double p) noexcept {
    constexpr double a1 = -39.69683028665376, a2 = 220.9460984245205, a3 = -275.9285104469687,
                     a4 = 138.357751867269, a5 = -30.66479806614716, a6 = 2.506628277459239;
    constexpr double b1 = -54.47609879822406, b2 = 161.5858368580409, b3 = -155.6989798598866,
                     b4 = 66.80131188771972, b5 = -13.28068155288572;
    constexpr double c1 = -0.007784894002430293, c2 = -0.3223964580411365, c3 = -2.400758277161838,
                     c4 = -2.549732539343734, c5 = 4.374664141464968, c6 = 2.938163982698783;
    constexpr double d1 = 0.007784695709041462, d2 = 0.3224671290700398, d3 = 2.445134137142996,
                     d4 = 3.754408661907416;

    if (p < kNormalLow) {
        const double q = std::sqrt(-2.0 * std::log(p));
        return (((((c1 * q + c2) * q + c3) * q + c4) * q + c5) * q + c6) /
               ((((d1 * q + d2) * q + d3) * q + d4) * q + 1.0);
    }
    if (p <= kNormalHigh) {
        const double q = p - 0.5;
        const double r = q * q;
        return (((((a1 * r + a2) * r + a3) * r + a4) * r + a5) * r + a6) * q /
               (((((b1 * r + b2) * r + b3) * r + b4) * r + b5) * r + 1.0);
    }
    const double q = std::sqrt(-2.0 * std::log(1.0 - p));
    return -(((((c1 * q + c2) * q + c3) * q + c4) * q + c5) * q + c6) /
           ((((d1 * q + d2) * q + d3) * q + d4) * q + 1.0);
}

/*
 * Continued fraction of I_x(a, b) (Numerical Recipes' betacf), evaluated by the modified
 * Lentz method: coefficients alternate between the even step m(b − m)x / ((a − 1 + 2m)(a + 2m))
 * and the odd step −(a + m)(a + b + m)x / ((a + 2m)(a + 1 + 2m)); stop when the odd step
 * changes the value by at most one ulp of 1.
 */
double beta_continued_fraction(double a, double b, double x) noexcept {
    double c = 1.0;
    double d = lentz_floor(1.0 - (a + b) * x / (a + 1.0));
    d = 1.0 / d;
    double h = d;
    for (int m = 1; m <= kLentzMaxIterations; ++m) {
        const double md = m;
        const double m2 = 2.0 * md;

        double alpha = md * (b - md) * x / ((a - 1.0 + m2) * (a + m2));
        d = lentz_floor(1.0 + alpha * d);
        c = lentz_floor(1.0 + alpha / c);
        d = 1.0 / d;
        h = h * d * c;

        alpha = -(a + md) * (a + b + md) * x / ((a + m2) * (a + 1.0 + m2));
        d = lentz_floor(1.0 + alpha * d);
        c = lentz_floor(1.0 + alpha / c);
        d = 1.0 / d;
        const double delta = d * c;
        h = h * delta;

        if (std::fabs(delta - 1.0) <= kLentzTolerance)
            break;
    }
    return h;
}

/*
 * I_x(a, b) = x^a (1 − x)^b / (a B(a, b)) · betacf(a, b, x), using the symmetry
 * I_x(a, b) = 1 − I_{1−x}(b, a) beyond the mean (a + 1)/(a + b + 2), where the fraction
 * converges fast.
 */
double incomplete_beta(double a, double b, double x) noexcept {
    if (x <= 0.0)
        return 0.0;
    if (x >= 1.0)
        return 1.0;
    const double bt = std::exp(
        std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) + a * std::log(x) +
        b * std::log(1.0 - x)
    );
    if (x < (a + 1.0) / (a + b + 2.0))
        return bt * beta_continued_fraction(a, b, x) / a;
    return 1.0 - bt * beta_continued_fraction(b, a, 1.0 - x) / b;
}

// P(|T| ≥ |t|) = I_{df/(t² + df)}(df/2, 1/2). Not clamped to [0, 1].
double t_pvalue_two_sided(double t, double df) noexcept {
    if (!std::isfinite(t) || df <= 0.0)
        return kNaN;
    return incomplete_beta(df / 2.0, 0.5, df / (t * t + df));
}

/*
 * Inverse of Student's t distribution function. The upper tail of q = max(p, 1 − p) is solved
 * in x = df/(t² + df), where the two-sided tail is I_x(df/2, 1/2) − 2(1 − q) = 0, by Newton
 * steps on the beta density, falling back to bisection of the bracket [lo, hi] whenever a step
 * leaves it. The start is the Cornish–Fisher correction t0 = z + (z³ + z)/(4 df) of the normal
 * quantile z.
 */
double t_quantile(double p, double df) noexcept {
    if (p <= 0.0)
        return -kInf;
    if (p >= 1.0)
        return kInf;
    if (p == 0.5)
        return 0.0;
    if (df <= 0.0)
        return kInf;

    const double q = p < 0.5 ? 1.0 - p : p;
    const double tail = 2.0 * (1.0 - q);

    const double z = normal_quantile(q);
    const double t0 = z + (z * z * z + z) / (4.0 * df);

    double x = df / (t0 * t0 + df);
    if (!(x < kStartHigh))
        x = kStartHigh;
    if (!(x > kStartLow))
        x = kStartLow;

    const double h = df / 2.0;
    const double log_norm = std::lgamma(h + 0.5) - std::lgamma(h) - std::lgamma(0.5);
    double lo = 0.0;
    double hi = 1.0;
    for (int it = 0; it < kQuantileMaxIterations; ++it) {
        const double r = incomplete_beta(h, 0.5, x) - tail;
        if (r < 0.0)
            lo = x;
        else
            hi = x;

        const double log_density = log_norm + (h - 1.0) * std::log(x) - 0.5 * std::log(1.0 - x);
        const double f = log_density > kLogDensityCutoff ? std::exp(log_density) : 0.0;

        double v = f > 0.0 ? x - r / f : x;
        if (!(f > 0.0) || v <= lo || v >= hi)
            v = (lo + hi) / 2.0;

        if (std::fabs(v - x) < kQuantileStepTolerance * x)
            break;
        x = v;
    }

    const double t = std::sqrt(df * (1.0 - x) / x);
    return p < 0.5 ? -t : t;
}

}  // namespace ovik::modeling
