// Cost of one Bessel value: BesselK and the internal helper beside the raw GSL call on
// the same inputs (orders uniform in [-5, 5], arguments log-uniform in [0.05, 100]),
// and one element of the order derivative grad (12 scaled values); and at large orders
// (log-uniform in [200, 4000], arguments log-uniform in [1e-3, 1e3]) the internal helper,
// whose large-order expansion costs the same at any order, beside GSL's raw call, whose
// recurrence takes one step per unit of order.
#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <gsl/gsl_sf_bessel.h>

#include "detail.h"
#include "korvat.h"

namespace {

constexpr std::size_t kInputs = 4096;

struct Inputs {
    std::vector<double> nu, x;
};

const Inputs &inputs() {
    static const Inputs in = [] {
        Inputs v;
        std::mt19937_64 rng(20240611);
        std::uniform_real_distribution<double> order(-5.0, 5.0);
        std::uniform_real_distribution<double> logx(std::log(0.05), std::log(100.0));
        for (std::size_t i = 0; i < kInputs; ++i) {
            v.nu.push_back(order(rng));
            v.x.push_back(std::exp(logx(rng)));
        }
        return v;
    }();
    return in;
}

// Items are Bessel values (grad elements for the grad benchmark); "per_item" is the
// time of one, in seconds with an SI prefix (n = ns).
void finish(benchmark::State &state, std::size_t items_per_iteration) {
    const double items = static_cast<double>(items_per_iteration);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(items_per_iteration));
    state.counters["per_item"] = benchmark::Counter(
        items, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Runs value(x, nu) over the whole input set once per iteration.
template <class Value>
void over_inputs(benchmark::State &state, Value value) {
    const Inputs &in = inputs();
    for (auto _ : state) {
        double sum = 0.0;
        for (std::size_t i = 0; i < kInputs; ++i) sum += value(in.x[i], in.nu[i]);
        benchmark::DoNotOptimize(sum);
    }
    finish(state, kInputs);
}

const Inputs &large_order_inputs() {
    static const Inputs in = [] {
        Inputs v;
        std::mt19937_64 rng(20261222);
        std::uniform_real_distribution<double> logn(std::log(200.0), std::log(4000.0));
        std::uniform_real_distribution<double> logx(std::log(1e-3), std::log(1e3));
        for (std::size_t i = 0; i < kInputs; ++i) {
            v.nu.push_back(std::exp(logn(rng)));
            v.x.push_back(std::exp(logx(rng)));
        }
        return v;
    }();
    return in;
}

void BM_large_order_gsl_raw(benchmark::State &state) {
    const Inputs &in = large_order_inputs();
    for (auto _ : state) {
        double sum = 0.0;
        for (std::size_t i = 0; i < kInputs; ++i) {
            gsl_sf_result_e10 r;
            gsl_sf_bessel_Knu_scaled_e10_e(in.nu[i], in.x[i], &r);
            sum += r.val;
        }
        benchmark::DoNotOptimize(sum);
    }
    finish(state, kInputs);
}

void BM_large_order_log_bessel_k(benchmark::State &state) {
    const Inputs &in = large_order_inputs();
    for (auto _ : state) {
        double sum = 0.0;
        for (std::size_t i = 0; i < kInputs; ++i)
            sum += korvat::detail::log_bessel_k(in.x[i], in.nu[i], true);
        benchmark::DoNotOptimize(sum);
    }
    finish(state, kInputs);
}

void BM_gsl_raw_scaled(benchmark::State &state) {
    over_inputs(state, [](double x, double nu) {
        gsl_sf_result_e10 r;
        gsl_sf_bessel_Knu_scaled_e10_e(std::fabs(nu), x, &r);
        return r.val;
    });
}

void BM_BesselK(benchmark::State &state, int scaled) {
    over_inputs(state, [scaled](double x, double nu) {
        double out;
        BesselK(x, 1, nu, scaled, 1, &out, nullptr);
        return out;
    });
}

void BM_detail_bessel_k_scaled(benchmark::State &state) {
    over_inputs(state, [](double x, double nu) { return korvat::detail::bessel_k(x, nu, true); });
}

// One grad element: Richardson extrapolation over r = 6 central differences with the
// step settings the GIG moments use (eps 1e-8, d 1e-4, v 2), i.e. 12 scaled values.
void BM_grad_element(benchmark::State &state) {
    const Inputs &in = inputs();
    std::vector<double> out(kInputs);
    for (auto _ : state) {
        grad(in.nu.data(), static_cast<int>(kInputs), in.x.data(), 1e-8, 1e-4, 6, 2, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    finish(state, kInputs);
}

}  // namespace

BENCHMARK(BM_gsl_raw_scaled)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BesselK, scaled, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_detail_bessel_k_scaled)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BesselK, plain, 0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_grad_element)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_large_order_gsl_raw)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_large_order_log_bessel_k)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
