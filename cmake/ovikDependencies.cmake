# What the core links against, found the same way when the library is built and when a C++
# project loads the installed package: Armadillo's headers as ovik::armadillo, the serial
# (single-threaded) OpenBLAS, which carries LAPACK too, as ovik::openblas_serial.
# OVIK_INSTALL_HINT, when set, ends each failure message.

if(NOT TARGET ovik::armadillo)
  find_package(Armadillo QUIET)
  if(NOT Armadillo_FOUND)
    message(FATAL_ERROR "Armadillo's C++ headers not found: install them with "
      "'apt-get install libarmadillo-dev' (Debian/Ubuntu), or pass the folder that holds "
      "them as -DARMADILLO_INCLUDE_DIR=... (pip: -C cmake.define.ARMADILLO_INCLUDE_DIR=...). "
      "${OVIK_INSTALL_HINT}")
  endif()
  add_library(ovik::armadillo INTERFACE IMPORTED)
  set_target_properties(ovik::armadillo PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${ARMADILLO_INCLUDE_DIRS}")
endif()

if(NOT TARGET ovik::openblas_serial)
  # Debian ships OpenBLAS in a threaded and a serial build behind one alternative. The serial
  # one is linked by its own path so that no call ever starts a BLAS thread pool and sums keep
  # one order; its folder goes into the run path of what links it.
  set(OVIK_OPENBLAS_DIRS
    /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/openblas-serial
    /usr/lib/openblas-serial)
  find_library(OVIK_SERIAL_BLAS NAMES libopenblas.so.0 openblas
    PATHS ${OVIK_OPENBLAS_DIRS} NO_DEFAULT_PATH)
  if(NOT OVIK_SERIAL_BLAS)
    list(JOIN OVIK_OPENBLAS_DIRS " or " OVIK_OPENBLAS_WHERE)
    message(FATAL_ERROR "The serial (single-threaded) OpenBLAS was not found in "
      "${OVIK_OPENBLAS_WHERE}: install it with 'apt-get install libopenblas0-serial "
      "libopenblas-dev' (Debian/Ubuntu), or pass another single-threaded OpenBLAS as "
      "-DOVIK_SERIAL_BLAS=/path/to/libopenblas.so (pip: -C cmake.define.OVIK_SERIAL_BLAS=...). "
      "${OVIK_INSTALL_HINT}")
  endif()
  add_library(ovik::openblas_serial UNKNOWN IMPORTED)
  set_target_properties(ovik::openblas_serial PROPERTIES IMPORTED_LOCATION "${OVIK_SERIAL_BLAS}")
endif()
