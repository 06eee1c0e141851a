// zavorer._kernels: the compiled kernels of the zavorer package (package-private; not part of
// _ovik). The computations run without the GIL.
#include "kernels/kernels.hpp"
#include "nesting/rule.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>

namespace nb = nanobind;
using namespace nb::literals;

namespace ovik::kernels {
/// A NumPy array of any dtype, as a value of a result dict: typed NDArray[Any] in the stub.
struct AnyArray {};
}  // namespace ovik::kernels

namespace nanobind::detail {
// This caster exists for its type name: Result names AnyArray as its value type, and the signature
// takes the text from here. The dict entries are assigned as Out arrays, which have their own
// caster, so neither conversion below has work to do and both report failure.
template <>
struct type_caster<ovik::kernels::AnyArray> {
    NB_TYPE_CASTER(ovik::kernels::AnyArray, const_name("numpy.typing.NDArray[typing.Any]"))
    bool from_python(handle, uint8_t, cleanup_list*) noexcept { return false; }
    // A null handle is how a caster reports that a conversion failed.
    static handle from_cpp(const ovik::kernels::AnyArray&, rv_policy, cleanup_list*) noexcept {
        return handle();
    }
};
}  // namespace nanobind::detail

namespace ovik::kernels {
namespace {

// Arguments of any number of dimensions, so that a wrong one is a ValueError that says so.
// Integer arguments are taken as int64 (uint64 for seeds), C-contiguous, and never converted:
// nanobind would truncate a float array to integers. Anything else is a TypeError.
template <typename T>
using In = nb::ndarray<const T, nb::c_contig, nb::device::cpu>;
// The number of dimensions is left open so that to_array can choose between 1-D and 2-D at run
// time.
template <typename T>
using Out = nb::ndarray<nb::numpy, T>;
using Result = nb::typed<nb::dict, nb::str, AnyArray>;

// Has to run before a shape entry is read, since shape(1) does not exist on a 1-D array. nanobind
// turns the exception into a ValueError, for example "follow_pairs: units must be a 1-D array, not
// 2-D".
template <typename T>
void require_ndim(const char* caller, const char* name, const In<T>& a, std::size_t ndim) {
    if (a.ndim() != ndim)
        throw std::invalid_argument(
            std::string(caller) + ": " + name + " must be a " + std::to_string(ndim) +
            "-D array, not " + std::to_string(a.ndim()) + "-D"
        );
}

// The view is made of a pointer and a length and takes no reference to the array. It is valid only
// while the argument lives, which nanobind ensures until the bound function returns.
template <typename T>
Span<T> span(const char* caller, const char* name, const In<T>& a) {
    require_ndim(caller, name, a, 1);
    return {a.data(), a.shape(0)};
}

// C-contiguity, demanded by In, is what makes a pointer and two sizes enough: element (i, j) is at
// i·columns + j. The lifetime rule of span() holds here too.
template <typename T>
Rows<T> rows(const char* caller, const char* name, const In<T>& a) {
    require_ndim(caller, name, a, 2);
    return {a.data(), a.shape(0), a.shape(1)};
}

// The buffer itself becomes the array's memory, freed with it.
template <typename T>
Out<T> to_array(Buffer<T>&& b, bool matrix) {
    // The shape and the pointer are read while b still owns the memory.
    const std::size_t rows = b.n_rows(), cols = b.n_cols();
    T* data = b.data();
    // The capsule is made before b lets go: if its creation throws, b still owns the memory. The
    // deleter uses delete[] on T, so the buffer must come from new T[].
    nb::capsule owner(data, [](void* p) noexcept { delete[] static_cast<T*>(p); });
    // From here the capsule is the only owner. Without this call both b and the capsule would free
    // the same memory.
    b.release();
    // With matrix false only the row count enters the shape, so the buffer must have a single
    // column for all of its elements to be visible.
    return matrix ? Out<T>(data, {rows, cols}, owner) : Out<T>(data, {rows}, owner);
}

// A long call looks for signals now and then: a handler runs (Ctrl-C's KeyboardInterrupt, the
// command line's SIGTERM handler), and the exception it raises ends the call.
void check_signals() {
    // The kernel calls this while the GIL is released, so it is taken back for the check and given
    // up again on return or throw.
    nb::gil_scoped_acquire held;
    // Python runs signal handlers only on its main thread; on any other thread this returns 0 and
    // the computation goes on. On failure python_error carries the pending Python exception
    // through the C++ frames up to the binding.
    if (PyErr_CheckSignals() != 0)
        throw nb::python_error();
}

// Needs the GIL, because it creates Python objects. Each buffer is moved, not copied, so r is used
// up afterwards. The flag passed to to_array separates one value per pair (1-D) from one row per
// pair (2-D): with 3 pairs and max_lag = 2, lag has shape (3,), contrast (3, 2) and distance (3,
// 5).
Result to_python(FollowPairsResult&& r) {
    Result out;
    out["lag"] = to_array(std::move(r.lag), false);
    out["statistic"] = to_array(std::move(r.statistic), false);
    out["contrast"] = to_array(std::move(r.contrast), true);
    out["paired"] = to_array(std::move(r.paired), true);
    out["distance"] = to_array(std::move(r.distance), true);
    out["matched"] = to_array(std::move(r.matched), true);
    out["draws"] = to_array(std::move(r.draws), false);
    out["hits"] = to_array(std::move(r.hits), false);
    out["exact"] = to_array(std::move(r.exact), false);
    out["stopped"] = to_array(std::move(r.stopped), false);
    return out;
}

// The p-value is not in the returned dict; the caller forms it from hits, draws, exact and
// stopped. With 99 random draws and 4 hits it is 5 / 100 = 0.05; a pair stopped at draw 200 by
// stop_after = 10 gives 10 / 200 = 0.05. The block size decides how soon a test is exact: four
// follower lines have 24 arrangements in all, but only 2 · 2 = 4 within blocks of two.
const char* const follow_pairs_doc =
    R"(The sweep and the permutation test of who follows whom, for ordered pairs of one conversation.

Parameters
----------
networks : ndarray of float64, shape (n_lines, p), C-contiguous
    Every line's own network (row = the line's position in the conversation); finite.
units : ndarray of int64, shape (n_lines,)
    The unit of every line, in 0 … n_units−1.
leaders, followers : ndarray of int64, shape (m,)
    The ordered pairs: unit indices in 0 … max(units) (a unit without lines matches nothing);
    a leader is never its own follower.
max_lag : int
    L >= 1: lags −L … +L.
draws : ndarray of int64, shape (m,)
    Most arrangements evaluated per pair (0: the observed sweep and statistic only).
seeds : ndarray of uint64, shape (m,)
    The random stream of every pair.
stop_after : int
    Stop a pair's random draws at the draw that brings this many reaching draws (0: never).
block : int
    Permute the follower's lines only within consecutive blocks of this many of its lines
    (the last one may be shorter); 0, or at least the follower's line count: all of them.

Returns
-------
dict of ndarray, one row per pair
    ``lag`` (m,) int64: l*, the shortest lag whose contrast is within 1e-12 (relative) of S, 0
    without a finite contrast; ``statistic`` (m,): S, the largest finite contrast, NaN without
    one; ``contrast`` (m, L): C(1 … L); ``paired`` (m, L) int64: the lines with both matches
    at each lag; ``distance`` (m, 2L+1): d(−L … +L), column l + L for lag l; ``matched``
    (m, 2L+1) int64: lines matched at each lag; ``draws``, ``hits`` (m,) int64: arrangements
    evaluated and those that reached S; ``exact``, ``stopped`` (m,) bool.

Notes
-----
Follower slot i is the follower's i-th line, at position t_i. At lag l >= 1, back(i, l) is the
leader's latest line at a position <= t_i − l and fwd(i, l) its earliest line at >= t_i + l;
lag 0 never matches. dist(x, y) = sqrt(Σ_k (x_k − y_k)²), summed over k in order. d(+l) is the
mean over the slots with a back match of dist(f_i, back(i, l)), d(−l) the same forward; C(l) is
the mean over the slots with both of dist(f_i, fwd) − dist(f_i, back). Means are sums in slot
order divided by the count; NaN where nothing matched.

An arrangement π puts the follower's network π(i) at slot i (the matches stay); it reaches S
when max_l C_π(l) >= S − 1e-9·(1 + |S|). When the arrangements within the blocks number at most
``draws``, each is evaluated once (identity included): ``exact``, p = hits / draws. Otherwise
random draws k = 0, 1, … each shuffle every block (Fisher–Yates) with a generator seeded from
(seed, k) alone (see ``arrangements``), so a larger ``draws`` repeats the first draws and goes
on; p = (1 + hits) / (1 + draws), or stop_after / draws when ``stopped``. Without a finite
contrast nothing is permuted.

Raises
------
TypeError
    An integer argument that is not a C-contiguous int64 array (uint64 for ``seeds``): they
    are never converted, so that no float is truncated to a unit index.
ValueError
    Inconsistent shapes, a unit index out of range, a unit paired with itself, max_lag < 1,
    negative draws, stop_after or block, or a network value that is not finite.
MemoryError
    When the results or the work space cannot be allocated.

Signal handlers run during a long call (before each pair and every few tens of milliseconds of
draws); an exception one raises, such as KeyboardInterrupt, ends the call.)";

