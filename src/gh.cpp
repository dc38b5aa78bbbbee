// GH family: one multivariate generalized hyperbolic density per component.
// Log-density -> E-step weights -> log-likelihood -> maximum-posterior labels ->
// latent GIG moments -> M-step -> one EM iteration -> driver, plus the posterior for R.
// The density, latent-moment and location/skewness core here also serves the FA family.
#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "detail.h"
#include "linalg.h"
#include "parallel.h"
#include "drivers.h"

namespace korvat {
namespace detail {

namespace {

constexpr double kLog2Pi = 1.8378770664093453;
constexpr LatentForm kGhLatent{false, kGigGH};
// Observations per block of the quadratic forms: the scratch of a block stays small
// whatever n is.  Each row's result depends only on that row (every column of a dgemm
// product is its own dot products), so blocks change nothing.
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

// delta_i = (x_i - mu)' S (x_i - mu) and, when t is given, t_i = alpha' S (x_i - mu), from
// one product Q = S D per block of rows, D = x - mu row by row: delta_i = sum_j Q_ij D_ij
// (mahalanobis), t_i = mx_vec_mult of Q with alpha (the skewness term of the density).
void centred_forms(const double *x, size_t n, size_t p, const double *mu, const double *alpha,
                   const double *S, double *delta, double *t, int threads = 1) {
    const size_t rows = n < kRowBlock ? n : kRowBlock;
    for_blocks(n, kRowBlock, threads, [&](size_t i0, size_t i1) {
        std::vector<double> D(rows * p), Q(rows * p);
        const size_t m = i1 - i0;
        for (size_t i = 0; i < m; ++i)
            for (size_t j = 0; j < p; ++j) D[i * p + j] = x[(i0 + i) * p + j] - mu[j];
        dgemm_nn(p, m, p, S, D.data(), Q.data());
        for (size_t i = 0; i < m; ++i) {
            double s = 0.0;
            for (size_t j = 0; j < p; ++j) s += Q[i * p + j] * D[i * p + j];
            delta[i0 + i] = s;
        }
        if (t != nullptr)
            mx_vec_mult(static_cast<int>(m), static_cast<int>(p), alpha, Q.data(), t + i0);
    });
}

// bessel_triples over blocks of the arguments on `threads` threads (every lane of the
// quadrature is its own sum, so blocks change no value).
void triples_in_blocks(double nu, const double *s, size_t n, double *log_k, double *ratio,
                       double *dlog, TripleFallback fallback, int threads) {
    for_blocks(n, kParallelBlock, threads, [&](size_t b, size_t e) {
        bessel_triples(nu, s + b, e - b, log_k ? log_k + b : nullptr, ratio ? ratio + b : nullptr,
                       dlog ? dlog + b : nullptr, fallback);
    });
}

// The scaled triple at s_i (the density's and the GH and FA moments' fallback form).
void density_triples(double nu, const double *s, size_t n, double *log_k, double *ratio,
                     double *dlog, int threads = 1) {
    triples_in_blocks(nu, s, n, log_k, ratio, dlog, TripleFallback::scaled, threads);
}

// W = (pi_g f_g(x_i))^power normalised per row, shifted by the row maximum on the log
// scale.  keep (G entries, or null) receives each component's quadratic forms.
void gh_weights(const double *x, const double *mu, const double *alpha, const double *ol,
                const double *const *sigma, size_t n, size_t G, size_t p, int power,
                const double *pi, double *W, QuadraticForms *keep = nullptr, int threads = 1) {
    std::vector<double> L;
    if (G > 1) {  // one component: every weight is 1.0 whatever the densities
        L.resize(n * G);
        component_log_densities(x, mu, alpha, ol, sigma, n, p, G, kGhDensity, L.data(), keep, 0,
                                G, threads);
    }
    normalise_rows(L.data(), n, G, pi, power, Normalise::shifted, W, nullptr, threads);
}

// updatemaScpl, with the pseudo-inverse and quadratic forms of the E-step when known.  A
// missing weight column is weight 1 for every observation, as in the FA stages.
void gh_mstep(const double *x, size_t n, size_t p, const double *mu, const double *alpha,
              const double *z, const double *pair, double *sigma, double e, double *mu_new,
              double *alpha_new, double *pair_new, const QuadraticForms *known, int threads = 1) {
    std::vector<double> ones;
    if (z == nullptr) {
        ones.assign(n, 1.0);
        z = ones.data();
    }
    const std::vector<double> M =
        component_moments(x, n, p, mu, alpha, pair, sigma, known, kGhLatent, threads);
    double means[3];
    location_skewness_update(x, n, p, M.data(), z, e, means, mu_new, alpha_new, threads);
    const double m1 = means[0], m2 = means[1];
    std::vector<double> xbar(p);  // (sum_i x_ij z_i) / n_g
    weighted_means(x, n, p, z, xbar.data(), threads);

    // P = m2 * scatter about the new location with weights E[1/W_i] z_i normalised to 1
    std::vector<double> w(n), P(p * p);
    for_rows(n, threads, [&](size_t i) { w[i] = M[3 * i + 1] * z[i]; });
    weighted_covariance(n, p, x, w.data(), mu_new, P.data(), threads);
    for (double &val : P) val = val * m2;

    // Sigma_new = P - (xbar - mu_new) alpha_new' - alpha_new (xbar - mu_new)' + m1 alpha_new alpha_new',
    // its diagonal floored at 1e-05 (a NaN stays NaN)
    std::vector<double> Snew(p * p);
    for (size_t r = 0; r < p; ++r)
        for (size_t c = 0; c < p; ++c)
            Snew[r * p + c] = (alpha_new[c] * alpha_new[r]) * m1 +
                              (P[r * p + c] - ((xbar[r] - mu_new[r]) * alpha_new[c] +
                                               (xbar[c] - mu_new[c]) * alpha_new[r]));
    for (size_t j = 0; j < p; ++j)
        Snew[j * p + j] = korvat::detail::floor_scale(Snew[j * p + j]);

    double ol[2] = {std::exp(std::log(pair[0])), pair[1]};
    updateol(ol, means, 2);
    updateol(ol, means, 2);
    pair_new[0] = ol[0];
    pair_new[1] = ol[1];
    for (size_t k = 0; k < p * p; ++k) sigma[k] = Snew[k];
}

// EMgrstepGH: one E-step for all components (its quadratic forms and triples kept for the
// M-steps, which see the same Sigma and mu), label clamp, M-step per component,
// proportions.  With a cache, the E-step takes the columns the log-likelihood left at the
// current parameters.
void gh_iteration(const double *x, int n, size_t p, size_t G, int power, const int *labels,
                  double *mu, double *alpha, double *ol, double *const *sigma, double *pi,
                  GhColumns *cache = nullptr, int threads = 1) {
    const size_t nn = usize(n);
    std::vector<double> W(nn * G);
    GhColumns local(cache != nullptr ? 0 : nn, cache != nullptr ? 0 : G);
    GhColumns &columns = cache != nullptr ? *cache : local;
    refresh_gh_columns(columns, x, mu, alpha, ol, sigma, nn, p, G, kGhDensity, threads);
    normalise_rows(columns.table(), nn, G, pi, power, Normalise::shifted, W.data(), nullptr,
                   threads);
    if (labels != nullptr) combinewk1(W.data(), n, static_cast<int>(G), labels);
    if (G == 0) return;
    std::vector<double> z(nn), m(p), a(p), m_new(p), a_new(p);
    const double e = static_cast<double>(power);
    for (size_t g = 0; g < G; ++g) {
        double pair[2], pair_new[2];
        load_component(mu, alpha, ol, g, p, m.data(), a.data(), pair);
        weight_column(W.data(), nn, G, g, z.data());
        gh_mstep(x, nn, p, m.data(), a.data(), z.data(), pair, sigma[g], e, m_new.data(),
                 a_new.data(), pair_new, &columns.kept(g), threads);
        store_component(mu, alpha, ol, g, p, m_new.data(), a_new.data(), pair_new);
    }
    mixing_proportions(W.data(), n, G, pi);
}

}  // namespace

void refresh_gh_columns(GhColumns &cache, const double *x, const double *mu, const double *alpha,
                        const double *ol, const double *const *sigma, size_t n, size_t p,
                        size_t G, const GhDensityForm &form, int threads) {
    for (size_t g = 0; g < G; ++g) {
        const double *m = mu + g * p, *a = alpha + g * p, *pair = ol + 2 * g;
        cache.refresh(g, parameter_copy({{m, p}, {a, p}, {pair, 2}, {sigma[g], p * p}}),
                      [&](double *column, QuadraticForms &kept) {
                          gh_log_density(x, m, a, pair, sigma[g], column, n, p, 1, form, &kept,
                                         threads);
                      });
    }
}

void gh_log_density(const double *x, const double *mu, const double *alpha, const double *pair,
                    const double *sigma, double *out, size_t n, size_t p, int logflag,
                    const GhDensityForm &form, QuadraticForms *keep, int threads) {
    if (keep != nullptr) keep->valid = false;
    if (n == 0) return;
    const double omega = pair[0], lambda = pair[1];
    std::vector<double> S_local, delta_local, b_local;
    std::vector<double> &S = keep != nullptr ? keep->S : S_local;
    std::vector<double> &delta = keep != nullptr ? keep->delta : delta_local;
    S.resize(p * p);
    // one factorisation of Sigma: its pseudo-inverse and log|det Sigma|
    const Factorisation f = factorise(sigma, p, p, S.data());
    if (!f.ok()) {
        std::fill(out, out + n, nan_value());
        return;
    }
    const double c = alpha_quadratic(alpha, S.data(), p) + omega;

    // b_i = sqrt((delta_i + omega) c); out_i holds t_i = alpha' S (x_i - mu) until the end
    delta.resize(n);
    centred_forms(x, n, p, mu, alpha, S.data(), delta.data(), out, threads);
    if (keep != nullptr) b_local.resize(n);
    double *b = keep != nullptr ? b_local.data() : delta.data();
    for_rows(n, threads, [&](size_t i) {
        double prod = (delta[i] + omega) * c;
        if (form.abs_product) prod = std::fabs(prod);
        b[i] = std::sqrt(prod);
    });

    const double pd = static_cast<double>(p);
    double A = f.log_abs_det * (-0.5) - (pd * 0.5) * kLog2Pi;
    A = A + (omega - log_bessel_k(omega, lambda, true));
    double K0 = (pd * 0.5 - lambda) * std::log(form.abs_log_c ? std::fabs(c) : c) + A;
    // a concentration that is not a positive normal double (a subnormal one included,
    // where the Bessel value is 0.0 and its log -inf) has no density
    if (!positive_normal(omega) || !std::isfinite(lambda)) K0 = nan_value();

    const double nu = lambda - pd * 0.5;
    const bool exponentiate = form.exponentiate && logflag == 0;
    std::vector<double> log_k(n);
    if (keep != nullptr) {
        keep->order = nu;
        keep->ratio.resize(n);
        keep->dlog.resize(n);
        density_triples(nu, b, n, log_k.data(), keep->ratio.data(), keep->dlog.data(), threads);
    } else {
        density_triples(nu, b, n, log_k.data(), nullptr, nullptr, threads);
    }
    for_rows(n, threads, [&](size_t i) {
        const double T1 = nu * std::log(b[i]);
        const double T2 = log_k[i] - b[i];
        const double v = (((0.0 + T1) + T2) + out[i]) + K0;
        out[i] = exponentiate ? std::exp(v) : v;
    });
    if (keep != nullptr) {
        keep->s.swap(b_local);
        keep->valid = true;
    }
}

void component_log_densities(const double *x, const double *mu, const double *alpha,
                             const double *ol, const double *const *sigma, size_t n, size_t p,
                             size_t G, const GhDensityForm &form, double *L,
                             QuadraticForms *keep, size_t g0, size_t g1, int threads) {
    if (g1 > G) g1 = G;
    std::vector<double> m(p), a(p), column(n);
    for (size_t g = g0; g < g1; ++g) {
        double pair[2];
        load_component(mu, alpha, ol, g, p, m.data(), a.data(), pair);
        gh_log_density(x, m.data(), a.data(), pair, sigma[g], column.data(), n, p, 1, form,
                       keep != nullptr ? keep + g : nullptr, threads);
        for_rows(n, threads, [&](size_t i) { L[i * G + g] = column[i]; });
    }
}

void load_component(const double *mu, const double *alpha, const double *ol, size_t g,
                    size_t p, double *m, double *a, double *pair) {
    for (size_t j = 0; j < p; ++j) {
        m[j] = mu[g * p + j];
        a[j] = alpha[g * p + j];
    }
    pair[0] = ol[2 * g];
    pair[1] = ol[2 * g + 1];
}

void store_component(double *mu, double *alpha, double *ol, size_t g, size_t p,
                     const double *m, const double *a, const double *pair) {
    for (size_t j = 0; j < p; ++j) {
        mu[g * p + j] = m[j];
        alpha[g * p + j] = a[j];
    }
    ol[2 * g] = pair[0];
    ol[2 * g + 1] = pair[1];
}

void weight_column(const double *W, size_t n, size_t G, size_t g, double *z) {
    for (size_t i = 0; i < n; ++i) z[i] = W[i * G + g];
}

void mixing_proportions(const double *W, int n, size_t G, double *pi) {
    const size_t nn = usize(n);
    const double dn = static_cast<double>(n);
    for (size_t g = 0; g < G; ++g) {
        double s = 0.0;
        for (size_t i = 0; i < nn; ++i) s += W[i * G + g];
        pi[g] = s / dn;
    }
}

double moment_means(const double *M, const double *z, size_t n, double *means, int threads) {
    // four independent sums, each in observation order (apart on several threads)
    double sums[4] = {0.0, 0.0, 0.0, 0.0};
    for_blocks(4, threads > 1 ? 1 : 4, threads, [&](size_t k0, size_t k1) {
        for (size_t k = k0; k < k1; ++k) {
            double s = 0.0;
            if (k == 0)
                for (size_t i = 0; i < n; ++i) s += z[i];
            else
                for (size_t i = 0; i < n; ++i) s += M[3 * i + (k - 1)] * z[i];
            sums[k] = s;
        }
    });
    const double T = sums[0];
    means[0] = sums[1] / T;
    means[1] = sums[2] / T;
    means[2] = sums[3] / T;
    return T;
}

double location_skewness_update(const double *x, size_t n, size_t p, const double *M,
                                const double *z, double e, double *means, double *mu_new,
                                double *alpha_new, int threads) {
    const double T = moment_means(M, z, n, means, threads);
    std::vector<double> f(n), v(n);
    for_rows(n, threads, [&](size_t i) {
        v[i] = (means[1] - M[3 * i + 1]) * z[i];
        f[i] = (M[3 * i + 1] * means[0] - 1.0) * z[i];
    });
    double D = 0.0;
    for (size_t i = 0; i < n; ++i) D += f[i];
    // each column's two sums in observation order (columns apart on several threads)
    // (a block's sums stay in its own scratch until the end: no shared cache lines)
    std::vector<double> sf(p, 0.0), sv(p, 0.0);
    for_blocks(p, threads > 1 ? 1 : p, threads, [&](size_t j0, size_t j1) {
        std::vector<double> a(j1 - j0, 0.0), b(j1 - j0, 0.0);
        for (size_t i = 0; i < n; ++i)
            for (size_t j = j0; j < j1; ++j) {
                a[j - j0] += x[i * p + j] * f[i];
                b[j - j0] += x[i * p + j] * v[i];
            }
        for (size_t j = j0; j < j1; ++j) {
            sf[j] = a[j - j0];
            sv[j] = b[j - j0];
        }
    });
    for (size_t j = 0; j < p; ++j) {
        mu_new[j] = sf[j] / D;
        alpha_new[j] = (sv[j] / D) * e;
    }
    return T;
}

void latent_moments(const double *x, size_t n, size_t p, const double *mu, const double *alpha,
                    const double *S, const double *delta, const double *pair,
                    const LatentForm &form, double *out, const QuadraticForms *known,
                    int threads) {
    if (n == 0) return;
    const double omega = form.omega_through_log ? std::exp(std::log(pair[0])) : pair[0];
    const double rho = alpha_quadratic(alpha, S, p);
    std::vector<double> b(n);
    if (delta == nullptr) {
        centred_forms(x, n, p, mu, nullptr, S, b.data(), nullptr, threads);
        delta = b.data();
    }
    const double a = rho + omega, nu = pair[1] - static_cast<double>(p) * 0.5;
    const GigForm &g = form.gig;
    std::vector<double> s(n), ratio(n), dlog(n);
    for_rows(n, threads, [&](size_t i) {
        b[i] = delta[i] + omega;
        s[i] = g.absolute ? std::sqrt(std::fabs(b[i] * a)) : std::sqrt(b[i] * a);
    });
    // the density's triples where they were made at this order and argument; the rest anew
    const bool reuse = known != nullptr && known->valid && known->order == nu &&
                       known->s.size() == n && g.derivative == KForm::scaled;
    std::vector<size_t> where;  // the arguments without a kept triple
    if (reuse) {
        for (size_t i = 0; i < n; ++i) {
            if (known->s[i] == s[i]) {
                ratio[i] = known->ratio[i];
                dlog[i] = known->dlog[i];
            } else {
                where.push_back(i);
            }
        }
    }
    if (!reuse || where.size() == n) {
        triples_in_blocks(nu, s.data(), n, nullptr, ratio.data(), dlog.data(),
                          triple_fallback(g.derivative), threads);
    } else if (!where.empty()) {
        std::vector<double> missing(where.size());
        for (size_t k = 0; k < where.size(); ++k) missing[k] = s[where[k]];
        const size_t m = where.size();
        std::vector<double> r(m), d(m);
        triples_in_blocks(nu, missing.data(), m, nullptr, r.data(), d.data(),
                          triple_fallback(g.derivative), threads);
        for (size_t k = 0; k < m; ++k) {
            ratio[where[k]] = r[k];
            dlog[where[k]] = d[k];
        }
    }
    for_blocks(n, kParallelBlock, threads, [&](size_t i0, size_t i1) {
        gig_moments_from_triples(a, b.data() + i0, 1, nu, i1 - i0, g, ratio.data() + i0,
                                 dlog.data() + i0, out + 3 * i0, out + 3 * i0 + 1,
                                 out + 3 * i0 + 2, 3);
    });
}

std::vector<double> component_moments(const double *x, size_t n, size_t p, const double *mu,
                                      const double *alpha, const double *pair,
                                      const double *sigma, const QuadraticForms *known,
                                      const LatentForm &form, int threads) {
    std::vector<double> M(3 * n);  // rows (E[W_i], E[1/W_i], E[log W_i])
    if (known != nullptr && known->valid) {
        latent_moments(x, n, p, mu, alpha, known->S.data(), known->delta.data(), pair, form,
                       M.data(), known, threads);
    } else {
        std::vector<double> S(p * p);
        if (factorise(sigma, p, p, S.data()).ok())
            latent_moments(x, n, p, mu, alpha, S.data(), nullptr, pair, form, M.data(), nullptr,
                           threads);
        else
            std::fill(M.begin(), M.end(), nan_value());
    }
    return M;
}

}  // namespace detail
}  // namespace korvat

