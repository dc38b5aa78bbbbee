// One blended EM iteration (EMgrstep) over n observations in p dimensions with G
// components: time per observation, and the share of it spent in the Bessel function,
// from the number of calls an iteration makes times the measured cost of calls on the
// arguments the iteration uses.  Each component's two parts are evaluated three times
// per iteration (E-step, inner weights, log-likelihood); the log-likelihood is timed
// with the iteration, as the driver runs it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include "detail.h"

namespace {

using Vec = std::vector<double>;

// G clusters along the diagonal, exponential skew in the first variable; the start has
// identity orientations, unit-mean NIG mixing in both parts and equal blending weights.
struct Problem {
    std::size_t n, p, G;
    Vec x;  // observation-major
    Vec mu, phi, alpha, ol_gh, blend, pi;
    std::vector<Vec> pairs, gamma;
};

Problem make_problem(std::size_t n, std::size_t p, std::size_t G) {
    Problem pr{n, p, G, Vec(n * p), Vec(G * p), Vec(G * p, 1.2), Vec(G * p, 0.1), Vec(2 * G),
               Vec(2 * G, 0.5), Vec(G, 1.0 / static_cast<double>(G)),
               std::vector<Vec>(G, Vec(2 * p)), std::vector<Vec>(G, Vec(p * p, 0.0))};
    std::mt19937_64 rng(42);
    std::normal_distribution<double> normal;
    std::exponential_distribution<double> expo(1.0);
    for (std::size_t i = 0; i < n; ++i) {
        const double centre = 3.0 * static_cast<double>(i % G);
        for (std::size_t j = 0; j < p; ++j) pr.x[i * p + j] = centre + normal(rng);
        pr.x[i * p] += expo(rng);
    }
    for (std::size_t g = 0; g < G; ++g) {
        for (std::size_t j = 0; j < p; ++j) {
            pr.mu[g * p + j] = 3.0 * static_cast<double>(g);
            pr.pairs[g][2 * j] = 1.0;
            pr.pairs[g][2 * j + 1] = -0.5;
            pr.gamma[g][j * p + j] = 1.0;
        }
        pr.ol_gh[2 * g] = 1.0;
        pr.ol_gh[2 * g + 1] = -0.5;
    }
    return pr;
}

// Bessel calls of one iteration and its log-likelihood: per component and per GIG
// variable (the GH part's one and the MS part's p per observation) 3 density
// evaluations, 2 for the moment ratio and 13 for the E[log W] derivative (log K_nu once,
// two per step size); plus p + 1 density constants three times and 2 x 17 per
// (omega, lambda) update of the p + 1 pairs.
constexpr double kPerVariable = 18.0;
double bessel_calls(std::size_t n, std::size_t p, std::size_t G) {
    const double q = static_cast<double>(p + 1);
    return static_cast<double>(G) * q * (kPerVariable * static_cast<double>(n) + 3.0 + 34.0);
}

// Seconds for the per-observation Bessel calls at the start's arguments: GH part
// s_i = sqrt((delta_i + omega) A) with order lambda - p/2, MS part s_ij with lambda_j - 1/2.
double bessel_seconds(const Problem &pr) {
    const std::size_t n = pr.n, p = pr.p;
    Vec s(n * (p + 1));
    double sink = 0.0, seconds = 0.0;
    for (std::size_t g = 0; g < pr.G; ++g) {
        const double *mu = pr.mu.data() + g * p, *phi = pr.phi.data() + g * p;
        const double *alpha = pr.alpha.data() + g * p;
        const double omega = pr.ol_gh[2 * g];
        double A = omega;
        for (std::size_t j = 0; j < p; ++j) A += alpha[j] * alpha[j] / phi[j];
        for (std::size_t i = 0; i < n; ++i) {
            double delta = 0.0;
            for (std::size_t j = 0; j < p; ++j) {
                const double d = pr.x[i * p + j] - mu[j], dj = d * d / phi[j];
                const double wj = pr.pairs[g][2 * j];
                delta += dj;
                s[i * (p + 1) + j + 1] = std::sqrt((dj + wj) * (alpha[j] * alpha[j] / phi[j] + wj));
            }
            s[i * (p + 1)] = std::sqrt((delta + omega) * A);
        }
        const double nu_gh = pr.ol_gh[2 * g + 1] - 0.5 * static_cast<double>(p);
        const auto t0 = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j <= p; ++j) {
                const double nu = j == 0 ? nu_gh : pr.pairs[g][2 * (j - 1) + 1] - 0.5;
                const double x = s[i * (p + 1) + j];
                // three densities and the moment ratio (scaled), then the derivative:
                // log K_nu once and six step sizes of two plain evaluations each
                for (int k = 0; k < 4; ++k) sink += korvat::detail::bessel_k(x, nu, true);
                sink += korvat::detail::bessel_k(x, nu + 1.0, true);
                sink += korvat::detail::bessel_k(x, nu, false);
                double h = std::fabs(nu * 1e-4) + (std::fabs(nu) < 1.7810293973670718e-05 ? 1e-8 : 0.0);
                for (int t = 0; t < 6; ++t, h /= 2.0) {
                    sink += korvat::detail::bessel_k(x, nu + h, false);
                    sink += korvat::detail::bessel_k(x, nu - h, false);
                }
            }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    benchmark::DoNotOptimize(sink);
    return seconds;
}

void BM_EMgrstep(benchmark::State &state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const std::size_t p = static_cast<std::size_t>(state.range(1));
    const std::size_t G = static_cast<std::size_t>(state.range(2));
    const Problem start = make_problem(n, p, G);
    Problem pr = start;
    std::vector<double *> pairs(G), gamma(G);
    const int in = static_cast<int>(n), ip = static_cast<int>(p), iG = static_cast<int>(G);
    double seconds = 0.0, sink = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        pr = start;
        for (std::size_t g = 0; g < G; ++g) {
            pairs[g] = pr.pairs[g].data();
            gamma[g] = pr.gamma[g].data();
        }
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        EMgrstep(pr.x.data(), pr.mu.data(), pr.alpha.data(), pairs.data(), pr.ol_gh.data(),
                 gamma.data(), pr.blend.data(), pr.phi.data(), in, iG, ip, 1, pr.pi.data(), nullptr, 4);
        sink += llik(pr.x.data(), pr.mu.data(), pr.alpha.data(), pr.phi.data(), pr.ol_gh.data(),
                     pairs.data(), gamma.data(), pr.blend.data(), in, ip, iG, pr.pi.data(), nullptr);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    benchmark::DoNotOptimize(sink);
    const double per_iteration = seconds / static_cast<double>(state.iterations());
    state.counters["us_per_obs"] = 1e6 * per_iteration / static_cast<double>(n);
    const double bessel = bessel_seconds(start);
    const double per_call = bessel / (kPerVariable * static_cast<double>(G * n * (p + 1)));
    state.counters["ns_per_bessel"] = 1e9 * per_call;
    state.counters["bessel_share"] = per_call * bessel_calls(n, p, G) / per_iteration;
}

BENCHMARK(BM_EMgrstep)
    ->ArgsProduct({{1000, 10000}, {2, 5, 10}, {2, 4}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
