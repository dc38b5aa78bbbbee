// Blended family: every component is w1 * (GH density with diagonal scale in rotated
// coordinates) + w2 * (multiple-scaled density), both parts sharing location, skewness,
// scales and orientation.  Densities -> E-step -> M-step -> iteration -> driver.
// The data are read in place in either layout; the passes over the observations run in
// row blocks on the fit's threads, every sum in observation order.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "detail.h"
#include "drivers.h"
#include "parallel.h"

using korvat::detail::Workers;

namespace {

using korvat::detail::size_t;
using korvat::detail::usize;
using korvat::detail::DataView;
using korvat::detail::OrientationBound;
using korvat::detail::OrientationWeights;
using korvat::detail::WeightedColumnSums;
// the bodies of the exported routines, never the exported symbols
using korvat::detail::combinewk1;
using korvat::detail::weightedmean;
using korvat::detail::weights;

constexpr double kLog2Pi = 1.8378770664093453;

// The exported routines' data: observation-major n x p.
DataView rows_of(const double *x, size_t p) { return DataView{x, p, 1}; }

// The Bessel triples behind a blended component's densities: GH part ratio and order
// derivative at s_i (order lambda - p/2), MS part per dimension; plain fallback, as the
// gig and gigp moments.
struct PartTriples {
    std::vector<double> gh_ratio, gh_dlog;
    korvat::detail::PerDimensionTriples ms;
    // rows begin.. of the GH part (entry i), none unless the MS part is filled too
    korvat::detail::KnownTriples gh_rows_from(size_t begin) const {
        if (!ms.valid) return {};
        return korvat::detail::KnownTriples{gh_ratio.data() + begin, gh_dlog.data() + begin, 0};
    }
};

// The GH part at n rows: ((nu log s + log K_nu(s)) + t) + c0 with nu = lambda - p/2,
// s = sqrt((delta + omega) A), A = omega + sum alpha^2 / phi; rows in blocks on `threads`.
// keep, when given, receives the triples at s_i.
void gh_part_logdensity(DataView X, const double *mu, const double *alpha, const double *pair,
                        const double *gamma, const double *phi, size_t n, size_t p, double *out,
                        Workers threads = 1, PartTriples *keep = nullptr) {
    if (n == 0) return;
    if (keep != nullptr) {
        keep->gh_ratio.resize(n);
        keep->gh_dlog.resize(n);
    }
    const double omega = pair[0], lambda = pair[1];
    double c_alpha = 0.0, log_phi = 0.0;
    for (size_t j = 0; j < p; ++j) {
        c_alpha += alpha[j] * alpha[j] / phi[j];
        log_phi += std::log(phi[j]);
    }
    const double A = omega + c_alpha;
    const double half_p = static_cast<double>(p) * 0.5;
    const double nu = lambda - half_p;
    const double logK0 = korvat::detail::log_bessel_k(omega, lambda, true);
    const double L = -0.5 * log_phi;
    double c0 = (half_p - lambda) * std::log(A) + ((omega - logK0) + (L - half_p * kLog2Pi));
    // no density without a positive normal concentration (-log K would be +inf)
    if (!korvat::detail::positive_normal(omega)) c0 = korvat::detail::nan_value();
    korvat::detail::for_blocks(n, korvat::detail::kParallelBlock, threads, [&](size_t b0, size_t b1) {
        const size_t m = b1 - b0;
        std::vector<double> Y(m * p), s(m), t(m), log_k(m);
        korvat::detail::rotate_rows(gamma, X, p, b0, b1, Y.data());
        for (size_t i = 0; i < m; ++i) {
            double delta = 0.0, ti = 0.0;
            for (size_t j = 0; j < p; ++j) {
                const double d = Y[i * p + j] - mu[j];
                delta += d * d / phi[j];
                ti += d * alpha[j] / phi[j];
            }
            s[i] = std::sqrt((delta + omega) * A);
            t[i] = ti;
        }
        korvat::detail::bessel_triples(
            nu, s.data(), m, log_k.data(), keep ? keep->gh_ratio.data() + b0 : nullptr,
            keep ? keep->gh_dlog.data() + b0 : nullptr,
            korvat::detail::triple_fallback(korvat::detail::kGigPlain.derivative));
        for (size_t i = 0; i < m; ++i)
            out[b0 + i] = (nu * std::log(s[i]) + (log_k[i] - s[i]) + t[i]) + c0;
    });
}

// The MS part: sum over rotated coordinates of univariate GH log-densities.
void ms_part_logdensity(DataView X, const double *mu, const double *alpha, const double *phi,
                        const double *pairs, const double *gamma, size_t n, size_t p,
                        double *out, Workers threads = 1,
                        korvat::detail::PerDimensionTriples *keep = nullptr) {
    korvat::detail::ms_log_density(X, mu, alpha, phi, pairs, gamma, n, p, out, threads, keep);
}

// The log-densities of both parts of one component.
struct PartLogDensities {
    std::vector<double> gh, ms;
};

// keep, when given, receives the triples behind both parts.
PartLogDensities part_log_densities(DataView X, const double *mu, const double *alpha,
                                    const double *phi, const double *pair, const double *pairs,
                                    const double *gamma, size_t n, size_t p, Workers threads = 1,
                                    PartTriples *keep = nullptr) {
    PartLogDensities l{std::vector<double>(n), std::vector<double>(n)};
    if (keep != nullptr) keep->ms.valid = false;
    gh_part_logdensity(X, mu, alpha, pair, gamma, phi, n, p, l.gh.data(), threads, keep);
    ms_part_logdensity(X, mu, alpha, phi, pairs, gamma, n, p, l.ms.data(), threads,
                       keep ? &keep->ms : nullptr);
    return l;
}

// log(w1 exp(l_GH) + w2 exp(l_MS)) from the part log-densities, the larger term shifted
// out so that neither part under- or overflows; a zero weight drops its part.  Written at
// out[i * stride].
void blended_log_density(const PartLogDensities &l, const double *blend, size_t n, double *out,
                         size_t stride = 1) {
    const double lw1 = std::log(blend[0]), lw2 = std::log(blend[1]);
    for (size_t i = 0; i < n; ++i)
        out[i * stride] = korvat::detail::log_add(lw1 + l.gh[i], lw2 + l.ms[i]);
}

// w1 exp(l_GH) + w2 exp(l_MS), the plain blended density, at out[i * stride].
void plain_density(const PartLogDensities &l, const double *blend, size_t n, double *out,
                   size_t stride = 1) {
    for (size_t i = 0; i < n; ++i)
        out[i * stride] = blend[0] * std::exp(l.gh[i]) + blend[1] * std::exp(l.ms[i]);
}

// Blended component density w1 exp(l_GH) + w2 exp(l_MS), a plain density; log_out, when
// given, receives its logarithm (blended_log_density), finite where the plain density
// under- or overflows.
void component_density(DataView X, const double *mu, const double *alpha, const double *phi,
                       const double *pair, const double *pairs, const double *gamma,
                       const double *blend, size_t n, size_t p, double *out,
                       double *log_out = nullptr) {
    const PartLogDensities l = part_log_densities(X, mu, alpha, phi, pair, pairs, gamma, n, p);
    plain_density(l, blend, n, out);
    if (log_out != nullptr) blended_log_density(l, blend, n, log_out);
}

// What a component's column leaves for the rest of the iteration: both parts'
// log-densities (the inner weights and, with the blending weights of the column, the log
// of the blended density: the E-step's fallback) and, when the fit holds them, the
// triples (the M-step).
struct BlendedKept {
    PartLogDensities parts;
    PartTriples triples;
};

using BlendedColumns = korvat::detail::ColumnCache<BlendedKept>;

// Every column of the cache current at the present parameters: the plain densities in the
// table, the part log-densities in the kept part.
void refresh_columns(BlendedColumns &cache, DataView X, const double *mu, const double *alpha,
                     const double *const *pairs, const double *ol_gh,
                     const double *const *gamma, const double *blend, const double *phi,
                     size_t n, size_t G, size_t p, Workers threads,
                     korvat::detail::TripleKeep hold) {
    for (size_t g = 0; g < G; ++g) {
        korvat::detail::interrupt_point(threads);
        const double *m = mu + g * p, *a = alpha + g * p, *f = phi + g * p, *pair = ol_gh + 2 * g,
                     *bw = blend + 2 * g;
        cache.refresh(g,
                      korvat::detail::parameter_copy({{m, p}, {a, p}, {f, p}, {pair, 2},
                                                      {pairs[g], 2 * p}, {gamma[g], p * p},
                                                      {bw, 2}}),
                      [&](double *column, BlendedKept &kept) {
                          kept.parts = part_log_densities(
                              X, m, a, f, pair, pairs[g], gamma[g], n, p, threads,
                              hold == korvat::detail::TripleKeep::kept ? &kept.triples : nullptr);
                          plain_density(kept.parts, bw, n, column);
                      });
    }
}

// The n x G table of the log-densities of the current columns (made at these blending
// weights, so each equals the logarithm formed with its column).
std::vector<double> log_density_table(const BlendedColumns &cache, const double *blend,
                                      size_t n, size_t G) {
    std::vector<double> logF(n * G);
    for (size_t g = 0; g < G; ++g)
        blended_log_density(cache.kept(g).parts, blend + 2 * g, n, logF.data() + g, G);
    return logF;
}

// The blended component log-density alone.
void component_log_density(DataView X, const double *mu, const double *alpha,
                           const double *phi, const double *pair, const double *pairs,
                           const double *gamma, const double *blend, size_t n, size_t p,
                           double *out) {
    blended_log_density(part_log_densities(X, mu, alpha, phi, pair, pairs, gamma, n, p), blend,
                        n, out);
}

// n x G tables of component densities and their logarithms, column g from component g.
struct DensityTable {
    std::vector<double> F, logF;
};

// The same into given n x G tables F and logF.
void density_columns(DataView X, const double *mu, const double *alpha,
                     const double *const *pairs, const double *ol_gh, const double *const *gamma,
                     const double *blend, const double *phi, size_t n, size_t G, size_t p,
                     double *F, double *logF, Workers threads) {
    for (size_t g = 0; g < G; ++g) {
        const PartLogDensities l =
            part_log_densities(X, mu + g * p, alpha + g * p, phi + g * p, ol_gh + 2 * g,
                               pairs[g], gamma[g], n, p, threads);
        plain_density(l, blend + 2 * g, n, F + g, G);
        blended_log_density(l, blend + 2 * g, n, logF + g, G);
    }
}

DensityTable density_table(DataView X, const double *mu, const double *alpha,
                           const double *const *pairs, const double *ol_gh,
                           const double *const *gamma, const double *blend, const double *phi,
                           size_t n, size_t G, size_t p, Workers threads = 1) {
    DensityTable t{std::vector<double>(n * G), std::vector<double>(n * G)};
    density_columns(X, mu, alpha, pairs, ol_gh, gamma, blend, phi, n, G, p, t.F.data(),
                    t.logF.data(), threads);
    return t;
}

// Inner weights: rows (e1, e2) / (e1 + e2) with e1 = (w1 f_GH)^a, e2 = (f_MS w2)^a,
// which is the plain-density normalisation of a two-column table with "proportions"
// (w1, w2), shifted on the log scale where e1 + e2 under- or overflows; (0.5, 0.5) on a
// zero total that no shift mends, (1, 0) everywhere when w2 = 0.
void inner_weights_from_parts(const PartLogDensities &l, const double *blend, size_t n,
                              int power, double *V, Workers threads = 1) {
    const std::vector<double> &lgh = l.gh, &lms = l.ms;
    if (blend[1] == 0.0) {
        for (size_t i = 0; i < n; ++i) {
            V[2 * i] = 1.0;
            V[2 * i + 1] = 0.0;
        }
        return;
    }
    // each row from its own two densities: the two-column tables a block at a time
    korvat::detail::for_blocks(n, korvat::detail::kParallelBlock, threads, [&](size_t b0, size_t b1) {
        const size_t m = b1 - b0;
        std::vector<double> F(2 * m), logF(2 * m);
        for (size_t i = 0; i < m; ++i) {
            F[2 * i] = std::exp(lgh[b0 + i]);
            F[2 * i + 1] = std::exp(lms[b0 + i]);
            logF[2 * i] = lgh[b0 + i];
            logF[2 * i + 1] = lms[b0 + i];
        }
        korvat::detail::normalise_rows(F.data(), m, 2, blend, power,
                                       korvat::detail::Normalise::plain, V + 2 * b0, logF.data(), 1);
    });
}

// The same from the component's parameters.
void inner_weights(DataView X, const double *mu, const double *alpha, const double *phi,
                   const double *pairs, const double *pair, const double *gamma,
                   const double *blend, size_t n, size_t p, int power, double *V) {
    inner_weights_from_parts(part_log_densities(X, mu, alpha, phi, pair, pairs, gamma, n, p),
                             blend, n, power, V);
}

// Observation weights prod_i = z_i * v_i (v a column of the inner weights; absent
// membership weights count as 1, absent inner weights as 0.5).
std::vector<double> product_weights(const double *z, const double *V, size_t col, size_t n) {
    std::vector<double> w(n);
    for (size_t i = 0; i < n; ++i) w[i] = (z ? z[i] : 1.0) * (V ? V[2 * i + col] : 0.5);
    return w;
}

// The M-step of one blended component; see updatemaScplp.  Its passes over the
// observations run in row chunks on `threads` threads (each sum in observation order);
// the one n x p table it holds is b (the factors of the location, scale and orientation
// updates).  known: the triples of the component's densities at these parameters, or null.
void mstep(DataView X, double *mu, double *gamma, double *phi, double *alpha, size_t n,
           size_t p, const double *z_in, double *pairs, double *pair, const double *V_in,
           int counter, Workers threads = 1, const PartTriples *known = nullptr) {
    std::vector<double> ones, halves;
    const double *z = z_in;
    if (!z) {
        ones.assign(n, 1.0);
        z = ones.data();
    }
    const double *V = V_in;
    if (!V) {
        halves.assign(2 * n, 0.5);
        V = halves.data();
    }

    double m2 = 0.0;
    for (size_t i = 0; i < n; ++i) m2 += V[2 * i + 1];
    m2 /= static_cast<double>(n);
    // the MS part's moments enter a and b unless no observation has MS weight; its pairs
    // are re-estimated whenever the mean MS inner weight is at least 0.01
    const bool ms_moments = m2 != 0.0, ms_pairs = m2 >= 0.01;

    // Per observation: the GH-part moment rows (E[W_i], E[1/W_i], E[log W_i]), the MS part's
    // per dimension, and the blended moments a (for E[W]) and b (for E[1/W]); their
    // weighted sums in order, chunk after chunk.
    const size_t chunk = korvat::detail::chunk_rows(threads), rows = std::min(chunk, n);
    std::vector<double> b(n * p), a(rows * p), gh(rows * 3), w1(rows), w2(rows), EW, E1W, ElogW;
    if (ms_moments) {
        EW.resize(rows * p);
        E1W.resize(rows * p);
        ElogW.resize(rows * p);
    }
    WeightedColumnSums sa(p), sb(p), s_gh(3), s_ew(p), s_e1w(p), s_elogw(p);
    double total_w1 = 0.0, total_w2 = 0.0;
    korvat::detail::for_chunks(
        n, chunk, threads,
        [&](size_t b0, size_t b1, size_t c0) {
            const size_t m = b1 - b0, r0 = b0 - c0;
            std::vector<double> Y(m * p), delta_ij(m * p), delta(m);
            korvat::detail::rotate_rows(gamma, X, p, b0, b1, Y.data());
            for (size_t i = 0; i < m; ++i) {
                double s = 0.0;
                for (size_t j = 0; j < p; ++j) {
                    const double d = Y[i * p + j] - mu[j];
                    delta_ij[i * p + j] = d * d / phi[j];
                    s += delta_ij[i * p + j];
                }
                delta[i] = s;
            }
            double *g3 = gh.data() + 3 * r0, *ai = a.data() + r0 * p, *bi = b.data() + b0 * p;
            korvat::detail::diagonal_moments(delta.data(), m, p, alpha, pair, phi, g3,
                                             known ? known->gh_rows_from(b0)
                                                   : korvat::detail::KnownTriples{});
            if (!ms_moments) {
                for (size_t i = 0; i < m; ++i)
                    for (size_t j = 0; j < p; ++j) {
                        ai[i * p + j] = g3[3 * i];
                        bi[i * p + j] = g3[3 * i + 1];
                    }
            } else {
                double *ew = EW.data() + r0 * p, *e1w = E1W.data() + r0 * p;
                korvat::detail::per_dimension_moments(
                    delta_ij.data(), m, p, pairs, phi, alpha, ew, e1w, ElogW.data() + r0 * p,
                    known ? known->ms.rows_from(b0, n) : korvat::detail::KnownTriples{});
                for (size_t i = 0; i < m; ++i) {
                    const double v1 = V[2 * (b0 + i)], v2 = V[2 * (b0 + i) + 1];
                    for (size_t j = 0; j < p; ++j) {
                        ai[i * p + j] = ew[i * p + j] * v2 + v1 * g3[3 * i];
                        bi[i * p + j] = e1w[i * p + j] * v2 + v1 * g3[3 * i + 1];
                    }
                }
            }
            for (size_t i = 0; i < m; ++i) {
                w1[r0 + i] = z[b0 + i] * V[2 * (b0 + i)];
                w2[r0 + i] = z[b0 + i] * V[2 * (b0 + i) + 1];
            }
        },
        [&](size_t c0, size_t c1) {
            const size_t m = c1 - c0;
            sa.add(a.data(), z + c0, m);
            sb.add(b.data() + c0 * p, z + c0, m);
            s_gh.add(gh.data(), w1.data(), m);
            for (size_t i = 0; i < m; ++i) total_w1 += w1[i];
            if (!ms_pairs) return;
            s_ew.add(EW.data(), w2.data(), m);
            s_e1w.add(E1W.data(), w2.data(), m);
            s_elogw.add(ElogW.data(), w2.data(), m);
            for (size_t i = 0; i < m; ++i) total_w2 += w2[i];
        });
    std::vector<double>().swap(a);
    std::vector<double>().swap(EW);
    std::vector<double>().swap(E1W);
    std::vector<double>().swap(ElogW);
    const double total_z = korvat::detail::weight_total(z, n);
    std::vector<double> A(p), B(p);
    sa.means(total_z, A.data());
    sb.means(total_z, B.data());

    // Location and skewness: r_ij = (b_ij A_j - 1) z_i, mu_j = sum y r / sum r,
    // alpha_j = sum ((y (B_j - b_ij)) z_i) / sum r.
    std::vector<double> mu_new(p), alpha_new(p), phi_new(p), Y(rows * p), c2b(rows * p);
    korvat::detail::LocationSkewnessSums location(p, A.data(), B.data(),
                                                  korvat::detail::SkewnessGrouping::weight_last);
    korvat::detail::for_chunks(
        n, chunk, threads,
        [&](size_t b0, size_t b1, size_t c0) {
            korvat::detail::rotate_rows(gamma, X, p, b0, b1, Y.data() + (b0 - c0) * p);
        },
        [&](size_t c0, size_t c1) {
            location.add(Y.data(), b.data() + c0 * p, z + c0, c1 - c0);
        });
    location.result(1.0, mu_new.data(), alpha_new.data());

    // Scales: phi_j = alpha_j^2 A_j + (mean(c^2 b)_j - 2 mean(c)_j alpha_j), c = y - mu,
    // floored at kScaleFloor.
    WeightedColumnSums sc(p), sc2b(p);
    korvat::detail::for_chunks(
        n, chunk, threads,
        [&](size_t b0, size_t b1, size_t c0) {
            double *c = Y.data() + (b0 - c0) * p, *q = c2b.data() + (b0 - c0) * p;
            korvat::detail::rotate_rows(gamma, X, p, b0, b1, c);
            for (size_t i = 0; i < b1 - b0; ++i)
                for (size_t j = 0; j < p; ++j) {
                    const double cij = c[i * p + j] - mu_new[j];
                    c[i * p + j] = cij;
                    q[i * p + j] = cij * cij * b[(b0 + i) * p + j];
                }
        },
        [&](size_t c0, size_t c1) {
            sc.add(Y.data(), z + c0, c1 - c0);
            sc2b.add(c2b.data(), z + c0, c1 - c0);
        });
    std::vector<double>().swap(Y);
    std::vector<double>().swap(c2b);
    std::vector<double> C(p), D(p);
    sc.means(total_z, C.data());
    sc2b.means(total_z, D.data());
    for (size_t j = 0; j < p; ++j)
        phi_new[j] = korvat::detail::floor_scale(alpha_new[j] * alpha_new[j] * A[j] +
                                                 (D[j] - 2.0 * C[j] * alpha_new[j]));

    // MS-part pairs from the MS moments weighted by z_i v_i2.
    std::vector<double> pairs_new(pairs, pairs + 2 * p);
    if (ms_pairs) {
        std::vector<double> m1j(p), m2j(p), m3j(p);
        s_ew.means(total_w2, m1j.data());
        s_e1w.means(total_w2, m2j.data());
        s_elogw.means(total_w2, m3j.data());
        for (size_t j = 0; j < p; ++j) {
            korvat::detail::update_pair_twice(pairs_new.data() + 2 * j, m1j[j], m2j[j], m3j[j]);
        }
    }

    // GH-part pair from the GH moments weighted by z_i v_i1.  A GH part without weight
    // (its blending weight has underflowed to 0, or the component has none) says nothing
    // about its pair, whose means would be 0/0: the pair stays as it is.
    double pair_new[2] = {pair[0], pair[1]};
    if (total_w1 > 0.0) {
        double means[3];
        s_gh.means(total_w1, means);
        korvat::detail::update_pair_twice(pair_new, means[0], means[1], means[2]);
    }

    std::copy(mu_new.begin(), mu_new.end(), mu);
    std::copy(phi_new.begin(), phi_new.end(), phi);
    std::copy(alpha_new.begin(), alpha_new.end(), alpha);

    // Orientation with the new location, skewness and scales; even counter -> bound
    // per observation, odd -> bound per dimension.
    std::vector<double> gamma_new(p * p);
    const OrientationBound bound = counter % 2 == 0 ? OrientationBound::per_observation
                                                    : OrientationBound::per_dimension;
    korvat::detail::update_orientation(gamma, X, phi, alpha, mu, z, b.data(), n, p, bound,
                                       gamma_new.data(), threads);
    std::copy(gamma_new.begin(), gamma_new.end(), gamma);

    std::copy(pairs_new.begin(), pairs_new.end(), pairs);
    pair[0] = pair_new[0];
    pair[1] = pair_new[1];
}

// One blended EM iteration over all components.
// weights from the cache's columns (the log-likelihood's, when made at the current
// parameters), then per component the inner weights from the parts of its column and the
// M-step.  Without a cache a local one serves the iteration.
void iterate(DataView X, double *mu, double *alpha, double *const *pairs, double *ol_gh,
             double *const *gamma, double *blend, double *phi, size_t n, size_t G, size_t p,
             int power, double *pi, const int *labels, int counter,
             BlendedColumns *cache = nullptr, Workers threads = 1,
             korvat::detail::TripleKeep hold = korvat::detail::TripleKeep::kept) {
    const int ni = static_cast<int>(n), Gi = static_cast<int>(G);
    BlendedColumns local(cache != nullptr ? 0 : n, cache != nullptr ? 0 : G);
    BlendedColumns &columns = cache != nullptr ? *cache : local;
    refresh_columns(columns, X, mu, alpha, pairs, ol_gh, gamma, blend, phi, n, G, p, threads,
                    hold);
    // the weights are formed in the cache's table (each row from its own densities; its
    // columns are evaluated anew at the next refresh), the kept parts stay for the M-steps
    double *W = nullptr;
    {
        const std::vector<double> logF = log_density_table(columns, blend, n, G);
        W = columns.take_table();
        korvat::detail::normalise_rows(W, n, G, pi, power, korvat::detail::Normalise::plain, W,
                                       logF.data(), threads);
    }
    if (labels) combinewk1(W, ni, Gi, labels);
    std::vector<double> V(2 * n);
    for (size_t g = 0; g < G; ++g) {
        korvat::detail::interrupt_point(threads);
        double *mu_g = mu + g * p, *alpha_g = alpha + g * p, *phi_g = phi + g * p;
        double *pair = ol_gh + 2 * g, *bw = blend + 2 * g;
        // component g is unchanged since the E-step; its part log-densities serve only its
        // inner weights (the table is the weights now, every column is made anew), and the
        // storage of the GH part's then holds the component's membership weights
        BlendedKept &kept = columns.spend_kept(g);
        inner_weights_from_parts(kept.parts, bw, n, power, V.data(), threads);
        std::vector<double> z = std::move(kept.parts.gh);
        kept.parts = PartLogDensities{};
        z.resize(n);
        for (size_t i = 0; i < n; ++i) z[i] = W[i * G + g];
        mstep(X, mu_g, gamma[g], phi_g, alpha_g, n, p, z.data(), pairs[g], pair, V.data(), counter,
              threads, &kept.triples);
        double w[2];
        weightedmean(V.data(), ni, 2, z.data(), w);
        if (0.01 > w[1]) {
            w[0] = 0.99;
            w[1] = 0.01;
        }
        bw[0] = w[0];
        bw[1] = w[1];
    }
    for (size_t g = 0; g < G; ++g) {
        double s = 0.0;
        for (size_t i = 0; i < n; ++i) s += W[i * G + g];
        pi[g] = s / static_cast<double>(n);
    }
}

// The two contributions of the blended orientation routines: the MS part with weights
// z_i v_i2 and factors E[1/W_ij], the GH part with weights z_i v_i1 and E[1/W_i].
struct Contributions {
    std::vector<double> w_ms, w_gh;
    OrientationWeights ms, gh;
    double sw;
    Contributions(const double *z, const double *V, const double *E1W, const double *gh_moments,
                  size_t n, size_t p)
        : w_ms(product_weights(z, V, 1, n)), w_gh(product_weights(z, V, 0, n)),
          ms{w_ms.data(), E1W, p, 1}, gh{w_gh.data(), gh_moments + 1, 3, 0},
          sw(korvat::detail::weight_total(z, n)) {}
    Contributions(const Contributions &) = delete;  // ms and gh point into w_ms, w_gh
    Contributions &operator=(const Contributions &) = delete;
};

// -(t1_MS - 2 t2_MS) / sum z - (t1_GH - 2 t2_GH) / sum z at the rotation Y = Gamma X, the
// traces in the given form.
double blended_objective(const double *gamma, const double *X, const double *phi,
                         const double *alpha, const double *mu, const Contributions &c, size_t n,
                         size_t p, korvat::detail::ObjectiveForm form) {
    std::vector<double> Y(n * p);
    korvat::detail::rotate_observations(gamma, X, n, p, Y.data());
    double t1m = 0.0, t2m = 0.0, t1g = 0.0, t2g = 0.0;
    korvat::detail::orientation_traces(Y.data(), c.ms, phi, alpha, mu, n, p, form, &t1m, &t2m);
    korvat::detail::orientation_traces(Y.data(), c.gh, phi, alpha, mu, n, p, form, &t1g, &t2g);
    return korvat::detail::orientation_objective_from_traces(t1m, t2m, c.sw) +
           korvat::detail::orientation_objective_from_traces(t1g, t2g, c.sw);
}

// One candidate of the blended orientation update from F = (((A - Q) - B_MS) - B_GH) / sum z,
// A = A_MS + A_GH; the bound Q per observation (two scatter matrices, no sign adjustment)
// or per dimension (Gamma' (diag(v) + c I), rows with a diagonal entry not >= 0 negated).
// The candidate is kept only when its centred objective is a number and strictly larger.
void blended_orientation_update(const double *gamma, const double *X, const double *phi,
                                const double *alpha, const double *mu, const Contributions &c,
                                size_t n, size_t p, OrientationBound bound, double *out) {
    if (p == 0) return;
    const size_t pp = p * p;
    std::vector<double> Y(n * p), Am(pp), Bm(pp), Ag(pp), Bg(pp), Q(pp), F(pp);
    korvat::detail::rotate_observations(gamma, X, n, p, Y.data());
    korvat::detail::orientation_cross_products(X, Y.data(), c.ms, phi, alpha, mu, n, p, Am.data(), Bm.data());
    korvat::detail::orientation_cross_products(X, Y.data(), c.gh, phi, alpha, mu, n, p, Ag.data(), Bg.data());
    if (bound == OrientationBound::per_observation) {
        // MS: weights z v2 max_j e_ij / phi_j; GH: z v1 M with M the largest e_i / phi_j.
        std::vector<double> rm(n), rg(n);
        double M = c.gh.factor(0, 0) / phi[0];
        for (size_t i = 0; i < n; ++i) {
            double m = c.ms.factor(i, 0) / phi[0];
            for (size_t j = 0; j < p; ++j) {
                const double hm = c.ms.factor(i, j) / phi[j], hg = c.gh.factor(i, j) / phi[j];
                if (hm > m) m = hm;
                if (hg > M) M = hg;
            }
            rm[i] = c.w_ms[i] * m;
        }
        for (size_t i = 0; i < n; ++i) rg[i] = c.w_gh[i] * M;
        std::vector<double> S(pp, 0.0), part(pp);
        for (const std::vector<double> *r : {&rm, &rg}) {
            if (korvat::detail::weight_total(r->data(), n) == 0.0) continue;
            korvat::detail::weighted_scatter_about_zero(X, r->data(), n, p, part.data());
            for (size_t k = 0; k < pp; ++k) S[k] += part[k];
        }
        korvat::detail::rotated_bound_transposed(gamma, S.data(), p, Q.data());
    } else {
        std::vector<double> v(p), vg(p);
        korvat::detail::per_dimension_bound(X, c.ms, phi, n, p, v.data());
        korvat::detail::per_dimension_bound(X, c.gh, phi, n, p, vg.data());
        double shift = 0.0;
        for (size_t j = 0; j < p; ++j) shift += vg[j];
        for (size_t j = 0; j < p; ++j) v[j] += shift;
        korvat::detail::transposed_times_diagonal(gamma, v.data(), p, Q.data());
    }
    for (size_t k = 0; k < pp; ++k) F[k] = (((Am[k] + Ag[k]) - Q[k]) - Bm[k] - Bg[k]) / c.sw;
    const bool formed = korvat::detail::orientation_candidate(
        F.data(), p,
        bound == OrientationBound::per_dimension ? korvat::detail::RowFlip::not_nonnegative
                                                 : korvat::detail::RowFlip::none,
        out);
    const auto centred = korvat::detail::ObjectiveForm::centred;
    if (!formed || !korvat::detail::candidate_wins(
                       blended_objective(out, X, phi, alpha, mu, c, n, p, centred),
                       blended_objective(gamma, X, phi, alpha, mu, c, n, p, centred)))
        std::copy(gamma, gamma + pp, out);
}

// The exported split updates: contributions from z, the inner weights and both tables.
void split_orientation_update(const double *gamma, const double *x, const double *phi,
                              const double *alpha, const double *mu, const double *z,
                              const double *V, const double *E1W, const double *gh, int n, int p,
                              OrientationBound bound, double *out) {
    const size_t nn = usize(n), pp = usize(p);
    if (nn == 0) return;
    const Contributions c(z, V, E1W, gh, nn, pp);
    blended_orientation_update(gamma, x, phi, alpha, mu, c, nn, pp, bound, out);
}


// sum_i log(sum_g F_ig pi_g) over the n x G tables F and logF, a label leaving its
// observation only its own component (none for a label above G); the tables are read as
// they are when no observation is labelled.
double blended_loglik(const double *F, const double *logF, int n, int G, const double *pi,
                      const int *labels, Workers threads = 1) {
    const size_t nn = usize(n), GG = usize(G);
    bool labelled = false;
    for (size_t i = 0; labels != nullptr && i < nn && !labelled; ++i) labelled = labels[i] > 0;
    if (!labelled) return korvat::detail::mixture_loglik_plain(F, logF, nn, GG, pi, threads);
    std::vector<double> indicator(nn * GG, 1.0), Fl(F, F + nn * GG), logFl(logF, logF + nn * GG);
    korvat::detail::combinewk1(indicator.data(), n, G, labels);
    for (size_t k = 0; k < nn * GG; ++k) {
        Fl[k] = Fl[k] * indicator[k];
        if (indicator[k] == 0.0) logFl[k] = -HUGE_VAL;
    }
    return korvat::detail::mixture_loglik_plain(Fl.data(), logFl.data(), nn, GG, pi, threads);
}

// The posterior weights of the blended mixture on data in either layout.
void blended_weights(DataView X, const double *mu, const double *alpha,
                     const double *const *ol_ms, const double *ol_gh,
                     const double *const *gamma, const double *blend, const double *phi, int n,
                     int G, int p, int power, const double *pi, double *W, Workers threads) {
    if (G < 1) return;
    const size_t nn = usize(n), GG = usize(G);
    // the densities in W itself, each row normalised in place
    std::vector<double> logF(nn * GG);
    density_columns(X, mu, alpha, ol_ms, ol_gh, gamma, blend, phi, nn, GG, usize(p), W,
                    logF.data(), threads);
    korvat::detail::normalise_rows(W, nn, GG, pi, power, korvat::detail::Normalise::plain, W,
                                   logF.data(), threads);
}

}  // namespace

