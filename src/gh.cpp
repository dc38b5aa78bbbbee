// GH family: one multivariate generalized hyperbolic density per component.
// Log-density -> E-step weights -> log-likelihood -> maximum-posterior labels ->
// latent GIG moments -> M-step -> one EM iteration -> driver, plus the posterior for R.
#include <cmath>
#include <new>
#include <vector>

#include "detail.h"

namespace korvat {
namespace detail {

namespace {

constexpr double kLog2Pi = 1.8378770664093453;
constexpr double kDiagonalFloor = 1e-05;
constexpr GhDensityForm kGhForm{false, false, false, true};

// rho = alpha' S alpha, with u = alpha' S formed first and the sum taken from j = 0.
double alpha_quadratic(const double *alpha, const double *S, size_t p) {
    const int ip = static_cast<int>(p);
    std::vector<double> u(p);
    vec_mx_mult(ip, ip, alpha, S, u.data());
    double rho = 0.0;
    for (size_t j = 0; j < p; ++j) rho += u[j] * alpha[j];
    return rho;
}

// e^x K_|nu|(x), 0.0 where no value exists.
double scaled_bessel_k(double x, double nu) { return bessel_k(x, nu, true); }

// Column g of the observation-major n x G table L = log-density of component g,
// evaluated from copies of its location, skewness and pair.
void log_density_table(const double *x, const double *mu, const double *alpha, const double *ol,
                       const double *const *sigma, size_t n, size_t p, size_t G, double *L) {
    std::vector<double> col(n), m(p), a(p);
    for (size_t g = 0; g < G; ++g) {
        for (size_t j = 0; j < p; ++j) {
            m[j] = mu[g * p + j];
            a[j] = alpha[g * p + j];
        }
        const double pair[2] = {ol[2 * g], ol[2 * g + 1]};
        gh_log_density(x, m.data(), a.data(), pair, sigma[g], col.data(), n, p, 1, kGhForm);
        for (size_t i = 0; i < n; ++i) L[i * G + g] = col[i];
    }
}

// W = (pi_g f_g(x_i))^power normalised per row, shifted by the row maximum on the log scale.
void gh_weights(const double *x, const double *mu, const double *alpha, const double *ol,
                const double *const *sigma, size_t n, size_t G, size_t p, int power,
                const double *pi, double *W) {
    std::vector<double> L;
    if (G > 1) {  // one component: every weight is 1.0 whatever the densities
        L.resize(n * G);
        log_density_table(x, mu, alpha, ol, sigma, n, p, G, L.data());
    }
    normalise_rows(L.data(), n, G, pi, power, Normalise::shifted, W);
}

}  // namespace

void gh_log_density(const double *x, const double *mu, const double *alpha, const double *pair,
                    const double *sigma, double *out, size_t n, size_t p, int logflag,
                    const GhDensityForm &form) {
    if (n == 0) return;
    const int in = static_cast<int>(n), ip = static_cast<int>(p);
    const double omega = pair[0], lambda = pair[1];
    std::vector<double> S(p * p);
    ginv(ip, ip, sigma, S.data());
    const double c = alpha_quadratic(alpha, S.data(), p) + omega;

    // b_i = sqrt((delta_i + omega) c), delta_i = (x_i - mu)' S (x_i - mu)
    std::vector<double> b(n);
    mahalanobis(in, ip, x, mu, S.data(), b.data());
    for (size_t i = 0; i < n; ++i) {
        double prod = (b[i] + omega) * c;
        if (form.abs_product) prod = std::fabs(prod);
        b[i] = std::sqrt(prod);
    }

    // out_i = t_i = alpha' S (x_i - mu), from Q = S D with D = x - mu row by row
    {
        std::vector<double> D(n * p), Q(n * p);
        for (size_t i = 0; i < n; ++i)
            for (size_t j = 0; j < p; ++j) D[i * p + j] = x[i * p + j] - mu[j];
        dgemm_nn(p, n, p, S.data(), D.data(), Q.data());
        mx_vec_mult(in, ip, alpha, Q.data(), out);
    }

    const double pd = static_cast<double>(p);
    double det = 0.0;
    determinant(sigma, ip, ip, &det);
    if (form.abs_det) det = std::fabs(det);
    double A = std::log(det) * (-0.5) - (pd * 0.5) * kLog2Pi;
    A = A + (omega - std::log(scaled_bessel_k(omega, lambda)));
    double K0 = (pd * 0.5 - lambda) * std::log(form.abs_log_c ? std::fabs(c) : c) + A;
    if (!(std::isfinite(omega) && omega > 0.0) || !std::isfinite(lambda)) K0 = nan_value();

    const double nu = lambda - pd * 0.5;
    const bool exponentiate = form.exponentiate && logflag == 0;
    for (size_t i = 0; i < n; ++i) {
        const double T1 = nu * std::log(b[i]);
        const double T2 = std::log(scaled_bessel_k(b[i], nu)) - b[i];
        const double v = (((0.0 + T1) + T2) + out[i]) + K0;
        out[i] = exponentiate ? std::exp(v) : v;
    }
}

}  // namespace detail
}  // namespace korvat

