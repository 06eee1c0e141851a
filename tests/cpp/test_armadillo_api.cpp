// Every function on Armadillo types gives, bit for bit, what its kernel gives on the same
// values held row-major: the same shape, the same bits (NaN included), or the same exception
// with the same message. The inputs are built here element by element, not through the
// library's own conversions, so a fault in those shows as a difference.
#include <ovik/ovik.hpp>

#include <catch2/catch.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

using namespace ovik;

namespace {

// Runs library functions twice, on Armadillo objects and on row-major views of the same numbers,
// and demands equal outcomes. Table fills both layouts from one generator function, the add
// overloads flatten a result into 64-bit words, outcome turns an exception into text, and
// require_same compares the two ends. Catch re-enters a test case for each combination of its
// GENERATE values, so the tables are rebuilt from fixed seeds or formulas and no state carries
// over between passes.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

/// A result reduced to what must match: shapes and element bits, in row-major order.
using Flat = std::vector<std::uint64_t>;

// With ==, a NaN would differ from itself and 0.0 would equal −0.0; comparing bits does neither.
// For example, 0.0 gives 0 and −0.0 gives a word with just the top bit set.
std::uint64_t bits(double x) {
    std::uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

void add(Flat& f, double x) { f.push_back(bits(x)); }
void add(Flat& f, std::int64_t x) { f.push_back(std::uint64_t(x)); }
// Widening through int64 extends the sign: −1 becomes 64 set bits, the same word that the int64
// overload gives.
void add(Flat& f, std::int32_t x) { f.push_back(std::uint64_t(std::int64_t(x))); }

// Takes arma::vec too, as an n × 1 matrix. The shape goes first, so 0 × 3 and 3 × 0 differ
// although neither adds elements. T must be eight bytes wide, because memcpy reads sizeof u from
// each element. Keep this above the templates that call it: argument-dependent lookup for
// Armadillo types does not reach this unnamed namespace.
template <typename T>
void add(Flat& f, const arma::Mat<T>& m) {
    f.push_back(m.n_rows);
    f.push_back(m.n_cols);
    for (arma::uword i = 0; i < m.n_rows; ++i)
        for (arma::uword j = 0; j < m.n_cols; ++j) {
            std::uint64_t u;
            std::memcpy(&u, &m(i, j), sizeof u);
            f.push_back(u);
        }
}

// Reads storage straight through, which matches the row-by-row walk of the matrix overload. A
// Block standing for a column must report n × 1, or its second word differs from Armadillo's.
template <typename T>
void add(Flat& f, const Block<T>& b) {
    f.push_back(b.n_rows());
    f.push_back(b.n_cols());
    for (arma::uword k = 0; k < b.n_elem(); ++k) {
        std::uint64_t u;
        std::memcpy(&u, b.data() + k, sizeof u);
        f.push_back(u);
    }
}

// The length separates neighbouring lists: without it, {1}, {2, 3} and {1, 2}, {3} would flatten
// to the same words.
void add(Flat& f, const std::vector<std::int64_t>& v) {
    f.push_back(v.size());
    for (std::int64_t x : v)
        add(f, x);
}

template <typename Vector>
void add(Flat& f, const trajectory::CurveDerivativesOf<Vector>& r) {
    for (const Vector* v :
         {&r.t, &r.vx, &r.vy, &r.speed, &r.ax, &r.ay, &r.heading_rate, &r.curvature})
        add(f, *v);
}

template <typename Counts, typename Values>
void add(Flat& f, const nesting::NestingCandidatesOf<Counts, Values>& r) {
    add(f, r.cooccurrence);
    add(f, r.pairs);
    add(f, r.containment);
    add(f, r.duplicates);
}

void add(Flat& f, const modeling::GroupStats& r) {
    add(f, r.n1);
    add(f, r.n2);
    const std::initializer_list<const arma::mat*> fields = {
        &r.t,   &r.df, &r.pvalue_t, &r.cohens_d, &r.means,
        &r.sds, &r.U,  &r.pvalue_u, &r.effect_r, &r.medians};
    for (const arma::mat* m : fields)
        add(f, *m);
}

void add(Flat& f, const trajectory::PolyFit2D& r) {
    add(f, r.degree);
    add(f, r.coeffs_x);
    add(f, r.coeffs_y);
    // The list holds words, so the name enters as its hash; equal strings hash alike within one
    // run, which is enough here.
    f.push_back(std::hash<std::string>{}(r.basis));
    add(f, r.basis_alpha);
    add(f, r.basis_norm2);
    add(f, r.cv_error);
    add(f, r.aic);
    add(f, r.t);
    add(f, r.fitted_points);
}

void add(Flat& f, const trajectory::SignedTurnLag& r) {
    add(f, r.mean_distance);
    add(f, r.valid_count);
}

void add(Flat& f, const trajectory::SignedTurnLagSweep& r) {
    add(f, r.best_lag);
    add(f, r.min_mean_distance);
    add(f, r.lags);
    add(f, r.mean_distances);
    add(f, r.valid_counts);
}

/// What a call ended in: its flattened result, or the exception's type and message.
struct Outcome {
    // Stays empty when the call throws, since the call is evaluated before add is entered.
    Flat result;
    // Empty means the call returned. A caught exception leaves at least ": " here, so a throw
    // cannot pass for a return even if what() is empty.
    std::string error;
};

// A new result type needs its add overload declared above this template. Exceptions not derived
// from std::exception pass through to Catch.
template <typename Call>
Outcome outcome(Call&& call) {
    Outcome o;
    try {
        add(o.result, call());
    } catch (const std::exception& e) {
        // typeid on the reference gives the dynamic type, so std::invalid_argument and
        // std::logic_error with the same text still differ.
        o.error = std::string(typeid(e).name()) + ": " + e.what();
    }
    return o;
}

/// The function on Armadillo types and the kernel end alike.
template <typename Arma, typename Kernel>
void require_same(Arma&& on_arma, Kernel&& kernel) {
    const Outcome a = outcome(on_arma);
    const Outcome k = outcome(kernel);
    // Errors are compared first because a failed REQUIRE ends the pass: a throw on one side is
    // then reported by its message, not by a list of words. If both throw alike, both results are
    // empty and equal.
    REQUIRE(a.error == k.error);
    REQUIRE(a.result == k.result);
}

/// A rows × cols table held row-major, with the same values as an Armadillo matrix.
struct Table {
    std::vector<double> rows;  // row-major
    arma::mat m;

    // Calls at once per cell with the row-major index and stores that value in both layouts. In a
    // 2 × 3 table, cell (1, 2) has index 1·3 + 2 = 5.
    Table(arma::uword n_rows, arma::uword n_cols, const std::function<double(arma::uword)>& at)
        : rows(n_rows * n_cols), m(n_rows, n_cols) {
        for (arma::uword i = 0; i < n_rows; ++i)
            for (arma::uword j = 0; j < n_cols; ++j)
                m(i, j) = rows[i * n_cols + j] = at(i * n_cols + j);
    }

    // Borrows rows, so the Table must outlive the call; the tests keep it in a local that their
    // lambdas capture by reference.
    RowMajorView view() const { return {rows.data(), m.n_rows, m.n_cols}; }
    VectorView elements() const { return {rows.data(), rows.size()}; }
    // Copies from rows, not from m, whose memory runs down the columns. Entry k therefore equals
    // elements()[k] even for a table of several columns.
    arma::vec column() const { return arma::vec(rows); }
    arma::rowvec row() const { return arma::rowvec(rows); }
};

/// Values of one kind: "plain" normal draws; "special" adds NaN, ±inf, −0 and a repeat.
std::function<double(arma::uword)> values(const std::string& kind, unsigned seed) {
    // Copies of the returned function share these draws through the pointer. The index alone picks
    // the value, so the order of calls does not matter.
    auto draws = std::make_shared<std::vector<double>>();
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> normal;
    for (int k = 0; k < 4096; ++k)
        draws->push_back(normal(gen));
    const bool special = kind == "special";
    return [draws, special](arma::uword k) {
        if (special) {
            // Replaces four of every eleven cells, starting at index 3, so a table of fewer than
            // four cells has none. In the 9 × 9 table the step of 11 moves the NaN across columns:
            // cells 3, 14 and 25 lie in columns 3, 5 and 7.
            switch (k % 11) {
            case 3:
                return kNaN;
            case 7:
                // Eleven is odd, so successive hits alternate in parity: k = 7 gives −inf, 18
                // gives +inf, 29 gives −inf.
                return k % 2 == 0 ? kInf : -kInf;
            case 9:
                return -0.0;
            case 10:
                return 1.0;
            default:
                break;
            }
        }
        return (*draws)[k % draws->size()];
    };
}

/// Shapes across the edges that matter: empty, one element, one row or column, tile edges.
struct Shape {
    arma::uword rows, cols;
};

const std::vector<Shape> kShapes = {{0, 0}, {0, 3}, {3, 0}, {1, 1}, {1, 5},
                                    {5, 1}, {2, 2}, {7, 3}, {9, 9}, {33, 40}};

std::string describe(const Shape& s, const std::string& kind) {
    return std::to_string(s.rows) + " x " + std::to_string(s.cols) + " " + kind;
}

}  // namespace

TEST_CASE("normalization and modeling of one matrix", "[normalization][modeling]") {
    // Ten shapes and two kinds make twenty passes. For the empty shapes, too, both forms must end
    // alike, whether they return or throw.
    const Shape s = GENERATE(from_range(kShapes));
    const std::string kind = GENERATE(as<std::string>{}, "plain", "special");
    INFO(describe(s, kind));
    const Table x(s.rows, s.cols, values(kind, 1));

    require_same(
        [&] { return normalization::normalize_networks(x.m); },
        [&] { return normalization::normalize_networks(x.view()); }
    );
    require_same(
        [&] { return normalization::scale_networks(x.m); },
        [&] { return normalization::scale_networks(x.view()); }
    );
    require_same(
        [&] { return modeling::center_points(x.m); },
        [&] { return modeling::center_points(x.view()); }
    );
    require_same(
        [&] { return modeling::mean_ci(x.m, 0.9); },
        [&] { return modeling::mean_ci(x.view(), 0.9); }
    );
    require_same(
        [&] { return modeling::outlier_ci(x.m, 1.5); },
        [&] { return modeling::outlier_ci(x.view(), 1.5); }
    );
}

TEST_CASE("group statistics of two matrices", "[modeling]") {
    const Shape s = GENERATE(from_range(kShapes));
    const arma::uword other_rows = GENERATE(0, 1, 6);
    const std::string kind = GENERATE(as<std::string>{}, "plain", "special");
    INFO(describe(s, kind) << " against " << other_rows << " rows");
    const Table g1(s.rows, s.cols, values(kind, 2));
    const Table g2(other_rows, s.cols, values("plain", 3));
    // One column fewer than g1, to make the widths disagree. At zero columns it stays at 0,
    // because the unsigned subtraction would wrap to a huge count.
    const Table narrower(other_rows, s.cols > 0 ? s.cols - 1 : 0, values("plain", 4));

    require_same(
        [&] { return modeling::group_stats(g1.m, g2.m); },
        [&] { return modeling::group_stats(g1.view(), g2.view()); }
    );
    require_same(
        [&] { return modeling::group_stats(g1.m, narrower.m); },
        [&] { return modeling::group_stats(g1.view(), narrower.view()); }
    );
}

TEST_CASE("flattening and folding networks", "[adjacency]") {
    const Shape s = GENERATE(from_range(kShapes));
    const std::string kind = GENERATE(as<std::string>{}, "plain", "special");
    const bool full = GENERATE(true, false);
    const bool diagonal = GENERATE(true, false);
    INFO(describe(s, kind) << " full " << full << " diagonal " << diagonal);
    const Table x(s.rows, s.cols, values(kind, 5));

    require_same(
        [&] { return adjacency::network_to_vector(x.m, full, diagonal); },
        [&] { return adjacency::network_to_vector(x.view(), full, diagonal); }
    );
    // The same values as a flattened directed network (n = √len rounded) and as code values.
    require_same(
        [&] { return adjacency::fold_directed_network(x.column(), diagonal); },
        [&] { return adjacency::fold_directed_network(x.elements(), diagonal); }
    );
    require_same(
        [&] { return adjacency::code_connections(x.row()); },
        [&] { return adjacency::code_connections(x.elements()); }
    );
}

TEST_CASE("pooling and smoothing blocks within segments", "[door]") {
    const Shape s = GENERATE(from_range(kShapes));
    const std::string kind = GENERATE(as<std::string>{}, "plain", "special");
    const bool mean = GENERATE(true, false);
    const bool linear = GENERATE(true, false);
    INFO(describe(s, kind) << " mean " << mean << " linear " << linear);
    const Table block(s.rows, s.cols, values(kind, 6));
    std::vector<std::int32_t> ids;
    // Integer division puts four consecutive rows in a segment: 7 rows give segments of 4 and 3,
    // and 33 rows give ids 0 to 8 with a single row in the last.
    for (arma::uword i = 0; i < s.rows; ++i)
        ids.push_back(std::int32_t(i / 4));

    require_same(
        [&] { return door::lookback_block(block.m, 3, mean, linear, ids); },
        [&] { return door::lookback_block(block.view(), 3, mean, linear, ids); }
    );
    // Here mean merely picks 0.3 or 1.0; linear plays no part, so its two values repeat this
    // comparison.
    require_same(
        [&] { return door::ema_block(block.m, mean ? 0.3 : 1.0, ids); },
        [&] { return door::ema_block(block.view(), mean ? 0.3 : 1.0, ids); }
    );
}

TEST_CASE("nesting candidates of coded lines", "[nesting]") {
    const Shape s = GENERATE(from_range(kShapes));
    const std::string kind = GENERATE(as<std::string>{}, "plain", "special");
    INFO(describe(s, kind));
    // Presence is a value > 0: draws and specials give present, absent, NaN and ±inf cells.
    const Table codes(s.rows, s.cols, values(kind, 7));

    require_same(
        [&] { return nesting::nesting_candidates(codes.m, 0.5, 1); },
        [&] { return nesting::nesting_candidates(codes.view(), 0.5, 1); }
    );
    require_same(
        [&] { return nesting::nesting_candidates(codes.m, 2.0, 1); },
        [&] { return nesting::nesting_candidates(codes.view(), 2.0, 1); }
    );
}

TEST_CASE("curves: values, derivatives and distances", "[trajectory]") {
    const arma::uword nx = GENERATE(0, 1, 4);
    const arma::uword ny = GENERATE(0, 3);
    const arma::uword nt = GENERATE(0, 1, 9);
    const std::string kind = GENERATE(as<std::string>{}, "plain", "special");
    INFO(nx << " and " << ny << " coefficients at " << nt << " times, " << kind);
    // The "special" kind reaches cx and t but not cy, and takes effect from index 3: four x
    // coefficients end in NaN, and nine times hold NaN at 3 and −inf at 7. A single coefficient or
    // time stays a normal draw.
    const Table cx(nx, 1, values(kind, 8)), cy(ny, 1, values("plain", 9));
    const Table t(nt, 1, values(kind, 10));

    for (arma::uword i = 0; i < nt; ++i)
        require_same(
            [&] { return trajectory::eval_poly(cx.column(), t.rows[i]); },
            [&] { return trajectory::eval_poly(cx.elements(), t.rows[i]); }
        );
    require_same(
        [&] { return trajectory::eval_curve(cx.column(), cy.column(), t.column()); },
        [&] { return trajectory::eval_curve(cx.elements(), cy.elements(), t.elements()); }
    );
    require_same(
        [&] { return trajectory::eval_derivatives(cx.column(), cy.column(), t.column()); },
        [&] { return trajectory::eval_derivatives(cx.elements(), cy.elements(), t.elements()); }
    );
    // Two tables serve as four coefficient vectors, swapped in the second pair, so lists of
    // unequal length (4 and 3) appear in both orders.
    for (const double end : {1.0, 0.0, kNaN})
        require_same(
            [&] {
                return trajectory::integrated_distance(
                    cx.column(), cy.column(), cy.column(), cx.column(), -0.5, end
                );
            },
            [&] {
                return trajectory::integrated_distance(
                    cx.elements(), cy.elements(), cy.elements(), cx.elements(), -0.5, end
                );
            }
        );
    for (const double lag : {0.25, 0.0, kNaN})
        require_same(
            [&] {
                return trajectory::lagged_distance(
                    cx.column(), cy.column(), cy.column(), cx.column(), lag
                );
            },
            [&] {
                return trajectory::lagged_distance(
                    cx.elements(), cy.elements(), cy.elements(), cx.elements(), lag
                );
            }
        );
}

TEST_CASE("fitting a curve to points", "[trajectory]") {
    const Shape s = GENERATE(
        Shape{0, 2}, Shape{1, 2}, Shape{2, 2}, Shape{5, 1}, Shape{6, 2}, Shape{12, 3}, Shape{40, 2}
    );
    const std::string kind = GENERATE(as<std::string>{}, "plain", "special");
    // The given times are 0, 0.1, 0.4, 0.9 and so on. Their gaps are unequal, so they do not
    // coincide with the equally spaced ones used when t is empty.
    const bool own_times = GENERATE(true, false);
    const std::string basis = GENERATE(as<std::string>{}, "orthogonal", "raw");
    INFO(describe(s, kind) << " own times " << own_times << " " << basis);
    const Table points(s.rows, s.cols, values(kind, 11));
    // Distinct ascending times, or none (equally spaced ones are chosen).
    const Table t(own_times ? s.rows : 0, 1, [](arma::uword k) { return 0.1 * double(k * k); });

    for (const std::int32_t fixed : {0, 2})
        require_same(
            [&] {
                return trajectory::fit_poly_loocv2d(points.m, t.column(), 3, fixed, "aic", basis);
            },
            [&] {
                return trajectory::fit_poly_loocv2d(
                    points.view(), t.elements(), 3, fixed, "aic", basis
                );
            }
        );
}

TEST_CASE("following lags and distance correlation of paths", "[trajectory]") {
    const Shape a = GENERATE(Shape{0, 2}, Shape{1, 2}, Shape{6, 1}, Shape{7, 2}, Shape{33, 3});
    // Decides how the call with swapped times ends. With row counts equal (0, 1 or 7 on both
    // sides) it is accepted; otherwise one of the two is too short: 33 rows against 7 leaves
    // times_a with 7 entries for 33 points.
    const arma::uword rows_b = GENERATE(0, 1, 7);
    const std::string kind = GENERATE(as<std::string>{}, "plain", "special");
    INFO(describe(a, kind) << " against " << rows_b << " rows");
    const Table pa(a.rows, a.cols, values(kind, 12));
    const Table pb(rows_b, 2, values("plain", 13));
    // With plain times and delta 1, point j looks up j − 1 among 0.5, 1.5, ..., so j = 2 is the
    // first to match, at row 0. The 6 × 1 path then raises Armadillo's bounds error, provided pb
    // has rows. NaN times match nothing, so the same path returns a count of 0 instead.
    const Table ta(a.rows, 1, [&](arma::uword k) { return kind == "plain" ? double(k) : kNaN; });
    const Table tb(rows_b, 1, [](arma::uword k) { return double(k) + 0.5; });

    require_same(
        [&] { return trajectory::signed_turn_lag(pa.m, pb.m, ta.column(), tb.column(), 1); },
        [&] {
            return trajectory::signed_turn_lag(
                pa.view(), pb.view(), ta.elements(), tb.elements(), 1
            );
        }
    );
    // Times shorter than the points are refused alike.
    require_same(
        [&] { return trajectory::signed_turn_lag(pa.m, pb.m, tb.column(), ta.column(), 0); },
        [&] {
            return trajectory::signed_turn_lag(
                pa.view(), pb.view(), tb.elements(), ta.elements(), 0
            );
        }
    );
    require_same(
        [&] { return trajectory::sweep_signed_turn_lags(pa.m, pb.m, ta.column(), tb.column(), 3); },
        [&] {
            // A max_lag of 3 gives seven lags, −3 to 3. If no lag has a match, the best lag and
            // the smallest mean both stay 0.
            return trajectory::sweep_signed_turn_lags(
                pa.view(), pb.view(), ta.elements(), tb.elements(), 3
            );
        }
    );
    // The row count of pb varies on its own, so a second path with as many rows as pa is built for
    // this comparison.
    const Table pa_as_b(a.rows, 2, values("plain", 14));
    require_same(
        [&] { return trajectory::dist_dist_correlation(pa.m, pa_as_b.m); },
        [&] { return trajectory::dist_dist_correlation(pa.view(), pa_as_b.view()); }
    );
}
