// Internal helpers shared by the families: driver loop, block tables,
// E-step normalisation and the mixture log-likelihood sum.  Not exported.
#ifndef KORVAT_DETAIL_H
#define KORVAT_DETAIL_H

#include <cmath>
#include <cstddef>
#include <deque>
#include <utility>
#include <limits>
#include <new>
#include <vector>

#include "korvat.h"

namespace korvat {
namespace detail {

using std::size_t;

// Non-negative size from a host int (negative counts as 0).
inline size_t usize(int v) { return v > 0 ? static_cast<size_t>(v) : 0; }

inline double nan_value() { return std::numeric_limits<double>::quiet_NaN(); }

// Observation-major copy of a column-major n x p host matrix: out[i*p + j] = x[j*n + i].
std::vector<double> observation_major(const double *x, size_t n, size_t p);

// G separately held copies of consecutive blocks of a host array, with the table of
// pointers the family routines take.  copy_out writes them back element for element.
class BlockTable {
public:
    BlockTable(const double *host, size_t G, size_t block);
    double **table() { return ptrs_.data(); }
    void copy_out(double *host) const;

private:
    size_t block_;
    std::vector<std::vector<double>> blocks_;
    std::vector<double *> ptrs_;
};

// C = A * B with column-major A (m x k, lda = m), B (k x n, ldb = k), C (m x n, ldc = m),
// one dgemm "N","N" call; degenerate sizes are handled without BLAS.
void dgemm_nn(size_t m, size_t n, size_t k, const double *A, const double *B, double *C);

// How an E-step turns a table of n x G log-densities (or densities) into weights.
enum class Normalise {
    shifted,        // exp((log pi + l) * e - max_g (l + log pi) * e)
    unshifted,      // exp((l + log pi) * e)
    unshifted_inf1, // exp((l + log pi) * e), +inf counted as 1.0
    plain           // (f * pi)^e on plain densities
};

// Rows of W (observation-major n x G) from the table L; G = 1 gives 1.0 everywhere,
// a row total of exactly 0 gives 1/G.  G < 1 writes nothing.
void normalise_rows(const double *L, size_t n, size_t G, const double *pi, int power,
                    Normalise mode, double *W);

// sum_i log(sum_g exp(L[i*G + g]) * pi_g), both sums in index order from 0.0.
double mixture_loglik(const double *L, size_t n, size_t G, const double *pi);

// Index of the first largest entry of each row (strict comparison; 0 if none wins).
void map_rows(const double *W, size_t n, size_t G, int *out);

// Driver state shared by the five EM drivers.  The loop: counter i = 2; while
// getall(trace, i) > tol and i < max_iter - 1, run one iteration (counter i + 2 for
// the families that take it), store the log-likelihood in trace[i + 1], i = i + 1.
// n_filled = i + 1.  Registered block tables are copied back on every exit; a run cut
// short by a failed allocation leaves a NaN after the last valid trace entry.
class Driver {
public:
    Driver(double *trace, int max_iter, double tol, int *n_filled)
        : trace_(trace), max_iter_(max_iter), tol_(tol), n_filled_(n_filled) {}

    // Registers a block table over a host array; it is copied back when the run ends.
    BlockTable &blocks(double *host, size_t G, size_t block);

    template <class Iterate, class LogLik>
    void loop(Iterate &&iterate, LogLik &&loglik) {
        while (getall(trace_, i_) > tol_ && i_ < max_iter_ - 1) {
            iterate(i_ + 2);
            trace_[i_ + 1] = loglik();
            ++i_;
        }
    }

    // Runs body(*this) and finishes the call: counts, copy-back, failure mark.
    template <class Body>
    void run(Body &&body) noexcept {
        bool cut_short = false;
        try {
            body(*this);
        } catch (...) {
            cut_short = true;
        }
        finish(cut_short);
    }

private:
    void finish(bool cut_short) noexcept;

    double *trace_;
    int max_iter_;
    double tol_;
    int *n_filled_;
    int i_ = 2;
    std::deque<std::pair<double *, BlockTable>> tables_;  // deque: references stay valid
};

// Sizes that a driver can fit: n, p and G at least 1.  Otherwise a driver runs no
// iteration, sets n_filled to 3 and leaves every other host vector untouched.
inline bool fit_sizes_valid(int n, int p, int G) { return n >= 1 && p >= 1 && G >= 1; }

// ---- Bessel function (bessel.cpp) ----------------------------------------------------
// K_|nu|(x), or e^x K_|nu|(x) when scaled: the single value behind BesselK.  0.0 on
// overflow, underflow (a subnormal result included) and where no value exists (x not in
// [DBL_MIN, 2^1020], NaN, |nu| > 2^30).  No allocation, no state; safe from any thread.
double bessel_k(double x, double nu, bool scaled);

// ---- GH family: component log-density core ---------------------------------
// The generalized hyperbolic log-density of one component at n observation-major
// rows, with the pseudo-inverse S of Sigma, rho = alpha' S alpha, c = rho + omega,
// delta_i = (x_i - mu)' S (x_i - mu), b_i = sqrt((delta_i + omega) c), nu = lambda - p/2:
//   out[i] = ((nu log b_i + (log Ks_nu(b_i) - b_i)) + (x_i - mu)' S alpha) + K0,
//   K0 = (p/2 - lambda) log c + ((-1/2) log|Sigma| - (p/2) log 2pi + (omega - log Ks_lambda(omega))),
// Ks the exponentially scaled Bessel function; K0 is NaN unless omega is finite and
// positive and lambda finite.  The flags select the variants of the two families.
struct GhDensityForm {
    bool abs_product;   // b_i = sqrt(|(delta_i + omega) c|)
    bool abs_log_c;     // log|c| in K0
    bool abs_det;       // |det Sigma| taken once more before its log
    bool exponentiate;  // logflag == 0 gives exp(out[i]); false: always the log-density
};
void gh_log_density(const double *x, const double *mu, const double *alpha, const double *pair,
                    const double *sigma, double *out, size_t n, size_t p, int logflag,
                    const GhDensityForm &form);
// ---- end GH family -----------------------------------------------------------

}  // namespace detail
}  // namespace korvat

#endif
