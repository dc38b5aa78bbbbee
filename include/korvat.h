/* Korvat: native core of the Korvat R package.
 * Finite mixtures of generalized hyperbolic distributions fitted by EM.
 * Every routine below is exported under its plain C name.  Host-facing
 * drivers take only pointers (R's .C interface); inner routines take
 * dimensions and scalars by value.  Arrays are flat: observation-major
 * tables hold row i at [i*p, i*p + p); matrices are column-major.
 * The library is built with hidden visibility: the routines declared here,
 * and nothing else, are exported.                                       */
/* Read a second time with KORVAT_DECLARE_BODIES defined, inside a C++ namespace, the
 * declarations below declare the internal bodies of the routines (src/routines.h). */
#if defined(KORVAT_DECLARE_BODIES) || !defined(KORVAT_H)
#ifndef KORVAT_DECLARE_BODIES
#define KORVAT_H
#endif

#if defined(__cplusplus) && !defined(KORVAT_DECLARE_BODIES)
extern "C" {
#endif

#if defined(__GNUC__) && !defined(KORVAT_DECLARE_BODIES)
#pragma GCC visibility push(default)
#endif

/* ---- Host boundary and driver loop -------------------------------------- */

/* Load-time routine: no routine tables, dynamic symbol lookup stays on. */
struct _DllInfo;
void R_init_Korvat(struct _DllInfo *dll);
/* Aitken stopping quantity from trace[i-2], trace[i-1], trace[i]; 1.0 when negative. */
double getall(const double *trace, int i);
/* Label clamp of an observation-major n x G weights matrix: label g in 1..G makes
 * row one-hot, label > G zeroes the row, 0 or negative leaves it. */
void combinewk1(double *W, int n, int G, const int *labels);

/* ---- Matrix and Bessel kernels ----------------------------------------- */

/* Moore-Penrose pseudo-inverse of the n x n matrix A (leading dimension ld); LAPACK status,
 * or -3 (A not finite: not decomposed); Ainv is NaN unless the status is 0. */
int ginv(int n, int ld, const double *A, double *Ainv);
/* |det A| of the n x n matrix A (leading dimension ld) into *det; LAPACK status, or -1
 * (A not finite: not factorised, *det NaN). */
int determinant(const double *A, int n, int ld, double *det);
/* out[i] = (x_i - m)' M (x_i - m), x observation-major n x p; NaN where x_i, m or M is not finite. */
void mahalanobis(int n, int p, const double *x, const double *m, const double *M, double *out);
/* Weighted scatter about m with weights normalised to sum 1; out is p x p. */
void Covariance(int n, int p, const double *x, const double *w, const double *m, double *out);
/* out[j] = sum_i x_ij w_i / sum_i w_i. */
void weightedmean(const double *x, int n, int p, const double *w, double *out);
/* out = M v, M rows x cols stored row by row. */
void mx_vec_mult(int rows, int cols, const double *v, const double *M, double *out);
/* out = v' M, M rows x cols stored row by row. */
void vec_mx_mult(int rows, int cols, const double *v, const double *M, double *out);
/* Full SVD A = U diag(S) VT of the m x n matrix A (destroyed); NaN factors if A is not
 * finite (not decomposed) or the decomposition fails. */
void svd(int m, int n, double *A, double *S, double *U, double *VT);
/* K_|nu|(x) (scaled = 0) or e^x K_|nu|(x) (scaled = 1); 0.0 where no value exists. */
void BesselK(double x, int count, double nu, int scaled, int nseq, double *out, double *outseq);

/* ---- Exported kernels outside the fitting paths ------------------------- */

/* As BesselK, request i at xs[i]: out[i] = K_|nu|(xs[i]) (scaled when asked). */
void BesselK1(const double *xs, int count, double nu, int scaled, int nseq, double *out, double *outseq);
/* Sample covariance of the observation-major x added to out: (out + scatter) / (n - 1). */
void cov(const double *x, double *out, int n, int p);
/* Covariance with x read column-major. */
void Covariance1(int n, int p, const double *x, const double *w, const double *m, double *out);
/* out[j] = sqrt(out[j] + sum_i (x_ij - mean_j)^2 / (n - 1)). */
void variance(const double *x, int n, int p, double *out);
/* Economy SVD A = U diag(S) V' (A destroyed); V n x n column-major; NaN factors if A is
 * not finite (not decomposed) or the decomposition fails. */
void svd1(int m, int n, double *A, double *S, double *U, double *V);
/* Real parts of the eigenvalues and right eigenvectors of A (destroyed), by descending modulus. */
void eigen(int n, double *A, double *values, double *vectors);
/* Sorts eigenvalues (re, im) and eigenvector columns by descending modulus; ties keep order. */
void dgeev_sort(double *re, double *im, double *vectors, int n);
/* dst[r + c rows] = src[r + c ld]: a rows x cols block of a column-major matrix. */
void copymx(const double *src, int rows, int cols, int ld, double *dst);
/* Trace of the n x n matrix A; 0.0 for n <= 0. */
double tr(const double *A, int n);
/* Largest element (strict scan from v[0]); -inf for n <= 0. */
double maxi(const double *v, int n);
/* Index of the first largest element; 0 for n <= 0. */
int maxi_loc(const double *v, int n);
/* Prints A (observation-major rows x cols) with "%12.8f " per element through Rprintf. */
void printmx(const double *A, int rows, int cols);
/* Label clamp of a component-major n x G matrix (labelled observations taken as the first rows). */
void combinewk(double *W, int n, int G, const int *labels);

/* ---- GIG moments --------------------------------------------------------- */

/* Rows (E[W], E[1/W], E[log W]) of GIG(nu, a, b_i), i < n; K_nu+1/K_nu and the exact
 * d log K_nu / d nu by quadrature (grad2's derivative outside |nu| <= 64, 1e-8 <= s <= 1e5). */
void gig(const double *b, double a, double nu, double *out, int n);
/* gig for a diagonal scale phi: a = sum_j alpha_j^2 / phi_j + omega,
 * b_i = sum_j (x_ij - mu_j)^2 / phi_j + omega, nu = lambda - p/2. */
void gig2(const double *x, int n, int p, const double *mu, const double *alpha,
          const double *unused, const double *pair, double *out, const double *phi);
/* gig2 with the squared distances delta_i supplied. */
void gig20(const double *delta, int n, int p, const double *unused1, const double *alpha,
           const double *unused2, const double *pair, double *out, const double *phi);
/* Per-dimension moment tables of GIG(nu_j, a_j, b_ij), observation-major n x p. */
void gigp(const double *a, const double *b, int n, int p, const double *nu,
          double *EW, double *E1W, double *ElogW);
/* gigp with a_j = alpha_j^2 / phi_j + omega_j, b_ij = delta_ij + omega_j, nu_j = lambda_j - 1/2. */
void gig2p(const double *delta, int n, int p, const double *pairs, const double *phi,
           const double *alpha, double *EW, double *E1W, double *ElogW);
/* gig2p under another name. */
void gig2pMS(const double *delta, int n, int p, const double *pairs, const double *phi,
             const double *alpha, double *EW, double *E1W, double *ElogW);

/* ---- Index and concentration update -------------------------------------- */

/* d log K_nu(x) / d nu by Richardson-extrapolated central differences (scaled K). */
void grad(const double *nu, int n, const double *x, double eps, double d, int r, int v, double *out);
/* The same from the plain K, with the large-order expansion where log K_nu(x) is infinite;
 * the order array is not modified. */
void grad2(const double *nu, int n, const double *x, double eps, double d, int r, int v, double *out);
/* *out = uniform large-order approximation of log K_nu(x); returns log(pi/(2 nu)). */
double besselKnuAsym(double x, double nu, int terms, double *out);
/* One update of (omega, lambda) in place from moment means (m1, m2, m3); an index within
 * 1e-3 of 0 takes the limit form of the index step; omega only moves to a positive normal double. */
void updateol(double *pair, const double *means, int unused);
/* The same update with the scaled K throughout and no asymptotic fallback. */
void updateolU(double *pair, const double *means, int unused);

/* ---- GH family ----------------------------------------------------------- */
/* out[i] = log f(x_i) (logflag != 0) or f(x_i) of one GH component; x observation-major n x p,
 * pair = (omega, lambda), sigma p x p; NaN unless omega is a positive normal double. */
void ddghypGH(const double *x, const double *mu, const double *alpha, const double *pair,
              const double *sigma, double *out, int n, int p, int logflag);
/* Observation-major n x G weights (pi_g f_g(x_i))^power, normalised per row; sigma: G blocks. */
void weightsGH(const double *x, const double *mu, const double *alpha, const double *ol,
               const double *const *sigma, int n, int G, int p, int power, const double *pi,
               double *W);
/* Mixture log-likelihood sum_i log sum_g pi_g f_g(x_i). */
double llikGH(const double *x, const double *mu, const double *alpha, const double *ol,
              const double *const *sigma, int n, int p, int G, const double *pi);
/* out[i] = 0-based component of largest posterior weight, labelled rows clamped first. */
void MAPGH(const double *x, const double *mu, const double *alpha, const double *ol,
           const double *const *sigma, int n, int G, int p, int unused, const double *pi,
           const int *labels, int *out);
/* GIG moment rows of W_i | x_i for one component; S is the pseudo-inverse of sigma. */
void gig2GH(const double *x, int n, int p, const double *mu, const double *alpha, const double *S,
            const double *pair, double *out);
/* M-step of one component from its weights z (null: weight 1 each): new location, skewness
 * (times e), pair; sigma is overwritten with the new scale matrix. */
void updatemaScpl(const double *x, int n, int p, const double *mu, const double *alpha,
                  const double *z, const double *pair, double *sigma, double e, double *mu_new,
                  double *alpha_new, double *pair_new);
/* One EM iteration: weights, label clamp, M-step of every component, proportions. */
void EMgrstepGH(const double *x, int n, int p, int G, int power, const int *labels, double *mu,
                double *alpha, double *ol, double *const *sigma, double *pi);
/* Driver (.C): fits mu, alpha, sigma, ol, pi in place; trace and n_filled as the other drivers. */
void EMstepGH(double *mu, double *alpha, double *sigma, double *ol, const int *n, const int *p,
              const int *G, double *trace, const int *max_iter, const double *tol,
              const int *labels, double *pi, const int *power, const double *x, int *n_filled);
/* (.C) Posterior membership probabilities, column-major n x G into z; x column-major. */
void posteriorGH(const double *mu, const double *alpha, const double *sigma, const double *ol,
                 const int *n, const int *p, const int *G, const double *pi, const double *x,
                 double *z);
/* (.C) Component log-densities log f_g(x_i), column-major n x G into L; x column-major;
 * bad sizes write nothing. */
void logdensityGH(const double *mu, const double *alpha, const double *sigma, const double *ol,
                  const int *n, const int *p, const int *G, const double *x, double *L);
/* GIG moment rows of GIG(nu, a, b_i) as gig, grad's derivative outside gig's region. */
void gigGH(const double *b, double a, double nu, double *out, int n);

/* ---- MS and MSr families ---------------------------------------------------- */
/* Parameters of component g: mu, phi, alpha at g*p (rotated coordinates), pairs
 * (omega_j, lambda_j) interleaved at g*2p, orientation Gamma (p x p column-major) at
 * g*p*p.  Inside a fit the pairs and orientations come as tables of G block pointers.
 * x is the host's column-major n x p matrix unless stated otherwise. */

/* out[i] = sum over rotated coordinates y_i = Gamma x_i of univariate GH log-densities
 * (NaN unless every omega_j is a positive normal double). */
void dmsghypMS(const double *x, const double *mu, const double *alpha, const double *pairs,
               const double *gamma, const double *phi, double *out, int n, int p);
/* E-step: W (n x G observation-major) from exp((l_ig + log pi_g) * power), no shift. */
void weightsMS(const double *x, const double *mu, const double *alpha, const double *const *pairs,
               const double *const *gammas, const double *phi, int n, int G, int p, int power,
               const double *pi, double *W);
/* sum_i log sum_g pi_g f_g(x_i). */
double llikMS(const double *x, const double *mu, const double *alpha, const double *const *pairs,
              const double *const *gammas, const double *phi, int n, int p, int G,
              const double *pi);
/* 0-based index of the first largest posterior weight per observation (labels clamp, may be null). */
void MAPMS(const double *x, const double *mu, const double *alpha, const double *const *pairs,
           const double *const *gammas, const double *phi, int n, int G, int p, int unused,
           const double *pi, const int *labels, int *out);
/* Orientation objective (larger is better); X observation-major, E the n x p factor table. */
double objgamMS(const double *gamma, const double *X, const double *phi, const double *alpha,
                const double *mu, const double *w, const double *E, int n, int p);
/* One orientation update with the per-observation bound; out kept only if not worse. */
void updategam1MS(const double *gamma, const double *X, const double *phi, const double *alpha,
                  const double *mu, const double *w, const double *E, double *out, int n, int p);
/* One orientation update with the per-dimension bound; out kept only if not worse. */
void updategam2MS(const double *gamma, const double *X, const double *phi, const double *alpha,
                  const double *mu, const double *w, const double *E, double *out, int n, int p);
/* MS M-step of one component into separate outputs (t odd: updategam1MS, even: updategam2MS). */
void updatemaScplpMS(const double *x, const double *gamma, const double *mu, const double *phi,
                     const double *alpha, const double *pairs, const double *w, int n, int p,
                     double *mu_out, double *alpha_out, double *phi_out, double *gamma_out,
                     double *pairs_out, int a, int t);
/* MS EM iteration: weights recomputed before every component's M-step. */
void EMgrstepMS(const double *x, double *const *gammas, double *mu, double *phi, double *alpha,
                double *const *pairs, int n, int p, int G, double *pi, int power,
                const int *labels, int t);
/* MS driver (16 pointers). */
void EMstepMS(double *mu, double *phi, double *alpha, double *ol_ms, double *gamma,
              const double *x, double *trace, const int *max_iter, const int *n, const int *p,
              const int *G, const double *tol, const int *labels, double *pi, const int *power,
              int *n_filled);
/* MSr M-step in place: lambda_j below 1 raised to 1. */
void updatemaScplpMSr(const double *x, double *gamma, double *mu, double *phi, double *alpha,
                      double *pairs, const double *w, int n, int p, int a, int t);
/* MSr EM iteration: weights once per iteration. */
void EMgrstepMSr(const double *x, double *mu, double *phi, double *alpha, double *const *pairs,
                 double *const *gammas, int n, int p, int G, double *pi, int power,
                 const int *labels, int t);
/* MSr driver (16 pointers, same list as EMstepMS). */
void EMstepSr(double *mu, double *phi, double *alpha, double *ol_ms, double *gamma,
              const double *x, double *trace, const int *max_iter, const int *n, const int *p,
              const int *G, const double *tol, const int *labels, double *pi, const int *power,
              int *n_filled);
/* Posterior probabilities (exponent 1) into z, column-major n x G; bad sizes write nothing. */
void posteriorMS(const double *mu, const double *phi, const double *alpha, const double *ol_ms,
                 const double *gamma, const int *n, const int *p, const int *G, const double *pi,
                 const double *x, double *z);
/* Component log-densities (n x G column-major) into L, arguments as posteriorMS without pi. */
void logdensityMS(const double *mu, const double *phi, const double *alpha, const double *ol_ms,
                  const double *gamma, const int *n, const int *p, const int *G, const double *x,
                  double *L);

/* ---- Blended family ------------------------------------------------------- */
/* Component g: mu, phi, alpha at g*p (rotated coordinates), orientation Gamma (p x p
 * column-major), MS-part pairs (omega_j, lambda_j) interleaved (2p), GH-part pair
 * (omega, lambda) at 2g, blending weights (w1 GH, w2 MS) at 2g.  x observation-major
 * unless stated otherwise; inside a fit pairs and orientations are G block pointers. */

/* GH part: GH log-density with scale Gamma' diag(phi) Gamma, in rotated coordinates. */
void ddghyp(const double *x, const double *mu, const double *alpha, const double *ol,
            const double *gamma, double *out, int n, int p, const double *phi);
/* MS part: sum over rotated coordinates of univariate GH log-densities. */
void dmsghyp(const double *x, const double *mu, const double *alpha, const double *phi,
             const double *ol, const double *gamma, double *out, int n, int p);
/* Blended density w1 exp(ddghyp) + w2 exp(dmsghyp) (plain, not a log); G is not read. */
void ddmsghyp(const double *x, const double *mu, const double *alpha, const double *phi,
              const double *ol_gh, const double *ol_ms, const double *gamma,
              const double *blend, double *out, int n, int G, int p);
/* E-step: W (n x G observation-major) from (f_g pi_g)^power normalised per row. */
void weights(const double *x, const double *mu, const double *alpha, const double *const *ol_ms,
             const double *ol_gh, const double *const *gamma, const double *blend,
             const double *phi, int n, int G, int p, int power, const double *pi, double *W);
/* Inner weights (n x 2): rows ((w1 f_GH)^power, (f_MS w2)^power) normalised; (1, 0) if w2 = 0. */
void iweights(const double *x, const double *mu, const double *alpha, const double *phi,
              const double *ol_ms, const double *ol_gh, const double *gamma, const double *blend,
              int n, int p, int power, double *V);
/* M-step of one component in place (counter even: updategam1MS, odd: updategam2MS). */
void updatemaScplp(const double *x, double *mu, double *gamma, double *phi, double *alpha,
                   int n, int p, const double *z, double *ol_ms, double *ol_gh,
                   const double *V, int counter);
/* One blended EM iteration (labels may be null). */
void EMgrstep(const double *x, double *mu, double *alpha, double *const *ol_ms, double *ol_gh,
              double *const *gamma, double *blend, double *phi, int n, int G, int p, int power,
              double *pi, const int *labels, int counter);
/* sum_i log sum_g f_g(x_i) [label indicator] pi_g (labels may be null). */
double llik(const double *x, const double *mu, const double *alpha, const double *phi,
            const double *ol_gh, const double *const *ol_ms, const double *const *gamma,
            const double *blend, int n, int p, int G, const double *pi, const int *labels);
/* Blended driver (18 pointers); x is the host's column-major matrix. */
void EMstep(double *mu, double *phi, double *alpha, double *ol_ms, double *gamma, double *ol_gh,
            double *blend, const double *x, double *trace, const int *max_iter, const int *n,
            const int *p, const int *G, const double *tol, const int *labels, const int *power,
            double *pi, int *n_filled);
/* Orientation objective split into MS (z v2, E[1/W_ij]) and GH (z v1, E[1/W_i]) parts;
 * gh is the n x 3 GH moment-row table. */
double objgam(const double *gamma, const double *x, const double *phi, const double *alpha,
              const double *mu, const double *z, const double *V, const double *E1W,
              const double *gh, int n, int p);
/* Split orientation update, per-observation bound, no sign adjustment. */
void updategam1(const double *gamma, const double *x, const double *phi, const double *alpha,
                const double *mu, const double *z, const double *V, const double *E1W,
                const double *gh, int n, int p, double *out);
/* Split orientation update, bound Gamma' (diag(v) + c I), rows flipped to a diagonal >= 0. */
void updategam2(const double *gamma, const double *x, const double *phi, const double *alpha,
                const double *mu, const double *z, const double *V, const double *E1W,
                const double *gh, int n, int p, double *out);
/* Posterior (n x G column-major) with power 1 on the host's column-major x; nothing
 * written unless n, p, G >= 1. */
void posterior(const double *mu, const double *phi, const double *alpha, const double *ol_ms,
               const double *gamma, const double *ol_gh, const double *blend, const int *n,
               const int *p, const int *G, const double *pi, const double *x, double *z);
/* Component log-densities log(w1 f_GH + w2 f_MS) (n x G column-major) into L, arguments as
 * posterior without pi; the larger part is shifted out before the sum. */
void logdensity(const double *mu, const double *phi, const double *alpha, const double *ol_ms,
                const double *gamma, const double *ol_gh, const double *blend, const int *n,
                const int *p, const int *G, const double *x, double *L);

/* ---- FA family -------------------------------------------------------------- */
/* Mixtures of generalized hyperbolic factor analysers: Sigma_g = L_g L_g' + Psi_g.
 * Loadings blocks are p x q with entry (variable i, factor j) at i*q + j; error-variance
 * blocks are p x p with psi_j at j*(p + 1) and zeros elsewhere.  The density routines use
 * the stored Sigma_g; only the second M-step stage reads the loadings and Psi.          */
/* Log-density of one component at n observation-major rows (flag ignored: always log). */
void ddghypFA(const double *x, const double *mu, const double *alpha, const double *pair,
              const double *sigma, double *out, int n, int p, int flag);
/* E-step: W[i*G + g] = e_ig / sum_h e_ih, e_ig = exp((l_ig + log pi_g) * power), +inf -> 1. */
void weightsFA(const double *x, const double *mu, const double *alpha, const double *ol,
               const double *const *sigma, int n, int G, int p, int power, const double *pi,
               double *W);
/* sum_i log sum_g exp(l_ig) pi_g. */
double llikFA(const double *x, const double *mu, const double *alpha, const double *ol,
              const double *const *sigma, int n, int p, int G, const double *pi);
/* 0-based index of the largest weight (exponent 1, labels clamped when given). */
void MAPFA(const double *x, const double *mu, const double *alpha, const double *ol,
           const double *const *sigma, int n, int G, int p, int unused, const double *pi,
           const int *labels, int *out);
/* GIG moment rows of the component's latent variable: chi_i = delta_i + w, psi = a' S a + w,
 * nu = lambda - p/2, w = exp(log omega), S the pseudo-inverse of Sigma. */
void gig2FA(const double *x, int n, int p, const double *mu, const double *alpha,
            const double *sigma_inv, const double *pair, double *out);
/* First stage: new location, skewness (times power) and (omega, lambda) with Sigma fixed. */
void updatemaScplM1(const double *x, int n, int p, int q, const double *mu,
                    const double *alpha, double *mu_new, double *alpha_new, const double *w,
                    const double *pair, double *pair_new, int power, const double *sigma);
/* Second stage: loadings, error variances and Sigma = L L' + Psi, in place (power unused;
 * p < 1: nothing written; q < 1: no factors, Sigma = Psi = the new error variances). */
void updatemaScplM2(const double *x, int n, int p, int q, const double *mu, const double *alpha,
                    const double *w, const double *pair, double *sigma, int power,
                    double *loadings, double *psi);
/* One EM iteration: E-step, then per component first stage, E-step, second stage. */
void EMgrstepFA(const double *x, int n, int p, int G, int power, int q, const int *labels,
                double *mu, double *alpha, double *ol, double *const *sigma,
                double *const *loadings, double *const *psi, double *pi);
/* Driver (18 pointers).  n, p or G < 1, q < 1 or q > p: no iteration, n_filled = 3. */
void EMstepFA(double *mu, double *alpha, double *sigma, double *ol, const int *n, const int *p,
              const int *G, double *trace, const int *max_iter, const double *tol,
              const int *labels, double *pi, double *loadings, double *psi, const int *q,
              const int *power, const double *x, int *n_filled);
/* Posterior membership (exponent 1) into z, column-major n x G; bad sizes write nothing. */
void posteriorFA(const double *mu, const double *alpha, const double *sigma, const double *ol,
                 const int *n, const int *p, const int *G, const double *pi, const double *x,
                 double *z);
/* Component log-densities (n x G column-major) into L, arguments as posteriorFA without pi. */
void logdensityFA(const double *mu, const double *alpha, const double *sigma, const double *ol,
                  const int *n, const int *p, const int *G, const double *x, double *L);
/* GIG moment rows of GIG(nu, psi, chi_i) from sqrt|chi_i psi| and sqrt|chi_i / psi|, as gigGH. */
void gigFA(const double *chi, double psi, double nu, double *out, int n);

/* ---- The host's .Call entry points ----------------------------------------- */
/* Each takes the arguments of the routine it names, R vectors of exactly the types and
 * lengths that routine reads, without n_filled or z, and a thread count (1..1024); bad
 * arguments are an R error before any computation.  The data and every vector the routine
 * only reads are used in place; the vectors it writes are copies, returned in a named
 * list (with n_filled, or z: the n x G posterior column by column). */
#ifndef KORVAT_DECLARE_BODIES
typedef struct SEXPREC *SEXP;
/* EMstepGH. */
SEXP callEMstepGH(SEXP mu, SEXP alpha, SEXP sigma, SEXP ol, SEXP n, SEXP p, SEXP G, SEXP trace,
                  SEXP max_iter, SEXP tol, SEXP labels, SEXP pi, SEXP power, SEXP x,
                  SEXP threads);
/* posteriorGH. */
SEXP callposteriorGH(SEXP mu, SEXP alpha, SEXP sigma, SEXP ol, SEXP n, SEXP p, SEXP G, SEXP pi,
                     SEXP x, SEXP threads);
/* EMstepMS. */
SEXP callEMstepMS(SEXP mu, SEXP phi, SEXP alpha, SEXP ol_ms, SEXP gamma, SEXP x, SEXP trace,
                  SEXP max_iter, SEXP n, SEXP p, SEXP G, SEXP tol, SEXP labels, SEXP pi,
                  SEXP power, SEXP threads);
/* EMstepSr. */
SEXP callEMstepSr(SEXP mu, SEXP phi, SEXP alpha, SEXP ol_ms, SEXP gamma, SEXP x, SEXP trace,
                  SEXP max_iter, SEXP n, SEXP p, SEXP G, SEXP tol, SEXP labels, SEXP pi,
                  SEXP power, SEXP threads);
/* posteriorMS. */
SEXP callposteriorMS(SEXP mu, SEXP phi, SEXP alpha, SEXP ol_ms, SEXP gamma, SEXP n, SEXP p,
                     SEXP G, SEXP pi, SEXP x, SEXP threads);
/* EMstepFA (q at most p). */
SEXP callEMstepFA(SEXP mu, SEXP alpha, SEXP sigma, SEXP ol, SEXP n, SEXP p, SEXP G, SEXP trace,
                  SEXP max_iter, SEXP tol, SEXP labels, SEXP pi, SEXP loadings, SEXP psi, SEXP q,
                  SEXP power, SEXP x, SEXP threads);
/* posteriorFA. */
SEXP callposteriorFA(SEXP mu, SEXP alpha, SEXP sigma, SEXP ol, SEXP n, SEXP p, SEXP G, SEXP pi,
                     SEXP x, SEXP threads);
/* EMstep (blended). */
SEXP callEMstep(SEXP mu, SEXP phi, SEXP alpha, SEXP ol_ms, SEXP gamma, SEXP ol_gh, SEXP blend,
                SEXP x, SEXP trace, SEXP max_iter, SEXP n, SEXP p, SEXP G, SEXP tol, SEXP labels,
                SEXP power, SEXP pi, SEXP threads);
/* posterior (blended). */
SEXP callposterior(SEXP mu, SEXP phi, SEXP alpha, SEXP ol_ms, SEXP gamma, SEXP ol_gh,
                   SEXP blend, SEXP n, SEXP p, SEXP G, SEXP pi, SEXP x, SEXP threads);
#endif

#if defined(__GNUC__) && !defined(KORVAT_DECLARE_BODIES)
#pragma GCC visibility pop
#endif

#if defined(__cplusplus) && !defined(KORVAT_DECLARE_BODIES)
}
#endif

#endif /* KORVAT_H */
