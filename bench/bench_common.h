// Pieces the family benchmarks share: the simulated data set (G clusters along the
// diagonal with an exponential skew in the first variable) with the starting values that
// go with it, the timing of one EM iteration from a fresh start, and (opt-in) a count of
// the Bessel calls an iteration makes with the cost of replaying them.
#ifndef KORVAT_BENCH_COMMON_H
#define KORVAT_BENCH_COMMON_H

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <random>
#include <vector>

namespace bench {

using Vec = std::vector<double>;
using std::size_t;

enum class Layout { column_major, observation_major };

// n observations in p dimensions: observation i belongs to cluster i mod G, centred at
// 3 (i mod G) in every coordinate, with standard normal noise and Exp(1) added to its
// first variable.  Seed 42: every program draws the same sample.
inline Vec diagonal_clusters(size_t n, size_t p, size_t G, Layout layout) {
    Vec x(n * p);
    std::mt19937_64 rng(42);
    std::normal_distribution<double> normal;
    std::exponential_distribution<double> expo(1.0);
    const bool by_row = layout == Layout::observation_major;
    for (size_t i = 0; i < n; ++i) {
        const double centre = 3.0 * static_cast<double>(i % G);
        for (size_t j = 0; j < p; ++j) x[by_row ? i * p + j : j * n + i] = centre + normal(rng);
        x[by_row ? i * p : i] += expo(rng);
    }
    return x;
}

// The cluster centres of diagonal_clusters: G blocks of p, block g all 3 g.
inline Vec diagonal_centres(size_t p, size_t G) {
    Vec mu(G * p);
    for (size_t g = 0; g < G; ++g)
        for (size_t j = 0; j < p; ++j) mu[g * p + j] = 3.0 * static_cast<double>(g);
    return mu;
}

// G separately held p x p matrices d I (column-major).
inline std::vector<Vec> scaled_identities(size_t p, size_t G, double d) {
    std::vector<Vec> blocks(G, Vec(p * p, 0.0));
    for (Vec &b : blocks)
        for (size_t j = 0; j < p; ++j) b[j * p + j] = d;
    return blocks;
}

// k interleaved (omega, lambda) pairs, all equal.
inline Vec repeated_pairs(size_t k, double omega, double lambda) {
    Vec v(2 * k);
    for (size_t j = 0; j < k; ++j) {
        v[2 * j] = omega;
        v[2 * j + 1] = lambda;
    }
    return v;
}

// The table of pointers a family routine takes over separately held blocks.
inline std::vector<double *> block_table(std::vector<Vec> &blocks) {
    std::vector<double *> t(blocks.size());
    for (size_t g = 0; g < blocks.size(); ++g) t[g] = blocks[g].data();
    return t;
}

// A multiple-scaled start on the diagonal clusters (the MS, MSr and blended benchmarks):
// centres as locations, scales 1.2, skewness 0.1, equal proportions, identity
// orientations and every per-dimension pair (omega, lambda).
struct MultipleScaledStart {
    size_t n, p, G;
    Vec x, mu, phi, alpha, pi;
    std::vector<Vec> pairs, gamma;
};
inline MultipleScaledStart multiple_scaled_start(size_t n, size_t p, size_t G, Layout layout,
                                                 double omega, double lambda) {
    return MultipleScaledStart{n,
                               p,
                               G,
                               diagonal_clusters(n, p, G, layout),
                               diagonal_centres(p, G),
                               Vec(G * p, 1.2),
                               Vec(G * p, 0.1),
                               Vec(G, 1.0 / static_cast<double>(G)),
                               std::vector<Vec>(G, repeated_pairs(p, omega, lambda)),
                               scaled_identities(p, G, 1.0)};
}

// The sizes of the per-family EM iteration benchmarks: n in {1000, 10000}, p in
// {2, 5, 10}, G in {2, 4}; milliseconds of real time.  Use as ->Apply(bench::family_sizes).
inline void family_sizes(benchmark::internal::Benchmark *b) {
    b->ArgNames({"n", "p", "G"})
        ->ArgsProduct({{1000, 10000}, {2, 5, 10}, {2, 4}})
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}

// Mean seconds of iterate() over the benchmark's iterations, each from reset() (untimed).
template <class Reset, class Iterate>
double seconds_per_iteration(benchmark::State &state, Reset &&reset, Iterate &&iterate) {
    double seconds = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        reset();
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        iterate();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    return seconds / static_cast<double>(state.iterations());
}

}  // namespace bench

