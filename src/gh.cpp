// GH family: one multivariate generalized hyperbolic density per component.
// Log-density -> E-step weights -> log-likelihood -> maximum-posterior labels ->
// latent GIG moments -> M-step -> one EM iteration -> driver, plus the posterior for R.
#include <cmath>
#include <vector>

#include "detail.h"

namespace korvat {
namespace detail {

namespace {

constexpr double kLog2Pi = 1.8378770664093453;
constexpr double kDiagonalFloor = 1e-05;
constexpr GhDensityForm kGhForm{false, false, false, true};
// Observations per block of the quadratic forms: the scratch of a block stays small
// whatever n is.  Each row's result depends only on that row, so blocks change nothing.
constexpr size_t kRowBlock = 4096;

// rho = alpha' S alpha, with u = alpha' S formed first and the sum taken from j = 0.
double alpha_quadratic(const double *alpha, const double *S, size_t p) {
    const int ip = static_cast<int>(p);
    std::vector<double> u(p);
    vec_mx_mult(ip, ip, alpha, S, u.data());
    double rho = 0.0;
    for (size_t j = 0; j < p; ++j) rho += u[j] * alpha[j];
    return rho;
}

// out[i] = (x_i - mu)' S (x_i - mu), one block of rows at a time.
void quadratic_forms(const double *x, size_t n, size_t p, const double *mu, const double *S,
                     double *out) {
    for (size_t i0 = 0; i0 < n; i0 += kRowBlock) {
        const size_t m = n - i0 < kRowBlock ? n - i0 : kRowBlock;
        mahalanobis(static_cast<int>(m), static_cast<int>(p), x + i0 * p, mu, S, out + i0);
    }
}

// delta_i = (x_i - mu)' S (x_i - mu) and t_i = alpha' S (x_i - mu) from one product
// Q = S D per block, D = x - mu row by row: delta_i = sum_j Q_ij D_ij (the sum of
// mahalanobis, on the same Q), t_i = mx_vec_mult of Q with alpha.
void centred_forms(const double *x, size_t n, size_t p, const double *mu, const double *alpha,
                   const double *S, double *delta, double *t) {
    const size_t rows = n < kRowBlock ? n : kRowBlock;
    std::vector<double> D(rows * p), Q(rows * p);
    for (size_t i0 = 0; i0 < n; i0 += kRowBlock) {
        const size_t m = n - i0 < kRowBlock ? n - i0 : kRowBlock;
        for (size_t i = 0; i < m; ++i)
            for (size_t j = 0; j < p; ++j) D[i * p + j] = x[(i0 + i) * p + j] - mu[j];
        dgemm_nn(p, m, p, S, D.data(), Q.data());
        for (size_t i = 0; i < m; ++i) {
            double s = 0.0;
            for (size_t j = 0; j < p; ++j) s += Q[i * p + j] * D[i * p + j];
            delta[i0 + i] = s;
        }
        mx_vec_mult(static_cast<int>(m), static_cast<int>(p), alpha, Q.data(), t + i0);
    }
}

// e^x K_|nu|(x), 0.0 where no value exists.
double scaled_bessel_k(double x, double nu) { return bessel_k(x, nu, true); }

// W = (pi_g f_g(x_i))^power normalised per row, shifted by the row maximum on the log scale.
void gh_weights(const double *x, const double *mu, const double *alpha, const double *ol,
                const double *const *sigma, size_t n, size_t G, size_t p, int power,
                const double *pi, double *W) {
    std::vector<double> L;
    if (G > 1) {  // one component: every weight is 1.0 whatever the densities
        L.resize(n * G);
        component_log_densities(x, mu, alpha, ol, sigma, n, p, G, kGhForm, L.data());
    }
    normalise_rows(L.data(), n, G, pi, power, Normalise::shifted, W);
}

}  // namespace

void gh_log_density(const double *x, const double *mu, const double *alpha, const double *pair,
                    const double *sigma, double *out, size_t n, size_t p, int logflag,
                    const GhDensityForm &form) {
    if (n == 0) return;
    const int ip = static_cast<int>(p);
    const double omega = pair[0], lambda = pair[1];
    std::vector<double> S(p * p);
    ginv(ip, ip, sigma, S.data());
    const double c = alpha_quadratic(alpha, S.data(), p) + omega;

    // b_i = sqrt((delta_i + omega) c); out_i holds t_i = alpha' S (x_i - mu) until the end
    std::vector<double> b(n);
    centred_forms(x, n, p, mu, alpha, S.data(), b.data(), out);
    for (size_t i = 0; i < n; ++i) {
        double prod = (b[i] + omega) * c;
        if (form.abs_product) prod = std::fabs(prod);
        b[i] = std::sqrt(prod);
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
    korvat::detail::component_log_densities(x, mu, alpha, ol, sigma, nn, pp, GG,
                                            korvat::detail::kGhForm, L.data());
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

// W_i | x_i ~ GIG(lambda - p/2, omega + alpha' S alpha, omega + (x_i - mu)' S (x_i - mu)).
void gig2GH(const double *x, int n, int p, const double *mu, const double *alpha, const double *S,
            const double *pair, double *out) {
    const size_t nn = usize(n), pp = usize(p);
    const double rho = korvat::detail::alpha_quadratic(alpha, S, pp);
    std::vector<double> b(nn);
    korvat::detail::quadratic_forms(x, nn, pp, mu, S, b.data());
    for (size_t i = 0; i < nn; ++i) b[i] = b[i] + pair[0];
    gigGH(b.data(), rho + pair[0], pair[1] - static_cast<double>(pp) * 0.5, out, n);
}

void updatemaScpl(const double *x, int n, int p, const double *mu, const double *alpha,
                  const double *z, const double *pair, double *sigma, double e, double *mu_new,
                  double *alpha_new, double *pair_new) {
    const size_t nn = usize(n), pp = usize(p);
    std::vector<double> S(pp * pp);
    ginv(p, p, sigma, S.data());
    std::vector<double> M(3 * nn);  // rows (E[W_i], E[1/W_i], E[log W_i])
    gig2GH(x, n, p, mu, alpha, S.data(), pair, M.data());

    double means[3];
    const double ng = korvat::detail::location_skewness_update(x, nn, pp, M.data(), z, e, means,
                                                               mu_new, alpha_new);
    const double m1 = means[0], m2 = means[1];
    std::vector<double> xbar(pp, 0.0);
    for (size_t i = 0; i < nn; ++i)
        for (size_t j = 0; j < pp; ++j) xbar[j] += x[i * pp + j] * z[i];
    for (size_t j = 0; j < pp; ++j) xbar[j] = xbar[j] / ng;

    // P = m2 * scatter about the new location with weights E[1/W_i] z_i normalised to 1
    std::vector<double> w(nn), P(pp * pp);
    for (size_t i = 0; i < nn; ++i) w[i] = M[3 * i + 1] * z[i];
    Covariance(n, p, x, w.data(), mu_new, P.data());
    for (double &val : P) val = val * m2;

    // Sigma_new = P - (xbar - mu_new) alpha_new' - alpha_new (xbar - mu_new)' + m1 alpha_new alpha_new'
    std::vector<double> Snew(pp * pp);
    for (size_t r = 0; r < pp; ++r)
        for (size_t c = 0; c < pp; ++c)
            Snew[r * pp + c] = (alpha_new[c] * alpha_new[r]) * m1 +
                               (P[r * pp + c] - ((xbar[r] - mu_new[r]) * alpha_new[c] +
                                                 (xbar[c] - mu_new[c]) * alpha_new[r]));
    using korvat::detail::kDiagonalFloor;
    for (size_t j = 0; j < pp; ++j)
        if (Snew[j * pp + j] < kDiagonalFloor) Snew[j * pp + j] = kDiagonalFloor;

    double ol[2] = {std::exp(std::log(pair[0])), pair[1]};
    updateol(ol, means, 2);
    updateol(ol, means, 2);
    pair_new[0] = ol[0];
    pair_new[1] = ol[1];
    for (size_t k = 0; k < pp * pp; ++k) sigma[k] = Snew[k];
}

void EMgrstepGH(const double *x, int n, int p, int G, int power, const int *labels, double *mu,
                double *alpha, double *ol, double *const *sigma, double *pi) {
    const size_t nn = usize(n), pp = usize(p), GG = usize(G);
    std::vector<double> W(nn * GG);
    korvat::detail::gh_weights(x, mu, alpha, ol, sigma, nn, GG, pp, power, pi, W.data());
    if (labels != nullptr) combinewk1(W.data(), n, G, labels);
    if (GG == 0) return;
    std::vector<double> z(nn), m(pp), a(pp), m_new(pp), a_new(pp);
    const double e = static_cast<double>(power);
    for (size_t g = 0; g < GG; ++g) {
        for (size_t j = 0; j < pp; ++j) {
            m[j] = mu[g * pp + j];
            a[j] = alpha[g * pp + j];
        }
        const double pair[2] = {ol[2 * g], ol[2 * g + 1]};
        double pair_new[2];
        for (size_t i = 0; i < nn; ++i) z[i] = W[i * GG + g];
        updatemaScpl(x, n, p, m.data(), a.data(), z.data(), pair, sigma[g], e, m_new.data(),
                     a_new.data(), pair_new);
        for (size_t j = 0; j < pp; ++j) {
            mu[g * pp + j] = m_new[j];
            alpha[g * pp + j] = a_new[j];
        }
        ol[2 * g] = pair_new[0];
        ol[2 * g + 1] = pair_new[1];
    }
    for (size_t g = 0; g < GG; ++g) {
        double s = 0.0;
        for (size_t i = 0; i < nn; ++i) s += W[i * GG + g];
        pi[g] = s / static_cast<double>(nn);
    }
}

void EMstepGH(double *mu, double *alpha, double *sigma, double *ol, const int *n, const int *p,
              const int *G, double *trace, const int *max_iter, const double *tol,
              const int *labels, double *pi, const int *power, const double *x, int *n_filled) {
    using korvat::detail::Driver;
    const int in = *n, ip = *p, iG = *G, pw = *power;
    Driver driver(trace, *max_iter, *tol, n_filled);
    driver.run([&](Driver &d) {
        if (!korvat::detail::fit_sizes_valid(in, ip, iG)) return;
        const size_t nn = usize(in), pp = usize(ip), GG = usize(iG);
        const std::vector<double> xo = korvat::detail::observation_major(x, nn, pp);
        double **table = d.blocks(sigma, GG, pp * pp).table();
        d.loop([&](int) { EMgrstepGH(xo.data(), in, ip, iG, pw, labels, mu, alpha, ol, table, pi); },
               [&] { return llikGH(xo.data(), mu, alpha, ol, table, in, ip, iG, pi); });
    });
}

void posteriorGH(const double *mu, const double *alpha, const double *sigma, const double *ol,
                 const int *n, const int *p, const int *G, const double *pi, const double *x,
                 double *z) {
    korvat::detail::host_posterior(
        n, p, G, x, sigma, z, [&](const double *xo, const double *const *table, double *W) {
            korvat::detail::gh_weights(xo, mu, alpha, ol, table, usize(*n), usize(*G), usize(*p), 1,
                                       pi, W);
        });
}

}  // extern "C"
