// One GH EM iteration (EMgrstepGH, G = 3) over n observations in p dimensions: time per
// observation, and the share of it spent in the Bessel function, from the number of
// calls an iteration makes times the measured cost of those calls on the same arguments.
// With --gh-memory=fit or --gh-memory=baseline the program instead runs one fit of
// n = 100000, p = 10 (or only builds its data) so that bench/gh_memory.sh can compare
// the peak resident set sizes; --gh-fit=N,P runs that fit at other sizes (for a profiler).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "korvat.h"
#include "detail.h"

namespace {

using Vec = std::vector<double>;
constexpr std::size_t kG = 3;

// Three clusters along the diagonal with exponential skew in the first variable.
struct Problem {
    std::size_t n, p;
    Vec x;  // observation-major
    Vec mu, alpha, ol, pi;
    std::vector<Vec> sigma;
};

Problem make_problem(std::size_t n, std::size_t p) {
    Problem pr{n, p, Vec(n * p), Vec(kG * p), Vec(kG * p, 0.1), Vec(2 * kG), Vec(kG, 1.0 / kG),
               std::vector<Vec>(kG, Vec(p * p, 0.0))};
    std::mt19937_64 rng(42);
    std::normal_distribution<double> normal;
    std::exponential_distribution<double> expo(1.0);
    for (std::size_t i = 0; i < n; ++i) {
        const double centre = 3.0 * static_cast<double>(i % kG);
        for (std::size_t j = 0; j < p; ++j) pr.x[i * p + j] = centre + normal(rng);
        pr.x[i * p] += expo(rng);
    }
    for (std::size_t g = 0; g < kG; ++g) {
        for (std::size_t j = 0; j < p; ++j) pr.mu[g * p + j] = 3.0 * static_cast<double>(g);
        for (std::size_t j = 0; j < p; ++j) pr.sigma[g][j * p + j] = 1.2;
        pr.ol[2 * g] = 1.0;
        pr.ol[2 * g + 1] = -0.5;
    }
    return pr;
}

// Bessel calls of one EMgrstepGH with G > 1: n + 1 per component density in the E-step;
// per component M-step 2n for the moment ratios, 12n for the E[log W] derivative and
// 2 x (18 + 4) for the two (omega, lambda) updates.
double bessel_calls(std::size_t n) {
    return static_cast<double>(kG) * (15.0 * static_cast<double>(n) + 45.0);
}

// Seconds for the Bessel calls of one iteration on the arguments the iteration uses:
// b_i = sqrt((delta_i + omega)(rho + omega)) with orders nu (14 calls) and nu + 1 (one).
double bessel_seconds(const Problem &pr) {
    const int n = static_cast<int>(pr.n), p = static_cast<int>(pr.p);
    Vec S(pr.p * pr.p), u(pr.p), b(pr.n);
    double sink = 0.0;
    double seconds = 0.0;
    for (std::size_t g = 0; g < kG; ++g) {
        const double *mu = pr.mu.data() + g * pr.p, *alpha = pr.alpha.data() + g * pr.p;
        const double omega = pr.ol[2 * g], nu = pr.ol[2 * g + 1] - 0.5 * pr.p;
        ginv(p, p, pr.sigma[g].data(), S.data());
        vec_mx_mult(p, p, alpha, S.data(), u.data());
        double rho = 0.0;
        for (std::size_t j = 0; j < pr.p; ++j) rho += u[j] * alpha[j];
        mahalanobis(n, p, pr.x.data(), mu, S.data(), b.data());
        for (double &v : b) v = std::sqrt((v + omega) * (rho + omega));
        const auto t0 = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < pr.n; ++i) {
            for (int k = 0; k < 14; ++k)
                sink += korvat::detail::bessel_k(b[i], nu + 1e-4 * k, true);
            sink += korvat::detail::bessel_k(b[i], nu + 1.0, true);
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    benchmark::DoNotOptimize(sink);
    return seconds;
}

void BM_EMgrstepGH(benchmark::State &state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const std::size_t p = static_cast<std::size_t>(state.range(1));
    const Problem start = make_problem(n, p);
    Problem pr = start;
    std::vector<double *> table(kG);
    double iteration_seconds = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        pr.mu = start.mu;
        pr.alpha = start.alpha;
        pr.ol = start.ol;
        pr.pi = start.pi;
        pr.sigma = start.sigma;
        for (std::size_t g = 0; g < kG; ++g) table[g] = pr.sigma[g].data();
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        EMgrstepGH(pr.x.data(), static_cast<int>(n), static_cast<int>(p), static_cast<int>(kG), 1,
                   nullptr, pr.mu.data(), pr.alpha.data(), pr.ol.data(), table.data(), pr.pi.data());
        iteration_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    const double per_iteration = iteration_seconds / static_cast<double>(state.iterations());
    state.counters["us_per_obs"] = 1e6 * per_iteration / static_cast<double>(n);
    const double bessel = bessel_seconds(start);
    state.counters["ns_per_bessel"] = 1e9 * bessel / bessel_calls(n);
    state.counters["bessel_share"] = bessel / per_iteration;
}

BENCHMARK(BM_EMgrstepGH)
    ->ArgsProduct({{1000, 10000, 100000}, {2, 5, 10}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One fit (10 EM iterations) from the host's column-major data, as R hands it over;
// "baseline" builds the same host vectors and stops.
int memory_run(bool fit, std::size_t n = 100000, std::size_t p = 10) {
    Vec x(n * p);  // column-major host matrix, filled without an intermediate copy
    std::mt19937_64 rng(42);
    std::normal_distribution<double> normal;
    std::exponential_distribution<double> expo(1.0);
    for (std::size_t i = 0; i < n; ++i) {
        const double centre = 3.0 * static_cast<double>(i % kG);
        for (std::size_t j = 0; j < p; ++j) x[j * n + i] = centre + normal(rng);
        x[i] += expo(rng);
    }
    const Problem pr = make_problem(0, p);  // parameters only
    Vec mu = pr.mu, alpha = pr.alpha, ol = pr.ol, pi = pr.pi, sigma;
    for (const Vec &s : pr.sigma) sigma.insert(sigma.end(), s.begin(), s.end());
    Vec trace(13, 0.0);
    trace[1] = 1.0;
    trace[2] = 3.0;
    std::vector<int> labels(n, 0);
    const int in = static_cast<int>(n), ip = static_cast<int>(p), iG = static_cast<int>(kG);
    const int max_iter = 13, power = 1;
    const double tol = 1e-12;
    int filled = 0;
    if (fit)
        EMstepGH(mu.data(), alpha.data(), sigma.data(), ol.data(), &in, &ip, &iG, trace.data(),
                 &max_iter, &tol, labels.data(), pi.data(), &power, x.data(), &filled);
    std::printf("mode=%s n=%zu p=%zu data_bytes=%zu n_filled=%d loglik=%.17g\n",
                fit ? "fit" : "baseline", n, p, n * p * sizeof(double), filled,
                filled > 3 ? trace[static_cast<std::size_t>(filled - 1)] : 0.0);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    for (int a = 1; a < argc; ++a) {
        if (std::strcmp(argv[a], "--gh-memory=fit") == 0) return memory_run(true);
        if (std::strcmp(argv[a], "--gh-memory=baseline") == 0) return memory_run(false);
        unsigned long n = 0, p = 0;
        if (std::sscanf(argv[a], "--gh-fit=%lu,%lu", &n, &p) == 2 && n > 0 && p > 0)
            return memory_run(true, n, p);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