using korvat::detail::size_t;
using korvat::detail::usize;

extern "C" {

void ddghypGH(const double *x, const double *mu, const double *alpha, const double *pair,
              const double *sigma, double *out, int n, int p, int logflag) {
    korvat::detail::gh_log_density(x, mu, alpha, pair, sigma, out, usize(n), usize(p), logflag,
                                   korvat::detail::kGhForm);
}

void weightsGH(const double *x, const double *mu, const double *alpha, const double *ol,
               const double *const *sigma, int n, int G, int p, int power, const double *pi,
               double *W) {
    korvat::detail::gh_weights(x, mu, alpha, ol, sigma, usize(n), usize(G), usize(p), power, pi, W);
}

double llikGH(const double *x, const double *mu, const double *alpha, const double *ol,
              const double *const *sigma, int n, int p, int G, const double *pi) {
    const size_t nn = usize(n), pp = usize(p), GG = usize(G);
    std::vector<double> L(nn * GG);
    korvat::detail::log_density_table(x, mu, alpha, ol, sigma, nn, pp, GG, L.data());
    return korvat::detail::mixture_loglik(L.data(), nn, GG, pi);
}

void MAPGH(const double *x, const double *mu, const double *alpha, const double *ol,
           const double *const *sigma, int n, int G, int p, int /*unused*/, const double *pi,
           const int *labels, int *out) {
    const size_t nn = usize(n), GG = usize(G);
    std::vector<double> W(nn * GG);
    korvat::detail::gh_weights(x, mu, alpha, ol, sigma, nn, GG, usize(p), 1, pi, W.data());
    combinewk1(W.data(), n, G, labels);
    korvat::detail::map_rows(W.data(), nn, GG, out);
}

void posteriorGH(const double *mu, const double *alpha, const double *sigma, const double *ol,
                 const int *n, const int *p, const int *G, const double *pi, const double *x,
                 double *z) {
    if (!korvat::detail::fit_sizes_valid(*n, *p, *G)) return;
    const size_t nn = usize(*n), pp = usize(*p), GG = usize(*G);
    try {
        const std::vector<double> xo = korvat::detail::observation_major(x, nn, pp);
        std::vector<const double *> table(GG);
        for (size_t g = 0; g < GG; ++g) table[g] = sigma + g * pp * pp;
        std::vector<double> W(nn * GG);
        korvat::detail::gh_weights(xo.data(), mu, alpha, ol, table.data(), nn, GG, pp, 1, pi, W.data());
        for (size_t i = 0; i < nn; ++i)
            for (size_t g = 0; g < GG; ++g) z[g * nn + i] = W[i * GG + g];
    } catch (...) {
        // no memory for the scratch: z is left as it was
    }
}

}  // extern "C"
