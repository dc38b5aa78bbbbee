// The exported layer: each routine of include/korvat.h, and the load-time routine, as a
// thin wrapper over its body in korvat::detail.  No exception leaves a wrapper: a body
// that cannot get its scratch memory (or meets a size it cannot represent) leaves NaN
// in its outputs (a label -1, an index 0, an int status -1) instead.
#include <R_ext/Rdynload.h>

#include <algorithm>
#include <cstddef>
#include <limits>

#include "detail.h"
#include "korvat.h"

namespace {

namespace kd = korvat::detail;
using std::size_t;

// A quiet NaN passes through later arithmetic without a trap, and <, > and == against it all give
// false. A caller therefore has to detect a failed result with an is-NaN test, since a comparison
// with a threshold or with NaN itself will not find it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Turns an int dimension into a size_t before any product is formed. With n = 50000, n * n as int
// would be 2500000000, beyond the int limit of 2147483647, while sz(n) * sz(n) holds it where
// size_t has 64 bits. Convert each factor, not the finished product.
inline size_t sz(int v) {
    return kd::usize(v);
}

// Runs body; if anything is thrown, fail() marks the outputs and gives the result.
template <class Body, class Fail>
auto at_boundary(Body &&body, Fail &&fail) noexcept -> decltype(body()) {
    // The wrappers have C linkage and are called from code that cannot unwind a C++ exception, so
    // it has to stop here. The function is noexcept: body's exceptions are caught, but one thrown
    // by fail() would end the process through std::terminate. Keep fail() to plain writes and
    // constants, without allocation.
    try {
        // The return type is taken from body alone, so this one template serves double, int and
        // void routines. For a void body, returning the call is legal C++ and returns nothing.
        return body();
    } catch (...) {
        // What fail() gives must convert to body's result type: a void body needs a void handler,
        // an int status a handler returning -1, a double result one returning kNaN. Both callables
        // capture by reference, which is sound because they finish before the wrapper returns.
        return fail();
    }
}

// The length is in doubles, not bytes, and must equal what the caller allocated, since nothing
// here can check it. A length of 0 writes nothing.
void nan_fill(double *v, size_t len) {
    std::fill(v, v + len, kNaN);
}

// For parameters held as one separately allocated block per component. The table's pointers are
// only read; the len doubles behind each of the G pointers are overwritten. Compare nan_fill,
// which suits arrays holding all components in one run.
void nan_blocks(double *const *table, size_t G, size_t len) {
    for (size_t g = 0; g < G; ++g) nan_fill(table[g], len);
}

// Every parameter of a multiple-scaled iteration with G components in p dimensions.
void nan_ms_parameters(double *const *gammas, double *mu, double *phi, double *alpha,
                       double *const *pairs, double *pi, size_t G, size_t p) {
    // Two layouts meet here: gammas and pairs are tables of G pointers, the others single arrays
    // over all components. For G = 2 and p = 3 this writes two blocks of 9 for gammas, 6 values
    // each for mu, phi and alpha, two blocks of 6 for pairs, and 2 for pi.
    nan_blocks(gammas, G, p * p);
    nan_fill(mu, G * p);
    nan_fill(phi, G * p);
    nan_fill(alpha, G * p);
    // Two values per dimension for each component, so the block length grows with p. The GH and FA
    // routines instead keep one pair per component, 2 * G values in one array.
    nan_blocks(pairs, G, 2 * p);
    nan_fill(pi, G);
}

// Integers have no NaN, so -1 marks a label that could not be computed. A caller should test for
// it before using a label as an index.
void label_fill(int *v, size_t len) {
    std::fill(v, v + len, -1);
}

}  // namespace

