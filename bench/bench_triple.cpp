// Cost of one Bessel triple (log e^x K_nu(x), K_nu+1(x) / K_nu(x), d log K_nu(x) / d nu)
// batched over the arguments of one order, on each summation target, beside the present
// path for the same three values (two scaled GSL values and the Richardson derivative of
// 12 more); arguments log-uniform in [0.5, 60] (typical E-step arguments), orders
// -2.5 and 1.5.  The counters also give each path's largest errors over the 40-digit
// table tests/reference/bessel_triple.csv (rows inside the quadrature region).
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bessel_triple.h"
#include "detail.h"

namespace {

using korvat::detail::TripleFallback;
using korvat::detail::TripleTarget;
constexpr std::size_t kBatch = 4096;

std::vector<double> arguments() {
    std::vector<double> x(kBatch);
    std::mt19937_64 rng(20261222);
    std::uniform_real_distribution<double> logx(std::log(0.5), std::log(60.0));
    for (double &v : x) v = std::exp(logx(rng));
    return x;
}

// The present path at one argument: what the GIG moments computed before the triple.
void present_path(double nu, double x, double *log_k, double *ratio, double *dlog) {
    const double k0 = korvat::detail::bessel_k(x, nu, true);
    *log_k = korvat::detail::log_bessel_k(x, nu, true);
    *ratio = korvat::detail::bessel_k(x, nu + 1.0, true) / k0;
    korvat::detail::order_derivative(&nu, 1, &x, 1e-08, 0.0001, 6, 2,
                                     korvat::detail::KForm::scaled, dlog);
}

struct Errors {
    double log_k = 0.0, ratio = 0.0, dlog = 0.0, no_value = 0.0;
};

// Largest errors over the table's rows inside the region: |d log K|, relative ratio,
// derivative (relative, absolute where |d| < 1); rows where a path gives no finite value
// (the present path's ratio where K is outside the double range) are counted apart.
Errors table_errors(bool triple) {
    Errors e;
    std::ifstream in(std::string(KORVAT_REFERENCE_DIR) + "/bessel_triple.csv");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::stringstream ss(line);
        std::string f[5];
        for (auto &s : f) std::getline(ss, s, ',');
        double v[5];
        for (int k = 0; k < 5; ++k) v[k] = std::strtod(f[k].c_str(), nullptr);
        const double nu = v[0], x = v[1];
        if (!korvat::detail::triple_by_quadrature(nu, x)) continue;
        double lk, r, d;
        if (triple)
            korvat::detail::bessel_triples(nu, &x, 1, &lk, &r, &d, TripleFallback::scaled);
        else
            present_path(nu, x, &lk, &r, &d);
        if (!(std::isfinite(lk) && std::isfinite(r) && std::isfinite(d))) {
            e.no_value += 1.0;
            continue;
        }
        e.log_k = std::fmax(e.log_k, std::fabs(lk - v[2]));
        e.ratio = std::fmax(e.ratio, std::fabs(r - v[3]) / v[3]);
        e.dlog = std::fmax(e.dlog, std::fabs(d - v[4]) / std::fmax(1.0, std::fabs(v[4])));
    }
    return e;
}

void errors_counters(benchmark::State &state, bool triple) {
    const Errors e = table_errors(triple);
    state.counters["max_err_logk"] = e.log_k;
    state.counters["max_err_ratio"] = e.ratio;
    state.counters["max_err_dlog"] = e.dlog;
    state.counters["rows_without_value"] = e.no_value;
}

void BM_Triple(benchmark::State &state, TripleTarget target) {
    const std::vector<double> x = arguments();
    std::vector<double> lk(kBatch), r(kBatch), d(kBatch);
    const double nu = state.range(0) == 0 ? -2.5 : 1.5;
    for (auto _ : state) {
        korvat::detail::bessel_triples(nu, x.data(), kBatch, lk.data(), r.data(), d.data(),
                                       TripleFallback::scaled, target);
        benchmark::DoNotOptimize(d.data());
    }
    state.counters["s_per_triple"] = benchmark::Counter(
        static_cast<double>(kBatch), benchmark::Counter::kIsIterationInvariantRate |
                                         benchmark::Counter::kInvert);
    errors_counters(state, true);
}

void BM_PresentPath(benchmark::State &state) {
    const std::vector<double> x = arguments();
    const double nu = state.range(0) == 0 ? -2.5 : 1.5;
    for (auto _ : state) {
        for (std::size_t i = 0; i < kBatch; i += 8) {
            double lk, r, d;
            present_path(nu, x[i], &lk, &r, &d);
            benchmark::DoNotOptimize(d);
        }
    }
    state.counters["s_per_triple"] = benchmark::Counter(
        static_cast<double>(kBatch / 8), benchmark::Counter::kIsIterationInvariantRate |
                                             benchmark::Counter::kInvert);
    errors_counters(state, false);
}

BENCHMARK_CAPTURE(BM_Triple, scalar, TripleTarget::scalar)->ArgName("order")->Arg(0)->Arg(1);
BENCHMARK_CAPTURE(BM_Triple, sse2, TripleTarget::sse2)->ArgName("order")->Arg(0)->Arg(1);
BENCHMARK_CAPTURE(BM_Triple, avx, TripleTarget::avx)->ArgName("order")->Arg(0)->Arg(1);
BENCHMARK(BM_PresentPath)->ArgName("order")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
