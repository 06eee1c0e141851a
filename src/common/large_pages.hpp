#pragma once
// Force-included before every other header of the core and the bindings (see CMakeLists.txt), so
// that every Armadillo matrix takes its memory from ovik::memory.
#include "ovik/memory.hpp"

#define ARMA_ALIEN_MEM_ALLOC_FUNCTION ::ovik::memory::acquire
#define ARMA_ALIEN_MEM_FREE_FUNCTION ::ovik::memory::release