extern "C" {

// R calls the function named R_init_ plus the library's name when it loads the shared library, so
// this name has to follow the library name, and it needs C linkage to be found.
void R_init_Korvat(DllInfo *dll) {
    // The null tables register no routine for .C, .Call, .Fortran or .External, so R has no
    // argument counts to check calls against.
    R_registerRoutines(dll, nullptr, nullptr, nullptr, nullptr);
    // With nothing registered, R must find routines by looking up their names in the library.
    // Passing FALSE would shut that lookup off and make them unreachable by name, and renaming an
    // exported function breaks the R code that calls it by that name.
    R_useDynamicSymbols(dll, TRUE);
}

double getall(const double *trace, int i) {
    // The NaN fallback makes a test such as result < tol false, as it does result > tol. A loop
    // that uses this value to decide when to stop should handle NaN explicitly.
    return at_boundary([&] { return kd::getall(trace, i); }, [&] { return kNaN; });
}

void combinewk1(double *W, int n, int G, const int *labels) {
    // W is input and output at once, so the handler writes nothing: after a throw it holds
    // whatever the body had stored by then.
    return at_boundary([&] { return kd::combinewk1(W, n, G, labels); }, [] {});
}

int ginv(int n, int ld, const double *A, double *Ainv) {
    // Two signals are given on failure, the -1 status and a NaN-filled inverse, so a caller that
    // ignores the status still sees NaN in what it computes from Ainv.
    return at_boundary([&] { return kd::ginv(n, ld, A, Ainv); },
                       [&] {
                           // The size is n by n without ld: the leading dimension describes how A
                           // is stored, while the result counts as tightly packed. With n = 3 and
                           // ld = 5, 9 values are written, not 15.
                           nan_fill(Ainv, sz(n) * sz(n));
                           return -1;
                       });
}

int determinant(const double *A, int n, int ld, double *det) {
    // The determinant comes back through det and the return value is only a status, so a caller
    // has to read both. Note that the matrix precedes n here, whereas ginv takes n and ld first.
    return at_boundary([&] { return kd::determinant(A, n, ld, det); },
                       [&] {
                           *det = kNaN;
                           return -1;
                       });
}

void mahalanobis(int n, int p, const double *x, const double *m, const double *M, double *out) {
    // One value per row of x, hence n and not n * p doubles in out.
    return at_boundary([&] { return kd::mahalanobis(n, p, x, m, M, out); },
                       [&] { nan_fill(out, sz(n)); });
}

void Covariance(int n, int p, const double *x, const double *w, const double *m, double *out) {
    // The result is a full p by p matrix whatever n is: for p = 4 the handler marks 16 values,
    // both triangles included.
    return at_boundary([&] { return kd::Covariance(n, p, x, w, m, out); },
                       [&] { nan_fill(out, sz(p) * sz(p)); });
}

void weightedmean(const double *x, int n, int p, const double *w, double *out) {
    return at_boundary([&] { return kd::weightedmean(x, n, p, w, out); },
                       [&] { nan_fill(out, sz(p)); });
}

void mx_vec_mult(int rows, int cols, const double *v, const double *M, double *out) {
    // The output length is the number of rows, as the product of a rows by cols matrix with a
    // vector of length cols. With rows = 4 and cols = 3, out needs 4 doubles; vec_mx_mult with the
    // same sizes needs 3.
    return at_boundary([&] { return kd::mx_vec_mult(rows, cols, v, M, out); },
                       [&] { nan_fill(out, sz(rows)); });
}

void vec_mx_mult(int rows, int cols, const double *v, const double *M, double *out) {
    // Here the vector stands on the left, so out has cols values. Both products take rows before
    // cols and v before M, and swapping the two calls changes the needed output size whenever the
    // matrix is not square.
    return at_boundary([&] { return kd::vec_mx_mult(rows, cols, v, M, out); },
                       [&] { nan_fill(out, sz(cols)); });
}

void svd(int m, int n, double *A, double *S, double *U, double *VT) {
    // A is not const, so a caller that needs the matrix afterwards must keep its own copy. The
    // handler marks only the three results and leaves A as the body left it.
    return at_boundary([&] { return kd::svd(m, n, A, S, U, VT); },
                       [&] {
                           // There are min(m, n) singular values. For m = 5 and n = 3 the handler
                           // writes 3 values to S, 25 to U and 9 to VT, so U must be allocated as
                           // the full square m by m matrix.
                           nan_fill(S, std::min(sz(m), sz(n)));
                           nan_fill(U, sz(m) * sz(m));
                           nan_fill(VT, sz(n) * sz(n));
                       });
}

void BesselK(double x, int count, double nu, int scaled, int nseq, double *out, double *outseq) {
    // out has room for count values and outseq for count * nseq. With count = 4 and nseq = 3 that
    // is 4 and 12 doubles.
    return at_boundary([&] { return kd::BesselK(x, count, nu, scaled, nseq, out, outseq); },
                       [&] {
                           nan_fill(out, sz(count));
                           // outseq is touched only from nseq = 2 upwards, so the handler makes no
                           // demand on that pointer when a single order is asked for. Dropping the
                           // test would write count values through it even then.
                           if (nseq >= 2) nan_fill(outseq, sz(count) * sz(nseq));
                       });
}

void BesselK1(const double *xs, int count, double nu, int scaled, int nseq, double *out,
              double *outseq) {
    // The arguments arrive as an array here, where BesselK takes a single x, but the output sizes
    // and the rule that outseq is marked only for nseq of 2 or more are the same.
    return at_boundary([&] { return kd::BesselK1(xs, count, nu, scaled, nseq, out, outseq); },
                       [&] {
                           nan_fill(out, sz(count));
                           if (nseq >= 2) nan_fill(outseq, sz(count) * sz(nseq));
                       });
}

void cov(const double *x, double *out, int n, int p) {
    // The output pointer comes second here, ahead of n and p, unlike Covariance and variance,
    // which take it last. x is const and out is not, so exchanging the two is caught by the
    // compiler only if the caller's x is const.
    return at_boundary([&] { return kd::cov(x, out, n, p); },
                       [&] { nan_fill(out, sz(p) * sz(p)); });
}

void Covariance1(int n, int p, const double *x, const double *w, const double *m, double *out) {
    return at_boundary([&] { return kd::Covariance1(n, p, x, w, m, out); },
                       [&] { nan_fill(out, sz(p) * sz(p)); });
}

void variance(const double *x, int n, int p, double *out) {
    // One value per column: p doubles, not the p by p block that cov fills.
    return at_boundary([&] { return kd::variance(x, n, p, out); }, [&] { nan_fill(out, sz(p)); });
}

void svd1(int m, int n, double *A, double *S, double *U, double *V) {
    return at_boundary([&] { return kd::svd1(m, n, A, S, U, V); },
                       [&] {
                           nan_fill(S, std::min(sz(m), sz(n)));
                           // U is the thin form, m by min(m, n), so svd and svd1 are not
                           // interchangeable. For m = 5 and n = 3, U has 15 values here against 25
                           // in svd; a buffer sized for this routine is too small for the other.
                           nan_fill(U, sz(m) * std::min(sz(m), sz(n)));
                           nan_fill(V, sz(n) * sz(n));
                       });
}

void eigen(int n, double *A, double *values, double *vectors) {
    // The handler marks n eigenvalues and an n by n vector matrix. A is passed as writable storage
    // and is not restored, so its contents should not be relied on after the call.
    return at_boundary([&] { return kd::eigen(n, A, values, vectors); },
                       [&] {
                           nan_fill(values, sz(n));
                           nan_fill(vectors, sz(n) * sz(n));
                       });
}

void dgeev_sort(double *re, double *im, double *vectors, int n) {
    // The three arrays are both input and output. Filling them with NaN would destroy the caller's
    // only copy, so the handler leaves them in the state the body reached.
    return at_boundary([&] { return kd::dgeev_sort(re, im, vectors, n); }, [] {});
}

void copymx(const double *src, int rows, int cols, int ld, double *dst) {
    return at_boundary([&] { return kd::copymx(src, rows, cols, ld, dst); }, [] {});
}

double tr(const double *A, int n) {
    return at_boundary([&] { return kd::tr(A, n); }, [&] { return kNaN; });
}

double maxi(const double *v, int n) {
    return at_boundary([&] { return kd::maxi(v, n); }, [&] { return kNaN; });
}

int maxi_loc(const double *v, int n) {
    // The fallback is 0, not the -1 used for a status or label, so the result stays non-negative
    // after a failure; a caller cannot recognise failure by looking for a negative index.
    return at_boundary([&] { return kd::maxi_loc(v, n); }, [&] { return 0; });
}

void printmx(const double *A, int rows, int cols) {
    return at_boundary([&] { return kd::printmx(A, rows, cols); }, [] {});
}

void combinewk(double *W, int n, int G, const int *labels) {
    return at_boundary([&] { return kd::combinewk(W, n, G, labels); }, [] {});
}

void gig(const double *b, double a, double nu, double *out, int n) {
    // The results take three values per observation in one array of 3 * n doubles: for n = 100,
    // 300. The literal 3 is multiplied by a size_t, so the product is not formed in int.
    return at_boundary([&] { return kd::gig(b, a, nu, out, n); },
                       [&] { nan_fill(out, 3 * sz(n)); });
}

void gig2(const double *x, int n, int p, const double *mu, const double *alpha,
          const double *unused, const double *pair, double *out, const double *phi) {
    // The argument called unused is still passed on, so the exported parameter list and the body's
    // list stay in step. Its position matters, because its neighbours are const double pointers
    // too and a shifted argument would compile.
    return at_boundary([&] { return kd::gig2(x, n, p, mu, alpha, unused, pair, out, phi); },
                       [&] { nan_fill(out, 3 * sz(n)); });
}

void gig20(const double *delta, int n, int p, const double *unused1, const double *alpha,
           const double *unused2, const double *pair, double *out, const double *phi) {
    // Like gig2, this fills 3 * n values in one array, whatever p is. The routines ending in p
    // below split the three results into separate arrays with one value per observation and
    // dimension.
    return at_boundary(
        [&] { return kd::gig20(delta, n, p, unused1, alpha, unused2, pair, out, phi); },
        [&] { nan_fill(out, 3 * sz(n)); });
}

void gigp(const double *a, const double *b, int n, int p, const double *nu, double *EW, double *E1W,
          double *ElogW) {
    return at_boundary([&] { return kd::gigp(a, b, n, p, nu, EW, E1W, ElogW); },
                       [&] {
                           // Each of the three outputs is an n by p block of its own. For n = 100
                           // and p = 4, each needs 400 doubles, where the single array of gig
                           // needs 300 in total.
                           nan_fill(EW, sz(n) * sz(p));
                           nan_fill(E1W, sz(n) * sz(p));
                           nan_fill(ElogW, sz(n) * sz(p));
                       });
}

void gig2p(const double *delta, int n, int p, const double *pairs, const double *phi,
           const double *alpha, double *EW, double *E1W, double *ElogW) {
    return at_boundary([&] { return kd::gig2p(delta, n, p, pairs, phi, alpha, EW, E1W, ElogW); },
                       [&] {
                           nan_fill(EW, sz(n) * sz(p));
                           nan_fill(E1W, sz(n) * sz(p));
                           nan_fill(ElogW, sz(n) * sz(p));
                       });
}

void gig2pMS(const double *delta, int n, int p, const double *pairs, const double *phi,
             const double *alpha, double *EW, double *E1W, double *ElogW) {
    return at_boundary([&] { return kd::gig2pMS(delta, n, p, pairs, phi, alpha, EW, E1W, ElogW); },
                       [&] {
                           nan_fill(EW, sz(n) * sz(p));
                           nan_fill(E1W, sz(n) * sz(p));
                           nan_fill(ElogW, sz(n) * sz(p));
                       });
}

void grad(const double *nu, int n, const double *x, double eps, double d, int r, int v,
          double *out) {
    // The output has one value for each of the n orders in nu, so the handler needs neither the
    // step settings nor the length of x.
    return at_boundary([&] { return kd::grad(nu, n, x, eps, d, r, v, out); },
                       [&] { nan_fill(out, sz(n)); });
}

void grad2(const double *nu, int n, const double *x, double eps, double d, int r, int v,
           double *out) {
    return at_boundary([&] { return kd::grad2(nu, n, x, eps, d, r, v, out); },
                       [&] { nan_fill(out, sz(n)); });
}

double besselKnuAsym(double x, double nu, int terms, double *out) {
    // The result is delivered twice, through out and as the return value. The handler sets both,
    // so a caller reading either one sees the failure; out therefore has to point to a writable
    // double.
    return at_boundary([&] { return kd::besselKnuAsym(x, nu, terms, out); },
                       [&] {
                           *out = kNaN;
                           return kNaN;
                       });
}

void updateol(double *pair, const double *means, int unused) {
    // pair is the starting point and the result in one. After a failure both values are NaN and
    // the start is gone, so a caller that wants to keep the previous pair must copy it first.
    return at_boundary([&] { return kd::updateol(pair, means, unused); },
                       [&] { nan_fill(pair, 2); });
}

void updateolU(double *pair, const double *means, int unused) {
    return at_boundary([&] { return kd::updateolU(pair, means, unused); },
                       [&] { nan_fill(pair, 2); });
}

void ddghypGH(const double *x, const double *mu, const double *alpha, const double *pair,
              const double *sigma, double *out, int n, int p, int logflag) {
    // On failure the n values are NaN whatever logflag says, so the mark is the same for densities
    // and for log densities.
    return at_boundary([&] { return kd::ddghypGH(x, mu, alpha, pair, sigma, out, n, p, logflag); },
                       [&] { nan_fill(out, sz(n)); });
}

void weightsGH(const double *x, const double *mu, const double *alpha, const double *ol,
               const double *const *sigma, int n, int G, int p, int power, const double *pi,
               double *W) {
    // W holds n * G values, one per observation and component. For n = 150 and G = 3, 450 doubles
    // are marked, so a failure in one component leaves no usable weights for the others.
    return at_boundary(
        [&] { return kd::weightsGH(x, mu, alpha, ol, sigma, n, G, p, power, pi, W); },
        [&] { nan_fill(W, sz(n) * sz(G)); });
}

double llikGH(const double *x, const double *mu, const double *alpha, const double *ol,
              const double *const *sigma, int n, int p, int G, const double *pi) {
    // The integer order is n, p, G, while weightsGH and MAPGH take n, G, p. All three are ints, so
    // a swapped call compiles without complaint; check the order when adding or changing a caller.
    return at_boundary([&] { return kd::llikGH(x, mu, alpha, ol, sigma, n, p, G, pi); },
                       [&] { return kNaN; });
}

void MAPGH(const double *x, const double *mu, const double *alpha, const double *ol,
           const double *const *sigma, int n, int G, int p, int unused, const double *pi,
           const int *labels, int *out) {
    // out receives n labels, each -1 after a failure. The input labels are const and stay as they
    // were.
    return at_boundary(
        [&] { return kd::MAPGH(x, mu, alpha, ol, sigma, n, G, p, unused, pi, labels, out); },
        [&] { label_fill(out, sz(n)); });
}

void gig2GH(const double *x, int n, int p, const double *mu, const double *alpha, const double *S,
            const double *pair, double *out) {
    return at_boundary([&] { return kd::gig2GH(x, n, p, mu, alpha, S, pair, out); },
                       [&] { nan_fill(out, 3 * sz(n)); });
}

void updatemaScpl(const double *x, int n, int p, const double *mu, const double *alpha,
                  const double *z, const double *pair, double *sigma, double e, double *mu_new,
                  double *alpha_new, double *pair_new) {
    return at_boundary(
        [&] {
            // The current mu, alpha and pair are const and the new ones go to separate arrays, so
            // the previous step survives a failure. sigma is the exception: it has no separate
            // output and is overwritten.
            return kd::updatemaScpl(x, n, p, mu, alpha, z, pair, sigma, e, mu_new, alpha_new,
                                    pair_new);
        },
        [&] {
            nan_fill(mu_new, sz(p));
            nan_fill(alpha_new, sz(p));
            nan_fill(pair_new, 2);
            // sigma is marked together with the three new parameters, so a caller cannot go on
            // with a new NaN mean and an old matrix that still looks usable.
            nan_fill(sigma, sz(p) * sz(p));
        });
}

void EMgrstepGH(const double *x, int n, int p, int G, int power, const int *labels, double *mu,
                double *alpha, double *ol, double *const *sigma, double *pi) {
    // One full iteration for all components, with the parameters updated in place. If anything
    // throws, the whole set is marked, even components the body had already finished, so that no
    // mixture of old and new values can pass for a valid state.
    return at_boundary(
        [&] { return kd::EMgrstepGH(x, n, p, G, power, labels, mu, alpha, ol, sigma, pi); },
        [&] {
            nan_fill(mu, sz(G) * sz(p));
            nan_fill(alpha, sz(G) * sz(p));
            // One pair per component, 2 * G values in a single array: 6 for G = 3, regardless of
            // p.
            nan_fill(ol, 2 * sz(G));
            // sigma is a table of G pointers, each to its own p by p block, so it goes through
            // nan_blocks. A flat fill of G * p * p from the first block would be right only if the
            // blocks happened to be adjacent.
            nan_blocks(sigma, sz(G), sz(p) * sz(p));
            nan_fill(pi, sz(G));
        });
}

void EMstepGH(double *mu, double *alpha, double *sigma, double *ol, const int *n, const int *p,
              const int *G, double *trace, const int *max_iter, const double *tol,
              const int *labels, double *pi, const int *power, const double *x, int *n_filled) {
    // Sizes and settings arrive as pointers, the form in which R's .C interface passes arguments.
    // The wrapper does not dereference them: in the routines with this form fail() is empty, so a
    // throw ends here and the arrays keep what the body last stored.
    return at_boundary(
        [&] {
            return kd::EMstepGH(mu, alpha, sigma, ol, n, p, G, trace, max_iter, tol, labels, pi,
                                power, x, n_filled);
        },
        [] {});
}

void posteriorGH(const double *mu, const double *alpha, const double *sigma, const double *ol,
                 const int *n, const int *p, const int *G, const double *pi, const double *x,
                 double *z) {
    return at_boundary([&] { return kd::posteriorGH(mu, alpha, sigma, ol, n, p, G, pi, x, z); },
                       [] {});
}

void logdensityGH(const double *mu, const double *alpha, const double *sigma, const double *ol,
                  const int *n, const int *p, const int *G, const double *x, double *L) {
    return at_boundary([&] { return kd::logdensityGH(mu, alpha, sigma, ol, n, p, G, x, L); },
                       [] {});
}

void gigGH(const double *b, double a, double nu, double *out, int n) {
    return at_boundary([&] { return kd::gigGH(b, a, nu, out, n); },
                       [&] { nan_fill(out, 3 * sz(n)); });
}

void dmsghypMS(const double *x, const double *mu, const double *alpha, const double *pairs,
               const double *gamma, const double *phi, double *out, int n, int p) {
    // The pairs argument is flat here, for one component, while weightsMS and llikMS take a table
    // with one pointer per component. The handler marks the n densities.
    return at_boundary([&] { return kd::dmsghypMS(x, mu, alpha, pairs, gamma, phi, out, n, p); },
                       [&] { nan_fill(out, sz(n)); });
}

void weightsMS(const double *x, const double *mu, const double *alpha, const double *const *pairs,
               const double *const *gammas, const double *phi, int n, int G, int p, int power,
               const double *pi, double *W) {
    // The integer order is n, G, p, power, whereas llikMS takes n, p, G. The component tables are
    // const at both levels, so neither their pointers nor their blocks can be changed through
    // them.
    return at_boundary(
        [&] { return kd::weightsMS(x, mu, alpha, pairs, gammas, phi, n, G, p, power, pi, W); },
        [&] { nan_fill(W, sz(n) * sz(G)); });
}

double llikMS(const double *x, const double *mu, const double *alpha, const double *const *pairs,
              const double *const *gammas, const double *phi, int n, int p, int G,
              const double *pi) {
    return at_boundary([&] { return kd::llikMS(x, mu, alpha, pairs, gammas, phi, n, p, G, pi); },
                       [&] { return kNaN; });
}

void MAPMS(const double *x, const double *mu, const double *alpha, const double *const *pairs,
           const double *const *gammas, const double *phi, int n, int G, int p, int unused,
           const double *pi, const int *labels, int *out) {
    return at_boundary(
        [&] {
            return kd::MAPMS(x, mu, alpha, pairs, gammas, phi, n, G, p, unused, pi, labels, out);
        },
        [&] { label_fill(out, sz(n)); });
}

double objgamMS(const double *gamma, const double *X, const double *phi, const double *alpha,
                const double *mu, const double *w, const double *E, int n, int p) {
    // An objective value of NaN is neither below nor above another, so a search that accepts a
    // step only on a strict improvement will not accept a failed evaluation.
    return at_boundary([&] { return kd::objgamMS(gamma, X, phi, alpha, mu, w, E, n, p); },
                       [&] { return kNaN; });
}

void updategam1MS(const double *gamma, const double *X, const double *phi, const double *alpha,
                  const double *mu, const double *w, const double *E, double *out, int n, int p) {
    // gamma is const and the update goes to out, so the current p by p matrix is still available
    // to the caller after a failure.
    return at_boundary([&] { return kd::updategam1MS(gamma, X, phi, alpha, mu, w, E, out, n, p); },
                       [&] { nan_fill(out, sz(p) * sz(p)); });
}

void updategam2MS(const double *gamma, const double *X, const double *phi, const double *alpha,
                  const double *mu, const double *w, const double *E, double *out, int n, int p) {
    return at_boundary([&] { return kd::updategam2MS(gamma, X, phi, alpha, mu, w, E, out, n, p); },
                       [&] { nan_fill(out, sz(p) * sz(p)); });
}

void updatemaScplpMS(const double *x, const double *gamma, const double *mu, const double *phi,
                     const double *alpha, const double *pairs, const double *w, int n, int p,
                     double *mu_out, double *alpha_out, double *phi_out, double *gamma_out,
                     double *pairs_out, int a, int t) {
    return at_boundary(
        [&] {
            // All five updated parameters go to separate _out arrays and the inputs are const.
            // updatemaScplpMSr does the same kind of update in place, so a caller moving from one
            // to the other gains or loses the old values after a failure.
            return kd::updatemaScplpMS(x, gamma, mu, phi, alpha, pairs, w, n, p, mu_out, alpha_out,
                                       phi_out, gamma_out, pairs_out, a, t);
        },
        [&] {
            nan_fill(mu_out, sz(p));
            nan_fill(alpha_out, sz(p));
            nan_fill(phi_out, sz(p));
            nan_fill(gamma_out, sz(p) * sz(p));
            // Two values for each of the p dimensions of this one component: 2 * p doubles, so 8
            // for p = 4.
            nan_fill(pairs_out, 2 * sz(p));
        });
}

void EMgrstepMS(const double *x, double *const *gammas, double *mu, double *phi, double *alpha,
                double *const *pairs, int n, int p, int G, double *pi, int power, const int *labels,
                int t) {
    return at_boundary(
        [&] {
            // gammas and pairs have the same type, double *const *, so the compiler will not
            // notice if they are swapped. Their blocks differ in size: for p = 3, 9 against 6
            // doubles. With p = 2 both are 4, so a test in two dimensions would not reveal a swap
            // through its sizes.
            return kd::EMgrstepMS(x, gammas, mu, phi, alpha, pairs, n, p, G, pi, power, labels, t);
        },
        [&] { nan_ms_parameters(gammas, mu, phi, alpha, pairs, pi, sz(G), sz(p)); });
}

void EMstepMS(double *mu, double *phi, double *alpha, double *ol_ms, double *gamma, const double *x,
              double *trace, const int *max_iter, const int *n, const int *p, const int *G,
              const double *tol, const int *labels, double *pi, const int *power, int *n_filled) {
    return at_boundary(
        [&] {
            return kd::EMstepMS(mu, phi, alpha, ol_ms, gamma, x, trace, max_iter, n, p, G, tol,
                                labels, pi, power, n_filled);
        },
        [] {});
}

void updatemaScplpMSr(const double *x, double *gamma, double *mu, double *phi, double *alpha,
                      double *pairs, const double *w, int n, int p, int a, int t) {
    // gamma, mu, phi, alpha and pairs are all read and rewritten in place, and on failure all five
    // are NaN. Save them beforehand if the previous step may be needed again.
    return at_boundary(
        [&] { return kd::updatemaScplpMSr(x, gamma, mu, phi, alpha, pairs, w, n, p, a, t); },
        [&] {
            nan_fill(gamma, sz(p) * sz(p));
            nan_fill(mu, sz(p));
            nan_fill(phi, sz(p));
            nan_fill(alpha, sz(p));
            nan_fill(pairs, 2 * sz(p));
        });
}

void EMgrstepMSr(const double *x, double *mu, double *phi, double *alpha, double *const *pairs,
                 double *const *gammas, int n, int p, int G, double *pi, int power,
                 const int *labels, int t) {
    return at_boundary(
        [&] {
            // The pointer order differs from EMgrstepMS, which takes gammas directly after x and
            // pairs after alpha; here both tables follow alpha, pairs first. The handler still has
            // to use the order of nan_ms_parameters, with gammas leading, or each table would be
            // filled with the other's block length.
            return kd::EMgrstepMSr(x, mu, phi, alpha, pairs, gammas, n, p, G, pi, power, labels, t);
        },
        [&] { nan_ms_parameters(gammas, mu, phi, alpha, pairs, pi, sz(G), sz(p)); });
}

void EMstepSr(double *mu, double *phi, double *alpha, double *ol_ms, double *gamma, const double *x,
              double *trace, const int *max_iter, const int *n, const int *p, const int *G,
              const double *tol, const int *labels, double *pi, const int *power, int *n_filled) {
    return at_boundary(
        [&] {
            return kd::EMstepSr(mu, phi, alpha, ol_ms, gamma, x, trace, max_iter, n, p, G, tol,
                                labels, pi, power, n_filled);
        },
        [] {});
}

void posteriorMS(const double *mu, const double *phi, const double *alpha, const double *ol_ms,
                 const double *gamma, const int *n, const int *p, const int *G, const double *pi,
                 const double *x, double *z) {
    return at_boundary(
        [&] { return kd::posteriorMS(mu, phi, alpha, ol_ms, gamma, n, p, G, pi, x, z); }, [] {});
}

void logdensityMS(const double *mu, const double *phi, const double *alpha, const double *ol_ms,
                  const double *gamma, const int *n, const int *p, const int *G, const double *x,
                  double *L) {
    return at_boundary(
        [&] { return kd::logdensityMS(mu, phi, alpha, ol_ms, gamma, n, p, G, x, L); }, [] {});
}

void ddghyp(const double *x, const double *mu, const double *alpha, const double *ol,
            const double *gamma, double *out, int n, int p, const double *phi) {
    return at_boundary([&] { return kd::ddghyp(x, mu, alpha, ol, gamma, out, n, p, phi); },
                       [&] { nan_fill(out, sz(n)); });
}

void dmsghyp(const double *x, const double *mu, const double *alpha, const double *phi,
             const double *ol, const double *gamma, double *out, int n, int p) {
    return at_boundary([&] { return kd::dmsghyp(x, mu, alpha, phi, ol, gamma, out, n, p); },
                       [&] { nan_fill(out, sz(n)); });
}

void ddmsghyp(const double *x, const double *mu, const double *alpha, const double *phi,
              const double *ol_gh, const double *ol_ms, const double *gamma, const double *blend,
              double *out, int n, int G, int p) {
    // ol_gh comes before ol_ms here, but iweights takes them the other way round. Both are plain
    // const double pointers, so a swap compiles, although updatemaScplp sizes them differently: 2
    // values for ol_gh and 2 * p for ol_ms.
    return at_boundary(
        [&] { return kd::ddmsghyp(x, mu, alpha, phi, ol_gh, ol_ms, gamma, blend, out, n, G, p); },
        [&] { nan_fill(out, sz(n)); });
}

void weights(const double *x, const double *mu, const double *alpha, const double *const *ol_ms,
             const double *ol_gh, const double *const *gamma, const double *blend,
             const double *phi, int n, int G, int p, int power, const double *pi, double *W) {
    return at_boundary(
        [&] {
            // ol_ms and gamma are tables of pointers while ol_gh and blend are flat arrays. That
            // difference in type lets the compiler reject an exchange of ol_ms and ol_gh here,
            // unlike in ddmsghyp.
            return kd::weights(x, mu, alpha, ol_ms, ol_gh, gamma, blend, phi, n, G, p, power, pi,
                               W);
        },
        [&] { nan_fill(W, sz(n) * sz(G)); });
}

void iweights(const double *x, const double *mu, const double *alpha, const double *phi,
              const double *ol_ms, const double *ol_gh, const double *gamma, const double *blend,
              int n, int p, int power, double *V) {
    // V has two values per observation, 2 * n in all, and serves one component; G is not among the
    // arguments. updatemaScplp takes an argument of the same name as input, so NaN left here would
    // reach that step if the caller does not check.
    return at_boundary(
        [&] { return kd::iweights(x, mu, alpha, phi, ol_ms, ol_gh, gamma, blend, n, p, power, V); },
        [&] { nan_fill(V, 2 * sz(n)); });
}

void updatemaScplp(const double *x, double *mu, double *gamma, double *phi, double *alpha, int n,
                   int p, const double *z, double *ol_ms, double *ol_gh, const double *V,
                   int counter) {
    return at_boundary(
        [&] {
            // The parameters of one component are updated in place, while the weights z and V are
            // only read. After a failure the weights are intact but the parameters have to be
            // restored from a copy.
            return kd::updatemaScplp(x, mu, gamma, phi, alpha, n, p, z, ol_ms, ol_gh, V, counter);
        },
        [&] {
            nan_fill(mu, sz(p));
            nan_fill(gamma, sz(p) * sz(p));
            nan_fill(phi, sz(p));
            nan_fill(alpha, sz(p));
            // The two kinds of pair differ in length: ol_ms has one pair per dimension, ol_gh a
            // single pair. For p = 5 that is 10 values against 2.
            nan_fill(ol_ms, 2 * sz(p));
            nan_fill(ol_gh, 2);
        });
}

void EMgrstep(const double *x, double *mu, double *alpha, double *const *ol_ms, double *ol_gh,
              double *const *gamma, double *blend, double *phi, int n, int G, int p, int power,
              double *pi, const int *labels, int counter) {
    return at_boundary(
        [&] {
            return kd::EMgrstep(x, mu, alpha, ol_ms, ol_gh, gamma, blend, phi, n, G, p, power, pi,
                                labels, counter);
        },
        [&] {
            // The marked state covers all components: for G = 2 and p = 3, 6 values each for mu,
            // alpha and phi, 4 each for ol_gh and blend, 2 for pi, and two blocks each of 6 for
            // ol_ms and 9 for gamma.
            nan_fill(mu, sz(G) * sz(p));
            nan_fill(alpha, sz(G) * sz(p));
            nan_blocks(ol_ms, sz(G), 2 * sz(p));
            nan_fill(ol_gh, 2 * sz(G));
            nan_blocks(gamma, sz(G), sz(p) * sz(p));
            // blend has two entries per component, so 2 * G and not G. Anyone sizing it like pi
            // would allocate half of what is written here.
            nan_fill(blend, 2 * sz(G));
            nan_fill(phi, sz(G) * sz(p));
            nan_fill(pi, sz(G));
        });
}

double llik(const double *x, const double *mu, const double *alpha, const double *phi,
            const double *ol_gh, const double *const *ol_ms, const double *const *gamma,
            const double *blend, int n, int p, int G, const double *pi, const int *labels) {
    return at_boundary(
        [&] {
            // The integer order is n, p, G, against n, G, p in weights and EMgrstep. The labels
            // are passed as well, which llikGH and llikMS do not take.
            return kd::llik(x, mu, alpha, phi, ol_gh, ol_ms, gamma, blend, n, p, G, pi, labels);
        },
        [&] { return kNaN; });
}

void EMstep(double *mu, double *phi, double *alpha, double *ol_ms, double *gamma, double *ol_gh,
            double *blend, const double *x, double *trace, const int *max_iter, const int *n,
            const int *p, const int *G, const double *tol, const int *labels, const int *power,
            double *pi, int *n_filled) {
    return at_boundary(
        [&] {
            return kd::EMstep(mu, phi, alpha, ol_ms, gamma, ol_gh, blend, x, trace, max_iter, n, p,
                              G, tol, labels, power, pi, n_filled);
        },
        [] {});
}

double objgam(const double *gamma, const double *x, const double *phi, const double *alpha,
              const double *mu, const double *z, const double *V, const double *E1W,
              const double *gh, int n, int p) {
    return at_boundary([&] { return kd::objgam(gamma, x, phi, alpha, mu, z, V, E1W, gh, n, p); },
                       [&] { return kNaN; });
}

void updategam1(const double *gamma, const double *x, const double *phi, const double *alpha,
                const double *mu, const double *z, const double *V, const double *E1W,
                const double *gh, int n, int p, double *out) {
    // Like its MS counterpart, this writes a new p by p matrix to out and leaves the const gamma
    // alone, so the starting matrix survives a failed step.
    return at_boundary(
        [&] { return kd::updategam1(gamma, x, phi, alpha, mu, z, V, E1W, gh, n, p, out); },
        [&] { nan_fill(out, sz(p) * sz(p)); });
}

void updategam2(const double *gamma, const double *x, const double *phi, const double *alpha,
                const double *mu, const double *z, const double *V, const double *E1W,
                const double *gh, int n, int p, double *out) {
    return at_boundary(
        [&] { return kd::updategam2(gamma, x, phi, alpha, mu, z, V, E1W, gh, n, p, out); },
        [&] { nan_fill(out, sz(p) * sz(p)); });
}

void posterior(const double *mu, const double *phi, const double *alpha, const double *ol_ms,
               const double *gamma, const double *ol_gh, const double *blend, const int *n,
               const int *p, const int *G, const double *pi, const double *x, double *z) {
    return at_boundary(
        [&] {
            return kd::posterior(mu, phi, alpha, ol_ms, gamma, ol_gh, blend, n, p, G, pi, x, z);
        },
        [] {});
}

void logdensity(const double *mu, const double *phi, const double *alpha, const double *ol_ms,
                const double *gamma, const double *ol_gh, const double *blend, const int *n,
                const int *p, const int *G, const double *x, double *L) {
    return at_boundary(
        [&] { return kd::logdensity(mu, phi, alpha, ol_ms, gamma, ol_gh, blend, n, p, G, x, L); },
        [] {});
}

void ddghypFA(const double *x, const double *mu, const double *alpha, const double *pair,
              const double *sigma, double *out, int n, int p, int flag) {
    return at_boundary([&] { return kd::ddghypFA(x, mu, alpha, pair, sigma, out, n, p, flag); },
                       [&] { nan_fill(out, sz(n)); });
}

void weightsFA(const double *x, const double *mu, const double *alpha, const double *ol,
               const double *const *sigma, int n, int G, int p, int power, const double *pi,
               double *W) {
    return at_boundary(
        [&] { return kd::weightsFA(x, mu, alpha, ol, sigma, n, G, p, power, pi, W); },
        [&] { nan_fill(W, sz(n) * sz(G)); });
}

double llikFA(const double *x, const double *mu, const double *alpha, const double *ol,
              const double *const *sigma, int n, int p, int G, const double *pi) {
    return at_boundary([&] { return kd::llikFA(x, mu, alpha, ol, sigma, n, p, G, pi); },
                       [&] { return kNaN; });
}

void MAPFA(const double *x, const double *mu, const double *alpha, const double *ol,
           const double *const *sigma, int n, int G, int p, int unused, const double *pi,
           const int *labels, int *out) {
    return at_boundary(
        [&] { return kd::MAPFA(x, mu, alpha, ol, sigma, n, G, p, unused, pi, labels, out); },
        [&] { label_fill(out, sz(n)); });
}

void gig2FA(const double *x, int n, int p, const double *mu, const double *alpha,
            const double *sigma_inv, const double *pair, double *out) {
    return at_boundary([&] { return kd::gig2FA(x, n, p, mu, alpha, sigma_inv, pair, out); },
                       [&] { nan_fill(out, 3 * sz(n)); });
}

void updatemaScplM1(const double *x, int n, int p, int q, const double *mu, const double *alpha,
                    double *mu_new, double *alpha_new, const double *w, const double *pair,
                    double *pair_new, int power, const double *sigma) {
    return at_boundary(
        [&] {
            // This half of the split update writes the new mean, alpha and pair, and takes sigma
            // as const. updatemaScplM2 writes sigma, loadings and psi, so a failure here leaves
            // those three untouched.
            return kd::updatemaScplM1(x, n, p, q, mu, alpha, mu_new, alpha_new, w, pair, pair_new,
                                      power, sigma);
        },
        [&] {
            nan_fill(mu_new, sz(p));
            nan_fill(alpha_new, sz(p));
            nan_fill(pair_new, 2);
        });
}

void updatemaScplM2(const double *x, int n, int p, int q, const double *mu, const double *alpha,
                    const double *w, const double *pair, double *sigma, int power, double *loadings,
                    double *psi) {
    return at_boundary(
        [&] {
            return kd::updatemaScplM2(x, n, p, q, mu, alpha, w, pair, sigma, power, loadings, psi);
        },
        [&] {
            // sigma is marked with the factors that are updated beside it, so old and new parts of
            // the covariance are not left mixed.
            nan_fill(sigma, sz(p) * sz(p));
            // The loadings are p by q. For p = 10 and q = 2 that is 20 values, while sigma and psi
            // take 100 each.
            nan_fill(loadings, sz(p) * sz(q));
            // psi is marked as a full p by p matrix, so its storage must have p * p doubles and
            // not just p for a diagonal.
            nan_fill(psi, sz(p) * sz(p));
        });
}

void EMgrstepFA(const double *x, int n, int p, int G, int power, int q, const int *labels,
                double *mu, double *alpha, double *ol, double *const *sigma,
                double *const *loadings, double *const *psi, double *pi) {
    return at_boundary(
        [&] {
            return kd::EMgrstepFA(x, n, p, G, power, q, labels, mu, alpha, ol, sigma, loadings, psi,
                                  pi);
        },
        [&] {
            nan_fill(mu, sz(G) * sz(p));
            nan_fill(alpha, sz(G) * sz(p));
            nan_fill(ol, 2 * sz(G));
            nan_blocks(sigma, sz(G), sz(p) * sz(p));
            // The block length is p * q, the only one here that depends on q. Every component uses
            // the same q, so one length serves the whole table.
            nan_blocks(loadings, sz(G), sz(p) * sz(q));
            nan_blocks(psi, sz(G), sz(p) * sz(p));
            nan_fill(pi, sz(G));
        });
}

void EMstepFA(double *mu, double *alpha, double *sigma, double *ol, const int *n, const int *p,
              const int *G, double *trace, const int *max_iter, const double *tol,
              const int *labels, double *pi, double *loadings, double *psi, const int *q,
              const int *power, const double *x, int *n_filled) {
    return at_boundary(
        [&] {
            return kd::EMstepFA(mu, alpha, sigma, ol, n, p, G, trace, max_iter, tol, labels, pi,
                                loadings, psi, q, power, x, n_filled);
        },
        [] {});
}

void posteriorFA(const double *mu, const double *alpha, const double *sigma, const double *ol,
                 const int *n, const int *p, const int *G, const double *pi, const double *x,
                 double *z) {
    return at_boundary([&] { return kd::posteriorFA(mu, alpha, sigma, ol, n, p, G, pi, x, z); },
                       [] {});
}

void logdensityFA(const double *mu, const double *alpha, const double *sigma, const double *ol,
                  const int *n, const int *p, const int *G, const double *x, double *L) {
    return at_boundary([&] { return kd::logdensityFA(mu, alpha, sigma, ol, n, p, G, x, L); },
                       [] {});
}

void gigFA(const double *chi, double psi, double nu, double *out, int n) {
    return at_boundary([&] { return kd::gigFA(chi, psi, nu, out, n); },
                       [&] { nan_fill(out, 3 * sz(n)); });
}

}  // extern "C"
