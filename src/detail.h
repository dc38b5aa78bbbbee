// Internal helpers shared by the families: driver loop, block tables,
// E-step normalisation and the mixture log-likelihood sum.  Not exported.
#ifndef KORVAT_DETAIL_H
#define KORVAT_DETAIL_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <deque>
#include <utility>
#include <limits>
#include <new>
#include <vector>

#include "bessel_triple.h"
#include "interrupt.h"
#include "routines.h"

namespace korvat {
namespace detail {

using std::size_t;

// Lower bound of every fitted scale: the GH scale diagonal and the per-dimension scales
// phi_j of the multiple-scaled and blended components (a NaN stays NaN).
inline constexpr double kScaleFloor = 1e-05;
inline double floor_scale(double v) { return v < kScaleFloor ? kScaleFloor : v; }

// Non-negative size from a host int (negative counts as 0).
inline size_t usize(int v) { return v > 0 ? static_cast<size_t>(v) : 0; }

inline double nan_value() { return std::numeric_limits<double>::quiet_NaN(); }

// A positive normal double: finite and at least DBL_MIN (a subnormal counts as 0).
inline bool positive_normal(double v) {
    return v >= std::numeric_limits<double>::min() && v <= std::numeric_limits<double>::max();
}

// True when v[0..len) are all finite numbers (no NaN, no infinity).
inline bool all_finite(const double *v, size_t len) {
    for (size_t k = 0; k < len; ++k)
        if (!std::isfinite(v[k])) return false;
    return true;
}

// Observation-major copy of a column-major n x p host matrix: out[i*p + j] = x[j*n + i].
std::vector<double> observation_major(const double *x, size_t n, size_t p);

// An n x p data matrix read in place: x_ij = x[i * row + j * col] (observation-major:
// row = p, col = 1; the host's column-major matrix: row = 1, col = n).
struct DataView {
    const double *x;
    size_t row, col;
    double at(size_t i, size_t j) const { return x[i * row + j * col]; }
};
inline DataView observation_major_view(const double *x, size_t p) { return DataView{x, p, 1}; }
inline DataView column_major_view(const double *x, size_t n) { return DataView{x, 1, n}; }

// G separately held copies of consecutive blocks of a host array, with the table of
// pointers the family routines take.  copy_out writes them back element for element.
class BlockTable {
public:
    BlockTable(const double *host, size_t G, size_t block);
    double **table() { return ptrs_.data(); }
    void copy_out(double *host) const;
    bool finite() const;  // every entry of every block is a finite number
    void append_to(std::vector<double> &out) const;  // every block, in order, at the end
    const double *read_from(const double *in);        // and back; returns the end read

private:
    size_t block_;
    std::vector<std::vector<double>> blocks_;
    std::vector<double *> ptrs_;
};

// C = A * B with column-major A (m x k, lda = m), B (k x n, ldb = k), C (m x n, ldc = m),
// one dgemm "N","N" call; degenerate sizes are handled without BLAS.
void dgemm_nn(size_t m, size_t n, size_t k, const double *A, const double *B, double *C);

// Full SVD A = U diag(S) VT of the column-major m x n A (destroyed), as svd does;
// returns LAPACK's info (0 on success), -3 for a non-finite A (not decomposed); S, U and
// VT are NaN unless the status is 0.
int svd_status(int m, int n, double *A, double *S, double *U, double *VT);

// Covariance (observation-major x) and weightedmean on `threads` threads: every entry
// keeps its own sum in observation order, so the result is the same for any count.
void weighted_covariance(size_t n, size_t p, const double *x, const double *w, const double *m,
                         double *out, Workers threads);
void weighted_means(const double *x, size_t n, size_t p, const double *w, double *out,
                    Workers threads);

// How an E-step turns a table of n x G log-densities (or densities) into weights.
enum class Normalise {
    shifted,        // exp((log pi + l) * e - max_g (l + log pi) * e)
    unshifted,      // exp((l + log pi) * e)
    unshifted_inf1, // exp((l + log pi) * e), +inf counted as 1.0
    plain           // (f * pi)^e on plain densities
};

// Rows of W (observation-major n x G) from the table L; G = 1 gives 1.0 everywhere.
// Where the row total of an unshifted or plain mode is not a finite normal number
// (every term underflowed, one overflowed), the row is formed as in the shifted mode
// from the log terms (l + log pi) * e instead: from L itself in the unshifted modes,
// from logL (the logs of the plain densities; without it, no fallback) in the plain
// mode.  A row whose total is still unusable (no finite largest log term) keeps the
// plain result: a total of exactly 0 gives 1/G, a NaN total leaves NaN.  G < 1 writes
// nothing.
// Rows are independent: on `threads` threads the result is the same.  In the shifted
// mode W may be L itself (each row is read before its entries are written).
void normalise_rows(const double *L, size_t n, size_t G, const double *pi, int power,
                    Normalise mode, double *W, const double *logL = nullptr, Workers threads = 1);

// sum_i log(sum_g exp(L[i*G + g]) * pi_g), both sums in index order from 0.0; a row
// whose inner sum is not a finite normal number takes m + log(sum_g exp(t_g - m)) with
// t_g = L[i*G + g] + log pi_g and m the largest t_g, when m is finite.
// On `threads` threads the rows' terms are formed in parallel and summed in order.
double mixture_loglik(const double *L, size_t n, size_t G, const double *pi, Workers threads = 1);

// The same over plain densities F (inner sum s <- F[i*G + g] * pi_g + s), with logF
// their logarithms for the fallback.
double mixture_loglik_plain(const double *F, const double *logF, size_t n, size_t G,
                            const double *pi, Workers threads = 1);

// log(a + b) from log a and log b with the larger shifted out (-inf when both are).
double log_add(double log_a, double log_b);

// Index of the first largest entry of each row (strict comparison; 0 if none wins).
void map_rows(const double *W, size_t n, size_t G, int *out);

// Driver state shared by the five EM drivers.  The loop: counter i = 2; while
// getall(trace, i) > tol and i < max_iter - 1, run one iteration (counter i + 2 for
// the families that take it), store the log-likelihood in trace[i + 1], i = i + 1.
// n_filled = i + 1.  Registered block tables are copied back on every exit.  A run
// cut short leaves a NaN after the last valid trace entry (at trace[n_filled] when the
// trace has room): a failed allocation, a parameter that is not finite (in the start,
// where no iteration runs, or after an iteration, whose log-likelihood is then not
// evaluated), or a log-likelihood that is not finite.
// A user interrupt, polled before each iteration and at the interrupt points inside it,
// ends the loop as the limit does: an iteration it cuts short is undone (the registered
// parameters are put back as the last complete iteration left them), and +Inf after the
// last valid trace entry lets the host tell and raise it.
class Driver {
public:
    Driver(double *trace, int max_iter, double tol, int *n_filled)
        : trace_(trace), max_iter_(max_iter), tol_(tol), n_filled_(n_filled) {}