// With n = 5 and block = 2 the blocks are slots 0–1, 2–3 and 4, so slot 4 always keeps its own
// network. In a block of three slots the last is swapped with one of three and then the second
// with one of two, which makes all 6 orders reachable.
const char* const arrangements_doc =
    R"(The arrangements that random draws first … first+count−1 of ``follow_pairs`` use.

Parameters
----------
n : int
    The follower's line count (slots 0 … n−1).
block : int
    Shuffle within consecutive blocks of this many slots (0: one block of all n).
seed : int
    The pair's stream (0 … 2**64−1).
first, count : int
    The first draw and the number of draws.

Returns
-------
ndarray of int64, shape (count, n)
    Row k is draw first+k: entry i is the slot whose network goes to slot i.

Notes
-----
Draw k starts from the identity and shuffles each block in turn by Fisher–Yates (j from the
block's last slot down to its second, swapped with a uniform slot among its first j+1), with
uniform integers by Lemire's method from xoshiro256**; its four state words are the outputs of
a SplitMix64 started at seed ^ splitmix64(k), splitmix64(k) being the first output of a
SplitMix64 started at k. Nothing else enters: draw k is the same on every platform, whatever
number of draws is asked.)";

const char* const pair_contrasts_doc =
    R"(The contrasts C(1 … L) of one pair for given arrangements of the follower's lines.

