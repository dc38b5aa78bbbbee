// The FA family's own internal routines (fa.cpp) that other units and the tests reach.
#ifndef KORVAT_FA_H
#define KORVAT_FA_H

#include <cstddef>

#include "detail.h"

namespace korvat {
namespace detail {

// The sums of the factor scores of the FA second stage in one pass over the n rows of x:
//   r1_i = (x_i - mu) - alpha a_i,  r2_i = (x_i - mu) b_i - alpha,  u1_i = B' r1_i,  u2_i = B' r2_i,
//   N1 = sum_i u2_i (w_i (x_i - mu))',  N2 = sum_i u1_i (w_i alpha)',  s1 = sum_i w_i u1_i,
// with (a_i, b_i) the first two entries of row i of the n x 3 moment-row table, B p x q and
// N1, N2 q x p (column-major).  Each score is a sum over the variables in order from 0.0
// and each entry of N1, N2, s1 a sum over the observations in order from 0.0: the values
// of the products R1 B, R2 B, U2' WX and U1' WA (dgemm_nn) of the n x p tables R1, R2,
// WX = w (x - mu)' and WA = w alpha', which are never formed.  As dgemm_nn has it, a score
// is NaN where its row of R1 (R2) or its column of B has a value that is not finite, and
// an entry of N1 (N2) is NaN where its score column (over all observations) or its column
// of WX (WA) has one.  The same values on any number of threads.
void factor_score_sums(const DataView &x, std::size_t n, std::size_t p, std::size_t q,
                       const double *mu, const double *alpha, const double *moments,
                       const double *w, const double *B, double *N1, double *N2, double *s1,
                       Workers threads = 1);

}  // namespace detail
}  // namespace korvat

#endif