namespace korvat {
namespace detail {

void ddghyp(const double *x, const double *mu, const double *alpha, const double *ol,
            const double *gamma, double *out, int n, int p, const double *phi) {
    gh_part_logdensity(rows_of(x, usize(p)), mu, alpha, ol, gamma, phi, usize(n), usize(p), out);
}

void dmsghyp(const double *x, const double *mu, const double *alpha, const double *phi,
             const double *ol, const double *gamma, double *out, int n, int p) {
    ms_part_logdensity(rows_of(x, usize(p)), mu, alpha, phi, ol, gamma, usize(n), usize(p), out);
}

void ddmsghyp(const double *x, const double *mu, const double *alpha, const double *phi,
              const double *ol_gh, const double *ol_ms, const double *gamma,
              const double *blend, double *out, int n, int /*G*/, int p) {
    component_density(rows_of(x, usize(p)), mu, alpha, phi, ol_gh, ol_ms, gamma, blend, usize(n),
                      usize(p), out);
}

void weights(const double *x, const double *mu, const double *alpha, const double *const *ol_ms,
             const double *ol_gh, const double *const *gamma, const double *blend,
             const double *phi, int n, int G, int p, int power, const double *pi, double *W) {
    blended_weights(rows_of(x, usize(p)), mu, alpha, ol_ms, ol_gh, gamma, blend, phi, n, G, p,
                    power, pi, W, 1);
}

void iweights(const double *x, const double *mu, const double *alpha, const double *phi,
              const double *ol_ms, const double *ol_gh, const double *gamma, const double *blend,
              int n, int p, int power, double *V) {
    inner_weights(rows_of(x, usize(p)), mu, alpha, phi, ol_ms, ol_gh, gamma, blend, usize(n),
                  usize(p), power, V);
}

void updatemaScplp(const double *x, double *mu, double *gamma, double *phi, double *alpha,
                   int n, int p, const double *z, double *ol_ms, double *ol_gh,
                   const double *V, int counter) {
    if (n < 1 || p < 1) return;
    mstep(rows_of(x, usize(p)), mu, gamma, phi, alpha, usize(n), usize(p), z, ol_ms, ol_gh, V,
          counter);
}

void EMgrstep(const double *x, double *mu, double *alpha, double *const *ol_ms, double *ol_gh,
              double *const *gamma, double *blend, double *phi, int n, int G, int p, int power,
              double *pi, const int *labels, int counter) {
    if (n < 1 || p < 1 || G < 1) return;
    iterate(rows_of(x, usize(p)), mu, alpha, ol_ms, ol_gh, gamma, blend, phi, usize(n), usize(G),
            usize(p), power, pi, labels, counter);
}

double llik(const double *x, const double *mu, const double *alpha, const double *phi,
            const double *ol_gh, const double *const *ol_ms, const double *const *gamma,
            const double *blend, int n, int p, int G, const double *pi, const int *labels) {
    if (n < 1) return 0.0;
    const size_t nn = usize(n), GG = usize(G);
    const DensityTable t = density_table(rows_of(x, usize(p)), mu, alpha, ol_ms, ol_gh, gamma,
                                         blend, phi, nn, GG, usize(p));
    return blended_loglik(t.F.data(), t.logF.data(), n, G, pi, labels);
}

void blended_fit(double *mu, double *phi, double *alpha, double *ol_ms, double *gamma,
                 double *ol_gh, double *blend, const double *x, double *trace,
                 const int *max_iter, const int *n, const int *p, const int *G, const double *tol,
                 const int *labels, const int *power, double *pi, int *n_filled, Workers threads,
                 std::size_t budget) {
    const int ni = *n, pint = *p, Gi = *G;
    if (!korvat::detail::fit_sizes_valid(ni, pint, Gi)) {
        *n_filled = 3;
        return;
    }
    const size_t nn = usize(ni), pp = usize(pint), GG = usize(Gi);
    const int exponent = *power;
    const DataView X{x, 1, nn};  // the host's column-major data, read in place
    korvat::detail::Driver driver(trace, *max_iter, *tol, n_filled);
    driver.run([&](korvat::detail::Driver &d) {
        const korvat::detail::Workers workers = d.workers(threads);
        double *const *pairs = d.blocks(ol_ms, GG, 2 * pp).table();
        double *const *gammas = d.blocks(gamma, GG, pp * pp).table();
        d.watch(mu, GG * pp);
        d.watch(phi, GG * pp);
        d.watch(alpha, GG * pp);
        d.watch(ol_gh, 2 * GG);
        d.watch(blend, 2 * GG);
        d.watch(pi, GG);
        // the log-likelihood's columns serve the next iteration's E-step
        // and, while they fit the budget, each component's triples for its M-step
        BlendedColumns cache(nn, GG);
        const korvat::detail::TripleKeep hold =
            korvat::detail::triple_keep_for(2 * nn * (pp + 1), GG, budget);
        d.loop(
            [&](int counter) {
                iterate(X, mu, alpha, pairs, ol_gh, gammas, blend, phi, nn, GG, pp, exponent, pi,
                        labels, counter, &cache, workers, hold);
            },
            [&] {
                refresh_columns(cache, X, mu, alpha, pairs, ol_gh, gammas, blend, phi, nn, GG,
                                pp, workers, hold);
                const std::vector<double> logF = log_density_table(cache, blend, nn, GG);
                return blended_loglik(cache.table(), logF.data(), ni, Gi, pi, labels, workers);
            });
    });
}

void EMstep(double *mu, double *phi, double *alpha, double *ol_ms, double *gamma, double *ol_gh,
            double *blend, const double *x, double *trace, const int *max_iter, const int *n,
            const int *p, const int *G, const double *tol, const int *labels, const int *power,
            double *pi, int *n_filled) {
    blended_fit(mu, phi, alpha, ol_ms, gamma, ol_gh, blend, x, trace, max_iter, n, p, G, tol,
                labels, power, pi, n_filled, 1);
}

void blended_posterior(const double *mu, const double *phi, const double *alpha,
                       const double *ol_ms, const double *gamma, const double *ol_gh,
                       const double *blend, const int *n, const int *p, const int *G,
                       const double *pi, const double *x, double *z, Workers threads) {
    // the orientation blocks are p x p: they travel as the host posterior's block table; the
    // data are read in place
    korvat::detail::host_memberships(
        n, p, G, gamma, z, [&](const double *const *gammas, double *W) {
            const size_t pp = usize(*p), GG = usize(*G);
            std::vector<const double *> pairs(GG);
            for (size_t g = 0; g < GG; ++g) pairs[g] = ol_ms + g * 2 * pp;
            blended_weights(DataView{x, 1, usize(*n)}, mu, alpha, pairs.data(), ol_gh, gammas,
                            blend, phi, *n, *G, *p, 1, pi, W, threads);
        });
}

void posterior(const double *mu, const double *phi, const double *alpha, const double *ol_ms,
               const double *gamma, const double *ol_gh, const double *blend, const int *n,
               const int *p, const int *G, const double *pi, const double *x, double *z) {
    blended_posterior(mu, phi, alpha, ol_ms, gamma, ol_gh, blend, n, p, G, pi, x, z, 1);
}

void logdensity(const double *mu, const double *phi, const double *alpha, const double *ol_ms,
                const double *gamma, const double *ol_gh, const double *blend, const int *n,
                const int *p, const int *G, const double *x, double *L) {
    korvat::detail::host_memberships(
        n, p, G, gamma, L, [&](const double *const *gammas, double *W) {
            const size_t nn = usize(*n), pp = usize(*p), GG = usize(*G);
            std::vector<double> l(nn);
            for (size_t g = 0; g < GG; ++g) {
                component_log_density(DataView{x, 1, nn}, mu + g * pp, alpha + g * pp,
                                      phi + g * pp, ol_gh + 2 * g, ol_ms + g * 2 * pp, gammas[g],
                                      blend + 2 * g, nn, pp, l.data());
                for (size_t i = 0; i < nn; ++i) W[i * GG + g] = l[i];
            }
        });
}
double objgam(const double *gamma, const double *x, const double *phi, const double *alpha,
              const double *mu, const double *z, const double *V, const double *E1W,
              const double *gh, int n, int p) {
    const size_t nn = usize(n), pp = usize(p);
    const Contributions c(z, V, E1W, gh, nn, pp);
    return blended_objective(gamma, x, phi, alpha, mu, c, nn, pp,
                             korvat::detail::ObjectiveForm::expanded);
}

void updategam1(const double *gamma, const double *x, const double *phi, const double *alpha,
                const double *mu, const double *z, const double *V, const double *E1W,
                const double *gh, int n, int p, double *out) {
    split_orientation_update(gamma, x, phi, alpha, mu, z, V, E1W, gh, n, p,
                             OrientationBound::per_observation, out);
}

void updategam2(const double *gamma, const double *x, const double *phi, const double *alpha,
                const double *mu, const double *z, const double *V, const double *E1W,
                const double *gh, int n, int p, double *out) {
    split_orientation_update(gamma, x, phi, alpha, mu, z, V, E1W, gh, n, p,
                             OrientationBound::per_dimension, out);
}

}  // namespace detail
}  // namespace korvat
