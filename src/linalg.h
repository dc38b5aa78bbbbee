// Dense linear algebra shared by the families: the finiteness screen that keeps every
// non-finite matrix away from BLAS and LAPACK, and the one factorisation of a component's
// scale matrix that gives its pseudo-inverse, log|det|, rank and status together.
#ifndef KORVAT_LINALG_H
#define KORVAT_LINALG_H

#include <cstddef>

namespace korvat {
namespace detail {

// Every entry of the rows x cols column-major matrix A (leading dimension ld) is finite.
bool all_finite(const double *A, std::size_t rows, std::size_t cols, std::size_t ld);

// Status of a kernel whose matrix argument (at 1-based position `position` in its
// argument list) has a non-finite entry: LAPACK is not called and the status is
// -position, as LAPACK reports an illegal argument.
inline int non_finite_status(int position) { return -position; }

// The scale-matrix factorisation: one singular value decomposition A = U diag(s) V' of
// the n x n matrix A (LAPACK dgelss solving A X = I with RCOND = -1, as ginv).
//   status      0, LAPACK's status, or -3 when A has a non-finite entry (not factorised);
//   rank        singular values above machine precision times the largest (those the
//               pseudo-inverse keeps);
//   log_abs_det log|det A| = sum_i log s_i over all n singular values (in index order from
//               0.0), -inf for an exactly zero one, NaN unless status is 0.
// Ainv (n x n, leading dimension n) receives the pseudo-inverse A+, NaN unless status is 0.
struct Factorisation {
    int status;
    int rank;
    double log_abs_det;
    bool ok() const { return status == 0; }
};
Factorisation factorise(const double *A, std::size_t n, std::size_t ld, double *Ainv);

}  // namespace detail
}  // namespace korvat

#endif
