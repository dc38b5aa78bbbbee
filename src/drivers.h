// The drivers and posterior routines with a thread count: the bodies behind the exported
// routines of the same name (which run on one thread) and behind the .Call entry points.
// Each takes the exported routine's arguments and then `threads`; the result is the same
// for every thread count.
#ifndef KORVAT_DRIVERS_H
#define KORVAT_DRIVERS_H

#include <cstddef>

namespace korvat {
namespace detail {

// Doubles that a GH or FA fit may hold for its components' M-steps (the quadratic forms and
// Bessel triples of each component's density, 3 n G values): above it they are formed
// anew in the M-step (the same values, at the cost of a second evaluation).
inline constexpr std::size_t kGhKeptBudget = std::size_t{1} << 22;

// budget: as kGhKeptBudget (0 forms every M-step's values anew).
void gh_fit(double *mu, double *alpha, double *sigma, double *ol, const int *n, const int *p,
            const int *G, double *trace, const int *max_iter, const double *tol,
            const int *labels, double *pi, const int *power, const double *x, int *n_filled,
            Workers threads, std::size_t budget = kGhKeptBudget);
void gh_posterior(const double *mu, const double *alpha, const double *sigma, const double *ol,
                  const int *n, const int *p, const int *G, const double *pi, const double *x,
                  double *z, Workers threads);

void fa_fit(double *mu, double *alpha, double *sigma, double *ol, const int *n, const int *p,
            const int *G, double *trace, const int *max_iter, const double *tol,
            const int *labels, double *pi, double *loadings, double *psi, const int *q,
            const int *power, const double *x, int *n_filled, Workers threads,
            std::size_t budget = kGhKeptBudget);
void fa_posterior(const double *mu, const double *alpha, const double *sigma, const double *ol,
                  const int *n, const int *p, const int *G, const double *pi, const double *x,
                  double *z, Workers threads);

// Doubles that an MS, MSr or blended fit may hold for its components' M-steps (the Bessel
// triples of each component's density, 2 n p G values; blended 2 n (p + 1) G): above it
// (or with budget 0) every M-step forms them anew (the same values, at the cost of a
// second evaluation).
inline constexpr std::size_t kMsKeptBudget = std::size_t{1} << 22;

void ms_fit(double *mu, double *phi, double *alpha, double *ol_ms, double *gamma,
            const double *x, double *trace, const int *max_iter, const int *n, const int *p,
            const int *G, const double *tol, const int *labels, double *pi, const int *power,
            int *n_filled, Workers threads, std::size_t budget = kMsKeptBudget);
void msr_fit(double *mu, double *phi, double *alpha, double *ol_ms, double *gamma,
             const double *x, double *trace, const int *max_iter, const int *n, const int *p,
             const int *G, const double *tol, const int *labels, double *pi, const int *power,
             int *n_filled, Workers threads, std::size_t budget = kMsKeptBudget);
void ms_posterior(const double *mu, const double *phi, const double *alpha, const double *ol_ms,
                  const double *gamma, const int *n, const int *p, const int *G, const double *pi,
                  const double *x, double *z, Workers threads);

void blended_fit(double *mu, double *phi, double *alpha, double *ol_ms, double *gamma,
                 double *ol_gh, double *blend, const double *x, double *trace,
                 const int *max_iter, const int *n, const int *p, const int *G, const double *tol,
                 const int *labels, const int *power, double *pi, int *n_filled, Workers threads,
                 std::size_t budget = kMsKeptBudget);
void blended_posterior(const double *mu, const double *phi, const double *alpha,
                       const double *ol_ms, const double *gamma, const double *ol_gh,
                       const double *blend, const int *n, const int *p, const int *G,
                       const double *pi, const double *x, double *z, Workers threads);

}  // namespace detail
}  // namespace korvat

#endif
