// One blended EM iteration (EMgrstep) with the log-likelihood the driver appends, over n
// observations in p dimensions with G components: time per observation, Bessel calls per
// observation (counted), and the share of the time spent in the Bessel function: the
// count times the cost of replaying a sample of the very arguments the iteration passed.
// Each component's two parts are evaluated three times per iteration (E-step, inner
// weights, log-likelihood).
#define KORVAT_BENCH_COUNT_BESSEL
#include "bench_common.h"

#include <vector>

#include "korvat.h"
#include "detail.h"

namespace {

void BM_EMgrstep(benchmark::State &state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const std::size_t p = static_cast<std::size_t>(state.range(1));
    const std::size_t G = static_cast<std::size_t>(state.range(2));
    // the diagonal clusters observation-major; unit-mean NIG mixing (1, -0.5) in both
    // parts and equal blending weights
    const bench::MultipleScaledStart start =
        bench::multiple_scaled_start(n, p, G, bench::Layout::observation_major, 1.0, -0.5);
    const bench::Vec ol_gh0 = bench::repeated_pairs(G, 1.0, -0.5), blend0(2 * G, 0.5);
    bench::MultipleScaledStart pr = start;
    bench::Vec ol_gh, blend;
    std::vector<double *> pairs, gamma;
    const int in = static_cast<int>(n), ip = static_cast<int>(p), iG = static_cast<int>(G);
    auto iterate = [&] {
        EMgrstep(pr.x.data(), pr.mu.data(), pr.alpha.data(), pairs.data(), ol_gh.data(),
                 gamma.data(), blend.data(), pr.phi.data(), in, iG, ip, 1, pr.pi.data(), nullptr, 4);
        benchmark::DoNotOptimize(llik(pr.x.data(), pr.mu.data(), pr.alpha.data(), pr.phi.data(),
                                      ol_gh.data(), pairs.data(), gamma.data(), blend.data(), in,
                                      ip, iG, pr.pi.data(), nullptr));
    };
    auto reset = [&] {
        pr = start;
        ol_gh = ol_gh0;
        blend = blend0;
        pairs = bench::block_table(pr.pairs);
        gamma = bench::block_table(pr.gamma);
    };
    const double per_iteration = bench::seconds_per_iteration(state, reset, iterate);
    reset();
    bench::bessel_counters(state, per_iteration, n, n * (p + 1) * G * 18, iterate);
}

BENCHMARK(BM_EMgrstep)->Name("EMgrstep")->Apply(bench::family_sizes);

}  // namespace

BENCHMARK_MAIN();