    // Registers a block table over a host array; it is copied back when the run ends.
    // Its entries are parameters: they must stay finite.
    BlockTable &blocks(double *host, size_t G, size_t block);

    // The passes of this driver's iterations on `threads` threads, with its interrupt points.
    Workers workers(Workers threads) noexcept { return Workers(threads, &poller_); }

    // Registers len parameters that the iterations update in place in a host vector.
    void watch(double *values, size_t len) { watched_.emplace_back(values, len); }

    template <class Iterate, class LogLik>
    void loop(Iterate &&iterate, LogLik &&loglik) {
        if (!parameters_finite()) {
            failed_ = true;
            return;
        }
        // i < max_iter - 1 written as i + 1 < max_iter: no overflow for any host max_iter
        while (getall(trace_, i_) > tol_ && i_ + 1 < max_iter_) {
            if (host_interrupt_pending()) {
                interrupted_ = true;
                break;
            }
            save_parameters();
            double l;
            try {
                poller_.arm();
                iterate(i_ + 2);
                if (!parameters_finite()) {
                    failed_ = true;
                    return;
                }
                l = loglik();
                poller_.disarm();
            } catch (const UserInterrupt &) {
                poller_.disarm();
                restore_parameters();
                interrupted_ = true;
                break;
            }
            if (!std::isfinite(l)) {
                failed_ = true;
                return;
            }
            trace_[i_ + 1] = l;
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
        finish(cut_short || failed_);
    }

private:
    bool parameters_finite() const;
    void save_parameters();           // the registered parameters into saved_
    void restore_parameters() noexcept;  // and back
    void finish(bool cut_short) noexcept;

    double *trace_;
    int max_iter_;
    double tol_;
    int *n_filled_;
    int i_ = 2;
    bool failed_ = false;
    bool interrupted_ = false;
    InterruptPoller poller_;
    std::deque<std::pair<double *, BlockTable>> tables_;  // deque: references stay valid
    std::vector<std::pair<double *, size_t>> watched_;
    std::vector<double> saved_;  // the parameters at the start of the running iteration
};

// Sizes that a driver can fit: n, p and G at least 1.  Otherwise a driver runs no
// iteration, sets n_filled to 3 and leaves every other host vector untouched.
inline bool fit_sizes_valid(int n, int p, int G) { return n >= 1 && p >= 1 && G >= 1; }

// Columns of an observation-major n x G table of component log-densities, each kept with
// a copy of the parameters it was made at and what its evaluation leaves for the
// component's M-step (Kept).  A column is evaluated again only when its component's
// parameters changed; the same parameters give the same values bit for bit, so a kept
// column is the column a new evaluation would give.  Lives inside one driver call.
template <class Kept>
class ColumnCache {
public:
    ColumnCache(size_t n, size_t G) : n_(n), G_(G), L_(n * G), kept_(G), params_(G), valid_(G, 0) {}

    // Makes column g current for the parameters params: evaluate(column, kept) fills a
    // column of n values and the kept part when they changed since the column was made.
    template <class Evaluate>
    void refresh(size_t g, std::vector<double> &&params, Evaluate &&evaluate) {
        if (valid_[g] && same_bits(params, params_[g])) return;
        valid_[g] = 0;
        // the column only while it is copied into the table
        std::vector<double> column(n_);
        evaluate(column.data(), kept_[g]);
        for (size_t i = 0; i < n_; ++i) L_[i * G_ + g] = column[i];
        params_[g] = std::move(params);
        valid_[g] = 1;
    }

