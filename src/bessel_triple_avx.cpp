// The Bessel triple's block sums on four lanes, compiled for AVX (no FMA) and called
// only where the processor reports AVX; the exponential is SLEEF's AVX variant.  The
// whole unit is compiled for AVX; it defines nothing with external linkage but
// block_sums_avx.
#if defined(__x86_64__)
#pragma GCC target("avx")
#include <immintrin.h>

// SLEEF's AVX exponential (1-ulp bound), declared here as sleef.h declares it: the
// header shows its 256-bit routines only to units compiled with -mavx.
extern "C" __m256d Sleef_expd4_u10avx(__m256d);

#include "bessel_triple_kernel.h"

namespace korvat {
namespace detail {
namespace triple {

namespace {

typedef double v4d __attribute__((vector_size(32)));

struct AvxExp {
    static inline void apply(v4d &a) {
        a = reinterpret_cast<v4d>(Sleef_expd4_u10avx(reinterpret_cast<__m256d>(a)));
    }
};

}  // namespace

void block_sums_avx(const Block &b, double order, double *A, double *B, double *D) {
    block_sums<v4d, 4, AvxExp>(b, order, A, B, D);
}

}  // namespace triple
}  // namespace detail
}  // namespace korvat
#endif
