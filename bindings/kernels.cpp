// zavorer._kernels: the compiled kernels of the zavorer package (package-private; not part of
// _ovik). The computations run without the GIL.
#include "kernels/kernels.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

namespace nb = nanobind;
using namespace nb::literals;

namespace ovik::kernels {
/// A NumPy array of any dtype, as a value of a result dict: typed NDArray[Any] in the stub.
struct AnyArray {};
}  // namespace ovik::kernels

namespace nanobind::detail {
template <>
struct type_caster<ovik::kernels::AnyArray> {
    NB_TYPE_CASTER(ovik::kernels::AnyArray, const_name("numpy.typing.NDArray[typing.Any]"))
    bool from_python(handle, uint8_t, cleanup_list*) noexcept { return false; }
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
template <typename T>
using Out = nb::ndarray<nb::numpy, T>;
using Result = nb::typed<nb::dict, nb::str, AnyArray>;

template <typename T>
void require_ndim(const char* caller, const char* name, const In<T>& a, std::size_t ndim) {
    if (a.ndim() != ndim)
        throw std::invalid_argument(
            std::string(caller) + ": " + name + " must be a " + std::to_string(ndim) +
            "-D array, not " + std::to_string(a.ndim()) + "-D"
        );
}

template <typename T>
Span<T> span(const char* caller, const char* name, const In<T>& a) {
    require_ndim(caller, name, a, 1);
    return {a.data(), a.shape(0)};
}

template <typename T>
Rows<T> rows(const char* caller, const char* name, const In<T>& a) {
    require_ndim(caller, name, a, 2);
    return {a.data(), a.shape(0), a.shape(1)};
}

// The buffer itself becomes the array's memory, freed with it.
template <typename T>
Out<T> to_array(Buffer<T>&& b, bool matrix) {
    const std::size_t rows = b.n_rows(), cols = b.n_cols();
    T* data = b.data();
    nb::capsule owner(data, [](void* p) noexcept { delete[] static_cast<T*>(p); });
    b.release();
    return matrix ? Out<T>(data, {rows, cols}, owner) : Out<T>(data, {rows}, owner);
}

// A long call looks for signals now and then: a handler runs (Ctrl-C's KeyboardInterrupt, the
// command line's SIGTERM handler), and the exception it raises ends the call.
void check_signals() {
    nb::gil_scoped_acquire held;
    if (PyErr_CheckSignals() != 0)
        throw nb::python_error();
}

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

}  // namespace
}  // namespace ovik::kernels

NB_MODULE(_kernels, m) {
    using namespace ovik::kernels;
    m.doc() = "Compiled kernels of the zavorer package (private: no stable interface).";

    m.def(
        "follow_pairs",
        [](const In<double>& networks, const In<std::int64_t>& units,
           const In<std::int64_t>& leaders, const In<std::int64_t>& followers, std::int64_t max_lag,
           const In<std::int64_t>& draws, const In<std::uint64_t>& seeds, std::int64_t stop_after,
           std::int64_t block) {
            const char* caller = "follow_pairs";
            const Conversation conversation{
                rows(caller, "networks", networks), span(caller, "units", units)};
            const PairRequests pairs{
                span(caller, "leaders", leaders), span(caller, "followers", followers),
                span(caller, "draws", draws), span(caller, "seeds", seeds)};
            TestOptions options;
            options.max_lag = max_lag;
            options.stop_after = stop_after;
            options.block = block;
            options.checkpoint = check_signals;
            FollowPairsResult r;
            {
                nb::gil_scoped_release unlocked;
                r = follow_pairs(conversation, pairs, options);
            }
            return to_python(std::move(r));
        },
        "networks"_a, "units"_a.noconvert(), "leaders"_a.noconvert(), "followers"_a.noconvert(),
        "max_lag"_a, "draws"_a.noconvert(), "seeds"_a.noconvert(), "stop_after"_a, "block"_a,
        follow_pairs_doc
    );

    m.def(
        "arrangements",
        [](std::int64_t n, std::int64_t block, std::uint64_t seed, std::int64_t first,
           std::int64_t count) {
            Buffer<std::int64_t> b;
            {
                nb::gil_scoped_release unlocked;
                b = arrangements(n, block, seed, first, count);
            }
            return to_array(std::move(b), true);
        },
        "n"_a, "block"_a, "seed"_a, "first"_a, "count"_a, arrangements_doc
    );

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
                nb::gil_scoped_release unlocked;
                b = pair_contrasts(conversation, leader, follower, max_lag, arranged);
            }
            return to_array(std::move(b), true);
        },
        "networks"_a, "units"_a.noconvert(), "leader"_a, "follower"_a, "max_lag"_a,
        "orders"_a.noconvert(), pair_contrasts_doc
    );
}
