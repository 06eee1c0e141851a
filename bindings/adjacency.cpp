/*
 * Registers the adjacency functions on a Python module. The scalar functions are bound directly,
 * while those taking arrays go through lambdas that view the arguments in place, call the core and
 * turn its result into a NumPy array. Casters and result converters come from convert.hpp, so the
 * lambdas hold no element loops or shape checks.
 */
#include "ovik/adjacency.hpp"
#include "bind.hpp"
#include "convert.hpp"

namespace ovik::py {

using namespace nb::literals;

void bind_adjacency(nb::module_ m) {
    m.def(
        "choose_two", &adjacency::choose_two, "n"_a,
        "Return n*(n-1)/2 (number of unique pairs in a set of n elements)."
    );

    // For n = 4 this gives 6, or 10 with the diagonal.
    m.def(
        "n_connections", &adjacency::n_connections, "n"_a, "diagonal"_a = false,
        "Number of undirected connection columns: n*(n-1)/2, or n*(n+1)/2 with diagonal."
    );

    m.def(
        "connection_indices",
        [](std::int32_t len, std::int32_t row, bool diagonal) {
            // The Armadillo index matrix is copied into C order. The array stays 2-D even when a
            // single row of indices is asked for.
            return array_from_index_matrix(adjacency::connection_indices(len, row, diagonal));
        },
        "len"_a, "row"_a = -1, "diagonal"_a = false,
        "Upper-triangle index pairs for an len×len matrix.\n"
        "row=-1: 2×k array of [row_idx; col_idx]  row=0: row indices only  row=1: col indices only\n"
        "diagonal=True includes (i, i): (0,0), (0,1), (1,1), (0,2), ..."
    );

    m.def(
        "code_connections",
        [](const InVector& v) {
            // The core's block becomes the array's memory, and its element count alone sets the
            // shape, so the result is 1-D.
            return vector_array_from_block(adjacency::code_connections(v.view()));
        },
        "v"_a, "Compute pairwise products v[j]*v[i] for all j < i (upper-triangle vector)."
    );

    m.def(
        "fold_directed_network",
        [](const InVector& v, bool diagonal) {
            return vector_array_from_block(adjacency::fold_directed_network(v.view(), diagonal));
        },
        "v"_a, "diagonal"_a = false,
        "Fold a directed n*n flat vector to upper-triangle by summing A→B + B→A.\n"
        "diagonal=True keeps each self-connection (A→A) once: A & A, A & B, B & B, ..."
    );

    m.def(
        "network_to_vector",
        [](const InMatrix& x, bool full, bool diagonal) {
            // A 3×3 matrix gives 9 elements with full=True; otherwise 3, or 6 with the diagonal.
            return vector_array_from_block(adjacency::network_to_vector(x.view(), full, diagonal));
        },
        "x"_a, "full"_a = true, "diagonal"_a = false,
        "Flatten an adjacency matrix to a vector.\n"
        "full=True: full n*n vector (directed)  full=False: upper-triangle only (undirected); "
        "diagonal=True includes A & A"
    );

    m.def(
        "connection_names",
        [](const StringList& v, bool diagonal) {
            return adjacency::connection_names(v.items, diagonal);
        },
        "v"_a, "diagonal"_a = false,
        "Return 'A & B' pair names for every upper-triangle position.\n"
        "Example: ['X','Y','Z'] → ['X & Y', 'X & Z', 'Y & Z']; with diagonal=True\n"
        "['X & X', 'X & Y', 'Y & Y', 'X & Z', 'Y & Z', 'Z & Z']"
    );
}

}  // namespace ovik::py