    const double *table() const { return L_.data(); }
    const Kept &kept(size_t g) const { return kept_[g]; }
    // The kept part of column g to be used up (e.g. released once read): the column is
    // evaluated anew at its next refresh.
    Kept &spend_kept(size_t g) {
        valid_[g] = 0;
        return kept_[g];
    }
    // The table handed over as scratch (e.g. for the weights made from it): every column
    // is evaluated anew at its next refresh; the kept parts stay as they are.
    double *take_table() {
        std::fill(valid_.begin(), valid_.end(), static_cast<unsigned char>(0));
        return L_.data();
    }

private:
    static bool same_bits(const std::vector<double> &a, const std::vector<double> &b) {
        return a.size() == b.size() &&
               (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
    }
    size_t n_, G_;
    std::vector<double> L_;
    std::vector<Kept> kept_;
    std::vector<std::vector<double>> params_;
    std::vector<unsigned char> valid_;
};

// The concatenation of the given arrays (pointer, length), a component's parameters.
inline std::vector<double> parameter_copy(std::initializer_list<std::pair<const double *, size_t>> parts) {
    std::vector<double> v;
    for (const auto &part : parts) v.insert(v.end(), part.first, part.first + part.second);
    return v;
}

// ---- Bessel function (bessel.cpp) ----------------------------------------------------
// K_|nu|(x), or e^x K_|nu|(x) when scaled: the single value behind BesselK.  0.0 on
// overflow, underflow (a subnormal result included) and where no value exists (x not in
// [DBL_MIN, 2^1022], NaN, |nu| > 2^30).  No allocation, no state; safe from any thread.
double bessel_k(double x, double nu, bool scaled);

// log K_|nu|(x), or log(e^x K_|nu|(x)) when scaled, also where the value itself is outside
// the double range: the logarithm of bessel_k's value where that is a normal double (so
// exactly log(bessel_k(x, nu, scaled)) there), otherwise log(val) + e10 log 10 (- x) from
// GSL's extended-range result (val, e10), K never formed as a double (above order 128
// the uniform large-order expansion in extended precision).  -inf where bessel_k has no
// value (x not in [DBL_MIN, 2^1022], NaN, |nu| above 2^30 or NaN).
double log_bessel_k(double x, double nu, bool scaled);

// log(K_|nu+1|(x) / K_|nu|(x)), also where both values lie outside the double range,
// without cancelling two logarithms of size nu log(nu / x): for an order above 128 from
// the large-order expansion's difference, below from the two extended-range GSL values
// (quotient of significands, difference of decimal exponents).  NaN or infinite where
// either has no value.
double log_bessel_k_ratio(double x, double nu);

// ---- GIG machinery (gig.cpp) ---------------------------------------------------------
// Which Bessel form the order derivative d log K_nu(x) / d nu differences:
// scaled  = e^x K_nu(x), no fallback (grad);
// plain   = K_nu(x), large-order expansion where log K_nu(x) is infinite (grad2).
enum class KForm { scaled, plain };

// How a GIG moment routine forms its moments of GIG(nu, a, b).
struct GigForm {
    KForm derivative;       // form of the derivative giving E[log W]
    bool absolute;          // sqrt|b a| and sqrt|b / a| instead of sqrt(b a), sqrt(b / a)
    bool reciprocal_first;  // E[1/W] = R / t - 2 ((1 / b) nu) instead of R / t - (nu + nu) / b
};

// E[W], E[1/W], E[log W] of GIG(nu_j, a_j, b[i p + j]) for i < n, j < p, written to
// EW, E1W, ElogW at (i p + j) * stride (stride 3 with EW = out, E1W = out + 1,
// ElogW = out + 2 gives the moment-row table).  The ratio K_nu+1 / K_nu and the order
// derivative come from the Bessel triple at s = sqrt(b a) (its fallback: the Richardson
// derivative of form.derivative, eps 1e-8, d 1e-4, r 6, v 2).
void gig_moments(const double *a, const double *b, const double *nu, size_t n, size_t p,
                 GigForm form, double *EW, double *E1W, double *ElogW, size_t stride);

// The same for one order nu and n values b[i * b_stride], from the triple's ratio and
// derivative at s_i = sqrt(b_i a) (computed by the caller); outputs at i * stride.
void gig_moments_from_triples(double a, const double *b, size_t b_stride, double nu, size_t n,
                              GigForm form, const double *ratio, const double *dlog,
                              double *EW, double *E1W, double *ElogW, size_t stride);

// The moment forms of gig (and gig2, gig20), gigGH, gigFA and gigp.
inline constexpr GigForm kGigPlain{KForm::plain, false, false};
inline constexpr GigForm kGigGH{KForm::scaled, false, false};
inline constexpr GigForm kGigFA{KForm::scaled, true, false};
inline constexpr GigForm kGigP{KForm::plain, false, true};

// The ratios and order derivatives of Bessel triples a density evaluation made, for the
// rows of a moment call: row i of dimension j at ratio[j * stride + i] (and dlog); none
// when ratio is null.
struct KnownTriples {
    const double *ratio = nullptr;
    const double *dlog = nullptr;
    size_t stride = 0;
};

// gig2p's moments (omega'_j = exp(log omega_j)); known, when given, supplies the ratio and
// derivative of the dimensions where omega'_j equals omega_j (the triples must come from
// the density at the same delta, pairs, phi and alpha: then they are the values a new
// evaluation gives).
void per_dimension_moments(const double *delta, size_t n, size_t p, const double *pairs,
                           const double *phi, const double *alpha, double *EW, double *E1W,
                           double *ElogW, const KnownTriples &known = {});

// gig20's moment-row table (diagonal scale): a = sum_j alpha_j^2 / phi_j + omega,
// b_i = delta_i + omega, nu = lambda - p/2.  known, when given: the triples of a density
// at s_i = sqrt(b_i a) (plain fallback), used instead of new ones.
void diagonal_moments(const double *delta, size_t n, size_t p, const double *alpha,
                      const double *pair, const double *phi, double *out,
                      const KnownTriples &known = {});

// The fallback of the triple that matches a derivative form.
inline TripleFallback triple_fallback(KForm form) {
    return form == KForm::scaled ? TripleFallback::scaled : TripleFallback::plain;
}

// d log K_nu(x) / d nu for k < n into out[k] (nothing written when r < 2); nu is read only.
void order_derivative(const double *nu, size_t n, const double *x, double eps, double d,
                      int r, int v, KForm form, double *out);

// One (omega, lambda) update in place: plain = updateol, scaled = updateolU.
void update_pair(double *pair, const double *means, KForm form);

// c(nu, x) = (d log K_nu(x) / d nu) / nu, even in nu, with c(0, x) = d^2 log K_nu(x) / d nu^2
// at 0, from K_nu(x) = int_0^inf e^(-x cosh t) cosh(nu t) dt:
//   c = int_0^inf t (sinh(nu t) / nu) e^(-x (cosh t - 1)) dt / int_0^inf cosh(nu t) e^(-x (cosh t - 1)) dt,
// sinh(nu t) / nu taken as t where |nu t| < 1e-8.  Trapezoidal rule (spectrally accurate:
// smooth even integrands with doubly exponential decay), step min(0.2, 0.5 / sqrt(x)), up to
// x (cosh t - 1) = 60.  For |nu| <= 1 and x a positive normal double; NaN otherwise.
double order_derivative_over_order(double nu, double x);

// ---- GH family (gh.cpp): the generalized hyperbolic core, shared with the FA family ----
// Every routine that takes `threads` runs its per-observation work on that many threads
// and keeps each sum over observations in observation order: the same result for any count.
// The generalized hyperbolic log-density of one component at n observation-major
// rows, with the pseudo-inverse S of Sigma, rho = alpha' S alpha, c = rho + omega,
// delta_i = (x_i - mu)' S (x_i - mu), b_i = sqrt((delta_i + omega) c), nu = lambda - p/2:
//   out[i] = ((nu log b_i + (log Ks_nu(b_i) - b_i)) + (x_i - mu)' S alpha) + K0,
//   K0 = (p/2 - lambda) log c + ((-1/2) log|Sigma| - (p/2) log 2pi + (omega - log Ks_lambda(omega))),
// Ks the exponentially scaled Bessel function; S and log|Sigma| come from one factorisation
// of Sigma (linalg.h); K0 is NaN unless omega is a positive normal double and lambda finite, and
// every out[i] is NaN when Sigma cannot be factorised (a non-finite entry).  The flags
// select the variants of the two families.
struct GhDensityForm {
    bool abs_product;   // b_i = sqrt(|(delta_i + omega) c|)
    bool abs_log_c;     // log|c| in K0
    bool exponentiate;  // logflag == 0 gives exp(out[i]); false: always the log-density
};
inline constexpr GhDensityForm kGhDensity{false, false, true};
// The FA density: |(delta + omega) c| under the root, log|c|, and always on the log scale.
inline constexpr GhDensityForm kFaDensity{true, true, false};

// What a density evaluation leaves for a later step at the same Sigma and mu: the
// pseudo-inverse S of Sigma and delta_i = (x_i - mu)' S (x_i - mu), and the Bessel
// triple's ratio K_nu+1(s_i) / K_nu(s_i) and order derivative at the density's arguments
// s_i = sqrt((delta_i + omega) c) (|.| under the root when abs_product), formed again from
// delta where needed (the values the M-step would compute again from the same inputs).
// valid is false until filled.
struct QuadraticForms {
    bool valid = false;
    std::vector<double> S, delta;
    double order = 0.0, omega = 0.0, c = 0.0;
    bool abs_product = false;
    std::vector<double> ratio, dlog;
};

// keep, when given, receives S and delta (left invalid when n = 0).  The rows are read in
// place through the view (the pointer form: observation-major rows).
void gh_log_density(const DataView &x, const double *mu, const double *alpha, const double *pair,
                    const double *sigma, double *out, size_t n, size_t p, int logflag,
                    const GhDensityForm &form, QuadraticForms *keep = nullptr, Workers threads = 1);
inline void gh_log_density(const double *x, const double *mu, const double *alpha,
                           const double *pair, const double *sigma, double *out, size_t n,
                           size_t p, int logflag, const GhDensityForm &form,
                           QuadraticForms *keep = nullptr, Workers threads = 1) {
    gh_log_density(observation_major_view(x, p), mu, alpha, pair, sigma, out, n, p, logflag,
                   form, keep, threads);
}

// Columns g0..g1-1 of the observation-major n x G table L: the log-density (gh_log_density
// in the given form, logflag 1) of component g from copies of its mu, alpha and pair;
// keep, when given, holds G entries and receives the forms of the columns computed.
void component_log_densities(const DataView &x, const double *mu, const double *alpha,
                             const double *ol, const double *const *sigma, size_t n, size_t p,
                             size_t G, const GhDensityForm &form, double *L,
                             QuadraticForms *keep = nullptr, size_t g0 = 0,
                             size_t g1 = static_cast<size_t>(-1), Workers threads = 1);
inline void component_log_densities(const double *x, const double *mu, const double *alpha,
                                    const double *ol, const double *const *sigma, size_t n,
                                    size_t p, size_t G, const GhDensityForm &form, double *L,
                                    QuadraticForms *keep = nullptr, size_t g0 = 0,
                                    size_t g1 = static_cast<size_t>(-1), Workers threads = 1) {
    component_log_densities(observation_major_view(x, p), mu, alpha, ol, sigma, n, p, G, form,
                            L, keep, g0, g1, threads);
}

// Columns of GH (or FA) log-densities with their forms, kept inside one driver call.
using GhColumns = ColumnCache<QuadraticForms>;

// What a column of the cache keeps for its component's M-step: the quadratic forms and
// triples of the density, or nothing (the M-step forms them anew: the same values).
enum class GhKeep { forms, nothing };

// Whether G components of `per_component` kept doubles each fit in `budget` doubles: the
// one rule for every family's kept per-observation values.
inline bool kept_values_fit(size_t per_component, size_t G, size_t budget) {
    return G != 0 && per_component <= budget / G;
}

// forms while the 3 n G kept values fit in budget doubles, else nothing.
inline GhKeep gh_keep_for(size_t n, size_t G, size_t budget) {
    return kept_values_fit(3 * n, G, budget) ? GhKeep::forms : GhKeep::nothing;
}

// Columns 0..G-1 current at the present parameters (gh_log_density in the given form).
void refresh_gh_columns(GhColumns &cache, const DataView &x, const double *mu,
                        const double *alpha, const double *ol, const double *const *sigma,
                        size_t n, size_t p, size_t G, const GhDensityForm &form, Workers threads = 1,
                        GhKeep hold = GhKeep::forms);
inline void refresh_gh_columns(GhColumns &cache, const double *x, const double *mu,
                               const double *alpha, const double *ol, const double *const *sigma,
                               size_t n, size_t p, size_t G, const GhDensityForm &form,
                               Workers threads = 1) {
    refresh_gh_columns(cache, observation_major_view(x, p), mu, alpha, ol, sigma, n, p, G, form,
                       threads, GhKeep::forms);
}

// Copies of component g's location, skewness (p each) and pair out of the flat arrays,
// and back into them.
void load_component(const double *mu, const double *alpha, const double *ol, size_t g,
                    size_t p, double *m, double *a, double *pair);
void store_component(double *mu, double *alpha, double *ol, size_t g, size_t p,
                     const double *m, const double *a, const double *pair);

// z_i = W[i G + g]: column g of an observation-major n x G matrix.
void weight_column(const double *W, size_t n, size_t G, size_t g, double *z);

// pi_g = (sum_i W[i G + g]) / (double) n, the sum in observation order from 0.0.
void mixing_proportions(const double *W, int n, size_t G, double *pi);

// Weighted means (sum_i M[3i + k] z_i) / T of the columns of an n x 3 moment-row table,
// T = sum_i z_i (returned); every sum in observation order from 0.0.
double moment_means(const double *M, const double *z, size_t n, double *means,
                    Workers threads = 1);

// The denominator of the location and skewness updates, D = sum_i (b_i m1 - 1) z_i =
// T (m1 m2 - 1) with T = sum_i z_i, m1, m2 the weighted means of E[W] and E[1/W], is
// nonnegative (E[W] E[1/W] >= 1) and vanishes as W becomes deterministic (the normal
// limit, where only mu + alpha is identified); its terms are of size T (m1 m2 + 1), so
// below 1e-8 of that (or not a number) the quotients are rounding noise.  There the
// updates take their limit with no skewness: alpha = 0, mu = the weighted mean.
inline bool location_skewness_unidentified(double D, double T, double m1, double m2) {
    return !(D > 1e-8 * (T * (m1 * m2 + 1.0)));
}

// The closed-form GH location and skewness updates from a moment-row table (a_i, b_i, c_i):
// means as moment_means, f_i = (b_i m1 - 1) z_i, v_i = (m2 - b_i) z_i, D = sum_i f_i,
// mu_new_j = (sum_i x_ij f_i) / D, alpha_new_j = ((sum_i x_ij v_i) / D) * e; where D is
// not safely positive (location_skewness_unidentified), mu_new_j = (sum_i x_ij z_i) / T
// and alpha_new_j = 0 (NaN when T = 0).  Returns T.
double location_skewness_update(const DataView &x, size_t n, size_t p, const double *M,
                                const double *z, double e, double *means, double *mu_new,
                                double *alpha_new, Workers threads = 1);
inline double location_skewness_update(const double *x, size_t n, size_t p, const double *M,
                                       const double *z, double e, double *means,
                                       double *mu_new, double *alpha_new, Workers threads = 1) {
    return location_skewness_update(observation_major_view(x, p), n, p, M, z, e, means, mu_new,
                                    alpha_new, threads);
}

// The same, with (when not null) xw_j = sum_i x_ij z_i and Sw = sum_i b_i z_i from the
// same pass over the rows (each sum in observation order from 0.0).
double location_skewness_sums(const DataView &x, size_t n, size_t p, const double *M,
                              const double *z, double e, double *means, double *mu_new,
                              double *alpha_new, double *xw, double *Sw, Workers threads = 1);

// How a family forms the latent GIG moments of a GH component,
// W_i | x_i ~ GIG(lambda - p/2, omega' + alpha' S alpha, omega' + delta_i).
struct LatentForm {
    bool omega_through_log;  // omega' = exp(log omega) instead of omega
    GigForm gig;             // kGigGH (gigGH), kGigFA (gigFA)
};

// The n x 3 moment-row table of that law into out, from the pseudo-inverse S of Sigma;
// delta is computed here when null.  known, when given, holds the triples of a density
// evaluation; each is used where its argument and order equal the ones needed here
// (then it is the value a new evaluation gives), the others are computed.
void latent_moments(const DataView &x, size_t n, size_t p, const double *mu, const double *alpha,
                    const double *S, const double *delta, const double *pair,
                    const LatentForm &form, double *out, const QuadraticForms *known = nullptr,
                    Workers threads = 1);
inline void latent_moments(const double *x, size_t n, size_t p, const double *mu,
                           const double *alpha, const double *S, const double *delta,
                           const double *pair, const LatentForm &form, double *out,
                           const QuadraticForms *known = nullptr, Workers threads = 1) {
    latent_moments(observation_major_view(x, p), n, p, mu, alpha, S, delta, pair, form, out,
                   known, threads);
}

// The same at the scale matrix Sigma: S = ginv(Sigma) and delta from known when it is
// valid (they must belong to this Sigma and mu), computed otherwise.
std::vector<double> component_moments(const DataView &x, size_t n, size_t p, const double *mu,
                                      const double *alpha, const double *pair,
                                      const double *sigma, const QuadraticForms *known,
                                      const LatentForm &form, Workers threads = 1);
// The same into M (resized to 3 n; its memory used again from call to call).
void component_moments(std::vector<double> &M, const DataView &x, size_t n, size_t p,
                       const double *mu, const double *alpha, const double *pair,
                       const double *sigma, const QuadraticForms *known, const LatentForm &form,
                       Workers threads = 1);
inline std::vector<double> component_moments(const double *x, size_t n, size_t p,
                                             const double *mu, const double *alpha,
                                             const double *pair, const double *sigma,
                                             const QuadraticForms *known, const LatentForm &form,
                                             Workers threads = 1) {
    return component_moments(observation_major_view(x, p), n, p, mu, alpha, pair, sigma, known,
                             form, threads);
}

// Posterior memberships (or component log-densities) for the host: with n, p and G at
// least 1, weights(xo, table, W)
// fills the observation-major n x G matrix W from the observation-major copy xo of the
// host's column-major x and a table of pointers to the host's G consecutive p x p scale
// blocks; W is then written column-major into z.  Bad sizes or no memory: z untouched.
// host_memberships is the same without the copy: weights(table, W) reads the host's x
// itself.
template <class Weights>
void host_memberships(const int *n, const int *p, const int *G, const double *scales, double *z,
                      Weights &&weights) noexcept {
    if (!fit_sizes_valid(*n, *p, *G)) return;
    const size_t nn = usize(*n), pp = usize(*p), GG = usize(*G);
    try {
        std::vector<const double *> table(GG);
        for (size_t g = 0; g < GG; ++g) table[g] = scales + g * pp * pp;
        std::vector<double> W(nn * GG);
        weights(table.data(), W.data());
        for (size_t i = 0; i < nn; ++i)
            for (size_t g = 0; g < GG; ++g) z[g * nn + i] = W[i * GG + g];
    } catch (...) {
        // no memory for the scratch: z is left as it was
    }
}
template <class Weights>
void host_posterior(const int *n, const int *p, const int *G, const double *x,
                    const double *scales, double *z, Weights &&weights) noexcept {
    host_memberships(n, p, G, scales, z, [&](const double *const *table, double *W) {
        const std::vector<double> xo = observation_major(x, usize(*n), usize(*p));
        weights(xo.data(), table, W);
    });
}
// ---- end GH family -----------------------------------------------------------

// ---- MS and MSr families (ms.cpp): shared multiple-scaled core --------------------------
// Also used by the blended family for its MS part and its orientation variants.

// log K_nu(s) formed as log(e^s K_nu(s)) - s from the scaled Bessel function.
inline double log_bessel_k(double s, double nu) { return log_bessel_k(s, nu, true) - s; }

// The Bessel triples of a multiple-scaled density, dimension-major: entry j n + i at the
// density's argument s_ij = sqrt((delta_ij + omega_j) A_j), order lambda_j - 1/2 (plain
// fallback, as the gigp moments).  valid is false until filled.
struct PerDimensionTriples {
    bool valid = false;
    std::vector<double> ratio, dlog;
    // rows begin.. of a moment call (entry j n + i), none unless valid
    KnownTriples rows_from(size_t begin, size_t n) const {
        if (!valid) return {};
        return KnownTriples{ratio.data() + begin, dlog.data() + begin, n};
    }
};

// How the data reach a multiple-scaled routine: the host's column-major n x p matrix or
// an observation-major one; either is read in place.
enum class DataLayout { column_major, observation_major };

inline DataView data_view(const double *x, DataLayout layout, size_t n, size_t p) {
    return layout == DataLayout::column_major ? column_major_view(x, n) : observation_major_view(x, p);
}

// Rows begin..end-1 of Y = Gamma X into Y (observation-major, row i at (i - begin) p):
// y_ij = sum_k gamma_jk x_ik from 0.0 over k in order (the product dgemm "N","N" forms),
// with NaN for every y_ij of a row j of Gamma or an observation i that holds a
// non-finite entry (as dgemm_nn).
void rotate_rows(const double *gamma, DataView X, size_t p, size_t begin, size_t end,
                 double *Y);

// Y = Gamma X for all observations: X and Y observation-major n x p, Gamma p x p
// column-major (rotate_rows over all rows).
void rotate_observations(const double *gamma, const double *X, size_t n, size_t p, double *Y);

// l_i = sum_j [ ((lambda_j - 1/2) / 2) log(b_ij / A_j) + log K_(lambda_j - 1/2)(sqrt(b_ij A_j))
//              + d_ij alpha_j / phi_j ] + sum_j [ -log(phi_j) / 2 - log(2 pi) / 2 - log K_lambda_j(omega_j) ],
// d_ij = y_ij - mu_j, b_ij = omega_j + d_ij^2 / phi_j, A_j = omega_j + alpha_j^2 / phi_j, y_i = Gamma x_i:
// the univariate GH log-densities of the rotated coordinates, summed.  pairs are the
// interleaved (omega_j, lambda_j); an omega_j that is not a positive normal double gives
// NaN everywhere.  Writes out[0..n); rows are independent (blocks on `threads` threads).
// keep, when given, receives the Bessel triples behind the log K terms (for the moments of
// the same component).
void ms_log_density(DataView X, const double *mu, const double *alpha, const double *phi,
                    const double *pairs, const double *gamma, size_t n, size_t p, double *out,
                    Workers threads = 1, PerDimensionTriples *keep = nullptr);
inline void ms_log_density(const double *x, DataLayout layout, const double *mu,
                           const double *alpha, const double *phi, const double *pairs,
                           const double *gamma, size_t n, size_t p, double *out,
                           Workers threads = 1) {
    ms_log_density(data_view(x, layout, n, p), mu, alpha, phi, pairs, gamma, n, p, out, threads);
}

// Whether a fit's column cache holds, beside each column, the Bessel triples of the
// density for the component's M-step, or the M-step forms them anew (the same values, at
// the cost of a second evaluation).
enum class TripleKeep { kept, anew };

// kept while G components of `per_component` kept doubles each fit in budget doubles.
inline TripleKeep triple_keep_for(size_t per_component, size_t G, size_t budget) {
    return kept_values_fit(per_component, G, budget) ? TripleKeep::kept : TripleKeep::anew;
}

// One weighted contribution to the orientation objective and target: observation
// weights w_i and factors e_ij = e[i * row + j * col] multiplying the squared rotated
// coordinates (a per-dimension n x p table: row = p, col = 1; one factor per
// observation, e.g. column 1 of an n x 3 moment-row table: e + 1, row = 3, col = 0).
struct OrientationWeights {
    const double *w;
    const double *e;
    size_t row;
    size_t col;
    double factor(size_t i, size_t j) const { return e[i * row + j * col]; }
    // The same weights and factors from observation `begin` on.
    OrientationWeights from(size_t begin) const { return {w + begin, e + begin * row, row, col}; }
};

// Two forms of the orientation objective, equal up to a term that does not depend on
// the orientation:
//   expanded: (2 sum_i w_i sum_j y_ij (alpha_j + e_ij mu_j) / phi_j
//              - sum_i w_i sum_j e_ij y_ij^2 / phi_j) / sum_i w_i;
//   centred:  (sum_i w_i sum_j [2 d_ij alpha_j / phi_j - e_ij d_ij^2 / phi_j]) / sum_i w_i,
//             d_ij = y_ij - mu_j.
// The expanded form differs from the centred one by sum_i w_i sum_j (2 mu_j alpha_j +
// e_ij mu_j^2) / phi_j / sum_i w_i.  Where a scale phi_j is small against e_ij y_ij^2 that
// term is as large as the whole value and the change between two orientations is lost in
// its rounding; the centred form keeps the change at the precision of the value itself.
enum class ObjectiveForm { expanded, centred };

// Diagonal sums of the objective's cross products for one contribution (h_ij = e_ij / phi_j),
// with u_ij = y_ij (expanded) or y_ij - mu_j (centred):
//   t1 = sum_j sum_i (w_i u_ij)(u_ij h_ij),
//   t2 = sum_j sum_i (w_i u_ij)(alpha_j / phi_j + h_ij mu_j)   (expanded),
//   t2 = sum_j sum_i (w_i u_ij)(alpha_j / phi_j)               (centred).
void orientation_traces(const double *Y, const OrientationWeights &c, const double *phi,
                        const double *alpha, const double *mu, size_t n, size_t p,
                        ObjectiveForm form, double *t1, double *t2);

// The same sums over rows added in observation order (each dimension's sum running over
// all rows added, then t1 and t2 summed over the dimensions in order).
class TraceSums {
public:
    explicit TraceSums(size_t p) : d1_(p, 0.0), d2_(p, 0.0) {}
    // `rows` rows of Y (observation-major) with the weights and factors of the same rows.
    void add(const double *Y, const OrientationWeights &c, const double *phi,
             const double *alpha, const double *mu, size_t rows, ObjectiveForm form);
    void result(double *t1, double *t2) const;

private:
    std::vector<double> d1_, d2_;
};

// -(t1 - (t2 + t2)) / sw: the orientation objective from its traces (larger is better).
inline double orientation_objective_from_traces(double t1, double t2, double sw) {
    return -(t1 - (t2 + t2)) / sw;
}

// sum_i w_i from 0.0 in observation order.
double weight_total(const double *w, size_t n);

// Target cross products of one contribution, p x p column-major, one dgemm each:
// A(a, b) = sum_i (w_i x_ia)(y_ib h_ib), B(a, b) = sum_i (w_i x_ia)(alpha_b / phi_b + h_ib mu_b).
void orientation_cross_products(const double *X, const double *Y, const OrientationWeights &c,
                                const double *phi, const double *alpha, const double *mu,
                                size_t n, size_t p, double *A, double *B);

// The same products over rows added in observation order: every entry accumulated from
// 0.0 over the observations in order (the sums of the dgemm), NaN in a row a or column b
// whose factors (w_i x_ia; y_ib h_ib or alpha_b / phi_b + h_ib mu_b) are not all finite
// (as dgemm_nn).
class CrossProductSums {
public:
    explicit CrossProductSums(size_t p);
    // `rows` rows of X (a view of the first of them) and of Y, weights and factors of the
    // same rows.
    void add(DataView X, const double *Y, const OrientationWeights &c, const double *phi,
             const double *alpha, const double *mu, size_t rows);
    void result(double *A, double *B) const;

private:
    size_t p_;
    std::vector<double> A_, B_, wx_, yh_, gm_;
    std::vector<unsigned char> bad_wx_, bad_yh_, bad_gm_;
};

// S = Covariance(X, r, 0) * sum_i r_i = sum_i r_i x_i x_i' (p x p); the per-observation bound.
void weighted_scatter_about_zero(const double *X, const double *r, size_t n, size_t p, double *S);

// Q = (Gamma S)' with one dgemm and an explicit transpose (per-observation bound term).
void rotated_bound_transposed(const double *gamma, const double *S, size_t p, double *Q);

// v_j = sum_i (e_ij / phi_j) ((sum_k x_ik^2) w_i): the per-dimension bound weights.
void per_dimension_bound(const double *X, const OrientationWeights &c, const double *phi,
                         size_t n, size_t p, double *v);

// Q = Gamma' diag(d) with one dgemm (explicit transpose, explicit diagonal matrix).
void transposed_times_diagonal(const double *gamma, const double *d, size_t p, double *Q);

// Which rows of an orientation candidate are negated, by their diagonal entry d.
enum class RowFlip {
    none,            // no sign adjustment
    negative,        // d < 0 (a NaN diagonal is kept)
    not_nonnegative  // !(d >= 0) (a NaN diagonal is negated too)
};

// Candidate orthogonal matrix V U' from the SVD F = U diag(s) V' of the p x p target F
// (destroyed), into out, with row k negated as the flip rule says of its diagonal entry.
// False, with out unspecified, when F is not finite or the decomposition fails.
bool orientation_candidate(double *F, size_t p, RowFlip flip, double *out);

// Whether an orientation candidate replaces the incoming one: only a candidate whose
// objective is a number and strictly larger (a tie or a NaN keeps the incoming matrix).
inline bool candidate_wins(double o_new, double o_old) { return o_new > o_old; }

// Which bound term the MS orientation update uses.
enum class OrientationBound {
    per_observation,  // updategam1MS: r_i = w_i max_j h_ij, Q = (Gamma S)'
    per_dimension     // updategam2MS: Q = Gamma' diag(v)
};

// The orientation objective on observation-major X with weights w and the n x p factor
// table E, in the given form (objgamMS is the expanded one).
double orientation_objective(const double *gamma, const double *X, const double *phi,
                             const double *alpha, const double *mu, const double *w,
                             const double *E, size_t n, size_t p,
                             ObjectiveForm form = ObjectiveForm::expanded);

// updategam1MS / updategam2MS: one candidate from F = ((A - Q) - B) / sw, rows with a
// negative diagonal entry flipped, kept in out only when its centred objective is a number
// and strictly larger than the incoming gamma's (candidate_wins); otherwise, and when the
// candidate cannot be formed, out is an exact copy of gamma.  out must not alias gamma.
void update_orientation(const double *gamma, const double *X, const double *phi,
                        const double *alpha, const double *mu, const double *w,
                        const double *E, size_t n, size_t p, OrientationBound bound,
                        double *out);

// The same on data in either layout, its passes over the observations in row chunks:
// rotations on `threads` threads, every sum in observation order.
void update_orientation(const double *gamma, DataView X, const double *phi,
                        const double *alpha, const double *mu, const double *w,
                        const double *E, size_t n, size_t p, OrientationBound bound,
                        double *out, Workers threads);

// How the terms of the skewness sum group their three factors.
enum class SkewnessGrouping {
    weight_first,  // y_ij ((m2_j - E_ij) w_i)   (MS, MSr)
    weight_last    // (y_ij (m2_j - E_ij)) w_i   (blended)
};

// Closed-form location and skewness from the n x p factor table E and the moment means
// m1, m2: r_ij = (E_ij m1_j - 1) w_i, D_j = sum_i r_ij, mu_j = (sum_i y_ij r_ij) / D_j,
// alpha_j = ((sum_i s_ij) * a) / D_j with s_ij the skewness term grouped as stated; where
// D_j is not safely positive (location_skewness_unidentified), the normal limit:
// mu_j = (sum_i y_ij w_i) / (sum_i w_i), alpha_j = 0 (NaN when the weights sum to 0).
void location_skewness_update(const double *Y, const double *E, const double *w,
                              const double *m1, const double *m2, size_t n, size_t p,
                              double a, SkewnessGrouping grouping, double *mu, double *alpha);

// The same sums over rows added in observation order.
class LocationSkewnessSums {
public:
    LocationSkewnessSums(size_t p, const double *m1, const double *m2, SkewnessGrouping grouping)
        : m1_(m1), m2_(m2), grouping_(grouping), D_(p, 0.0), sq_(p, 0.0), sp_(p, 0.0),
          sy_(p, 0.0) {}
    // `rows` rows of Y and E (observation-major) and their weights.
    void add(const double *Y, const double *E, const double *w, size_t rows);
    void result(double a, double *mu, double *alpha) const;

private:
    const double *m1_, *m2_;
    SkewnessGrouping grouping_;
    std::vector<double> D_, sq_, sp_, sy_;
    double sw_ = 0.0;
};

// Running weighted column sums s_j = sum_i x_ij w_i (weightedmean's sums) over rows added
// in observation order.
class WeightedColumnSums {
public:
    explicit WeightedColumnSums(size_t p) : s_(p, 0.0) {}
    void add(const double *x, const double *w, size_t rows) {
        const size_t p = s_.size();
        for (size_t i = 0; i < rows; ++i)
            for (size_t j = 0; j < p; ++j) s_[j] += x[i * p + j] * w[i];
    }
    // s_j / total
    void means(double total, double *out) const {
        for (size_t j = 0; j < s_.size(); ++j) out[j] = s_[j] / total;
    }

private:
    std::vector<double> s_;
};


// Two successive updateol steps of one (omega, lambda) pair from (m1, m2, m3).
void update_pair_twice(double *pair, double m1, double m2, double m3);

// The part of the expected complete-data log-likelihood (per unit weight, without the
// constant -log 2) that a pair governs, W ~ GIG(lambda, omega, omega) with moment means
// m1 = E[W], m2 = E[1/W], m3 = E[log W]:  (lambda - 1) m3 - omega (m1 + m2) / 2 - log K_lambda(omega).
double pair_objective(double omega, double lambda, double m1, double m2, double m3);

// Whether an updated pair must not lower its part of the expected complete-data
// log-likelihood (pair_objective at the M-step's moment means).
enum class PairGuard {
    none,      // the updated (and bounded) pair is taken
    objective  // it replaces the incoming pair only when pair_objective does not fall
               // (an incoming index below a bound is always replaced)
};

// What sets the MSr M-step apart from the MS one.
struct MStepVariant {
    bool omega_through_log;  // working concentration exp(log omega) before the pair update
    bool index_bound;        // every lambda_j below 1 raised to 1 afterwards
    PairGuard pair_guard;
};
inline constexpr MStepVariant kMStepMS{false, false, PairGuard::none};
inline constexpr MStepVariant kMStepMSr{true, true, PairGuard::none};

// One multiple-scaled M-step of a component (x host column-major, w may be null = all 1,
// a the weight exponent, t's parity picks the orientation bound: odd per observation,
// even per dimension).  The new scales are floored at kScaleFloor.  Outputs must not
// alias the inputs.  Its passes over the observations run in row chunks on `threads`
// threads, every sum in observation order (the result is the same for every count).
// known: the triples of the component's density at these parameters, or null.
void ms_mstep(const double *x, const double *gamma, const double *mu, const double *phi,
              const double *alpha, const double *pairs, const double *w, size_t n, size_t p,
              int a, int t, MStepVariant variant, double *mu_out, double *alpha_out,
              double *phi_out, double *gamma_out, double *pairs_out, Workers threads = 1,
              const PerDimensionTriples *known = nullptr);
// ---- end MS and MSr families -----------------------------------------------------------

}  // namespace detail
}  // namespace korvat

#endif
