// Dense kernels over BLAS and LAPACK: products, pseudo-inverse, determinant,
// quadratic forms, weighted moments and decompositions, plus the small matrix,
// statistics and printing helpers that no fitting path calls.
#define USE_FC_LEN_T
#include <R_ext/BLAS.h>
#include <R_ext/Lapack.h>
#include <R_ext/Print.h>
#ifndef FCONE
#define FCONE
#endif

#include <algorithm>
#include <cmath>
#include <limits>

#include "detail.h"

namespace korvat {
namespace detail {

void dgemm_nn(size_t m, size_t n, size_t k, const double *A, const double *B, double *C) {
    if (m == 0 || n == 0) return;
    if (k == 0) {
        std::fill(C, C + m * n, 0.0);
        return;
    }
    const int M = static_cast<int>(m), N = static_cast<int>(n), K = static_cast<int>(k);
    const double one = 1.0, zero = 0.0;
    F77_CALL(dgemm)("N", "N", &M, &N, &K, &one, A, &M, B, &K, &zero, C, &M FCONE FCONE);
}

}  // namespace detail
}  // namespace korvat
