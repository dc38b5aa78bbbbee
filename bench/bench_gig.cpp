// Cost of the GIG machinery per observation (one moment row), per derivative element
// and per (omega, lambda) update, beside one scaled Bessel call on similar inputs.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "korvat.h"
#include "detail.h"

namespace {

// Every benchmark here processes this many rows per iteration, and the buffers are sized from it,
// so a pass and its reported item count stay in step.
constexpr int kRows = 1000;

// Arguments log-uniform in [0.05, 100] (deterministic sequence).
std::vector<double> arguments(size_t n) {
    std::vector<double> b(n);
    for (size_t i = 0; i < n; ++i) {
        // Multiples of the golden-ratio fraction, taken modulo 1, spread evenly without a random
        // generator. For i = 0, u is 0.618 and b is about 5.48; for i = 1, u is 0.236 and b is
        // about 0.30.
        const double u = std::fmod(0.6180339887498949 * static_cast<double>(i + 1), 1.0);
        b[i] = 0.05 * std::pow(2000.0, u);
    }
    return b;
}

void BM_bessel_scaled(benchmark::State &state) {
    const auto x = arguments(kRows);
    std::vector<double> nu(kRows);
    // Orders cover [-5, 5) with a different multiplier from the arguments, so the two do not move
    // together: i = 0 gives -5 and i = 1 about 2.55.
    for (size_t i = 0; i < nu.size(); ++i) nu[i] = -5.0 + 10.0 * std::fmod(0.7548776662 * static_cast<double>(i), 1.0);
    for (auto _ : state)
        for (size_t i = 0; i < x.size(); ++i) benchmark::DoNotOptimize(korvat::detail::bessel_k(x[i], nu[i], true));
    state.SetItemsProcessed(state.iterations() * kRows);
}

template <void (*F)(const double *, double, double, double *, int)>
void BM_moment_rows(benchmark::State &state) {
    const auto b = arguments(kRows);
    // Room for three values per row.
    std::vector<double> out(3 * kRows);
    for (auto _ : state) {
        F(b.data(), 1.3, -1.2, out.data(), kRows);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

template <void (*F)(const double *, int, const double *, double, double, int, int, double *)>
void BM_derivative(benchmark::State &state) {
    const auto x = arguments(kRows);
    const std::vector<double> nu(kRows, 2.3);
    std::vector<double> out(kRows);
    for (auto _ : state) {
        F(nu.data(), kRows, x.data(), 1e-08, 0.0001, 6, 2, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_gig2p(benchmark::State &state) {
    const int p = 4;
    const auto delta = arguments(static_cast<size_t>(kRows) * p);
    // One (omega, lambda) pair per dimension, stored side by side: dimension 0 has (1.5, -0.3),
    // dimension 3 has (1.1, -1.4).
    const std::vector<double> pairs{1.5, -0.3, 0.6, 2.2, 2.0, 0.5, 1.1, -1.4};
    const std::vector<double> phi{0.9, 2.5, 1.0, 1.7}, alpha{0.3, -1.1, 0.2, 0.0};
    std::vector<double> EW(kRows * p), E1W(kRows * p), ElogW(kRows * p);
    for (auto _ : state) {
        gig2p(delta.data(), kRows, p, pairs.data(), phi.data(), alpha.data(), EW.data(), E1W.data(), ElogW.data());
        benchmark::DoNotOptimize(ElogW.data());
    }
    // An item here is one matrix element, not one row, so an iteration counts 4000.
    state.SetItemsProcessed(state.iterations() * kRows * p);
}

template <void (*F)(double *, const double *, int)>
void BM_pair_update(benchmark::State &state) {
    const double means[3] = {1.2, 1.9, -0.3};
    for (auto _ : state) {
        // F writes its result over the pair, so it is set again in each iteration; declared
        // outside the loop, every call after the first would start from the previous answer.
        double pair[2] = {1.5, -0.8};
        F(pair, means, 2);
        benchmark::DoNotOptimize(pair);
    }
}

}  // namespace

BENCHMARK(BM_bessel_scaled);
BENCHMARK_TEMPLATE(BM_moment_rows, gig);
BENCHMARK_TEMPLATE(BM_moment_rows, gigGH);
BENCHMARK_TEMPLATE(BM_moment_rows, gigFA);
BENCHMARK_TEMPLATE(BM_derivative, grad);
BENCHMARK_TEMPLATE(BM_derivative, grad2);
BENCHMARK(BM_gig2p);
BENCHMARK_TEMPLATE(BM_pair_update, updateol);
BENCHMARK_TEMPLATE(BM_pair_update, updateolU);
BENCHMARK_MAIN();
