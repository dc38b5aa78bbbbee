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
#include "sums.h"
#include "drivers.h"

namespace korvat {
namespace detail {

namespace {

constexpr double kLog2Pi = 1.8378770664093453;
// Above this concentration the density forms omega - b_i without cancellation (below it
// the plain difference loses at most about 1e-10 to rounding).
constexpr double kLargeConcentration = 1e6;
constexpr LatentForm kGhLatent{false, kGigGH};

// rho = alpha' S alpha, with u = alpha' S formed first and the sum taken from j = 0.
double alpha_quadratic(const double *alpha, const double *S, size_t p) {
    const int ip = static_cast<int>(p);
    std::vector<double> u(p);
    vec_mx_mult(ip, ip, alpha, S, u.data());
    double rho = 0.0;
    for (size_t j = 0; j < p; ++j) rho += u[j] * alpha[j];
    return rho;
}

// delta_i = (x_i - mu)' S (x_i - mu) and, when t is given, t_i = alpha' S (x_i - mu) for
// the m rows from i0, from one product Q = S D, D = x - mu row by row: delta_i =
// sum_j Q_ij D_ij (mahalanobis), t_i = mx_vec_mult of Q with alpha (the skewness term of
// the density).  Each row's result depends only on that row (every column of a dgemm
// product is its own dot products), so blocks change nothing.
void centred_block(const DataView &x, size_t i0, size_t m, size_t p, const double *mu,
                   const double *alpha, const double *S, double *delta, double *t) {
    std::vector<double> D(m * p), Q(m * p);
    for (size_t i = 0; i < m; ++i)
        for (size_t j = 0; j < p; ++j) D[i * p + j] = x.at(i0 + i, j) - mu[j];
    dgemm_nn(p, m, p, S, D.data(), Q.data());
    for (size_t i = 0; i < m; ++i) {
        double s = 0.0;
        for (size_t j = 0; j < p; ++j) s += Q[i * p + j] * D[i * p + j];
        delta[i] = s;
    }
    if (t != nullptr) mx_vec_mult(static_cast<int>(m), static_cast<int>(p), alpha, Q.data(), t);
}

// The density's argument s_i = sqrt((delta_i + omega) c), |.| under the root when asked.
double density_argument(double delta, double omega, double c, bool absolute) {
    double prod = (delta + omega) * c;
    if (absolute) prod = std::fabs(prod);
    return std::sqrt(prod);
}

// Scratch of the GH M-steps held through a fit, so that the iterations use the same
// memory again instead of fresh pages each time: the weight column, the moment-row
// table and the scatter's chunk tables.
struct GhScratch {
    std::vector<double> z, M, chunks;
};

// W = (pi_g f_g(x_i))^power normalised per row, shifted by the row maximum on the log
// scale (the log-densities are formed in W itself).  keep (G entries, or null) receives
// each component's quadratic forms.
void gh_weights(const DataView &x, const double *mu, const double *alpha, const double *ol,
                const double *const *sigma, size_t n, size_t G, size_t p, int power,
                const double *pi, double *W, QuadraticForms *keep = nullptr, Workers threads = 1) {
    if (G > 1)  // one component: every weight is 1.0 whatever the densities
        component_log_densities(x, mu, alpha, ol, sigma, n, p, G, kGhDensity, W, keep, 0, G,
                                threads);
    normalise_rows(W, n, G, pi, power, Normalise::shifted, W, nullptr, threads);
}

// updatemaScpl, with the pseudo-inverse and quadratic forms of the E-step when known.  A
// missing weight column is weight 1 for every observation, as in the FA stages.
void gh_mstep(const DataView &x, size_t n, size_t p, const double *mu, const double *alpha,
              const double *z, const double *pair, double *sigma, double e, double *mu_new,
              double *alpha_new, double *pair_new, const QuadraticForms *known, Workers threads = 1,
              GhScratch *scratch = nullptr) {
    std::vector<double> ones;
    if (z == nullptr) {
        ones.assign(n, 1.0);
        z = ones.data();
    }
    GhScratch local;
    GhScratch &work = scratch != nullptr ? *scratch : local;
    std::vector<double> &M = work.M;
    component_moments(M, x, n, p, mu, alpha, pair, sigma, known, kGhLatent, threads);
    double means[3];
    // with the location and skewness sums: xw_j = sum_i x_ij z_i and Sw = sum_i E[1/W_i] z_i
    std::vector<double> xw(p);
    double Sw = 0.0;
    const double T = location_skewness_sums(x, n, p, M.data(), z, e, means, mu_new, alpha_new,
                                            xw.data(), &Sw, threads);
    const double m1 = means[0], m2 = means[1];
    std::vector<double> xbar(p);  // (sum_i x_ij z_i) / n_g, n_g = sum_i z_i = T
    for (size_t j = 0; j < p; ++j) xbar[j] = xw[j] / T;

    // P = m2 * scatter about the new location with weights E[1/W_i] z_i normalised to 1
    std::vector<double> P(p * p);
    const double *Md = M.data();
    weighted_scatter_of(n, p, x, [Md, z](size_t i) { return Md[3 * i + 1] * z[i]; }, Sw,
                        mu_new, P.data(), threads, &work.chunks);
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
// current parameters; the weights are formed in the cache's table (its columns are
// evaluated anew at the next refresh).
void gh_iteration(const DataView &x, int n, size_t p, size_t G, int power, const int *labels,
                  double *mu, double *alpha, double *ol, double *const *sigma, double *pi,
                  GhColumns *cache = nullptr, Workers threads = 1, GhKeep hold = GhKeep::forms,
                  GhScratch *scratch = nullptr) {
    const size_t nn = usize(n);
    GhColumns local(cache != nullptr ? 0 : nn, cache != nullptr ? 0 : G);
    GhColumns &columns = cache != nullptr ? *cache : local;
    refresh_gh_columns(columns, x, mu, alpha, ol, sigma, nn, p, G, kGhDensity, threads, hold);
    double *W = columns.take_table();
    normalise_rows(W, nn, G, pi, power, Normalise::shifted, W, nullptr, threads);
    if (labels != nullptr) combinewk1(W, n, static_cast<int>(G), labels);
    if (G == 0) return;
    GhScratch own;
    GhScratch &work = scratch != nullptr ? *scratch : own;
    work.z.resize(nn);
    double *z = work.z.data();
    std::vector<double> m(p), a(p), m_new(p), a_new(p);
    const double e = static_cast<double>(power);
    for (size_t g = 0; g < G; ++g) {
        double pair[2], pair_new[2];
        load_component(mu, alpha, ol, g, p, m.data(), a.data(), pair);
        weight_column(W, nn, G, g, z);
        gh_mstep(x, nn, p, m.data(), a.data(), z, pair, sigma[g], e, m_new.data(), a_new.data(),
                 pair_new, &columns.kept(g), threads, &work);
        store_component(mu, alpha, ol, g, p, m_new.data(), a_new.data(), pair_new);
    }
    mixing_proportions(W, n, G, pi);
}

}  // namespace

void refresh_gh_columns(GhColumns &cache, const DataView &x, const double *mu,
                        const double *alpha, const double *ol, const double *const *sigma,
                        size_t n, size_t p, size_t G, const GhDensityForm &form, Workers threads,
                        GhKeep hold) {
    for (size_t g = 0; g < G; ++g) {
        const double *m = mu + g * p, *a = alpha + g * p, *pair = ol + 2 * g;
        cache.refresh(g, parameter_copy({{m, p}, {a, p}, {pair, 2}, {sigma[g], p * p}}),
                      [&](double *column, QuadraticForms &kept) {
                          if (hold == GhKeep::forms) {
                              gh_log_density(x, m, a, pair, sigma[g], column, n, p, 1, form,
                                             &kept, threads);
                          } else {
                              kept = QuadraticForms{};
                              gh_log_density(x, m, a, pair, sigma[g], column, n, p, 1, form,
                                             nullptr, threads);
                          }
                      });
    }
}

void gh_log_density(const DataView &x, const double *mu, const double *alpha, const double *pair,
                    const double *sigma, double *out, size_t n, size_t p, int logflag,
                    const GhDensityForm &form, QuadraticForms *keep, Workers threads) {
    if (keep != nullptr) keep->valid = false;
    if (n == 0) return;
    const double omega = pair[0], lambda = pair[1];
    std::vector<double> S_local;
    std::vector<double> &S = keep != nullptr ? keep->S : S_local;
    S.resize(p * p);
    // one factorisation of Sigma: its pseudo-inverse and log|det Sigma|
    const Factorisation f = factorise(sigma, p, p, S.data());
    if (!f.ok()) {
        std::fill(out, out + n, nan_value());
        return;
    }
    const double rho = alpha_quadratic(alpha, S.data(), p);
    const double c = rho + omega;

    const double pd = static_cast<double>(p);
    const double A0 = f.log_abs_det * (-0.5) - (pd * 0.5) * kLog2Pi;
    const double log_c = std::log(form.abs_log_c ? std::fabs(c) : c);
    const double log_k_omega = log_bessel_k(omega, lambda, true);
    double K0 = (pd * 0.5 - lambda) * log_c + (A0 + (omega - log_k_omega));
    // a concentration that is not a positive normal double (a subnormal one included,
    // where the Bessel value is 0.0 and its log -inf) has no density
    if (!positive_normal(omega) || !std::isfinite(lambda)) K0 = nan_value();
    // Near the normal limit (large omega) K0 holds +omega and each observation's Bessel
    // term -b_i, both of about omega, and nu log b_i - nu log c, both of about nu log omega;
    // the differences carry the quadratic forms and are lost to rounding as omega grows
    // (every density one constant beyond about 1e16).  Above kLargeConcentration both are
    // formed directly, with b_i^2 = (delta_i + omega) c, c = rho + omega (both factors
    // positive, where the absolute values of the FA form change nothing):
    //   omega - b_i = -(omega (delta_i + rho) + delta_i rho) / (omega + b_i),
    //   nu (log b_i - log c) = (nu / 2) log1p((delta_i - rho) / c).
    const bool large = omega > kLargeConcentration && std::isfinite(K0) && c > 0.0;
    const double K0_rest = A0 - log_k_omega;

    const double nu = lambda - pd * 0.5;
    const bool exponentiate = form.exponentiate && logflag == 0;
    if (keep != nullptr) {
        keep->order = nu;
        keep->omega = omega;
        keep->c = c;
        keep->abs_product = form.abs_product;
        keep->delta.resize(n);
        keep->ratio.resize(n);
        keep->dlog.resize(n);
    }
    // per block of rows: delta_i and t_i = alpha' S (x_i - mu), b_i = sqrt((delta_i + omega) c),
    // the scaled triple at b_i (every lane of the quadrature is its own sum, so blocks change
    // no value), then out_i
    for_blocks(n, kParallelBlock, threads, [&](size_t i0, size_t i1) {
        const size_t m = i1 - i0;
        std::vector<double> delta_local(keep != nullptr ? 0 : m), t(m), b(m), log_k(m);
        double *delta = keep != nullptr ? keep->delta.data() + i0 : delta_local.data();
        centred_block(x, i0, m, p, mu, alpha, S.data(), delta, t.data());
        for (size_t i = 0; i < m; ++i)
            b[i] = density_argument(delta[i], omega, c, form.abs_product);
        bessel_triples(nu, b.data(), m, log_k.data(),
                       keep != nullptr ? keep->ratio.data() + i0 : nullptr,
                       keep != nullptr ? keep->dlog.data() + i0 : nullptr,
                       TripleFallback::scaled);
        for (size_t i = 0; i < m; ++i) {
            double v;
            if (large && delta[i] + omega > 0.0) {
                const double gap = -(omega * (delta[i] + rho) + delta[i] * rho) / (omega + b[i]);
                const double power = (0.5 * nu) * std::log1p((delta[i] - rho) / c);
                v = ((power + log_k[i]) + t[i]) + (K0_rest + gap);
            } else {
                const double T1 = nu * std::log(b[i]);
                const double T2 = log_k[i] - b[i];
                v = (((0.0 + T1) + T2) + t[i]) + K0;
            }
            out[i0 + i] = exponentiate ? std::exp(v) : v;
        }
    });
    if (keep != nullptr) keep->valid = true;
}

void component_log_densities(const DataView &x, const double *mu, const double *alpha,
                             const double *ol, const double *const *sigma, size_t n, size_t p,
                             size_t G, const GhDensityForm &form, double *L,
                             QuadraticForms *keep, size_t g0, size_t g1, Workers threads) {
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
    std::vector<double> s(G, 0.0);  // the G sums side by side, each in observation order
    for (size_t i = 0; i < nn; ++i)
        for (size_t g = 0; g < G; ++g) s[g] += W[i * G + g];
    for (size_t g = 0; g < G; ++g) pi[g] = s[g] / dn;
}

double moment_means(const double *M, const double *z, size_t n, double *means, Workers threads) {
    // four sums, each in observation order: sum_i z_i and sum_i M[3i + k] z_i
    const double one = 1.0;
    const std::vector<SumTerm> terms{{&one, 0, 0}, {M, 3, 0}, {M + 1, 3, 0}, {M + 2, 3, 0}};
    double sums[4];
    observation_sums(terms, n, [z](size_t i, double *f) { f[0] = z[i]; }, sums, threads);
    const double T = sums[0];
    means[0] = sums[1] / T;
    means[1] = sums[2] / T;
    means[2] = sums[3] / T;
    return T;
}

double location_skewness_sums(const DataView &x, size_t n, size_t p, const double *M,
                              const double *z, double e, double *means, double *mu_new,
                              double *alpha_new, double *xw, double *Sw, Workers threads) {
    const double T = moment_means(M, z, n, means, threads);
    // factors f_i = (b_i m1 - 1) z_i, v_i = (m2 - b_i) z_i, z_i; terms D = sum_i f_i,
    // sum_i x_ij f_i, sum_i x_ij v_i, then (when asked) sum_i x_ij z_i and sum_i b_i z_i
    const double one = 1.0;
    std::vector<SumTerm> terms{{&one, 0, 0}};
    for (size_t j = 0; j < p; ++j) terms.push_back({x.x + j * x.col, x.row, 0});
    for (size_t j = 0; j < p; ++j) terms.push_back({x.x + j * x.col, x.row, 1});
    if (xw != nullptr)
        for (size_t j = 0; j < p; ++j) terms.push_back({x.x + j * x.col, x.row, 2});
    if (Sw != nullptr) terms.push_back({M + 1, 3, 2});
    std::vector<double> sums(terms.size());
    const double m1 = means[0], m2 = means[1];
    observation_sums(terms, n,
                     [M, z, m1, m2](size_t i, double *f) {
                         f[0] = (M[3 * i + 1] * m1 - 1.0) * z[i];
                         f[1] = (m2 - M[3 * i + 1]) * z[i];
                         f[2] = z[i];
                     },
                     sums.data(), threads);
    const double D = sums[0];
    if (location_skewness_unidentified(D, T, m1, m2)) {
        // the normal limit: sum_i x_ij z_i in observation order
        for (size_t j = 0; j < p; ++j) {
            double s = 0.0;
            for (size_t i = 0; i < n; ++i) s += x.at(i, j) * z[i];
            mu_new[j] = s / T;
            alpha_new[j] = T > 0.0 ? 0.0 : nan_value();  // no membership: no update
        }
    } else {
        for (size_t j = 0; j < p; ++j) {
            mu_new[j] = sums[1 + j] / D;
            alpha_new[j] = (sums[1 + p + j] / D) * e;
        }
    }
    if (xw != nullptr)
        for (size_t j = 0; j < p; ++j) xw[j] = sums[1 + 2 * p + j];
    if (Sw != nullptr) *Sw = sums.back();
    return T;
}

double location_skewness_update(const DataView &x, size_t n, size_t p, const double *M,
                                const double *z, double e, double *means, double *mu_new,
                                double *alpha_new, Workers threads) {
    return location_skewness_sums(x, n, p, M, z, e, means, mu_new, alpha_new, nullptr, nullptr,
                                  threads);
}

void latent_moments(const DataView &x, size_t n, size_t p, const double *mu, const double *alpha,
                    const double *S, const double *delta, const double *pair,
                    const LatentForm &form, double *out, const QuadraticForms *known,
                    Workers threads) {
    if (n == 0) return;
    const double omega = form.omega_through_log ? std::exp(std::log(pair[0])) : pair[0];
    const double rho = alpha_quadratic(alpha, S, p);
    const double a = rho + omega, nu = pair[1] - static_cast<double>(p) * 0.5;
    const GigForm &g = form.gig;
    // the density's triples where they were made at this order and argument; the rest anew
    const bool reuse = known != nullptr && known->valid && known->order == nu &&
                       known->delta.size() == n && g.derivative == KForm::scaled;
    for_blocks(n, kParallelBlock, threads, [&](size_t i0, size_t i1) {
        const size_t m = i1 - i0;
        std::vector<double> d_local, b(m), s(m), ratio(m), dlog(m);
        const double *d = delta != nullptr ? delta + i0 : nullptr;
        if (d == nullptr) {
            d_local.resize(m);
            centred_block(x, i0, m, p, mu, nullptr, S, d_local.data(), nullptr);
            d = d_local.data();
        }
        for (size_t i = 0; i < m; ++i) {
            b[i] = d[i] + omega;
            s[i] = g.absolute ? std::sqrt(std::fabs(b[i] * a)) : std::sqrt(b[i] * a);
        }
        std::vector<size_t> where;  // the arguments without a kept triple
        if (reuse) {
            for (size_t i = 0; i < m; ++i) {
                const double kept_s = density_argument(known->delta[i0 + i], known->omega,
                                                       known->c, known->abs_product);
                if (kept_s == s[i]) {
                    ratio[i] = known->ratio[i0 + i];
                    dlog[i] = known->dlog[i0 + i];
                } else {
                    where.push_back(i);
                }
            }
        }
        if (!reuse || where.size() == m) {
            bessel_triples(nu, s.data(), m, nullptr, ratio.data(), dlog.data(),
                           triple_fallback(g.derivative));
        } else if (!where.empty()) {
            const size_t k = where.size();
            std::vector<double> missing(k), r(k), dl(k);
            for (size_t q = 0; q < k; ++q) missing[q] = s[where[q]];
            bessel_triples(nu, missing.data(), k, nullptr, r.data(), dl.data(),
                           triple_fallback(g.derivative));
            for (size_t q = 0; q < k; ++q) {
                ratio[where[q]] = r[q];
                dlog[where[q]] = dl[q];
            }
        }
        gig_moments_from_triples(a, b.data(), 1, nu, m, g, ratio.data(), dlog.data(),
                                 out + 3 * i0, out + 3 * i0 + 1, out + 3 * i0 + 2, 3);
    });
}

std::vector<double> component_moments(const DataView &x, size_t n, size_t p, const double *mu,
                                      const double *alpha, const double *pair,
                                      const double *sigma, const QuadraticForms *known,
                                      const LatentForm &form, Workers threads) {
    std::vector<double> M;
    component_moments(M, x, n, p, mu, alpha, pair, sigma, known, form, threads);
    return M;
}

void component_moments(std::vector<double> &M, const DataView &x, size_t n, size_t p,
                       const double *mu, const double *alpha, const double *pair,
                       const double *sigma, const QuadraticForms *known, const LatentForm &form,
                       Workers threads) {
    M.resize(3 * n);  // rows (E[W_i], E[1/W_i], E[log W_i])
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
    korvat::detail::gh_weights(korvat::detail::observation_major_view(x, usize(p)), mu, alpha, ol,
                               sigma, usize(n), usize(G), usize(p), power, pi, W);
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
    korvat::detail::gh_weights(korvat::detail::observation_major_view(x, usize(p)), mu, alpha, ol,
                               sigma, nn, GG, usize(p), 1, pi, W.data());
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
    korvat::detail::gh_mstep(korvat::detail::observation_major_view(x, usize(p)), usize(n),
                             usize(p), mu, alpha, z, pair, sigma, e, mu_new, alpha_new, pair_new,
                             nullptr);
}

void EMgrstepGH(const double *x, int n, int p, int G, int power, const int *labels, double *mu,
                double *alpha, double *ol, double *const *sigma, double *pi) {
    korvat::detail::gh_iteration(korvat::detail::observation_major_view(x, usize(p)), n, usize(p),
                                 usize(G), power, labels, mu, alpha, ol, sigma, pi);
}

void gh_fit(double *mu, double *alpha, double *sigma, double *ol, const int *n, const int *p,
            const int *G, double *trace, const int *max_iter, const double *tol,
            const int *labels, double *pi, const int *power, const double *x, int *n_filled,
            Workers threads, std::size_t budget) {
    using korvat::detail::Driver;
    const int in = *n, ip = *p, iG = *G, pw = *power;
    Driver driver(trace, *max_iter, *tol, n_filled);
    driver.run([&](Driver &d) {
        const korvat::detail::Workers workers = d.workers(threads);
        if (!korvat::detail::fit_sizes_valid(in, ip, iG)) return;
        const size_t nn = usize(in), pp = usize(ip), GG = usize(iG);
        // the host's column-major data read in place
        const korvat::detail::DataView xv = korvat::detail::column_major_view(x, nn);
        double **table = d.blocks(sigma, GG, pp * pp).table();
        d.watch(mu, GG * pp);
        d.watch(alpha, GG * pp);
        d.watch(ol, 2 * GG);
        d.watch(pi, GG);
        // the log-likelihood's columns serve the next iteration's E-step, with the forms
        // and triples of each component for its M-step while they fit the budget
        korvat::detail::GhColumns cache(nn, GG);
        const korvat::detail::GhKeep hold = korvat::detail::gh_keep_for(nn, GG, budget);
        korvat::detail::GhScratch scratch;
        d.loop(
            [&](int) {
                korvat::detail::gh_iteration(xv, in, pp, GG, pw, labels, mu, alpha, ol, table, pi,
                                             &cache, workers, hold, &scratch);
            },
            [&] {
                korvat::detail::refresh_gh_columns(cache, xv, mu, alpha, ol, table, nn, pp, GG,
                                                   korvat::detail::kGhDensity, workers, hold);
                return korvat::detail::mixture_loglik(cache.table(), nn, GG, pi, workers);
            });
    });
}

void gh_posterior(const double *mu, const double *alpha, const double *sigma, const double *ol,
                  const int *n, const int *p, const int *G, const double *pi, const double *x,
                  double *z, Workers threads) {
    // the host's column-major data read in place
    korvat::detail::host_memberships(n, p, G, sigma, z, [&](const double *const *table, double *W) {
        korvat::detail::gh_weights(korvat::detail::column_major_view(x, usize(*n)), mu, alpha, ol,
                                   table, usize(*n), usize(*G), usize(*p), 1, pi, W, nullptr,
                                   threads);
    });
}

void EMstepGH(double *mu, double *alpha, double *sigma, double *ol, const int *n, const int *p,
              const int *G, double *trace, const int *max_iter, const double *tol,
              const int *labels, double *pi, const int *power, const double *x, int *n_filled) {
    gh_fit(mu, alpha, sigma, ol, n, p, G, trace, max_iter, tol, labels, pi, power, x, n_filled, 1,
           korvat::detail::kGhKeptBudget);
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
