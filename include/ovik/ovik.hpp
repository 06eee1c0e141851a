#pragma once
// The whole C++ API: every submodule's functions, on row-major views and on Armadillo types.
#include "ovik/armadillo.hpp"
#include "ovik/layout.hpp"
#include "ovik/memory.hpp"

#include "ovik/adjacency.hpp"
#include "ovik/door.hpp"
#include "ovik/modeling.hpp"
#include "ovik/nesting.hpp"
#include "ovik/normalization.hpp"
#include "ovik/trajectory.hpp"