Parameters
----------
networks, units, max_lag
    As for ``follow_pairs``.
leader, follower : int
    The pair.
orders : ndarray of int64, shape (b, n_f)
    Row r puts the follower's network orders[r, i] at its slot i (each row an arrangement of
    0 … n_f−1; the identity gives the observed contrasts).

Returns
-------
ndarray of float64, shape (b, L)
    C(l) under each arrangement, computed as ``follow_pairs`` does (NaN where no slot has both
    matches).

Raises
------
TypeError, ValueError
    As for ``follow_pairs``; ValueError also when a row of ``orders`` is not an arrangement.)";

// Indices or values stored one after the other, as a (size / cols) × cols array (cols > 1) or a
// vector (cols == 1).
template <typename T>
Out<T> from_flat(const std::vector<T>& flat, std::size_t cols) {
    // The length of flat must be a multiple of cols, because the copy below writes all of flat: 6
    // values with cols = 2 make 3 rows, while a seventh would have no place in the buffer. An
    // empty vector asks for zero rows.
    Buffer<T> b(flat.size() / cols, cols);
    std::copy(flat.begin(), flat.end(), b.data());
    return to_array(std::move(b), cols > 1);
}

const char* const nesting_rule_doc =
    R"(The nesting rule on a co-occurrence table: nested pairs and duplicated codes.

The rule of ``_ovik.nesting.nesting_candidates``, on counts that may be summed over any split of
the lines (counts add up exactly, so the parts give the result of the whole).

Parameters
----------
counts : ndarray of int64, shape (n, n), C-contiguous
    (i, i) the lines on which code i is present, (i, j) the lines with both.
threshold : float
    Smallest containment reported, in (0, 1].
min_rows : int
    Lines a sub must be present on, at least 0.

Returns
-------
dict
    ``pairs``: int64 (k, 2), (sub, parent) by sub then parent; ``containment``: float64 (k,);
    ``duplicates``: int64 (m, 2), (i, j) with i < j, by i then j.
)";

}  // namespace
}  // namespace ovik::kernels

