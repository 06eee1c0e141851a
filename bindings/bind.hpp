#pragma once
#include <nanobind/nanobind.h>

// One registration function per submodule, each in its own file.
namespace ovik::py {
void bind_adjacency(nanobind::module_ m);
void bind_normalization(nanobind::module_ m);
void bind_modeling(nanobind::module_ m);
void bind_door(nanobind::module_ m);
void bind_trajectory(nanobind::module_ m);
void bind_nesting(nanobind::module_ m);
}  // namespace ovik::py