using korvat::detail::size_t;
using korvat::detail::usize;

namespace korvat {
namespace detail {

void ddghypGH(const double *x, const double *mu, const double *alpha, const double *pair,
              const double *sigma, double *out, int n, int p, int logflag) {
    korvat::detail::gh_log_density(x, mu, alpha, pair, sigma, out, usize(n), usize(p), logflag,
                                   korvat::detail::kGhDensity);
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
                                            korvat::detail::kGhDensity, L.data());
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
    korvat::detail::latent_moments(x, usize(n), usize(p), mu, alpha, S, nullptr, pair,
                                   korvat::detail::kGhLatent, out);
}

void updatemaScpl(const double *x, int n, int p, const double *mu, const double *alpha,
                  const double *z, const double *pair, double *sigma, double e, double *mu_new,
                  double *alpha_new, double *pair_new) {
    korvat::detail::gh_mstep(x, usize(n), usize(p), mu, alpha, z, pair, sigma, e, mu_new,
                             alpha_new, pair_new, nullptr);
}

void EMgrstepGH(const double *x, int n, int p, int G, int power, const int *labels, double *mu,
                double *alpha, double *ol, double *const *sigma, double *pi) {
    korvat::detail::gh_iteration(x, n, usize(p), usize(G), power, labels, mu, alpha, ol, sigma,
                                 pi);
}

void gh_fit(double *mu, double *alpha, double *sigma, double *ol, const int *n, const int *p,
            const int *G, double *trace, const int *max_iter, const double *tol,
            const int *labels, double *pi, const int *power, const double *x, int *n_filled,
            int threads) {
    using korvat::detail::Driver;
    const int in = *n, ip = *p, iG = *G, pw = *power;
    Driver driver(trace, *max_iter, *tol, n_filled);
    driver.run([&](Driver &d) {
        if (!korvat::detail::fit_sizes_valid(in, ip, iG)) return;
        const size_t nn = usize(in), pp = usize(ip), GG = usize(iG);
        const std::vector<double> xo = korvat::detail::observation_major(x, nn, pp);
        double **table = d.blocks(sigma, GG, pp * pp).table();
        d.watch(mu, GG * pp);
        d.watch(alpha, GG * pp);
        d.watch(ol, 2 * GG);
        d.watch(pi, GG);
        // the log-likelihood's columns serve the next iteration's E-step
        korvat::detail::GhColumns cache(nn, GG);
        d.loop(
            [&](int) {
                korvat::detail::gh_iteration(xo.data(), in, pp, GG, pw, labels, mu, alpha, ol,
                                             table, pi, &cache, threads);
            },
            [&] {
                korvat::detail::refresh_gh_columns(cache, xo.data(), mu, alpha, ol, table, nn,
                                                   pp, GG, korvat::detail::kGhDensity, threads);
                return korvat::detail::mixture_loglik(cache.table(), nn, GG, pi, threads);
            });
    });
}

void gh_posterior(const double *mu, const double *alpha, const double *sigma, const double *ol,
                  const int *n, const int *p, const int *G, const double *pi, const double *x,
                  double *z, int threads) {
    korvat::detail::host_posterior(
        n, p, G, x, sigma, z, [&](const double *xo, const double *const *table, double *W) {
            korvat::detail::gh_weights(xo, mu, alpha, ol, table, usize(*n), usize(*G), usize(*p), 1,
                                       pi, W, nullptr, threads);
        });
}

void EMstepGH(double *mu, double *alpha, double *sigma, double *ol, const int *n, const int *p,
              const int *G, double *trace, const int *max_iter, const double *tol,
              const int *labels, double *pi, const int *power, const double *x, int *n_filled) {
    gh_fit(mu, alpha, sigma, ol, n, p, G, trace, max_iter, tol, labels, pi, power, x, n_filled, 1);
}

void posteriorGH(const double *mu, const double *alpha, const double *sigma, const double *ol,
                 const int *n, const int *p, const int *G, const double *pi, const double *x,
                 double *z) {
    gh_posterior(mu, alpha, sigma, ol, n, p, G, pi, x, z, 1);
}

void logdensityGH(const double *mu, const double *alpha, const double *sigma, const double *ol,
                  const int *n, const int *p, const int *G, const double *x, double *L) {
    korvat::detail::host_posterior(
        n, p, G, x, sigma, L, [&](const double *xo, const double *const *table, double *W) {
            korvat::detail::component_log_densities(xo, mu, alpha, ol, table, usize(*n), usize(*p),
                                                    usize(*G), korvat::detail::kGhDensity, W);
        });
}

}  // namespace detail
}  // namespace korvat
