#pragma once
// Armadillo as this library uses it: include this header instead of <armadillo>, and before it
// (every ovik header does so first). Armadillo's storage then comes from ovik::memory, as the
// library's own blocks do, so a matrix made on either side of the library's interface is freed by
// the same allocator, and every translation unit agrees on Armadillo's inline functions.
#include "ovik/memory.hpp"

#if defined(ARMA_INCLUDES) && !defined(OVIK_ARMADILLO_HOOKED)
#error "<armadillo> was included before <ovik/armadillo.hpp>: include an ovik header first"
#endif
#define OVIK_ARMADILLO_HOOKED

#define ARMA_ALIEN_MEM_ALLOC_FUNCTION ::ovik::memory::acquire
#define ARMA_ALIEN_MEM_FREE_FUNCTION ::ovik::memory::release

// BLAS and LAPACK are called directly, not through Armadillo's run-time wrapper library (which
// would resolve to whichever OpenBLAS variant the system alternative points at); the optional
// solvers and file formats are not used.
#ifndef ARMA_DONT_USE_WRAPPER
#define ARMA_DONT_USE_WRAPPER
#endif
#ifndef ARMA_DONT_USE_ARPACK
#define ARMA_DONT_USE_ARPACK
#endif
#ifndef ARMA_DONT_USE_SUPERLU
#define ARMA_DONT_USE_SUPERLU
#endif
#ifndef ARMA_DONT_USE_HDF5
#define ARMA_DONT_USE_HDF5
#endif

#include <armadillo>
