#pragma once
// Normal and Student's t distribution functions of the modeling statistics. All are pure: no
// state, no allocation, no exceptions; every argument gives a number (possibly ±inf or NaN).

namespace ovik::modeling {

/// z with Φ(z) = p, by Acklam's rational approximation (no refinement step). Meant for
/// p in (0, 1); p is not checked.
double normal_quantile(double p) noexcept;

/// Continued-fraction factor of the incomplete beta function (modified Lentz, at most 200
/// iterations; the last iterate is returned when it does not converge).
double beta_continued_fraction(double a, double b, double x) noexcept;

/// Regularised incomplete beta function I_x(a, b); 0 for x ≤ 0, 1 for x ≥ 1, NaN for NaN x.
double incomplete_beta(double a, double b, double x) noexcept;

/// P(|T| ≥ |t|) for T ~ Student's t with df (possibly fractional) degrees of freedom; NaN for a
/// non-finite t or df ≤ 0.
double t_pvalue_two_sided(double t, double df) noexcept;

/// q with P(T ≤ q) = p; −inf for p ≤ 0, +inf for p ≥ 1, 0 for p = 0.5, +inf for df ≤ 0.
double t_quantile(double p, double df) noexcept;

}  // namespace ovik::modeling
