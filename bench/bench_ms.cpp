// One EM iteration of the MS family (EMgrstepMS) and of the MSr family (EMgrstepMSr),
// with the log-likelihood the driver appends, over n observations in p dimensions with
// G components: time per observation, Bessel calls per observation (counted), and the
// share of the time spent in the Bessel function: the count times the cost of replaying
// a sample of the very arguments the iteration passed.
#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include "detail.h"

namespace {

using Vec = std::vector<double>;

// G clusters along the diagonal, exponential skew in the first variable; host layout.
struct Problem {
    std::size_t n, p, G;
    Vec x;  // column-major n x p
    Vec mu, phi, alpha, pi;
    std::vector<Vec> pairs, gamma;
};

Problem make_problem(std::size_t n, std::size_t p, std::size_t G) {
    Problem pr{n, p, G, Vec(n * p), Vec(G * p), Vec(G * p, 1.2), Vec(G * p, 0.1),
               Vec(G, 1.0 / static_cast<double>(G)), std::vector<Vec>(G, Vec(2 * p)),
               std::vector<Vec>(G, Vec(p * p, 0.0))};
    std::mt19937_64 rng(42);
    std::normal_distribution<double> normal;
    std::exponential_distribution<double> expo(1.0);
    for (std::size_t i = 0; i < n; ++i) {
        const double centre = 3.0 * static_cast<double>(i % G);
        for (std::size_t j = 0; j < p; ++j) pr.x[j * n + i] = centre + normal(rng);
        pr.x[i] += expo(rng);
    }
    for (std::size_t g = 0; g < G; ++g) {
        for (std::size_t j = 0; j < p; ++j) {
            pr.mu[g * p + j] = 3.0 * static_cast<double>(g);
            pr.pairs[g][2 * j] = 1.0;
            pr.pairs[g][2 * j + 1] = 1.5;
            pr.gamma[g][j * p + j] = 1.0;
        }
    }
    return pr;
}

// The library's single-value Bessel routine is interposed here: every call made by the
// iteration goes through this definition, which forwards to the library's and, while a
// recording is on, counts the calls and keeps every stride-th argument triple.
struct BesselCall {
    double x, nu;
    bool scaled;
};
struct Recording {
    bool on = false;
    std::size_t count = 0, stride = 1;
    std::vector<BesselCall> sample;
};
Recording recording;  // the benchmark program's own bookkeeping, not the library's

using BesselFn = double (*)(double, double, bool);
BesselFn library_bessel() {
    static const BesselFn fn =
        reinterpret_cast<BesselFn>(dlsym(RTLD_NEXT, "_ZN6korvat6detail8bessel_kEddb"));
    return fn;
}

}  // namespace

namespace korvat {
namespace detail {
double bessel_k(double x, double nu, bool scaled) {
    if (recording.on) {
        if (recording.count % recording.stride == 0) recording.sample.push_back({x, nu, scaled});
        ++recording.count;
    }
    return library_bessel()(x, nu, scaled);
}
}  // namespace detail
}  // namespace korvat

namespace {

// Seconds per Bessel call, from replaying the recorded sample through the library.
double seconds_per_call(const std::vector<BesselCall> &sample) {
    const BesselFn fn = library_bessel();
    double sink = 0.0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int rep = 0; rep < 3; ++rep)
        for (const BesselCall &c : sample) sink += fn(c.x, c.nu, c.scaled);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(sink);
    return s / (3.0 * static_cast<double>(sample.size()));
}

template <bool MSr>
void BM_EMgrstep(benchmark::State &state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const std::size_t p = static_cast<std::size_t>(state.range(1));
    const std::size_t G = static_cast<std::size_t>(state.range(2));
    const Problem start = make_problem(n, p, G);
    Problem pr = start;
    std::vector<double *> ptab(G), gtab(G);
    const int in = static_cast<int>(n), ip = static_cast<int>(p), iG = static_cast<int>(G);
    // one EM iteration as the driver runs it: the sweep, then the log-likelihood
    auto iterate = [&] {
        if (MSr)
            EMgrstepMSr(pr.x.data(), pr.mu.data(), pr.phi.data(), pr.alpha.data(), ptab.data(),
                        gtab.data(), in, ip, iG, pr.pi.data(), 1, nullptr, 4);
        else
            EMgrstepMS(pr.x.data(), gtab.data(), pr.mu.data(), pr.phi.data(), pr.alpha.data(),
                       ptab.data(), in, ip, iG, pr.pi.data(), 1, nullptr, 4);
        benchmark::DoNotOptimize(llikMS(pr.x.data(), pr.mu.data(), pr.alpha.data(), ptab.data(),
                                        gtab.data(), pr.phi.data(), in, ip, iG, pr.pi.data()));
    };
    auto reset = [&] {
        pr = start;
        for (std::size_t g = 0; g < G; ++g) {
            ptab[g] = pr.pairs[g].data();
            gtab[g] = pr.gamma[g].data();
        }
    };
    double iteration_seconds = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        reset();
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        iterate();
        iteration_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    const double per_iteration = iteration_seconds / static_cast<double>(state.iterations());
    reset();
    recording = Recording{};
    recording.stride = n * p * G / 2000 + 1;
    recording.on = true;
    iterate();
    recording.on = false;
    const double per_call = seconds_per_call(recording.sample);
    state.counters["us_per_obs"] = 1e6 * per_iteration / static_cast<double>(n);
    state.counters["bessel_per_obs"] = static_cast<double>(recording.count) / static_cast<double>(n);
    state.counters["ns_per_bessel"] = 1e9 * per_call;
    state.counters["bessel_share"] = per_call * static_cast<double>(recording.count) / per_iteration;
}

BENCHMARK_TEMPLATE(BM_EMgrstep, false)
    ->Name("EMgrstepMS")
    ->ArgNames({"n", "p", "G"})
    ->ArgsProduct({{1000, 10000}, {2, 5, 10}, {2, 4}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_EMgrstep, true)
    ->Name("EMgrstepMSr")
    ->ArgNames({"n", "p", "G"})
    ->ArgsProduct({{1000, 10000}, {2, 5, 10}, {2, 4}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
