#pragma once
// Distances between the lines of one conversation, looked up by key.
#include "kernels.hpp"

#include <cmath>
#include <cstdint>
#include <vector>

namespace ovik::kernels {

/*
 * dist(x, y) = sqrt(Σ_k (x_k − y_k)²), summed in column order, one term at a time: equal rows
 * give exactly 0 (an echo is an exact copy), and dist(x, y) and dist(y, x) are the same bits.
 */
inline double line_distance(const double* x, const double* y, std::uint64_t p) {
    double sum = 0.0;
    for (std::uint64_t k = 0; k < p; ++k) {
        const double d = x[k] - y[k];
        sum += d * d;
    }
    return std::sqrt(sum);
}

/*
 * Lines with the same codes have bit-identical networks, so a conversation holds few distinct
 * rows. They are found by sorting the rows' bytes; when their table fits `table_entries`, a
 * line's key is its distinct row and the table is filled as pairs need it, otherwise a line's
 * key is the line itself and distances are computed when asked. Both call line_distance on the
 * same two rows, so both give the same bits.
 */
class LineDistances {
  public:
    LineDistances(Rows<double> networks, std::uint64_t table_entries);

    bool tabled() const { return width_ != 0; }
    /// Distinct rows when tabled (keys are below it), 0 otherwise.
    std::uint64_t width() const { return width_; }

    /// The key a line is looked up by.
    std::uint64_t key(std::uint64_t line) const { return tabled() ? id_[line] : line; }

    /// Fill the table's entries between every follower key and every leader key given (each
    /// list free of repeats); nothing to do when the distances are not tabled.
    void prepare(
        const std::vector<std::uint64_t>& follower_keys,
        const std::vector<std::uint64_t>& leader_keys
    );

    /// Table look-up: both keys must have been prepared.
    struct Table {
        static constexpr bool costly = false;
        const double* entries;
        std::uint64_t width;
        double operator()(std::uint64_t a, std::uint64_t b) const { return entries[a * width + b]; }
    };

    /// Computed on demand from the two lines.
    struct Direct {
        static constexpr bool costly = true;
        Rows<double> networks;
        double operator()(std::uint64_t a, std::uint64_t b) const {
            return line_distance(networks.row(a), networks.row(b), networks.n_cols);
        }
    };

    Table table() const { return {table_.data(), width_}; }
    Direct direct() const { return {networks_}; }

    /// Call f with the look-up in use (a Table or a Direct).
    template <typename F>
    void visit(F&& f) const {
        if (tabled())
            f(table());
        else
            f(direct());
    }

  private:
    Rows<double> networks_;
    std::vector<std::uint64_t> id_;     // distinct row of every line (tabled only)
    std::vector<std::uint64_t> first_;  // a line of every distinct row
    std::uint64_t width_ = 0;           // distinct rows when tabled, else 0
    std::vector<double> table_;         // width × width, −1 where not yet computed
};

}  // namespace ovik::kernels
