// What the installed package gives a program built against it: Armadillo's storage from the
// library's allocator, the serial OpenBLAS, and results that the program owns and frees.
#include <ovik/normalization.hpp>

#include <cstdint>
#include <cstdio>

// OpenBLAS's own report of its threading: 0 for the serial build.
extern "C" int openblas_get_parallel();

namespace {

int failures = 0;

void check(bool ok, const char* what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    failures += ok ? 0 : 1;
}

}  // namespace

int main() {
    // 8 MiB: the library's allocator puts blocks this large on 2 MiB (huge-page) boundaries,
    // which malloc, Armadillo's default, does not.
    arma::mat big(1024, 1024, arma::fill::ones);
    const auto address = reinterpret_cast<std::uintptr_t>(big.memptr());
    check(
        address % (std::uintptr_t(2) << 20) == 0,
        "a consumer's Armadillo matrix comes from ovik::memory"
    );

    // A result made inside the library, grown and freed here.
    arma::mat unit = ovik::normalization::normalize_networks(big);
    unit.resize(2048, 1024);
    check(unit(0, 0) == 1.0 / 32.0, "a library result is the caller's to keep, grow and free");

    check(openblas_get_parallel() == 0, "BLAS and LAPACK come from the serial OpenBLAS");
    std::printf("%d passed, %d failed\n", 3 - failures, failures);
    return failures == 0 ? 0 : 1;
}