// The name must equal that of the built extension module, since Python looks for an init function
// derived from it.
NB_MODULE(_kernels, m) {
    using namespace ovik::kernels;
    m.doc() = "Compiled kernels of the zavorer package (private: no stable interface).";

    // Among the arrays only networks lacks noconvert, so nanobind may copy another dtype or layout
    // of it to contiguous float64. The integer arrays must already match exactly.
    m.def(
        "follow_pairs",
        [](const In<double>& networks, const In<std::int64_t>& units,
           const In<std::int64_t>& leaders, const In<std::int64_t>& followers, std::int64_t max_lag,
           const In<std::int64_t>& draws, const In<std::uint64_t>& seeds, std::int64_t stop_after,
           std::int64_t block) {
            const char* caller = "follow_pairs";
            // The views are built while the GIL is held, so an array with the wrong number of
            // dimensions is refused before any computation. This step does not compare the lengths
            // of the arrays with each other.
            const Conversation conversation{
                rows(caller, "networks", networks), span(caller, "units", units)};
            const PairRequests pairs{
                span(caller, "leaders", leaders), span(caller, "followers", followers),
                span(caller, "draws", draws), span(caller, "seeds", seeds)};
            TestOptions options;
            options.max_lag = max_lag;
            options.stop_after = stop_after;
            options.block = block;
            // The kernel runs this with the GIL released, so whatever is put here must acquire the
            // GIL itself, as check_signals does.
            options.checkpoint = check_signals;
            FollowPairsResult r;
            {
                // No Python object may be touched in this scope; the kernel gets only pointers and
                // plain numbers. Other Python threads can run meanwhile and must not write to the
                // input arrays. The closing brace takes the GIL back, also when an exception
                // leaves the scope, and to_python relies on that.
                nb::gil_scoped_release unlocked;
                r = follow_pairs(conversation, pairs, options);
            }
            return to_python(std::move(r));
        },
        "networks"_a, "units"_a.noconvert(), "leaders"_a.noconvert(), "followers"_a.noconvert(),
        "max_lag"_a, "draws"_a.noconvert(), "seeds"_a.noconvert(), "stop_after"_a, "block"_a,
        follow_pairs_doc
    );

    // A seed that is negative or at least 2^64 does not fit the parameter type, so nanobind
    // refuses it before the body runs. No checkpoint is passed to the kernel here, so signal
    // handlers wait until the call returns.
    m.def(
        "arrangements",
        [](std::int64_t n, std::int64_t block, std::uint64_t seed, std::int64_t first,
           std::int64_t count) {
            Buffer<std::int64_t> b;
            {
                nb::gil_scoped_release unlocked;
                b = arrangements(n, block, seed, first, count);
            }
            // The result stays 2-D for a single draw: count = 1 gives shape (1, n).
            return to_array(std::move(b), true);
        },
        "n"_a, "block"_a, "seed"_a, "first"_a, "count"_a, arrangements_doc
    );

    // The array returned by arrangements has the dtype and layout that orders needs, so the random
    // draws of follow_pairs can be replayed here, with n the follower's line count.
    m.def(
        "pair_contrasts",
        [](const In<double>& networks, const In<std::int64_t>& units, std::int64_t leader,
           std::int64_t follower, std::int64_t max_lag, const In<std::int64_t>& orders) {
            const char* caller = "pair_contrasts";
            const Conversation conversation{
                rows(caller, "networks", networks), span(caller, "units", units)};
            const Rows<std::int64_t> arranged = rows(caller, "orders", orders);
            Buffer<double> b;
            {
                // As in follow_pairs, the arrays are only reached through views in this scope, and
                // the GIL is held again before to_array creates the result.
                nb::gil_scoped_release unlocked;
                b = pair_contrasts(conversation, leader, follower, max_lag, arranged);
            }
            return to_array(std::move(b), true);
        },
        "networks"_a, "units"_a.noconvert(), "leader"_a, "follower"_a, "max_lag"_a,
        "orders"_a.noconvert(), pair_contrasts_doc
    );

    m.def(
        "nesting_rule",
        [](const In<std::int64_t>& counts, double threshold, std::int64_t min_rows) {
            const Rows<std::int64_t> table = rows("nesting_rule", "counts", counts);
            // The rule is given one size for both dimensions, so a table that is not square would
            // be read with the wrong row length.
            if (table.n_rows != table.n_cols)
                throw std::invalid_argument("nesting_rule: counts must be a square table");
            // Written as a negated range so that NaN is refused too: every comparison with NaN is
            // false.
            if (!(threshold > 0.0 && threshold <= 1.0))
                throw std::invalid_argument("nesting_rule: threshold must be in (0, 1]");
            // Has to come before the narrowing cast below: 2147483647 still fits in 32 bits, while
            // 2147483648 would change its value.
            if (min_rows < 0 || min_rows > INT32_MAX)
                throw std::invalid_argument("nesting_rule: min_rows must be in [0, 2^31)");
            ovik::nesting::rule::Found found;
            {
                nb::gil_scoped_release unlocked;
                found = ovik::nesting::rule::apply(
                    table.data, table.n_rows, threshold, static_cast<std::int32_t>(min_rows)
                );
            }
            Result out;
            // Two neighbouring values form one row: 2, 0, 3, 1 becomes [[2, 0], [3, 1]].
            out["pairs"] = from_flat(found.pairs, 2);
            // One column gives a 1-D array, whose entry k belongs to row k of pairs.
            out["containment"] = from_flat(found.containment, 1);
            out["duplicates"] = from_flat(found.duplicates, 2);
            return out;
        },
        "counts"_a.noconvert(), "threshold"_a, "min_rows"_a, nesting_rule_doc
    );
}
