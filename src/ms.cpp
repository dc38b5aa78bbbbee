// MS and MSr families: multiple-scaled GH components, the product over rotated
// coordinates of univariate GH laws.  Density -> E-step -> log-likelihood ->
// orientation update -> M-step -> EM iteration -> drivers, and the shared core.
#include <algorithm>
#include <cmath>
#include <vector>

#include "detail.h"

namespace korvat {
namespace detail {

namespace {

// out (p x p) = transpose of the p x p column-major M.
void transpose_square(const double *M, size_t p, double *out) {
    for (size_t c = 0; c < p; ++c)
        for (size_t r = 0; r < p; ++r) out[c + r * p] = M[r + c * p];
}

}  // namespace

void rotate_observations(const double *gamma, const double *X, size_t n, size_t p, double *Y) {
    dgemm_nn(p, n, p, gamma, X, Y);
}

void ms_log_density(const double *x, DataLayout layout, const double *mu, const double *alpha,
                    const double *phi, const double *pairs, const double *gamma, size_t n,
                    size_t p, double *out, PerDimensionTriples *keep) {
    if (keep != nullptr) keep->valid = false;
    if (n == 0) return;
    std::vector<double> copy;
    const double *X = x;
    if (layout == DataLayout::column_major) {
        copy = observation_major(x, n, p);
        X = copy.data();
    }
    std::vector<double> Y(n * p), A(p);
    rotate_observations(gamma, X, n, p, Y.data());
    for (size_t j = 0; j < p; ++j) A[j] = alpha[j] * alpha[j] / phi[j] + pairs[2 * j];
    double T = 0.0;
    for (size_t j = 0; j < p; ++j) {
        const double omega = pairs[2 * j], lambda = pairs[2 * j + 1];
        T += (std::log(phi[j]) * (-0.5) - 0.9189385332046727) + (-log_bessel_k(omega, lambda));
        // no density without a positive normal concentration (-log K would be +inf)
        if (!positive_normal(omega)) T = nan_value();
    }
    // log K_nu_j(s_ij) from the Bessel triple, one dimension (one order) at a time
    std::vector<double> s(n), log_k(n * p);
    if (keep != nullptr) {
        keep->ratio.resize(n * p);
        keep->dlog.resize(n * p);
    }
    for (size_t j = 0; j < p; ++j) {
        interrupt_point();
        const double omega = pairs[2 * j], nu = pairs[2 * j + 1] - 0.5;
        for (size_t i = 0; i < n; ++i) {
            const double d = Y[i * p + j] - mu[j];
            const double b = d * d / phi[j] + omega;
            s[i] = std::sqrt(b * A[j]);
        }
        bessel_triples(nu, s.data(), n, log_k.data() + j * n,
                       keep ? keep->ratio.data() + j * n : nullptr,
                       keep ? keep->dlog.data() + j * n : nullptr,
                       triple_fallback(kGigP.derivative));
        for (size_t i = 0; i < n; ++i) log_k[j * n + i] -= s[i];
    }
    for (size_t i = 0; i < n; ++i) {
        const double *y = Y.data() + i * p;
        double R = 0.0;
        for (size_t j = 0; j < p; ++j) {
            const double omega = pairs[2 * j], nu = pairs[2 * j + 1] - 0.5;
            const double d = y[j] - mu[j];
            const double delta = d * d / phi[j];
            const double b = delta + omega;
            const double L = std::log(b) - std::log(A[j]);
            const double u = (nu * L) * 0.5;
            const double B = log_k[j * n + i];
            const double t = (d * alpha[j]) / phi[j];
            R += u + B + t;
        }
        out[i] = R + T;
    }
    if (keep != nullptr) keep->valid = true;
}

double weight_total(const double *w, size_t n) {
    double sw = 0.0;
    for (size_t i = 0; i < n; ++i) sw += w[i];
    return sw;
}

void orientation_traces(const double *Y, const OrientationWeights &c, const double *phi,
                        const double *alpha, const double *mu, size_t n, size_t p,
                        ObjectiveForm form, double *t1, double *t2) {
    const bool centred = form == ObjectiveForm::centred;
    double s1 = 0.0, s2 = 0.0;
    for (size_t j = 0; j < p; ++j) {
        const double aphi = alpha[j] / phi[j];
        double d1 = 0.0, d2 = 0.0;
        for (size_t i = 0; i < n; ++i) {
            const double y = Y[i * p + j];
            const double h = c.factor(i, j) / phi[j];
            if (centred) {
                const double u = y - mu[j];
                const double wu = c.w[i] * u;
                d1 += wu * (u * h);
                d2 += wu * aphi;
            } else {
                const double wy = c.w[i] * y;
                d1 += wy * (y * h);
                d2 += wy * (aphi + h * mu[j]);
            }
        }
        s1 += d1;
        s2 += d2;
    }
    *t1 = s1;
    *t2 = s2;
}

void orientation_cross_products(const double *X, const double *Y, const OrientationWeights &c,
                                const double *phi, const double *alpha, const double *mu,
                                size_t n, size_t p, double *A, double *B) {
    // WX: p x n column-major, column i = w_i x_i; YH and Gm: n x p column-major.
    std::vector<double> WX(n * p), YH(n * p), Gm(n * p);
    for (size_t i = 0; i < n; ++i)
        for (size_t a = 0; a < p; ++a) WX[i * p + a] = c.w[i] * X[i * p + a];
    for (size_t b = 0; b < p; ++b) {
        const double aphi = alpha[b] / phi[b];
        for (size_t i = 0; i < n; ++i) {
            const double h = c.factor(i, b) / phi[b];
            YH[i + b * n] = Y[i * p + b] * h;
            Gm[i + b * n] = aphi + h * mu[b];
        }
    }
    dgemm_nn(p, p, n, WX.data(), YH.data(), A);
    dgemm_nn(p, p, n, WX.data(), Gm.data(), B);
}

void weighted_scatter_about_zero(const double *X, const double *r, size_t n, size_t p, double *S) {
    if (p == 0) return;
    const std::vector<double> zero(p, 0.0);
    Covariance(static_cast<int>(n), static_cast<int>(p), X, r, zero.data(), S);
    const double total = weight_total(r, n);
    for (size_t k = 0; k < p * p; ++k) S[k] *= total;
}

void rotated_bound_transposed(const double *gamma, const double *S, size_t p, double *Q) {
    std::vector<double> GS(p * p);
    dgemm_nn(p, p, p, gamma, S, GS.data());
    transpose_square(GS.data(), p, Q);
}

void per_dimension_bound(const double *X, const OrientationWeights &c, const double *phi,
                         size_t n, size_t p, double *v) {
    std::vector<double> q(n);
    for (size_t i = 0; i < n; ++i) {
        double ss = 0.0;
        for (size_t k = 0; k < p; ++k) ss += X[i * p + k] * X[i * p + k];
        q[i] = ss * c.w[i];
    }
    for (size_t j = 0; j < p; ++j) {
        double s = 0.0;
        for (size_t i = 0; i < n; ++i) s += (c.factor(i, j) / phi[j]) * q[i];
        v[j] = s;
    }
}

void transposed_times_diagonal(const double *gamma, const double *d, size_t p, double *Q) {
    std::vector<double> Gt(p * p), D(p * p, 0.0);
    transpose_square(gamma, p, Gt.data());
    for (size_t j = 0; j < p; ++j) D[j + j * p] = d[j];
    dgemm_nn(p, p, p, Gt.data(), D.data(), Q);
}

bool orientation_candidate(double *F, size_t p, RowFlip flip, double *out) {
    if (p == 0) return true;
    for (size_t k = 0; k < p * p; ++k)
        if (!std::isfinite(F[k])) return false;
    const int P = static_cast<int>(p);
    std::vector<double> s(p), U(p * p), VT(p * p), V(p * p), Ut(p * p);
    if (svd_status(P, P, F, s.data(), U.data(), VT.data()) != 0) return false;
    transpose_square(VT.data(), p, V.data());
    transpose_square(U.data(), p, Ut.data());
    dgemm_nn(p, p, p, V.data(), Ut.data(), out);
    if (flip == RowFlip::none) return true;
    for (size_t k = 0; k < p; ++k) {
        const double d = out[k + k * p];
        const bool negate = flip == RowFlip::negative ? d < 0.0 : !(d >= 0.0);
        const double sign = negate ? -1.0 : 1.0;
        for (size_t c = 0; c < p; ++c) out[k + c * p] *= sign;
    }
    return true;
}

double orientation_objective(const double *gamma, const double *X, const double *phi,
                             const double *alpha, const double *mu, const double *w,
                             const double *E, size_t n, size_t p, ObjectiveForm form) {
    std::vector<double> Y(n * p);
    rotate_observations(gamma, X, n, p, Y.data());
    double t1 = 0.0, t2 = 0.0;
    orientation_traces(Y.data(), OrientationWeights{w, E, p, 1}, phi, alpha, mu, n, p, form, &t1,
                       &t2);
    return orientation_objective_from_traces(t1, t2, weight_total(w, n));
}

void update_orientation(const double *gamma, const double *X, const double *phi,
                        const double *alpha, const double *mu, const double *w,
                        const double *E, size_t n, size_t p, OrientationBound bound,
                        double *out) {
    if (p == 0) return;
    const OrientationWeights c{w, E, p, 1};
    std::vector<double> Y(n * p), A(p * p), B(p * p), Q(p * p);
    rotate_observations(gamma, X, n, p, Y.data());
    const double sw = weight_total(w, n);
    orientation_cross_products(X, Y.data(), c, phi, alpha, mu, n, p, A.data(), B.data());
    if (bound == OrientationBound::per_observation) {
        std::vector<double> r(n), S(p * p);
        for (size_t i = 0; i < n; ++i) {
            double m = c.factor(i, 0) / phi[0];
            for (size_t j = 1; j < p; ++j) {
                const double h = c.factor(i, j) / phi[j];
                if (h > m) m = h;
            }
            r[i] = m * w[i];
        }
        weighted_scatter_about_zero(X, r.data(), n, p, S.data());
        rotated_bound_transposed(gamma, S.data(), p, Q.data());
    } else {
        std::vector<double> v(p);
        per_dimension_bound(X, c, phi, n, p, v.data());
        transposed_times_diagonal(gamma, v.data(), p, Q.data());
    }
    std::vector<double> F(p * p);
    for (size_t k = 0; k < p * p; ++k) F[k] = ((A[k] - Q[k]) - B[k]) / sw;
    bool keep_old = !orientation_candidate(F.data(), p, RowFlip::negative, out);
    if (!keep_old) {
        const double o_new =
            orientation_objective(out, X, phi, alpha, mu, w, E, n, p, ObjectiveForm::centred);
        double t1 = 0.0, t2 = 0.0;
        orientation_traces(Y.data(), c, phi, alpha, mu, n, p, ObjectiveForm::centred, &t1, &t2);
        keep_old = !candidate_wins(o_new, orientation_objective_from_traces(t1, t2, sw));
    }
    if (keep_old) std::copy(gamma, gamma + p * p, out);
}

void location_skewness_update(const double *Y, const double *E, const double *w,
                              const double *m1, const double *m2, size_t n, size_t p,
                              double a, SkewnessGrouping grouping, double *mu, double *alpha) {
    const bool weight_first = grouping == SkewnessGrouping::weight_first;
    for (size_t j = 0; j < p; ++j) {
        double D = 0.0, sq = 0.0, sp = 0.0;
        for (size_t i = 0; i < n; ++i) {
            const double e = E[i * p + j], y = Y[i * p + j];
            const double Qij = (e * m1[j] - 1.0) * w[i];
            D += Qij;
            sq += y * Qij;
            sp += weight_first ? y * ((m2[j] - e) * w[i]) : (y * (m2[j] - e)) * w[i];
        }
        mu[j] = sq / D;
        alpha[j] = (sp * a) / D;
    }
}

void update_pair_twice(double *pair, double m1, double m2, double m3) {
    const double means[3] = {m1, m2, m3};
    updateol(pair, means, 2);
    updateol(pair, means, 2);
}

double pair_objective(double omega, double lambda, double m1, double m2, double m3) {
    return (lambda - 1.0) * m3 - 0.5 * omega * (m1 + m2) - log_bessel_k(omega, lambda);
}

void ms_mstep(const double *x, const double *gamma, const double *mu, const double *phi,
              const double *alpha, const double *pairs, const double *w, size_t n, size_t p,
              int a, int t, MStepVariant variant, double *mu_out, double *alpha_out,
              double *phi_out, double *gamma_out, double *pairs_out,
              const PerDimensionTriples *known) {
    if (p == 0) return;
    std::vector<double> ones;
    if (w == nullptr) {
        ones.assign(n, 1.0);
        w = ones.data();
    }
    const std::vector<double> X = observation_major(x, n, p);
    const int n_int = static_cast<int>(n), p_int = static_cast<int>(p);
    const size_t np = n * p;
    std::vector<double> Y(np), delta(np), EW(np), E1W(np), ElogW(np);
    rotate_observations(gamma, X.data(), n, p, Y.data());
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < p; ++j) {
            const double d = Y[i * p + j] - mu[j];
            delta[i * p + j] = (d * d) / phi[j];
        }
    per_dimension_moments(delta.data(), n, p, pairs, phi, alpha, EW.data(), E1W.data(),
                          ElogW.data(), known);
    interrupt_point();
    const OrientationBound bound =
        (t % 2 != 0) ? OrientationBound::per_observation : OrientationBound::per_dimension;
    update_orientation(gamma, X.data(), phi, alpha, mu, w, E1W.data(), n, p, bound, gamma_out);
    rotate_observations(gamma_out, X.data(), n, p, Y.data());

