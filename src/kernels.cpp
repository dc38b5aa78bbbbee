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
#include <utility>
#include <vector>

#include "detail.h"
#include "linalg.h"
#include "sums.h"
#include "parallel.h"

namespace korvat {
namespace detail {

bool all_finite(const double *A, size_t rows, size_t cols, size_t ld) {
    for (size_t c = 0; c < cols; ++c)
        for (size_t r = 0; r < rows; ++r)
            if (!std::isfinite(A[r + c * ld])) return false;
    return true;
}

namespace {

void blas_dgemm_nn(size_t m, size_t n, size_t k, const double *A, const double *B, double *C) {
    const int M = static_cast<int>(m), N = static_cast<int>(n), K = static_cast<int>(k);
    const double one = 1.0, zero = 0.0;
    F77_CALL(dgemm)("N", "N", &M, &N, &K, &one, A, &M, B, &K, &zero, C, &M FCONE FCONE);
}

// C = A B where A or B has a non-finite entry: a row of A or a column of B holding one
// gives a NaN row or column of C; the other entries are the product of the finite rows
// and columns, which alone reach BLAS (the others replaced by zeros in copies).
void dgemm_nn_non_finite(size_t m, size_t n, size_t k, const double *A, const double *B,
                         double *C) {
    std::vector<char> bad_row(m, 0), bad_col(n, 0);
    std::vector<double> a(A, A + m * k), b(B, B + k * n);
    for (size_t l = 0; l < k; ++l)
        for (size_t r = 0; r < m; ++r)
            if (!std::isfinite(a[r + l * m])) bad_row[r] = 1;
    for (size_t c = 0; c < n; ++c)
        for (size_t l = 0; l < k; ++l)
            if (!std::isfinite(b[l + c * k])) bad_col[c] = 1;
    for (size_t l = 0; l < k; ++l)
        for (size_t r = 0; r < m; ++r)
            if (bad_row[r]) a[r + l * m] = 0.0;
    for (size_t c = 0; c < n; ++c)
        if (bad_col[c]) std::fill(b.begin() + c * k, b.begin() + (c + 1) * k, 0.0);
    blas_dgemm_nn(m, n, k, a.data(), b.data(), C);
    const double nan = nan_value();
    for (size_t c = 0; c < n; ++c)
        for (size_t r = 0; r < m; ++r)
            if (bad_row[r] || bad_col[c]) C[r + c * m] = nan;
}

}  // namespace

void dgemm_nn(size_t m, size_t n, size_t k, const double *A, const double *B, double *C) {
    if (m == 0 || n == 0) return;
    if (k == 0) {
        std::fill(C, C + m * n, 0.0);
        return;
    }
    if (all_finite(A, m * k, 1, m * k) && all_finite(B, k * n, 1, k * n))
        blas_dgemm_nn(m, n, k, A, B, C);
    else
        dgemm_nn_non_finite(m, n, k, A, B, C);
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
// x_lj = x[l*row_step + j*col_step]; each entry accumulated from 0.0 over l in order (on
// several threads split over the entries: the result does not change).
void weighted_scatter(size_t n, size_t p, const double *x, size_t row_step, size_t col_step,
                      const double *w, const double *m, double *out,
                      korvat::detail::Workers threads = 1) {
    double S = 0.0;
    for (size_t l = 0; l < n; ++l) S += w[l];
    korvat::detail::weighted_scatter_of(n, p, korvat::detail::DataView{x, row_step, col_step},
                                        [w](size_t l) { return w[l]; }, S, m, out, threads);
}

// Runs body; if it cannot get its scratch memory, fail() marks the outputs instead.
// Used at the boundary of the kernels that no driver calls.
template <class Body, class Fail>
void guarded(Body &&body, Fail &&fail) noexcept {
    try {
        body();
    } catch (...) {
        fail();
    }
}

void fill_nan(double *out, size_t len) {
    std::fill(out, out + len, std::numeric_limits<double>::quiet_NaN());
}

// Mean (sum_l x[l*p + j]) / n of column j of an observation-major n x p table.
double column_mean(const double *x, size_t j, size_t n, size_t p) {
    double s = 0.0;
    for (size_t l = 0; l < n; ++l) s += x[l * p + j];
    return s / static_cast<double>(n);
}

}  // namespace

namespace korvat {
namespace detail {

Factorisation factorise(const double *A, size_t n, size_t ld, double *Ainv) {
    if (n == 0) return Factorisation{0, 0, 0.0};
    if (!all_finite(A, n, n, ld)) {
        fill_nan(Ainv, n * n);
        return Factorisation{non_finite_status(3), 0, nan_value()};
    }
    for (size_t c = 0; c < n; ++c)
        for (size_t r = 0; r < n; ++r) Ainv[r + c * n] = r == c ? 1.0 : 0.0;
    std::vector<double> a = packed_copy(A, n, ld), s(n);
    const int in = static_cast<int>(n);
    double rcond = -1.0, query = 0.0;
    int rank = 0, info = 0, lwork = -1;
    F77_CALL(dgelss)(&in, &in, &in, a.data(), &in, Ainv, &in, s.data(), &rcond, &rank, &query, &lwork, &info);
    lwork = workspace_length(query);
    std::vector<double> work(static_cast<size_t>(lwork));
    F77_CALL(dgelss)(&in, &in, &in, a.data(), &in, Ainv, &in, s.data(), &rcond, &rank, work.data(), &lwork, &info);
    if (info != 0) {
        fill_nan(Ainv, n * n);
        return Factorisation{info, rank, nan_value()};
    }
    double log_det = 0.0;
    for (size_t i = 0; i < n; ++i) log_det += std::log(s[i]);
    return Factorisation{0, rank, log_det};
}

int ginv(int n, int ld, const double *A, double *Ainv) {
    return factorise(A, usize(n), usize(ld), Ainv).status;
}

// |det A| from the LU factor: the product of the pivots in index order, its sign dropped.
int determinant(const double *A, int n, int ld, double *det) {
    const size_t nn = usize(n);
    *det = 1.0;
    if (nn == 0) return 0;
    if (!all_finite(A, nn, nn, usize(ld))) {
        *det = nan_value();
        return non_finite_status(1);
    }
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

void weighted_covariance(size_t n, size_t p, const double *x, const double *w, const double *m,
                         double *out, Workers threads) {
    weighted_scatter(n, p, x, p, 1, w, m, out, threads);
}

void weighted_means(const double *x, size_t n, size_t p, const double *w, double *out,
                    Workers threads) {
    double total = 0.0;
    for (size_t i = 0; i < n; ++i) total += w[i];
    for_blocks(p, 1, threads, [&](size_t j, size_t) {
        double s = 0.0;
        for (size_t i = 0; i < n; ++i) s += x[i * p + j] * w[i];
        out[j] = s / total;
    });
}

void Covariance1(int n, int p, const double *x, const double *w, const double *m, double *out) {
    const size_t nn = usize(n), pp = usize(p);
    guarded([&] { weighted_scatter(nn, pp, x, 1, nn, w, m, out); }, [&] { fill_nan(out, pp * pp); });
}

void weightedmean(const double *x, int n, int p, const double *w, double *out) {
    weighted_means(x, usize(n), usize(p), w, out, 1);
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

int svd_status(int m, int n, double *A, double *S, double *U, double *VT) {
    const size_t mm = usize(m), nn = usize(n);
    if (mm == 0 || nn == 0) {
        // the empty matrix: no singular values, identity singular vectors
        for (size_t c = 0; c < mm; ++c)
            for (size_t r = 0; r < mm; ++r) U[r + c * mm] = r == c ? 1.0 : 0.0;
        for (size_t c = 0; c < nn; ++c)
            for (size_t r = 0; r < nn; ++r) VT[r + c * nn] = r == c ? 1.0 : 0.0;
        return 0;
    }
    // a non-finite entry (not decomposed, status -3), or a decomposition that failed: NaN factors
    const auto fail = [&](int status) {
        fill_nan(S, std::min(mm, nn));
        fill_nan(U, mm * mm);
        fill_nan(VT, nn * nn);
        return status;
    };
    if (!all_finite(A, mm, nn, mm)) return fail(non_finite_status(3));
    std::vector<double> vt(nn * nn);
    double query = 0.0;
    int lwork = -1, info = 0;
    F77_CALL(dgesvd)("A", "A", &m, &n, A, &m, S, U, &m, vt.data(), &n, &query, &lwork, &info FCONE FCONE);
    if (info != 0) return fail(info);
    lwork = workspace_length(query);
    std::vector<double> work(static_cast<size_t>(lwork));
    F77_CALL(dgesvd)("A", "A", &m, &n, A, &m, S, U, &m, vt.data(), &n, work.data(), &lwork, &info FCONE FCONE);
    if (info != 0) return fail(info);
    std::copy(vt.begin(), vt.end(), VT);
    return 0;
}

void svd(int m, int n, double *A, double *S, double *U, double *VT) {
    svd_status(m, n, A, S, U, VT);
}

// Sample covariance added to out: out[r*p + c] = (out[r*p + c] + sum_l d_lr d_lc) / (n - 1),
// d = x - column means.  With no observations (n <= 0) the sums are empty: out / (n - 1).
void cov(const double *x, double *out, int n, int p) {
    const size_t nn = usize(n), pp = usize(p);
    guarded(
        [&] {
            std::vector<double> m(pp), d(pp), sums(pp * pp, 0.0);
            for (size_t j = 0; j < pp; ++j) m[j] = column_mean(x, j, nn, pp);
            for (size_t l = 0; l < nn; ++l) {
                for (size_t j = 0; j < pp; ++j) d[j] = x[l * pp + j] - m[j];
                for (size_t r = 0; r < pp; ++r)
                    for (size_t c = 0; c < pp; ++c) sums[r * pp + c] += d[r] * d[c];
            }
            const double denom = static_cast<double>(n) - 1.0;
            for (size_t k = 0; k < pp * pp; ++k) out[k] = (out[k] + sums[k]) / denom;
        },
        [&] { fill_nan(out, pp * pp); });
}

// Sample standard deviations added under the root: out[j] = sqrt(out[j] + sum_i d_ij^2 / (n - 1)).
// With no observations (n <= 0) the sums are empty: sqrt(out[j]).
void variance(const double *x, int n, int p, double *out) {
    const size_t nn = usize(n), pp = usize(p);
    const double denom = static_cast<double>(n) - 1.0;
    for (size_t j = 0; j < pp; ++j) {
        const double m = column_mean(x, j, nn, pp);
        double s = 0.0;
        for (size_t i = 0; i < nn; ++i) {
            const double d = x[i * pp + j] - m;
            s += d * d / denom;
        }
        out[j] = std::sqrt(out[j] + s);
    }
}

// Economy SVD A = U diag(S) V' by divide and conquer; V is n x n column-major, its
// columns beyond min(m, n) zero.  A non-finite A or a failed decomposition: NaN S, U, V.
void svd1(int m, int n, double *A, double *S, double *U, double *V) {
    const size_t mm = usize(m), nn = usize(n);
    if (mm == 0 || nn == 0) {
        std::fill(V, V + nn * nn, 0.0);
        return;
    }
    const size_t k = std::min(mm, nn);
    // a non-finite entry, no memory, or a decomposition that failed: NaN factors
    const auto fail = [&] {
        fill_nan(S, k);
        fill_nan(U, mm * k);
        fill_nan(V, nn * nn);
    };
    if (!all_finite(A, mm, nn, mm)) return fail();
    guarded(
        [&] {
            std::vector<double> vt(nn * nn, 0.0);
            std::vector<int> iwork(8 * nn);
            double query = 0.0;
            int lwork = -1, info = 0;
            F77_CALL(dgesdd)("S", &m, &n, A, &m, S, U, &m, vt.data(), &n, &query, &lwork, iwork.data(),
                             &info FCONE);
            lwork = workspace_length(query);
            std::vector<double> work(static_cast<size_t>(lwork));
            F77_CALL(dgesdd)("S", &m, &n, A, &m, S, U, &m, vt.data(), &n, work.data(), &lwork, iwork.data(),
                             &info FCONE);
            if (info != 0) return fail();
            for (size_t c = 0; c < nn; ++c)
                for (size_t r = 0; r < nn; ++r) V[r + c * nn] = vt[c + r * nn];
        },
        fail);
}

// Real parts of the eigenvalues and right eigenvectors of A (destroyed), by descending modulus.
// A matrix with a non-finite entry gives NaN throughout: LAPACK's balancing step rejects
// NaN as an illegal argument, which would raise an error instead of returning.
void eigen(int n, double *A, double *values, double *vectors) {
    const size_t nn = usize(n);
    if (nn == 0) return;
    if (!std::all_of(A, A + nn * nn, [](double a) { return std::isfinite(a); })) {
        fill_nan(values, nn);
        fill_nan(vectors, nn * nn);
        return;
    }
    guarded(
        [&] {
            std::vector<double> im(nn), left(nn * nn);
            double query = 0.0;
            int lwork = -1, info = 0;
            F77_CALL(dgeev)("V", "V", &n, A, &n, values, im.data(), left.data(), &n, vectors, &n, &query, &lwork,
                            &info FCONE FCONE);
            lwork = workspace_length(query);
            std::vector<double> work(static_cast<size_t>(lwork));
            F77_CALL(dgeev)("V", "V", &n, A, &n, values, im.data(), left.data(), &n, vectors, &n, work.data(),
                            &lwork, &info FCONE FCONE);
            if (info > 0) Rprintf("The algorithm failed to compute eigenvalues.\n");
            dgeev_sort(values, im.data(), vectors, n);
        },
        [&] {
            fill_nan(values, nn);
            fill_nan(vectors, nn * nn);
        });
}

// Bubble passes by descending modulus re^2 + im^2; equal moduli keep their order.
void dgeev_sort(double *re, double *im, double *vectors, int n) {
    const size_t nn = usize(n);
    if (nn < 2) return;
    for (size_t pass = 0; pass < nn; ++pass)
        for (size_t k = 0; k + 1 < nn; ++k) {
            const double a = re[k] * re[k] + im[k] * im[k];
            const double b = re[k + 1] * re[k + 1] + im[k + 1] * im[k + 1];
            if (std::fabs(b) > std::fabs(a)) {
                std::swap(re[k], re[k + 1]);
                std::swap(im[k], im[k + 1]);
                std::swap_ranges(vectors + k * nn, vectors + (k + 1) * nn, vectors + (k + 1) * nn);
            }
        }
}

void copymx(const double *src, int rows, int cols, int ld, double *dst) {
    const size_t nr = usize(rows), nc = usize(cols), l = usize(ld);
    for (size_t c = 0; c < nc; ++c)
        for (size_t r = 0; r < nr; ++r) dst[r + c * nr] = src[r + c * l];
}

double tr(const double *A, int n) {
    const size_t nn = usize(n);
    double s = 0.0;
    for (size_t i = 0; i < nn; ++i) s += A[i * (nn + 1)];
    return s;
}

// Largest element, scanning from v[0] with strict comparison; -inf when there is none.
double maxi(const double *v, int n) {
    const size_t nn = usize(n);
    if (nn == 0) return -std::numeric_limits<double>::infinity();
    double best = v[0];
    for (size_t i = 1; i < nn; ++i)
        if (v[i] > best) best = v[i];
    return best;
}

int maxi_loc(const double *v, int n) {
    const size_t nn = usize(n);
    size_t best = 0;
    for (size_t i = 1; i < nn; ++i)
        if (v[i] > v[best]) best = i;
    return static_cast<int>(best);
}

void printmx(const double *A, int rows, int cols) {
    const size_t nr = usize(rows), nc = usize(cols);
    for (size_t r = 0; r < nr; ++r) {
        for (size_t c = 0; c < nc; ++c) Rprintf("%12.8f ", A[r * nc + c]);
        Rprintf("\n");
    }
    Rprintf("\n");
}

// Label clamp of a component-major n x G matrix: with k labels g > 0, rows 0..k-1 are
// zeroed, then W[(g - 1)*n + i] = 1 for every label g in 1..G.  Negative labels (R's NA)
// count as unlabelled; labels above G are counted but write nothing.
void combinewk(double *W, int n, int G, const int *labels) {
    const size_t nn = usize(n), GG = usize(G);
    if (labels == nullptr || GG == 0) return;
    size_t k = 0;
    for (size_t i = 0; i < nn; ++i)
        if (labels[i] > 0) ++k;
    for (size_t i = 0; i < k; ++i)
        for (size_t g = 0; g < GG; ++g) W[g * nn + i] = 0.0;
    for (size_t i = 0; i < nn; ++i) {
        const int L = labels[i];
        if (L > 0 && L <= G) W[static_cast<size_t>(L - 1) * nn + i] = 1.0;
    }
}

}  // namespace detail
}  // namespace korvat
