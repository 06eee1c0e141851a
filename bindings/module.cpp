/*
 * Builds the `_ovik` extension module: one submodule is created per topic and handed to that
 * topic's bind function, which registers functions into it. The name given to NB_MODULE becomes
 * part of the init symbol Python looks up, so it must match the built library's import name.
 */
#include "bind.hpp"

// The whole registry at a glance, in registration order.
NB_MODULE(_ovik, m) {
    using namespace ovik::py;
    m.doc() = "ovik — Python bindings for libovik numerics";
    bind_adjacency(m.def_submodule(
        "adjacency", "Adjacency utilities: upper-triangle conversions, index helpers"
    ));
    bind_normalization(m.def_submodule("normalization", "Row-wise L2 normalization"));
    bind_modeling(
        m.def_submodule("modeling", "Centering, confidence intervals and two-group statistics")
    );
    bind_door(m.def_submodule("door", "Door temporal pooling and EMA smoothing"));
    bind_trajectory(m.def_submodule(
        "trajectory", "Parametric curve fitting, derivatives, distance, and following"
    ));
    bind_nesting(m.def_submodule(
        "nesting", "Nested-code candidates: which codes are coded on lines that also carry another"
    ));
}
