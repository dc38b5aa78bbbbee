// Bessel work per observation, component and EM iteration of every family's driver, in
// the steady state of a fit: arguments of the Bessel triple (one per observation and
// component for GH and FA, one per observation, component and dimension for the
// multiple-scaled densities; the blended family has both) and single Bessel values,
// counted by interposing the library's routines (bench_common.h) over a run of 3 and of
// 7 iterations and differenced, so the first iteration's start-up is left out.
#define KORVAT_BENCH_COUNT_BESSEL
#include "bench_common.h"

#include <functional>
#include <string>
#include <vector>

#include "detail.h"

namespace {

using bench::Vec;
constexpr std::size_t kN = 2000, kG = 3;

// Counts of one driver run of the given iteration limit (host max_iter = iterations + 3).
struct Counts {
    double triples, singles;
};
Counts count(const std::function<void(int)> &run, int iterations) {
    bench::recording = bench::Recording{};
    bench::recording.stride = 1u << 30;  // keep no sample
    bench::recording.on = true;
    run(iterations + 3);
    bench::recording.on = false;
    return {static_cast<double>(bench::recording.triples),
            static_cast<double>(bench::recording.count)};
}

void report(benchmark::State &state, const std::function<void(int)> &run) {
    for (auto _ : state) {
    }
    const Counts a = count(run, 3), b = count(run, 7);
    const double per = 4.0 * static_cast<double>(kN * kG);
    state.counters["triples_per_obs_comp"] = (b.triples - a.triples) / per;
    state.counters["single_bessel_per_obs_comp"] = (b.singles - a.singles) / per;
}

Vec flat(const std::vector<Vec> &blocks) {
    Vec v;
    for (const Vec &b : blocks) v.insert(v.end(), b.begin(), b.end());
    return v;
}

void BM_GH(benchmark::State &state, bool fa) {
    const std::size_t p = static_cast<std::size_t>(state.range(0));
    const int n = kN, ip = static_cast<int>(p), G = kG, power = 1, q = p > 2 ? 2 : 1;
    const Vec x = bench::diagonal_clusters(kN, p, kG, bench::Layout::column_major);
    auto run = [&](int max_iter) {
        Vec mu = bench::diagonal_centres(p, kG), alpha(kG * p, 0.1),
            sigma = flat(bench::scaled_identities(p, kG, 1.2)),
            ol = bench::repeated_pairs(kG, 1.0, -0.5), pi(kG, 1.0 / kG);
        Vec trace(static_cast<std::size_t>(max_iter), 0.0);
        trace[1] = 1.0;
        trace[2] = 3.0;
        std::vector<int> labels(kN, 0);
        const double tol = -1.0;
        int filled = 0;
        if (!fa) {
            EMstepGH(mu.data(), alpha.data(), sigma.data(), ol.data(), &n, &ip, &G, trace.data(),
                     &max_iter, &tol, labels.data(), pi.data(), &power, x.data(), &filled);
            return;
        }
        const std::size_t uq = static_cast<std::size_t>(q);
        Vec loadings(kG * p * uq, 0.3), psi = flat(bench::scaled_identities(p, kG, 1.0));
        for (std::size_t g = 0; g < kG; ++g)
            for (std::size_t r = 0; r < p; ++r)
                for (std::size_t c = 0; c < p; ++c)
                    sigma[g * p * p + r + c * p] = 0.09 * static_cast<double>(uq) + (r == c ? 1.0 : 0.0);
        EMstepFA(mu.data(), alpha.data(), sigma.data(), ol.data(), &n, &ip, &G, trace.data(),
                 &max_iter, &tol, labels.data(), pi.data(), loadings.data(), psi.data(), &q,
                 &power, x.data(), &filled);
    };
    report(state, run);
}

enum class Multiple { ms, msr, blended };

void BM_Multiple(benchmark::State &state, Multiple which) {
    const std::size_t p = static_cast<std::size_t>(state.range(0));
    const int n = kN, ip = static_cast<int>(p), G = kG, power = 1;
    const bench::MultipleScaledStart start =
        bench::multiple_scaled_start(kN, p, kG, bench::Layout::column_major, 1.0, 1.5);
    auto run = [&](int max_iter) {
        bench::MultipleScaledStart s = start;
        Vec pairs = flat(s.pairs), gamma = flat(s.gamma);
        Vec trace(static_cast<std::size_t>(max_iter), 0.0);
        trace[1] = 1.0;
        trace[2] = 3.0;
        std::vector<int> labels(kN, 0);
        const double tol = -1.0;
        int filled = 0;
        if (which == Multiple::blended) {
            Vec ol_gh = bench::repeated_pairs(kG, 1.0, -0.5), blend(2 * kG, 0.5);
            EMstep(s.mu.data(), s.phi.data(), s.alpha.data(), pairs.data(), gamma.data(),
                   ol_gh.data(), blend.data(), s.x.data(), trace.data(), &max_iter, &n, &ip, &G,
                   &tol, labels.data(), &power, s.pi.data(), &filled);
            return;
        }
        (which == Multiple::ms ? EMstepMS : EMstepSr)(
            s.mu.data(), s.phi.data(), s.alpha.data(), pairs.data(), gamma.data(), s.x.data(),
            trace.data(), &max_iter, &n, &ip, &G, &tol, labels.data(), s.pi.data(), &power,
            &filled);
    };
    report(state, run);
}

void sizes(benchmark::internal::Benchmark *b) {
    b->ArgNames({"p"})->Args({2})->Args({5})->Args({10})->Iterations(1);
}

BENCHMARK_CAPTURE(BM_GH, GH, false)->Apply(sizes);
BENCHMARK_CAPTURE(BM_GH, FA, true)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Multiple, MS, Multiple::ms)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Multiple, MSr, Multiple::msr)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Multiple, blended, Multiple::blended)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