    // moment means (sum_i T_ij w_i) / sw, sw = sum_i w_i
    const double sw = weight_total(w, n);
    std::vector<double> m1(p), m2(p), m3(p), ybar(p);
    weightedmean(EW.data(), n_int, p_int, w, m1.data());
    weightedmean(E1W.data(), n_int, p_int, w, m2.data());
    weightedmean(ElogW.data(), n_int, p_int, w, m3.data());
    location_skewness_update(Y.data(), E1W.data(), w, m1.data(), m2.data(), n, p,
                             static_cast<double>(a), SkewnessGrouping::weight_first, mu_out,
                             alpha_out);
    weightedmean(Y.data(), n_int, p_int, w, ybar.data());
    for (size_t j = 0; j < p; ++j) {
        double s = 0.0;
        for (size_t i = 0; i < n; ++i) {
            const double d = Y[i * p + j] - mu_out[j];
            s += ((d * d) * E1W[i * p + j]) * w[i];
        }
        const double V = s / sw;
        const double gap = ybar[j] - mu_out[j];
        phi_out[j] =
            floor_scale(alpha_out[j] * alpha_out[j] * m1[j] + (V - (gap + gap) * alpha_out[j]));
    }
    for (size_t j = 0; j < p; ++j) {
        double pair[2] = {pairs[2 * j], pairs[2 * j + 1]};
        if (variant.omega_through_log) pair[0] = std::exp(std::log(pair[0]));
        update_pair_twice(pair, m1[j], m2[j], m3[j]);
        if (variant.index_bound && 1.0 > pair[1]) pair[1] = 1.0;
        // the bounded pair is not the maximiser of the pair's part of the expected
        // complete-data log-likelihood: under the pair guard it must not lower that part
        const double omega = pairs[2 * j], lambda = pairs[2 * j + 1];
        if (variant.pair_guard == PairGuard::objective && (!variant.index_bound || lambda >= 1.0) &&
            !(pair_objective(pair[0], pair[1], m1[j], m2[j], m3[j]) >=
              pair_objective(omega, lambda, m1[j], m2[j], m3[j]))) {
            pair[0] = omega;
            pair[1] = lambda;
        }
        pairs_out[2 * j] = pair[0];
        pairs_out[2 * j + 1] = pair[1];
    }
}

namespace {

// n x G observation-major table of component log-densities (column g from component g).
void ms_component_logdensities(const double *x, DataLayout layout, const double *mu,
                               const double *alpha, const double *const *pairs,
                               const double *const *gammas, const double *phi, size_t n,
                               size_t p, size_t G, double *L) {
    std::vector<double> col(n);
    for (size_t g = 0; g < G; ++g) {
        ms_log_density(x, layout, mu + g * p, alpha + g * p, phi + g * p, pairs[g], gammas[g], n,
                       p, col.data());
        for (size_t i = 0; i < n; ++i) L[i * G + g] = col[i];
    }
}

using MsColumns = ColumnCache<PerDimensionTriples>;

// Columns g0..g1-1 of the cache current at the present parameters (host column-major x).
void refresh_columns(MsColumns &cache, const double *x, const double *mu, const double *alpha,
                     const double *const *pairs, const double *const *gammas,
                     const double *phi, size_t n, size_t p, size_t g0, size_t g1) {
    for (size_t g = g0; g < g1; ++g) {
        interrupt_point();
        const double *m = mu + g * p, *a = alpha + g * p, *f = phi + g * p;
        cache.refresh(g,
                      parameter_copy({{m, p}, {a, p}, {f, p}, {pairs[g], 2 * p},
                                      {gammas[g], p * p}}),
                      [&](double *column, PerDimensionTriples &kept) {
                          ms_log_density(x, DataLayout::column_major, m, a, f, pairs[g],
                                         gammas[g], n, p, column, &kept);
                      });
    }
}

void ms_weights(const double *x, DataLayout layout, const double *mu, const double *alpha,
                const double *const *pairs, const double *const *gammas, const double *phi,
                size_t n, size_t G, size_t p, int power, const double *pi, double *W) {
    std::vector<double> L(n * G);
    ms_component_logdensities(x, layout, mu, alpha, pairs, gammas, phi, n, p, G, L.data());
    normalise_rows(L.data(), n, G, pi, power, Normalise::unshifted, W);
}

// llikMS: sum_i log(sum_g exp(l_ig) pi_g) on the host's column-major data.
double ms_loglik(const double *x, const double *mu, const double *alpha,
                 const double *const *pairs, const double *const *gammas, const double *phi,
                 size_t n, size_t p, size_t G, const double *pi) {
    std::vector<double> L(n * G);
    ms_component_logdensities(x, DataLayout::column_major, mu, alpha, pairs, gammas, phi, n, p, G,
                              L.data());
    return mixture_loglik(L.data(), n, G, pi);
}

// Whether an iteration may keep an update that lowers the log-likelihood.
enum class Guard {
    none,          // every update is taken
    keep_previous, // a component update that lowers the log-likelihood is undone
    retry          // an iteration that lowers it is made again from its start with the
                   // pair guard, and undone if it still lowers it
};

// Which EM iteration: MS recomputes the weights before every component's M-step, writes
// separate outputs and undoes a component update that lowers the log-likelihood; MSr
// weighs once per iteration, updates in place and retries an iteration that lowers it.
struct IterationVariant {
    bool weights_per_component;
    MStepVariant mstep;
    Guard guard;
};

// The mixture log-likelihood raises with every EM iteration only with ordinary posterior
// weights: weight exponent 1 and no labelled observation.
bool loglik_guarded(int power, const int *labels, size_t n) {
    if (power != 1) return false;
    for (size_t i = 0; labels != nullptr && i < n; ++i)
        if (labels[i] > 0) return false;
    return true;
}

// One EM sweep over the components; pi_g = (sum_i Z_ig) / n over the last weights.  The
// weights come from the cache's columns of component log-densities, each evaluated again
// only when its component's parameters changed (so every weights matrix equals one formed
// from scratch), and each M-step takes its component's Bessel triples from its column.
// Under the guard the log-likelihood from the columns is compared before and after each
// update (for the last component at the new proportions, which do not lower it): an
// update that lowers it, or makes it NaN, is undone and the component keeps its previous
// parameters (and its column is made again at them).  The guard applies with weight
// exponent 1 and no labelled observation.  Without a cache a local one serves the sweep.
void ms_iteration(const double *x, double *const *gammas, double *mu, double *phi,
                  double *alpha, double *const *pairs, size_t n, size_t p, size_t G,
                  double *pi, int power, const int *labels, int t, IterationVariant variant,
                  MsColumns *cache = nullptr) {
    const bool guard = variant.guard == Guard::keep_previous && loglik_guarded(power, labels, n);
    std::vector<double> Z(n * G), w(n), m(p), f(p), a(p), m_o(p), a_o(p), f_o(p),
        g_o(p * p), pr_o(2 * p), pi_new(G), old_gamma, old_pairs;
    MsColumns local(cache != nullptr ? 0 : n, cache != nullptr ? 0 : G);
    MsColumns &columns = cache != nullptr ? *cache : local;
    for (size_t g = 0; g < G; ++g) {
        if (g == 0 || variant.weights_per_component) {
            refresh_columns(columns, x, mu, alpha, pairs, gammas, phi, n, p, 0, G);
            normalise_rows(columns.table(), n, G, pi, power, Normalise::unshifted, Z.data());
            combinewk1(Z.data(), static_cast<int>(n), static_cast<int>(G), labels);
        } else {
            // the weights stay; component g's column (unchanged since they were made) is current
            refresh_columns(columns, x, mu, alpha, pairs, gammas, phi, n, p, g, g + 1);
        }
        interrupt_point();
        std::copy(mu + g * p, mu + g * p + p, m.begin());
        std::copy(phi + g * p, phi + g * p + p, f.begin());
        std::copy(alpha + g * p, alpha + g * p + p, a.begin());
        for (size_t i = 0; i < n; ++i) w[i] = Z[i * G + g];
        ms_mstep(x, gammas[g], m.data(), f.data(), a.data(), pairs[g], w.data(), n, p, power, t,
                 variant.mstep, m_o.data(), a_o.data(), f_o.data(), g_o.data(), pr_o.data(),
                 &columns.kept(g));
        const bool last = g + 1 == G;
        const double *pi_cmp = pi;
        double before = 0.0;
        if (guard) {
            if (last) {
                mixing_proportions(Z.data(), static_cast<int>(n), G, pi_new.data());
                pi_cmp = pi_new.data();
            }
            before = mixture_loglik(columns.table(), n, G, pi_cmp);
            old_gamma.assign(gammas[g], gammas[g] + p * p);
            old_pairs.assign(pairs[g], pairs[g] + 2 * p);
        }
        std::copy(f_o.begin(), f_o.end(), phi + g * p);
        std::copy(m_o.begin(), m_o.end(), mu + g * p);
        std::copy(a_o.begin(), a_o.end(), alpha + g * p);
        std::copy(pr_o.begin(), pr_o.end(), pairs[g]);
        std::copy(g_o.begin(), g_o.end(), gammas[g]);
        if (!guard) continue;
        refresh_columns(columns, x, mu, alpha, pairs, gammas, phi, n, p, g, g + 1);
        const double after = mixture_loglik(columns.table(), n, G, pi_cmp);
        if (std::isnan(before) || after >= before) continue;
        std::copy(f.begin(), f.end(), phi + g * p);
        std::copy(m.begin(), m.end(), mu + g * p);
        std::copy(a.begin(), a.end(), alpha + g * p);
        std::copy(old_pairs.begin(), old_pairs.end(), pairs[g]);
        std::copy(old_gamma.begin(), old_gamma.end(), gammas[g]);
        refresh_columns(columns, x, mu, alpha, pairs, gammas, phi, n, p, g, g + 1);
    }
    mixing_proportions(Z.data(), static_cast<int>(n), G, pi);
}

constexpr IterationVariant kIterationMS{true, kMStepMS, Guard::keep_previous};
constexpr IterationVariant kIterationMSr{false, kMStepMSr, Guard::retry};

// The parameters an iteration changes, to make it again from its start.
struct MsState {
    std::vector<double> mu, phi, alpha, pi, pairs, gammas;
    MsState(const double *m, const double *f, const double *a, const double *pr,
            const double *const *pairs_tab, const double *const *gammas_tab, size_t p, size_t G)
        : mu(m, m + G * p), phi(f, f + G * p), alpha(a, a + G * p), pi(pr, pr + G) {
        for (size_t g = 0; g < G; ++g) {
            pairs.insert(pairs.end(), pairs_tab[g], pairs_tab[g] + 2 * p);
            gammas.insert(gammas.end(), gammas_tab[g], gammas_tab[g] + p * p);
        }
    }
    void restore(double *m, double *f, double *a, double *pr, double *const *pairs_tab,
                 double *const *gammas_tab, size_t p, size_t G) const {
        std::copy(mu.begin(), mu.end(), m);
        std::copy(phi.begin(), phi.end(), f);
        std::copy(alpha.begin(), alpha.end(), a);
        std::copy(pi.begin(), pi.end(), pr);
        for (size_t g = 0; g < G; ++g) {
            std::copy(pairs.begin() + g * 2 * p, pairs.begin() + (g + 1) * 2 * p, pairs_tab[g]);
            std::copy(gammas.begin() + g * p * p, gammas.begin() + (g + 1) * p * p, gammas_tab[g]);
        }
    }
};

void ms_driver(double *mu, double *phi, double *alpha, double *ol_ms, double *gamma,
               const double *x, double *trace, const int *max_iter, const int *n, const int *p,
               const int *G, const double *tol, const int *labels, double *pi, const int *power,
               int *n_filled, IterationVariant variant) {
    if (!fit_sizes_valid(*n, *p, *G)) {
        *n_filled = 3;
        return;
    }
    const size_t nn = usize(*n), pp = usize(*p), GG = usize(*G);
    const int a = *power;
    Driver driver(trace, *max_iter, *tol, n_filled);
    driver.run([&](Driver &d) {
        double **pairs = d.blocks(ol_ms, GG, 2 * pp).table();
        double **gammas = d.blocks(gamma, GG, pp * pp).table();
        d.watch(mu, GG * pp);
        d.watch(phi, GG * pp);
        d.watch(alpha, GG * pp);
        d.watch(pi, GG);
        // the log-likelihood's columns serve the next iteration's first weights
        MsColumns cache(nn, GG);
        const bool retry = variant.guard == Guard::retry && loglik_guarded(a, labels, nn);
        auto loglik_now = [&] {
            refresh_columns(cache, x, mu, alpha, pairs, gammas, phi, nn, pp, 0, GG);
            return mixture_loglik(cache.table(), nn, GG, pi);
        };
        d.loop(
            [&](int t) {
                if (!retry) {
                    ms_iteration(x, gammas, mu, phi, alpha, pairs, nn, pp, GG, pi, a, labels, t,
                                 variant, &cache);
                    return;
                }
                // an iteration that lowers the log-likelihood is made again with the pair
                // guard (every sub-step then raises the expected complete-data
                // log-likelihood), and undone if it still lowers it
                const double before = loglik_now();
                const MsState start(mu, phi, alpha, pi, pairs, gammas, pp, GG);
                ms_iteration(x, gammas, mu, phi, alpha, pairs, nn, pp, GG, pi, a, labels, t,
                             variant, &cache);
                if (std::isnan(before) || loglik_now() >= before) return;
                start.restore(mu, phi, alpha, pi, pairs, gammas, pp, GG);
                IterationVariant guarded = variant;
                guarded.mstep.pair_guard = PairGuard::objective;
                ms_iteration(x, gammas, mu, phi, alpha, pairs, nn, pp, GG, pi, a, labels, t,
                             guarded, &cache);
                if (loglik_now() >= before) return;
                start.restore(mu, phi, alpha, pi, pairs, gammas, pp, GG);
            },
            loglik_now);
    });
}

}  // namespace
}  // namespace detail
}  // namespace korvat

