// Dense kernels over BLAS and LAPACK: products, pseudo-inverse, determinant,
// quadratic forms, weighted moments and decompositions, plus the small matrix,
// statistics and printing helpers that no fitting path calls.
#define USE_FC_LEN_T
#include <R_ext/BLAS.h>
#include <R_ext/Lapack.h>
#include <R_ext/Print.h>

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

namespace {

using korvat::detail::size_t;
using korvat::detail::usize;

// Optimal LAPACK workspace length from a query's first work entry (at least 1).
int workspace_length(double query) {
    const int len = static_cast<int>(query);
    return len > 1 ? len : 1;
}

// Copy of the n x n matrix A (leading dimension ld) with leading dimension n.
std::vector<double> packed_copy(const double *A, size_t n, size_t ld) {
    std::vector<double> out(n * n);
    for (size_t c = 0; c < n; ++c)
        for (size_t r = 0; r < n; ++r) out[r + c * n] = A[r + c * ld];
    return out;
}

// out[r + c*p] = sum_l ((x_lr - m_r) * w_l / S) * (x_lc - m_c), S = sum_l w_l, where
// x_lj = x[l*row_step + j*col_step]; each entry accumulated from 0.0 over l in order.
void weighted_scatter(size_t n, size_t p, const double *x, size_t row_step, size_t col_step,
                      const double *w, const double *m, double *out) {
    double S = 0.0;
    for (size_t l = 0; l < n; ++l) S += w[l];
    std::vector<double> centred(p), scaled(p);
    std::fill(out, out + p * p, 0.0);
    for (size_t l = 0; l < n; ++l) {
        const double wl = w[l] / S;
        for (size_t j = 0; j < p; ++j) {
            centred[j] = x[l * row_step + j * col_step] - m[j];
            scaled[j] = centred[j] * wl;
        }
        for (size_t c = 0; c < p; ++c)
            for (size_t r = 0; r < p; ++r) out[r + c * p] += scaled[r] * centred[c];
    }
}

}  // namespace

extern "C" {

int ginv(int n, int ld, const double *A, double *Ainv) {
    const size_t nn = usize(n);
    if (nn == 0) return 0;
    for (size_t c = 0; c < nn; ++c)
        for (size_t r = 0; r < nn; ++r) Ainv[r + c * nn] = r == c ? 1.0 : 0.0;
    std::vector<double> a = packed_copy(A, nn, usize(ld)), s(nn);
    double rcond = -1.0, query = 0.0;
    int rank = 0, info = 0, lwork = -1;
    F77_CALL(dgelss)(&n, &n, &n, a.data(), &n, Ainv, &n, s.data(), &rcond, &rank, &query, &lwork, &info);
    lwork = workspace_length(query);
    std::vector<double> work(static_cast<size_t>(lwork));
    F77_CALL(dgelss)(&n, &n, &n, a.data(), &n, Ainv, &n, s.data(), &rcond, &rank, work.data(), &lwork, &info);
    return info;
}

int determinant(const double *A, int n, int ld, double *det) {
    const size_t nn = usize(n);
    *det = 1.0;
    if (nn == 0) return 0;
    std::vector<double> a = packed_copy(A, nn, usize(ld));
    std::vector<int> pivots(nn);
    int info = 0;
    F77_CALL(dgetrf)(&n, &n, a.data(), &n, pivots.data(), &info);
    double d = 1.0;
    for (size_t i = 0; i < nn; ++i) d *= a[i * (nn + 1)];
    if (d < 0.0) d = -d;
    *det = d;
    return info;
}

void mahalanobis(int n, int p, const double *x, const double *m, const double *M, double *out) {
    const size_t nn = usize(n), pp = usize(p);
    std::vector<double> D(nn * pp), Q(nn * pp);
    for (size_t i = 0; i < nn; ++i)
        for (size_t j = 0; j < pp; ++j) D[i * pp + j] = x[i * pp + j] - m[j];
    korvat::detail::dgemm_nn(pp, nn, pp, M, D.data(), Q.data());
    for (size_t i = 0; i < nn; ++i) {
        double s = 0.0;
        for (size_t j = 0; j < pp; ++j) s += Q[i * pp + j] * D[i * pp + j];
        out[i] = s;
    }
}

void Covariance(int n, int p, const double *x, const double *w, const double *m, double *out) {
    weighted_scatter(usize(n), usize(p), x, usize(p), 1, w, m, out);
}

void Covariance1(int n, int p, const double *x, const double *w, const double *m, double *out) {
    weighted_scatter(usize(n), usize(p), x, 1, usize(n), w, m, out);
}

void weightedmean(const double *x, int n, int p, const double *w, double *out) {
    const size_t nn = usize(n), pp = usize(p);
    double total = 0.0;
    for (size_t i = 0; i < nn; ++i) total += w[i];
    for (size_t j = 0; j < pp; ++j) {
        double s = 0.0;
        for (size_t i = 0; i < nn; ++i) s += x[i * pp + j] * w[i];
        out[j] = s / total;
    }
}

void mx_vec_mult(int rows, int cols, const double *v, const double *M, double *out) {
    const size_t nr = usize(rows), nc = usize(cols);
    for (size_t r = 0; r < nr; ++r) {
        double s = 0.0;
        for (size_t c = 0; c < nc; ++c) s += M[r * nc + c] * v[c];
        out[r] = s;
    }
}

void vec_mx_mult(int rows, int cols, const double *v, const double *M, double *out) {
    const size_t nr = usize(rows), nc = usize(cols);
    for (size_t c = 0; c < nc; ++c) {
        double s = 0.0;
        for (size_t r = 0; r < nr; ++r) s += v[r] * M[c + r * nc];
        out[c] = s;
    }
}

void svd(int m, int n, double *A, double *S, double *U, double *VT) {
    const size_t mm = usize(m), nn = usize(n);
    if (mm == 0 || nn == 0) {
        // the empty matrix: no singular values, identity singular vectors
        for (size_t c = 0; c < mm; ++c)
            for (size_t r = 0; r < mm; ++r) U[r + c * mm] = r == c ? 1.0 : 0.0;
        for (size_t c = 0; c < nn; ++c)
            for (size_t r = 0; r < nn; ++r) VT[r + c * nn] = r == c ? 1.0 : 0.0;
        return;
    }
    std::vector<double> vt(nn * nn);
    double query = 0.0;
    int lwork = -1, info = 0;
    F77_CALL(dgesvd)("A", "A", &m, &n, A, &m, S, U, &m, vt.data(), &n, &query, &lwork, &info FCONE FCONE);
    lwork = workspace_length(query);
    std::vector<double> work(static_cast<size_t>(lwork));
    F77_CALL(dgesvd)("A", "A", &m, &n, A, &m, S, U, &m, vt.data(), &n, work.data(), &lwork, &info FCONE FCONE);
    std::copy(vt.begin(), vt.end(), VT);
}

}  // extern "C"
