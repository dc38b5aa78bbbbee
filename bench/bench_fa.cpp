// One EM iteration of the factor-analyser family (EMgrstepFA) on factor-structured data:
// microseconds per observation per iteration, and the share of the iteration taken by its
// G + 1 E-steps, timed separately on the same parameters as the iteration makes them: all G
// component log-densities once, then after each component's first stage those of the
// components that changed (that one and the one before it), each time normalised into the
// weights matrix.  Arguments: n, p, q, G.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <vector>

#include "korvat.h"
#include "detail.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Problem {
    int n, p, q, G;
    std::vector<double> x, mu, alpha, ol, pi, sigma, loadings, psi;
};

// G groups of x = m_g + L_g u + e, u ~ N(0, I_q), e ~ N(0, 0.25 I_p), observation-major;
// the starting parameters are the generating ones with a GH pair (1, -0.5).
Problem make_problem(int n, int p, int q, int G) {
    Problem P{n, p, q, G, {}, {}, {}, {}, {}, {}, {}, {}};
    std::mt19937 rng(12345);
    std::normal_distribution<double> N01(0.0, 1.0);
    std::uniform_real_distribution<double> U(-1.0, 1.0);
    const size_t pp = size_t(p), qq = size_t(q);
    for (int g = 0; g < G; ++g) {
        std::vector<double> L(pp * qq);
        for (double &v : L) v = U(rng);  // (variable i, factor j) at i*q + j
        for (size_t i = 0; i < pp; ++i) {
            P.mu.push_back(3.0 * g * ((i % 2) ? -1.0 : 1.0));
            P.alpha.push_back(0.0);
        }
        for (size_t c = 0; c < pp; ++c)
            for (size_t r = 0; r < pp; ++r) {
                double s = r == c ? 0.25 : 0.0;
                for (size_t j = 0; j < qq; ++j) s += L[r * qq + j] * L[c * qq + j];
                P.sigma.push_back(s);
                P.psi.push_back(r == c ? 0.25 : 0.0);
            }
        P.loadings.insert(P.loadings.end(), L.begin(), L.end());
        P.ol.push_back(1.0);
        P.ol.push_back(-0.5);
        P.pi.push_back(1.0 / G);
    }
    P.x.resize(size_t(n) * pp);
    std::vector<double> u(qq);
    for (int i = 0; i < n; ++i) {
        const size_t g = size_t(i % G);
        for (double &v : u) v = N01(rng);
        for (size_t r = 0; r < pp; ++r) {
            double s = P.mu[g * pp + r] + 0.5 * N01(rng);
            for (size_t j = 0; j < qq; ++j) s += P.loadings[g * pp * qq + r * qq + j] * u[j];
            P.x[size_t(i) * pp + r] = s;
        }
    }
    return P;
}

// Pointer tables over the per-component blocks of a problem.
std::vector<double *> blocks(std::vector<double> &v, int G) {
    std::vector<double *> t(static_cast<size_t>(G));
    const size_t b = v.size() / size_t(G);
    for (size_t g = 0; g < size_t(G); ++g) t[g] = v.data() + g * b;
    return t;
}

void BM_FAIteration(benchmark::State &state) {
    const int n = int(state.range(0)), p = int(state.range(1)), q = int(state.range(2)),
              G = int(state.range(3));
    const Problem start = make_problem(n, p, q, G);
    std::vector<int> labels(size_t(n), 0);
    std::vector<double> W(size_t(n) * size_t(G)), Ltab(size_t(n) * size_t(G));
    double iter_s = 0.0, weights_s = 0.0;
    for (auto _ : state) {
        Problem P = start;  // every timed iteration starts from the same parameters
        auto S = blocks(P.sigma, G), L = blocks(P.loadings, G), Psi = blocks(P.psi, G);
        const auto t0 = Clock::now();
        for (int k = 0; k <= G; ++k) {
            const size_t g0 = k <= 1 ? 0 : size_t(k - 2), g1 = k == 0 ? size_t(G) : size_t(k);
            korvat::detail::component_log_densities(
                P.x.data(), P.mu.data(), P.alpha.data(), P.ol.data(), S.data(), size_t(n),
                size_t(p), size_t(G), korvat::detail::kFaDensity, Ltab.data(), nullptr, g0, g1);
            korvat::detail::normalise_rows(Ltab.data(), size_t(n), size_t(G), P.pi.data(), 1,
                                           korvat::detail::Normalise::unshifted_inf1, W.data());
        }
        const auto t1 = Clock::now();
        EMgrstepFA(P.x.data(), n, p, G, 1, q, labels.data(), P.mu.data(), P.alpha.data(),
                   P.ol.data(), S.data(), L.data(), Psi.data(), P.pi.data());
        const auto t2 = Clock::now();
        benchmark::DoNotOptimize(P.pi.data());
        const double it = std::chrono::duration<double>(t2 - t1).count();
        iter_s += it;
        weights_s += std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(it);
    }
    const double iters = double(state.iterations());
    state.counters["us_per_obs"] = 1e6 * iter_s / iters / n;
    state.counters["estep_share"] = weights_s / iter_s;
}

void Args(benchmark::internal::Benchmark *b) {
    for (int n : {1000, 10000})
        for (int p : {5, 10, 20})
            for (int q : {1, 2, 3})
                for (int G : {2, 4}) b->Args({n, p, q, G});
}

BENCHMARK(BM_FAIteration)->Apply(Args)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
