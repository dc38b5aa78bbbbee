// One EM iteration of the MS family (EMgrstepMS) and of the MSr family (EMgrstepMSr),
// with the log-likelihood the driver appends, over n observations in p dimensions with
// G components: time per observation, Bessel calls per observation (counted), and the
// share of the time spent in the Bessel function: the count times the cost of replaying
// a sample of the very arguments the iteration passed.
#define KORVAT_BENCH_COUNT_BESSEL
#include "bench_common.h"

#include <vector>

#include "korvat.h"
#include "detail.h"

namespace {

template <bool MSr>
void BM_EMgrstep(benchmark::State &state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const std::size_t p = static_cast<std::size_t>(state.range(1));
    const std::size_t G = static_cast<std::size_t>(state.range(2));
    // the diagonal clusters in the host's layout, per-dimension pairs (1, 1.5)
    const bench::MultipleScaledStart start =
        bench::multiple_scaled_start(n, p, G, bench::Layout::column_major, 1.0, 1.5);
    bench::MultipleScaledStart pr = start;
    std::vector<double *> ptab, gtab;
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
        ptab = bench::block_table(pr.pairs);
        gtab = bench::block_table(pr.gamma);
    };
    const double per_iteration = bench::seconds_per_iteration(state, reset, iterate);
    reset();
    bench::bessel_counters(state, per_iteration, n, n * p * G, iterate);
}

BENCHMARK_TEMPLATE(BM_EMgrstep, false)->Name("EMgrstepMS")->Apply(bench::family_sizes);
BENCHMARK_TEMPLATE(BM_EMgrstep, true)->Name("EMgrstepMSr")->Apply(bench::family_sizes);

}  // namespace

BENCHMARK_MAIN();
