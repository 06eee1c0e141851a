/*
 * Binds column centring, two interval functions and the two-group comparison. The first three view
 * their input in place and hand the core's block to NumPy without a copy. The comparison yields
 * several vectors and matrices at once, so to_python copies them into NumPy arrays and keeps these
 * in a small class with read-only attributes. That class must be registered with nanobind for
 * group_stats to return it.
 */
#include "ovik/modeling.hpp"
#include "bind.hpp"
#include "convert.hpp"

#include <cstdint>
#include <string>
#include <utility>

namespace ovik::py {

using namespace nb::literals;

namespace {

// What GroupStatsResult holds: the counts and the ten arrays made once when the result is
// built, so that every read of an attribute returns the same array object.
struct PyGroupStats {
    std::int32_t n1 = 0;
    std::int32_t n2 = 0;
    // These are counted references to Python objects, so copying or destroying a PyGroupStats
    // needs the GIL.
    nb::object t, df, pvalue_t, cohens_d, means, sds, U, pvalue_u, effect_r, medians;
};

// The cast creates the NumPy object at once; the struct then holds that object and not a
// description of its data. The shape is (n_dims,).
nb::object vector_object(const arma::vec& v) { return nb::cast(array_from_vector(v)); }
// Armadillo stores columns one after the other, so the values are reordered into C order on the
// way.
nb::object matrix_object(const arma::mat& m) { return nb::cast(array_from_matrix(m)); }

// Everything is copied out of r, so the result does not depend on its lifetime. group_stats relies
// on this, as it passes a temporary.
PyGroupStats to_python(const modeling::GroupStats& r) {
    PyGroupStats out;
    out.n1 = r.n1;
    out.n2 = r.n2;
    out.t = vector_object(r.t);
    out.df = vector_object(r.df);
    out.pvalue_t = vector_object(r.pvalue_t);
    out.cohens_d = vector_object(r.cohens_d);
    out.means = matrix_object(r.means);
    out.sds = matrix_object(r.sds);
    out.U = vector_object(r.U);
    out.pvalue_u = vector_object(r.pvalue_u);
    out.effect_r = vector_object(r.effect_r);
    out.medians = matrix_object(r.medians);
    return out;
}

// For four points with SD 2 at level 0.95, t(0.025, 3) is about 3.182 and SD / sqrt(n) is 1, so
// the bounds are the mean ± 3.182.
constexpr const char* kMeanCiDoc =
    "t-based confidence interval for the mean of a group of TAV unit points.\n"
    "\n"
    "For each dimension computes: mean ± t(α/2, n-1) × (SD / sqrt(n))\n"
    "where α = 1 - conf_level.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "points     : ndarray (n_units × n_dims)  — one row per unit in the group\n"
    "conf_level : float  confidence level, e.g. 0.95 (default)\n"
    "\n"
    "Returns (n_dims × 3) array: columns are [mean, ci_lower, ci_upper].\n"
    "When n_units == 1 the CI bounds are ±inf.";

// For the values 1, 2, 3, 4, 5 the type-7 quartiles are 2 and 4, so the IQR is 2 and the default
// factor gives [−3, 3]. Shifting all points by a constant leaves the bounds as they are, because
// the centre does not enter; a caller has to add it.
constexpr const char* kOutlierCiDoc =
    "Outlier interval based on IQR (Tukey fence) for a group of TAV unit points.\n"
    "\n"
    "For each dimension d:\n"
    "  lower[d] = -iqr_factor * IQR(points[:, d])\n"
    "  upper[d] = +iqr_factor * IQR(points[:, d])\n"
    "\n"
    "Symmetric around 0, matching Tessilo's formula:\n"
    "  oi = IQR(each dim) * iqr_factor\n"
    "  result = matrix([[−oi], [+oi]])\n"
    "\n"
    "IQR uses type-7 / Hyndman-Fan #7 quantile (R default,\n"
    "identical to numpy's percentile(method='linear')).\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "points     : ndarray (n_units × n_dims)  — one row per unit\n"
    "iqr_factor : float  multiplier applied to IQR (default 1.5)\n"
    "\n"
    "Returns (n_dims × 2) array: columns are [lower, upper].\n"
    "All entries are NaN when n_units == 0.";

// With n1 = 4 and n2 = 5, U = 5 gives effect_r = 1 − 10 / 20 = 0.5. The range runs from 1 at U = 0
// to −1 at U = 20, so a positive effect means that group 1 tends to the lower values.
constexpr const char* kGroupStatsResultDoc =
    "Two-group comparison statistics returned by group_stats().\n"
    "\n"
    "Attributes\n"
    "----------\n"
    "n1, n2       : int  — sample sizes\n"
    "Parametric (Welch t-test):\n"
    "  t          : ndarray (n_dims,)  — t-statistics\n"
    "  df         : ndarray (n_dims,)  — Welch–Satterthwaite degrees of freedom\n"
    "  pvalue_t   : ndarray (n_dims,)  — two-tailed p-values\n"
    "  cohens_d   : ndarray (n_dims,)  — Cohen's d (pooled SD)\n"
    "  means      : ndarray (2 × n_dims)  — row 0 = group1, row 1 = group2\n"
    "  sds        : ndarray (2 × n_dims)  — sample standard deviations\n"
    "Non-parametric (Wilcoxon rank-sum):\n"
    "  U          : ndarray (n_dims,)  — U for group 1 (= R's W statistic)\n"
    "  pvalue_u   : ndarray (n_dims,)  — two-tailed p-values (normal approx)\n"
    "  effect_r   : ndarray (n_dims,)  — rank-biserial: 1 − 2·U / (n1·n2)\n"
    "  medians    : ndarray (2 × n_dims)  — row 0 = group1, row 1 = group2";

// The parametric part needs two points per group because the sample variance divides by n − 1. The
// order of the groups matters: swapping them changes the sign of t and of effect_r.
constexpr const char* kGroupStatsDoc =
    "Per-dimension two-group comparison statistics.\n"
    "\n"
    "Computes Welch t-test (t, df, p-value, Cohen's d, means, SDs) and\n"
    "Wilcoxon rank-sum test (U, p-value, rank-biserial effect, medians)\n"
    "for each dimension independently.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "g1 : ndarray (n1 × n_dims)  — unit points for group 1\n"
    "g2 : ndarray (n2 × n_dims)  — unit points for group 2\n"
    "\n"
    "Returns GroupStatsResult.\n"
    "\n"
    "Notes\n"
    "-----\n"
    "Parametric entries are NaN when n < 2 for either group.\n"
    "Wilcoxon p-values use the normal approximation (tie + continuity\n"
    "correction), matching R's wilcox.test(..., exact=FALSE, correct=TRUE).\n"
    "Equivalent to Tessilo-api's group.stats().";

}  // namespace

void bind_modeling(nb::module_ m) {
    m.def(
        "center_points",
        [](const InMatrix& values) {
            return array_from_block(modeling::center_points(values.view()));
        },
        "values"_a, "Subtract column means (center each column to zero)."
    );

    m.def(
        "mean_ci",
        [](const InMatrix& points, double conf_level) {
            return array_from_block(modeling::mean_ci(points.view(), conf_level));
        },
        "points"_a, "conf_level"_a = 0.95, kMeanCiDoc
    );

    m.def(
        "outlier_ci",
        [](const InMatrix& points, double iqr_factor) {
            return array_from_block(modeling::outlier_ci(points.view(), iqr_factor));
        },
        "points"_a, "iqr_factor"_a = 1.5, kOutlierCiDoc
    );

    // Read-only applies to the attribute, not to the array contents. Writing into such an array
    // changes what later reads of the same attribute show.
    nb::class_<PyGroupStats>(m, "GroupStatsResult", kGroupStatsResultDoc)
        .def_ro("n1", &PyGroupStats::n1)
        .def_ro("n2", &PyGroupStats::n2)
        .def_ro("t", &PyGroupStats::t)
        .def_ro("df", &PyGroupStats::df)
        .def_ro("pvalue_t", &PyGroupStats::pvalue_t)
        .def_ro("cohens_d", &PyGroupStats::cohens_d)
        .def_ro("means", &PyGroupStats::means)
        .def_ro("sds", &PyGroupStats::sds)
        .def_ro("U", &PyGroupStats::U)
        .def_ro("pvalue_u", &PyGroupStats::pvalue_u)
        .def_ro("effect_r", &PyGroupStats::effect_r)
        .def_ro("medians", &PyGroupStats::medians)
        .def("__repr__", [](const PyGroupStats& s) {
            // Prints the sample sizes only, so the text stays short for any number of dimensions.
            return "<GroupStatsResult n1=" + std::to_string(s.n1) + " n2=" + std::to_string(s.n2) +
                   ">";
        });

    m.def(
        "group_stats",
        [](const InMatrix& g1, const InMatrix& g2) {
            // The statistics live in a temporary that lasts until to_python has copied them.
            return to_python(modeling::group_stats(g1.view(), g2.view()));
        },
        "g1"_a, "g2"_a, kGroupStatsDoc
    );
}

}  // namespace ovik::py