#ifdef KORVAT_BENCH_COUNT_BESSEL
// Define KORVAT_BENCH_COUNT_BESSEL before including this header in exactly one source file
// of a benchmark program.  The program is linked with the linker's symbol wrapping of the
// library's single-value Bessel routine (CMakeLists.txt): every call one library source
// makes to it in another goes through the wrapper below, which forwards to the library's
// own and, while a recording is on, counts the calls and keeps every stride-th argument
// triple.
#include "korvat.h"
#include "detail.h"

// korvat::detail::bessel_k under the names the linker's wrapping gives it.
extern "C" double __real__ZN6korvat6detail8bessel_kEddb(double x, double nu, bool scaled);
extern "C" double __wrap__ZN6korvat6detail8bessel_kEddb(double x, double nu, bool scaled);

namespace bench {

struct BesselCall {
    double x, nu;
    bool scaled;
};
struct Recording {
    bool on = false;
    size_t count = 0, stride = 1;
    std::vector<BesselCall> sample;
    size_t triples = 0;  // arguments passed to the Bessel triple
};
inline Recording recording;  // the benchmark program's own bookkeeping, not the library's

using BesselFn = double (*)(double, double, bool);
inline BesselFn library_bessel() { return __real__ZN6korvat6detail8bessel_kEddb; }

}  // namespace bench

extern "C" double __wrap__ZN6korvat6detail8bessel_kEddb(double x, double nu, bool scaled) {
    bench::Recording &r = bench::recording;
    if (r.on) {
        if (r.count % r.stride == 0) r.sample.push_back({x, nu, scaled});
        ++r.count;
    }
    return bench::library_bessel()(x, nu, scaled);
}

// korvat::detail::bessel_triples under the names the linker's wrapping gives it; the
// wrapper counts the arguments passed.
extern "C" void __real__ZN6korvat6detail14bessel_triplesEdPKdmPdS3_S3_NS0_14TripleFallbackENS0_12TripleTargetE(
    double nu, const double *xs, std::size_t n, double *log_k, double *ratio, double *dlog,
    korvat::detail::TripleFallback fallback, korvat::detail::TripleTarget target);
extern "C" void __wrap__ZN6korvat6detail14bessel_triplesEdPKdmPdS3_S3_NS0_14TripleFallbackENS0_12TripleTargetE(
    double nu, const double *xs, std::size_t n, double *log_k, double *ratio, double *dlog,
    korvat::detail::TripleFallback fallback, korvat::detail::TripleTarget target) {
    bench::Recording &r = bench::recording;
    if (r.on) r.triples += n;
    __real__ZN6korvat6detail14bessel_triplesEdPKdmPdS3_S3_NS0_14TripleFallbackENS0_12TripleTargetE(
        nu, xs, n, log_k, ratio, dlog, fallback, target);
}

namespace bench {

// Seconds per Bessel call, from replaying a recorded sample through the library.
inline double seconds_per_call(const std::vector<BesselCall> &sample) {
    const BesselFn fn = library_bessel();
    double sink = 0.0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int rep = 0; rep < 3; ++rep)
        for (const BesselCall &c : sample) sink += fn(c.x, c.nu, c.scaled);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(sink);
    return s / (3.0 * static_cast<double>(sample.size()));
}

// Runs iterate() once with the recording on (about 2000 calls kept for any size
// `expected_calls`) and sets the counters: us_per_obs, bessel_per_obs, ns_per_bessel and
// bessel_share, the time the counted calls take as a share of per_iteration seconds.
template <class Iterate>
void bessel_counters(benchmark::State &state, double per_iteration, size_t n,
                     size_t expected_calls, Iterate &&iterate) {
    recording = Recording{};
    recording.stride = expected_calls / 2000 + 1;
    recording.on = true;
    iterate();
    recording.on = false;
    const double per_call = recording.sample.empty() ? 0.0 : seconds_per_call(recording.sample);
    const double dn = static_cast<double>(n);
    state.counters["us_per_obs"] = 1e6 * per_iteration / dn;
    state.counters["bessel_per_obs"] = static_cast<double>(recording.count) / dn;
    state.counters["triples_per_obs"] = static_cast<double>(recording.triples) / dn;
    state.counters["ns_per_bessel"] = 1e9 * per_call;
    state.counters["bessel_share"] = per_call * static_cast<double>(recording.count) / per_iteration;
}

}  // namespace bench
#endif  // KORVAT_BENCH_COUNT_BESSEL

#endif