namespace kd = korvat::detail;
using kd::size_t;
using kd::usize;

namespace korvat {
namespace detail {

void dmsghypMS(const double *x, const double *mu, const double *alpha, const double *pairs,
               const double *gamma, const double *phi, double *out, int n, int p) {
    kd::ms_log_density(x, kd::DataLayout::column_major, mu, alpha, phi, pairs, gamma, usize(n),
                       usize(p), out);
}

void weightsMS(const double *x, const double *mu, const double *alpha, const double *const *pairs,
               const double *const *gammas, const double *phi, int n, int G, int p, int power,
               const double *pi, double *W) {
    kd::ms_weights(x, kd::DataLayout::column_major, mu, alpha, pairs, gammas, phi, usize(n),
                   usize(G), usize(p), power, pi, W);
}

double llikMS(const double *x, const double *mu, const double *alpha, const double *const *pairs,
              const double *const *gammas, const double *phi, int n, int p, int G,
              const double *pi) {
    return kd::ms_loglik(x, mu, alpha, pairs, gammas, phi, usize(n), usize(p), usize(G), pi);
}

void MAPMS(const double *x, const double *mu, const double *alpha, const double *const *pairs,
           const double *const *gammas, const double *phi, int n, int G, int p, int /*unused*/,
           const double *pi, const int *labels, int *out) {
    const size_t nn = usize(n), GG = usize(G);
    std::vector<double> W(nn * GG);
    kd::ms_weights(x, kd::DataLayout::column_major, mu, alpha, pairs, gammas, phi, nn, GG,
                   usize(p), 1, pi, W.data());
    combinewk1(W.data(), n, G, labels);
    kd::map_rows(W.data(), nn, GG, out);
}

double objgamMS(const double *gamma, const double *X, const double *phi, const double *alpha,
                const double *mu, const double *w, const double *E, int n, int p) {
    return kd::orientation_objective(gamma, X, phi, alpha, mu, w, E, usize(n), usize(p));
}

void updategam1MS(const double *gamma, const double *X, const double *phi, const double *alpha,
                  const double *mu, const double *w, const double *E, double *out, int n, int p) {
    kd::update_orientation(gamma, X, phi, alpha, mu, w, E, usize(n), usize(p),
                           kd::OrientationBound::per_observation, out);
}

void updategam2MS(const double *gamma, const double *X, const double *phi, const double *alpha,
                  const double *mu, const double *w, const double *E, double *out, int n, int p) {
    kd::update_orientation(gamma, X, phi, alpha, mu, w, E, usize(n), usize(p),
                           kd::OrientationBound::per_dimension, out);
}

void updatemaScplpMS(const double *x, const double *gamma, const double *mu, const double *phi,
                     const double *alpha, const double *pairs, const double *w, int n, int p,
                     double *mu_out, double *alpha_out, double *phi_out, double *gamma_out,
                     double *pairs_out, int a, int t) {
    kd::ms_mstep(x, gamma, mu, phi, alpha, pairs, w, usize(n), usize(p), a, t, kd::kMStepMS,
                 mu_out, alpha_out, phi_out, gamma_out, pairs_out);
}

void updatemaScplpMSr(const double *x, double *gamma, double *mu, double *phi, double *alpha,
                      double *pairs, const double *w, int n, int p, int a, int t) {
    const size_t pp = usize(p);
    if (pp == 0) return;
    std::vector<double> m(pp), al(pp), f(pp), g(pp * pp), pr(2 * pp);
    kd::ms_mstep(x, gamma, mu, phi, alpha, pairs, w, usize(n), pp, a, t, kd::kMStepMSr, m.data(),
                 al.data(), f.data(), g.data(), pr.data());
    std::copy(pr.begin(), pr.end(), pairs);
    std::copy(f.begin(), f.end(), phi);
    std::copy(m.begin(), m.end(), mu);
    std::copy(al.begin(), al.end(), alpha);
    std::copy(g.begin(), g.end(), gamma);
}

void EMgrstepMS(const double *x, double *const *gammas, double *mu, double *phi, double *alpha,
                double *const *pairs, int n, int p, int G, double *pi, int power,
                const int *labels, int t) {
    kd::ms_iteration(x, gammas, mu, phi, alpha, pairs, usize(n), usize(p), usize(G), pi, power,
                     labels, t, kd::kIterationMS);
}

void EMgrstepMSr(const double *x, double *mu, double *phi, double *alpha, double *const *pairs,
                 double *const *gammas, int n, int p, int G, double *pi, int power,
                 const int *labels, int t) {
    kd::ms_iteration(x, gammas, mu, phi, alpha, pairs, usize(n), usize(p), usize(G), pi, power,
                     labels, t, kd::kIterationMSr);
}

void EMstepMS(double *mu, double *phi, double *alpha, double *ol_ms, double *gamma,
              const double *x, double *trace, const int *max_iter, const int *n, const int *p,
              const int *G, const double *tol, const int *labels, double *pi, const int *power,
              int *n_filled) {
    kd::ms_driver(mu, phi, alpha, ol_ms, gamma, x, trace, max_iter, n, p, G, tol, labels, pi,
                  power, n_filled, kd::kIterationMS);
}

void EMstepSr(double *mu, double *phi, double *alpha, double *ol_ms, double *gamma,
              const double *x, double *trace, const int *max_iter, const int *n, const int *p,
              const int *G, const double *tol, const int *labels, double *pi, const int *power,
              int *n_filled) {
    kd::ms_driver(mu, phi, alpha, ol_ms, gamma, x, trace, max_iter, n, p, G, tol, labels, pi,
                  power, n_filled, kd::kIterationMSr);
}

void posteriorMS(const double *mu, const double *phi, const double *alpha, const double *ol_ms,
                 const double *gamma, const int *n, const int *p, const int *G, const double *pi,
                 const double *x, double *z) {
    // the orientation blocks are p x p: they travel as the host posterior's block table
    kd::host_posterior(n, p, G, x, gamma, z, [&](const double *xo, const double *const *gammas,
                                                 double *W) {
        const size_t pp = usize(*p), GG = usize(*G);
        std::vector<const double *> pairs(GG);
        for (size_t g = 0; g < GG; ++g) pairs[g] = ol_ms + g * 2 * pp;
        kd::ms_weights(xo, kd::DataLayout::observation_major, mu, alpha, pairs.data(), gammas, phi,
                       usize(*n), GG, pp, 1, pi, W);
    });
}

void logdensityMS(const double *mu, const double *phi, const double *alpha, const double *ol_ms,
                  const double *gamma, const int *n, const int *p, const int *G, const double *x,
                  double *L) {
    kd::host_posterior(n, p, G, x, gamma, L, [&](const double *xo, const double *const *gammas,
                                                 double *W) {
        const size_t nn = usize(*n), pp = usize(*p), GG = usize(*G);
        std::vector<double> l(nn);
        for (size_t g = 0; g < GG; ++g) {
            kd::ms_log_density(xo, kd::DataLayout::observation_major, mu + g * pp, alpha + g * pp,
                               phi + g * pp, ol_ms + g * 2 * pp, gammas[g], nn, pp, l.data());
            for (size_t i = 0; i < nn; ++i) W[i * GG + g] = l[i];
        }
    });
}

}  // namespace detail
}  // namespace korvat
