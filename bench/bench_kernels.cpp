// Cost of the dense kernels the families call once per component and iteration:
// per call for the p x p decompositions, per observation for the n x p passes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "korvat.h"
#include "detail.h"

namespace {

// Symmetric positive definite p x p matrix.
std::vector<double> spd(int p) {
    std::vector<double> A(static_cast<size_t>(p) * p);
    // The diagonal is 1 + 1 = 2 and direct neighbours are exp(-0.5), about 0.61. The decaying part
    // is itself positive definite, so the added 1 keeps all eigenvalues above 1 and the matrix
    // invertible for any p. Symmetry makes the storage order irrelevant.
    for (int c = 0; c < p; ++c)
        for (int r = 0; r < p; ++r) A[r + c * p] = std::exp(-std::fabs(r - c) / 2.0) + (r == c ? 1.0 : 0.0);
    return A;
}

// Fills an n x p block with a fixed sine sequence, so each run times the same data with values
// inside [-1, 1].
std::vector<double> table(int n, int p) {
    std::vector<double> x(static_cast<size_t>(n) * p);
    for (size_t k = 0; k < x.size(); ++k) x[k] = std::sin(0.37 * static_cast<double>(k));
    return x;
}

void BM_ginv(benchmark::State &state) {
    const int p = static_cast<int>(state.range(0));
    const auto A = spd(p);
    std::vector<double> X(A.size());
    // A is const, so each iteration inverts the same matrix without a fresh copy.
    for (auto _ : state) benchmark::DoNotOptimize(ginv(p, p, A.data(), X.data()));
}

void BM_determinant(benchmark::State &state) {
    const int p = static_cast<int>(state.range(0));
    const auto A = spd(p);
    double det = 0.0;
    for (auto _ : state) {
        determinant(A.data(), p, p, &det);
        benchmark::DoNotOptimize(det);
    }
}

void BM_svd(benchmark::State &state) {
    const int p = static_cast<int>(state.range(0));
    const auto A = spd(p);
    std::vector<double> work(A.size()), S(p), U(A.size()), VT(A.size());
    for (auto _ : state) {
        // svd takes its input through a non-const pointer, so the matrix is restored before each
        // call. The p x p copy is therefore part of the measured time; the sizes match, so it
        // needs no allocation.
        work = A;
        svd(p, p, work.data(), S.data(), U.data(), VT.data());
        benchmark::DoNotOptimize(S.data());
    }
}

void BM_mahalanobis(benchmark::State &state) {
    const int n = 1000, p = static_cast<int>(state.range(0));
    const auto x = table(n, p), M = spd(p);
    const std::vector<double> m(p, 0.1);
    std::vector<double> out(n);
    for (auto _ : state) {
        mahalanobis(n, p, x.data(), m.data(), M.data(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    // Counting observations turns the time of a whole pass into a rate per row, comparable across
    // p.
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_Covariance(benchmark::State &state) {
    const int n = 1000, p = static_cast<int>(state.range(0));
    const auto x = table(n, p);
    // Constant weights and a constant centre are enough, since only the cost of the pass is
    // measured.
    const std::vector<double> w(n, 0.5), m(p, 0.1);
    std::vector<double> out(static_cast<size_t>(p) * p);
    for (auto _ : state) {
        Covariance(n, p, x.data(), w.data(), m.data(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

}  // namespace

// The argument is p, the matrix order, which the function reads through state.range(0).
BENCHMARK(BM_ginv)->Arg(2)->Arg(5)->Arg(10);
BENCHMARK(BM_determinant)->Arg(2)->Arg(5)->Arg(10);
BENCHMARK(BM_svd)->Arg(2)->Arg(5)->Arg(10);
BENCHMARK(BM_mahalanobis)->Arg(2)->Arg(5)->Arg(10);
BENCHMARK(BM_Covariance)->Arg(2)->Arg(5)->Arg(10);
BENCHMARK_MAIN();
