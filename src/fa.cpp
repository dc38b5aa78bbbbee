// FA family: mixtures of generalized hyperbolic factor analysers, Sigma_g = L_g L_g' + Psi_g.
// Density, E-step, log-likelihood and labelling on the stored scale matrices; the latent
// moments; the two M-step stages (location, skewness and (omega, lambda) with Sigma fixed,
// then loadings, error variances and Sigma); one EM iteration; the driver.  The density,
// the latent moments and the location and skewness updates are the GH family's core.
#include <algorithm>
#include <cmath>
#include <vector>

#include "detail.h"
#include "drivers.h"
#include "fa.h"
#include "parallel.h"
#include "sums.h"

using korvat::detail::Workers;

namespace {

using korvat::detail::size_t;
using korvat::detail::usize;
using korvat::detail::DataView;
using korvat::detail::dgemm_nn;
using korvat::detail::factor_score_sums;
// the bodies of the exported routines, never the exported symbols
using korvat::detail::combinewk1;
using korvat::detail::gigFA;
using korvat::detail::ginv;
using korvat::detail::updateolU;

using korvat::detail::kFaDensity;

// Weights matrix of the FA E-step into W (n x G, observation-major).
void fa_weights(const DataView &x, const double *mu, const double *alpha, const double *ol,
                const double *const *sigma, size_t n, size_t G, size_t p, int power,
                const double *pi, double *W, Workers threads = 1) {
    std::vector<double> L(n * G);
    korvat::detail::component_log_densities(x, mu, alpha, ol, sigma, n, p, G, kFaDensity,
                                            L.data(), nullptr, 0, G, threads);
    korvat::detail::normalise_rows(L.data(), n, G, pi, power,
                                   korvat::detail::Normalise::unshifted_inf1, W, nullptr, threads);
}

// Explicit transposed copy: out (cols x rows, column-major) = A' for A rows x cols column-major.
std::vector<double> transposed(const double *A, size_t rows, size_t cols) {
    std::vector<double> out(rows * cols);
    for (size_t c = 0; c < cols; ++c)
        for (size_t r = 0; r < rows; ++r) out[c + r * cols] = A[r + c * rows];
    return out;
}

constexpr korvat::detail::LatentForm kFaLatent{true, korvat::detail::kGigFA};

// What both M-step stages start from: the weight column (a missing column is weight 1 for
// every observation) and the latent moment rows at the incoming Sigma, from the quadratic
// forms of the last E-step when they belong to this Sigma and mu.
struct StageInput {
    const double *w;                   // the weight column, or null
    std::vector<double> ones, moments;  // weight 1 everywhere when there is no column
    const double *z() const { return w != nullptr ? w : ones.data(); }
};
StageInput stage_input(const DataView &x, size_t n, size_t p, const double *mu,
                       const double *alpha, const double *pair, const double *sigma,
                       const double *w, const korvat::detail::QuadraticForms *known,
                       Workers threads = 1) {
    return StageInput{w, w != nullptr ? std::vector<double>() : std::vector<double>(n, 1.0),
                      korvat::detail::component_moments(x, n, p, mu, alpha, pair, sigma, known,
                                                        kFaLatent, threads)};
}

// updatemaScplM1 (q is not used), from the forms of the last E-step when known.
void fa_first_stage(const DataView &x, size_t n, size_t p, const double *mu, const double *alpha,
                    double *mu_new, double *alpha_new, const double *w, const double *pair,
                    double *pair_new, int power, const double *sigma,
                    const korvat::detail::QuadraticForms *known, Workers threads = 1) {
    const StageInput in = stage_input(x, n, p, mu, alpha, pair, sigma, w, known, threads);
    double means[3];
    korvat::detail::location_skewness_update(x, n, p, in.moments.data(), in.z(),
                                             static_cast<double>(power), means, mu_new,
                                             alpha_new, threads);
    double local[2] = {pair[0], pair[1]};
    updateolU(local, means, 2);
    updateolU(local, means, 2);
    pair_new[0] = local[0];
    pair_new[1] = local[1];
}

// Loadings, error variances and scale matrix of one component from the expected
// complete-data log-likelihood with latent factor scores U | x, W ~ N(beta r, W (I - beta L)):
//   Theta = T (I - L' B) + T B' S B,  L_new' = Theta^+ N,
//   psi_j = S_jj + (2/T) (L s1 a' - L N1)_jj + (1/T) (L Theta L')_jj   (incoming L),
//   raised to the scale floor when below it,
// B = Sigma~^{-1} L with Sigma~^{-1} the Woodbury inverse of L L' + Psi.
// From the forms of the last E-step when known; the weight exponent is not used.
void fa_second_stage(const DataView &x, int n, int p, int q, const double *mu,
                     const double *alpha, const double *w, const double *pair, double *sigma,
                     double *loadings, double *psi, const korvat::detail::QuadraticForms *known,
                     Workers threads = 1) {
    const size_t nn = usize(n), pp = usize(p), qq = usize(q);
    if (pp == 0) return;
    // a q x q matrix that cannot be pseudo-inverted (not finite): NaN outputs, Psi diagonal
    const auto fail = [&] {
        const double nan = korvat::detail::nan_value();
        std::fill(sigma, sigma + pp * pp, nan);
        std::fill(loadings, loadings + qq * pp, nan);
        for (size_t c = 0; c < pp; ++c)
            for (size_t r = 0; r < pp; ++r) psi[r + c * pp] = r == c ? nan : 0.0;
    };

    // latent moments at the incoming Sigma
    const StageInput in = stage_input(x, nn, pp, mu, alpha, pair, sigma, w, known, threads);
    const double *z = in.z();
    const std::vector<double> &moments = in.moments;
    double means[3];
    const double T = korvat::detail::moment_means(moments.data(), z, nn, means, threads);
    const double abar = means[0], bbar = means[1];

    // projection from the incoming factor structure; Lt = L' (q x p) is the stored block
    const double *Lt = loadings;
    const std::vector<double> L = transposed(Lt, qq, pp);  // p x q
    std::vector<double> Pinv(pp * pp, 0.0);
    for (size_t j = 0; j < pp; ++j) Pinv[j * (pp + 1)] = 1.0 / psi[j * (pp + 1)];
    std::vector<double> PinvL(pp * qq), M(qq * qq), Minv(qq * qq), LtPinv(qq * pp),
        beta(qq * pp), PinvLbeta(pp * pp), Stinv(pp * pp), B(pp * qq);
    dgemm_nn(pp, qq, pp, Pinv.data(), L.data(), PinvL.data());
    dgemm_nn(qq, qq, pp, Lt, PinvL.data(), M.data());
    for (size_t c = 0; c < qq; ++c)
        for (size_t r = 0; r < qq; ++r) M[r + c * qq] = (r == c ? 1.0 : 0.0) + M[r + c * qq];
    if (ginv(q, q, M.data(), Minv.data()) != 0) return fail();
    dgemm_nn(qq, pp, pp, Lt, Pinv.data(), LtPinv.data());
    dgemm_nn(qq, pp, qq, Minv.data(), LtPinv.data(), beta.data());
    dgemm_nn(pp, pp, qq, PinvL.data(), beta.data(), PinvLbeta.data());
    for (size_t k = 0; k < pp * pp; ++k) Stinv[k] = Pinv[k] - PinvLbeta[k];
    dgemm_nn(pp, qq, pp, Stinv.data(), L.data(), B.data());

    // the sums of the factor scores U1 = R1 B, U2 = R2 B over the observations
    std::vector<double> N1(qq * pp), N2(qq * pp), s1(qq);
    factor_score_sums(x, nn, pp, qq, mu, alpha, moments.data(), z, B.data(), N1.data(),
                      N2.data(), s1.data(), threads);

    // weighted scatter S of the generalized hyperbolic M-step about mu: S0 the scatter with
    // weights |b_i w_i| normalised by their sum Sb, d = xbar - mu with xbar_j = (sum_i x_ij w_i) / T
    const double one = 1.0;
    std::vector<korvat::detail::SumTerm> terms{{&one, 0, 1}};
    for (size_t j = 0; j < pp; ++j) terms.push_back({x.x + j * x.col, x.row, 0});
    std::vector<double> sums(pp + 1), S0(pp * pp), S(pp * pp), d(pp);
    const double *Md = moments.data();
    const auto bw = [Md, z](size_t i) { return std::fabs(Md[3 * i + 1] * z[i]); };
    korvat::detail::observation_sums(
        terms, nn, [z, &bw](size_t i, double *f) { f[0] = z[i]; f[1] = bw(i); }, sums.data(),
        threads);
    korvat::detail::weighted_scatter_of(nn, pp, x, bw, sums[0], mu, S0.data(), threads);
    for (size_t j = 0; j < pp; ++j) d[j] = sums[j + 1] / T - mu[j];
    for (size_t c = 0; c < pp; ++c)
        for (size_t r = 0; r < pp; ++r)
            S[r + c * pp] = (bbar * S0[r + c * pp] - (alpha[c] * d[r] + d[c] * alpha[r])) +
                            abar * alpha[r] * alpha[c];

    // second-moment matrix of the scores
    const std::vector<double> Bt = transposed(B.data(), pp, qq);
    std::vector<double> C1(qq * qq), SB(pp * qq), C3(qq * qq), Theta(qq * qq);
    dgemm_nn(qq, qq, pp, Lt, B.data(), C1.data());
    dgemm_nn(pp, qq, pp, S.data(), B.data(), SB.data());
    dgemm_nn(qq, qq, pp, Bt.data(), SB.data(), C3.data());
    for (size_t c = 0; c < qq; ++c)
        for (size_t r = 0; r < qq; ++r) {
            const size_t k = r + c * qq;
            Theta[k] = (T * (r == c ? 1.0 : 0.0) - C1[k] * T) + C3[k] * T;
        }

    // new loadings: Lnew' = Theta^+ (N1 - N2)
    std::vector<double> N(qq * pp), Thinv(qq * qq), Lnew_t(qq * pp);
    for (size_t k = 0; k < qq * pp; ++k) N[k] = N1[k] - N2[k];
    if (ginv(q, q, Theta.data(), Thinv.data()) != 0) return fail();
    dgemm_nn(qq, pp, qq, Thinv.data(), N.data(), Lnew_t.data());

    // new error variances with the incoming loadings
    std::vector<double> s1a(qq * pp), P1(pp * pp), P2(pp * pp), LTheta(pp * qq), P3(pp * pp),
        psi_new(pp);
    for (size_t c = 0; c < pp; ++c)
        for (size_t r = 0; r < qq; ++r) s1a[r + c * qq] = s1[r] * alpha[c];
    dgemm_nn(pp, pp, qq, L.data(), N1.data(), P1.data());
    dgemm_nn(pp, pp, qq, L.data(), s1a.data(), P2.data());
    dgemm_nn(pp, qq, qq, L.data(), Theta.data(), LTheta.data());
    dgemm_nn(pp, pp, qq, LTheta.data(), Lt, P3.data());
    for (size_t j = 0; j < pp; ++j) {
        const size_t k = j * (pp + 1);
        psi_new[j] = (S[k] + (2.0 / T) * (P2[k] - P1[k])) + (1.0 / T) * P3[k];
    }
    // an error variance never falls below the floor of every fitted scale (NaN stays NaN)
    for (size_t j = 0; j < pp; ++j) psi_new[j] = korvat::detail::floor_scale(psi_new[j]);

    // outputs: Sigma = Lnew Lnew' + diag(psi_new), then the loadings, then Psi
    const std::vector<double> Lnew = transposed(Lnew_t.data(), qq, pp);
    std::vector<double> LLt(pp * pp);
    dgemm_nn(pp, pp, qq, Lnew.data(), Lnew_t.data(), LLt.data());
    for (size_t c = 0; c < pp; ++c)
        for (size_t r = 0; r < pp; ++r)
            sigma[r + c * pp] = LLt[r + c * pp] + (r == c ? psi_new[r] : 0.0);
    for (size_t k = 0; k < qq * pp; ++k) loadings[k] = Lnew_t[k];
    for (size_t c = 0; c < pp; ++c)
        for (size_t r = 0; r < pp; ++r) psi[r + c * pp] = r == c ? psi_new[r] : 0.0;
}

// True when some observation has a positive weight in the column.
bool has_weight(const double *w, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (w[i] > 0.0) return true;
    return false;
}

// EMgrstepFA.  Between two E-steps only the components whose parameters changed get new
// log-densities: after the first stage of component g, component g (new location, skewness
// and pair) and component g - 1 (new scale matrix from its second stage); every other
// column of the cache holds what a new evaluation would give.  Each stage takes the
// quadratic forms and triples of the E-step just before it, made at the scale matrix and
// location it uses.  With a cache, the first E-step takes the columns the log-likelihood
// left at the current parameters.
void fa_iteration(const DataView &x, int n, size_t p, size_t G, int power, int q,
                  const int *labels, double *mu, double *alpha, double *ol,
                  double *const *sigma, double *const *loadings, double *const *psi,
                  double *pi, korvat::detail::GhColumns *cache = nullptr, Workers threads = 1,
                  korvat::detail::GhKeep hold = korvat::detail::GhKeep::forms) {
    const size_t nn = usize(n);
    std::vector<double> W(nn * G), column(nn), m(p), a(p), m_new(p), a_new(p);
    korvat::detail::GhColumns local(cache != nullptr ? 0 : nn, cache != nullptr ? 0 : G);
    korvat::detail::GhColumns &columns = cache != nullptr ? *cache : local;
    // E-step with the current parameters of every component; labelled rows clamped
    auto estep = [&] {
        korvat::detail::refresh_gh_columns(columns, x, mu, alpha, ol, sigma, nn, p, G, kFaDensity,
                                           threads, hold);
        korvat::detail::normalise_rows(columns.table(), nn, G, pi, power,
                                       korvat::detail::Normalise::unshifted_inf1, W.data(),
                                       nullptr, threads);
        if (labels != nullptr) combinewk1(W.data(), n, static_cast<int>(G), labels);
    };
    estep();
    for (size_t g = 0; g < G; ++g) {
        double pair[2], pair_new[2];
        korvat::detail::load_component(mu, alpha, ol, g, p, m.data(), a.data(), pair);
        korvat::detail::weight_column(W.data(), nn, G, g, column.data());
        // a component without weight on any observation (every posterior underflowed to 0)
        // has no data for its update: it keeps its parameters and its proportion goes to
        // 0, a collapse the fit reports (the update would divide by the zero weight)
        if (!has_weight(column.data(), nn)) continue;
        fa_first_stage(x, nn, p, m.data(), a.data(), m_new.data(), a_new.data(), column.data(),
                       pair, pair_new, power, sigma[g], &columns.kept(g), threads);
        korvat::detail::store_component(mu, alpha, ol, g, p, m_new.data(), a_new.data(),
                                        pair_new);
        estep();  // the second stage sees the first stage's results
        korvat::detail::weight_column(W.data(), nn, G, g, column.data());
        fa_second_stage(x, n, static_cast<int>(p), q, m_new.data(), a_new.data(), column.data(),
                        pair_new, sigma[g], loadings[g], psi[g], &columns.kept(g), threads);
    }
    if (G > 0) korvat::detail::mixing_proportions(W.data(), n, G, pi);
}

}  // namespace

namespace korvat {
namespace detail {

namespace {

// Row i's centred values d_j = x_ij - mu_j and scores u1 = B' r1, u2 = B' r2 (each a sum over
// j in order from 0.0), r1_j = d_j - alpha_j a_i, r2_j = d_j b_i - alpha_j; a score is NaN
// where its r1 (r2) or its column of B (b_bad) has a value that is not finite.
void row_scores(const DataView &x, size_t i, size_t p, size_t q, const double *mu,
                const double *alpha, double ai, double bi, const double *B,
                const unsigned char *b_bad, double *d, double *r1, double *r2, double *u1,
                double *u2) {
    bool bad1 = false, bad2 = false;
    for (size_t j = 0; j < p; ++j) {
        d[j] = x.at(i, j) - mu[j];
        r1[j] = d[j] - alpha[j] * ai;
        r2[j] = d[j] * bi - alpha[j];
        bad1 = bad1 || !std::isfinite(r1[j]);
        bad2 = bad2 || !std::isfinite(r2[j]);
    }
    for (size_t r = 0; r < q; ++r) {
        const double *Br = B + r * p;
        double t1 = 0.0, t2 = 0.0;
        for (size_t j = 0; j < p; ++j) {
            t1 = t1 + Br[j] * r1[j];
            t2 = t2 + Br[j] * r2[j];
        }
        u1[r] = bad1 || b_bad[r] ? nan_value() : t1;
        u2[r] = bad2 || b_bad[r] ? nan_value() : t2;
    }
}

}  // namespace

// One thread: one pass over the rows, each row's scores formed and summed at once.  Several
// threads: the scores of all rows into two n x q tables by row blocks, then the sums split
// over the columns of N1 and N2 (and s1), each sum in observation order: the same values.
void factor_score_sums(const DataView &x, size_t n, size_t p, size_t q, const double *mu,
                       const double *alpha, const double *moments, const double *w,
                       const double *B, double *N1, double *N2, double *s1, Workers threads) {
    std::vector<unsigned char> b_bad(q, 0), u1_bad(q, 0), u2_bad(q, 0), wx_bad(p, 0),
        wa_bad(p, 0);
    for (size_t r = 0; r < q; ++r) b_bad[r] = !all_finite(B + r * p, p);
    std::fill(N1, N1 + q * p, 0.0);
    std::fill(N2, N2 + q * p, 0.0);
    std::fill(s1, s1 + q, 0.0);
    if (threads <= 1) {
        std::vector<double> d(p), r1(p), r2(p), u1(q), u2(q);
        for (size_t i = 0; i < n; ++i) {
            const double wi = w[i];
            row_scores(x, i, p, q, mu, alpha, moments[3 * i], moments[3 * i + 1], B,
                       b_bad.data(), d.data(), r1.data(), r2.data(), u1.data(), u2.data());
            for (size_t r = 0; r < q; ++r) {
                if (!std::isfinite(u1[r])) u1_bad[r] = 1;
                if (!std::isfinite(u2[r])) u2_bad[r] = 1;
            }
            for (size_t c = 0; c < p; ++c) {
                const double wx = wi * d[c], wa = wi * alpha[c];
                if (!std::isfinite(wx)) wx_bad[c] = 1;
                if (!std::isfinite(wa)) wa_bad[c] = 1;
                for (size_t r = 0; r < q; ++r) {
                    N1[r + c * q] = N1[r + c * q] + wx * u2[r];
                    N2[r + c * q] = N2[r + c * q] + wa * u1[r];
                }
            }
            for (size_t r = 0; r < q; ++r) s1[r] += wi * u1[r];
        }
    } else {
        std::vector<double> U1(n * q), U2(n * q);  // row i's scores at i q
        for_blocks(n, kParallelBlock, threads, [&](size_t i0, size_t i1) {
            std::vector<double> d(p), r1(p), r2(p);
            for (size_t i = i0; i < i1; ++i)
                row_scores(x, i, p, q, mu, alpha, moments[3 * i], moments[3 * i + 1], B,
                           b_bad.data(), d.data(), r1.data(), r2.data(), U1.data() + i * q,
                           U2.data() + i * q);
        });
        for (size_t i = 0; i < n; ++i)
            for (size_t r = 0; r < q; ++r) {
                if (!std::isfinite(U1[i * q + r])) u1_bad[r] = 1;
                if (!std::isfinite(U2[i * q + r])) u2_bad[r] = 1;
            }
        // column c < p: N1 and N2 of that column; column p: s1
        for_blocks(p + 1, 1, threads, [&](size_t c, size_t) {
            std::vector<double> a1(q, 0.0), a2(q, 0.0);
            if (c == p) {
                for (size_t i = 0; i < n; ++i)
                    for (size_t r = 0; r < q; ++r) a1[r] += w[i] * U1[i * q + r];
                std::copy(a1.begin(), a1.end(), s1);
                return;
            }
            for (size_t i = 0; i < n; ++i) {
                const double wx = w[i] * (x.at(i, c) - mu[c]), wa = w[i] * alpha[c];
                if (!std::isfinite(wx)) wx_bad[c] = 1;
                if (!std::isfinite(wa)) wa_bad[c] = 1;
                for (size_t r = 0; r < q; ++r) {
                    a1[r] = a1[r] + wx * U2[i * q + r];
                    a2[r] = a2[r] + wa * U1[i * q + r];
                }
            }
            std::copy(a1.begin(), a1.end(), N1 + c * q);
            std::copy(a2.begin(), a2.end(), N2 + c * q);
        });
    }
    const double nan = nan_value();
    for (size_t c = 0; c < p; ++c)
        for (size_t r = 0; r < q; ++r) {
            if (u2_bad[r] || wx_bad[c]) N1[r + c * q] = nan;
            if (u1_bad[r] || wa_bad[c]) N2[r + c * q] = nan;
        }
}

void ddghypFA(const double *x, const double *mu, const double *alpha, const double *pair,
              const double *sigma, double *out, int n, int p, int flag) {
    (void)flag;  // always the log-density
    korvat::detail::gh_log_density(x, mu, alpha, pair, sigma, out, usize(n), usize(p), 1,
                                   kFaDensity);
}

void weightsFA(const double *x, const double *mu, const double *alpha, const double *ol,
               const double *const *sigma, int n, int G, int p, int power, const double *pi,
               double *W) {
    fa_weights(korvat::detail::observation_major_view(x, usize(p)), mu, alpha, ol, sigma,
               usize(n), usize(G), usize(p), power, pi, W);
}

double llikFA(const double *x, const double *mu, const double *alpha, const double *ol,
              const double *const *sigma, int n, int p, int G, const double *pi) {
    const size_t nn = usize(n), GG = usize(G);
    std::vector<double> L(nn * GG);
    korvat::detail::component_log_densities(x, mu, alpha, ol, sigma, nn, usize(p), GG,
                                            kFaDensity, L.data());
    return korvat::detail::mixture_loglik(L.data(), nn, GG, pi);
}

void MAPFA(const double *x, const double *mu, const double *alpha, const double *ol,
           const double *const *sigma, int n, int G, int p, int unused, const double *pi,
           const int *labels, int *out) {
    (void)unused;
    const size_t nn = usize(n), GG = usize(G);
    std::vector<double> W(nn * GG);
    fa_weights(korvat::detail::observation_major_view(x, usize(p)), mu, alpha, ol, sigma, nn,
               GG, usize(p), 1, pi, W.data());
    if (labels != nullptr) combinewk1(W.data(), n, G, labels);
    korvat::detail::map_rows(W.data(), nn, GG, out);
}

void gig2FA(const double *x, int n, int p, const double *mu, const double *alpha,
            const double *sigma_inv, const double *pair, double *out) {
    korvat::detail::latent_moments(x, usize(n), usize(p), mu, alpha, sigma_inv, nullptr, pair,
                                   kFaLatent, out);
}

void updatemaScplM1(const double *x, int n, int p, int q, const double *mu,
                    const double *alpha, double *mu_new, double *alpha_new, const double *w,
                    const double *pair, double *pair_new, int power, const double *sigma) {
    (void)q;
    fa_first_stage(korvat::detail::observation_major_view(x, usize(p)), usize(n), usize(p), mu,
                   alpha, mu_new, alpha_new, w, pair, pair_new, power, sigma, nullptr);
}

void updatemaScplM2(const double *x, int n, int p, int q, const double *mu, const double *alpha,
                    const double *w, const double *pair, double *sigma, int power,
                    double *loadings, double *psi) {
    (void)power;
    fa_second_stage(korvat::detail::observation_major_view(x, usize(p)), n, p, q, mu, alpha, w,
                    pair, sigma, loadings, psi, nullptr);
}

void EMgrstepFA(const double *x, int n, int p, int G, int power, int q, const int *labels,
                double *mu, double *alpha, double *ol, double *const *sigma,
                double *const *loadings, double *const *psi, double *pi) {
    fa_iteration(korvat::detail::observation_major_view(x, usize(p)), n, usize(p), usize(G), power,
                 q, labels, mu, alpha, ol, sigma, loadings, psi, pi);
}

void fa_fit(double *mu, double *alpha, double *sigma, double *ol, const int *n, const int *p,
            const int *G, double *trace, const int *max_iter, const double *tol,
            const int *labels, double *pi, double *loadings, double *psi, const int *q,
            const int *power, const double *x, int *n_filled, Workers threads, std::size_t budget) {
    if (!korvat::detail::fit_sizes_valid(*n, *p, *G) || *q < 1 || *q > *p) {
        *n_filled = 3;
        return;
    }
    const int nn = *n, pp = *p, GG = *G, qq = *q, e = *power;
    const size_t un = usize(nn), up = usize(pp), uG = usize(GG), uq = usize(qq);
    korvat::detail::Driver driver(trace, *max_iter, *tol, n_filled);
    driver.run([&](korvat::detail::Driver &d) {
        const korvat::detail::Workers workers = d.workers(threads);
        // the host's column-major data read in place
        const DataView xv = korvat::detail::column_major_view(x, un);
        double **S = d.blocks(sigma, uG, up * up).table();
        double **P = d.blocks(psi, uG, up * up).table();
        double **L = d.blocks(loadings, uG, up * uq).table();
        d.watch(mu, uG * up);
        d.watch(alpha, uG * up);
        d.watch(ol, 2 * uG);
        d.watch(pi, uG);
        // the log-likelihood's columns serve the next iteration's first E-step, with the
        // forms and triples of each component for its first stage while they fit the budget
        korvat::detail::GhColumns cache(un, uG);
        const korvat::detail::GhKeep hold = korvat::detail::gh_keep_for(un, uG, budget);
        d.loop(
            [&](int) {
                fa_iteration(xv, nn, up, uG, e, qq, labels, mu, alpha, ol, S, L, P, pi, &cache,
                             workers, hold);
            },
            [&] {
                korvat::detail::refresh_gh_columns(cache, xv, mu, alpha, ol, S, un, up, uG,
                                                   kFaDensity, workers, hold);
                return korvat::detail::mixture_loglik(cache.table(), un, uG, pi, workers);
            });
    });
}

void fa_posterior(const double *mu, const double *alpha, const double *sigma, const double *ol,
                  const int *n, const int *p, const int *G, const double *pi, const double *x,
                  double *z, Workers threads) {
    // the host's column-major data read in place
    korvat::detail::host_memberships(n, p, G, sigma, z, [&](const double *const *table, double *W) {
        fa_weights(korvat::detail::column_major_view(x, usize(*n)), mu, alpha, ol, table,
                   usize(*n), usize(*G), usize(*p), 1, pi, W, threads);
    });
}

void EMstepFA(double *mu, double *alpha, double *sigma, double *ol, const int *n, const int *p,
              const int *G, double *trace, const int *max_iter, const double *tol,
              const int *labels, double *pi, double *loadings, double *psi, const int *q,
              const int *power, const double *x, int *n_filled) {
    fa_fit(mu, alpha, sigma, ol, n, p, G, trace, max_iter, tol, labels, pi, loadings, psi, q,
           power, x, n_filled, 1, korvat::detail::kGhKeptBudget);
}

void posteriorFA(const double *mu, const double *alpha, const double *sigma, const double *ol,
                 const int *n, const int *p, const int *G, const double *pi, const double *x,
                 double *z) {
    fa_posterior(mu, alpha, sigma, ol, n, p, G, pi, x, z, 1);
}

void logdensityFA(const double *mu, const double *alpha, const double *sigma, const double *ol,
                  const int *n, const int *p, const int *G, const double *x, double *L) {
    korvat::detail::host_posterior(
        n, p, G, x, sigma, L, [&](const double *xo, const double *const *table, double *W) {
            korvat::detail::component_log_densities(xo, mu, alpha, ol, table, usize(*n), usize(*p),
                                                    usize(*G), kFaDensity, W);
        });
}

}  // namespace detail
}  // namespace korvat
