// Observation blocks on several threads: every row once, blocks as documented, the
// first failure rethrown, more threads than blocks, and user interrupts between blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <vector>

#include "parallel.h"

namespace {

using korvat::detail::for_blocks;
using korvat::detail::for_chunks;
using korvat::detail::for_rows;

class ForBlocks : public ::testing::TestWithParam<int> {};

TEST_P(ForBlocks, EveryRowOnceInItsBlock) {
    const int threads = GetParam();
    for (std::size_t n : {0u, 1u, 7u, 1000u, 4097u}) {
        for (std::size_t block : {1u, 3u, 1024u}) {
            std::vector<int> seen(n, 0);
            std::vector<std::size_t> first(n, 0);
            for_blocks(n, block, threads, [&](std::size_t b, std::size_t e) {
                ASSERT_EQ(b % block, 0u);
                ASSERT_LE(e, n);
                ASSERT_TRUE(e - b == block || e == n);
                for (std::size_t i = b; i < e; ++i) {
                    ++seen[i];
                    first[i] = b;
                }
            });
            for (std::size_t i = 0; i < n; ++i) {
                EXPECT_EQ(seen[i], 1) << "n " << n << " block " << block << " row " << i;
                EXPECT_EQ(first[i], i / block * block);
            }
        }
    }
}

TEST_P(ForBlocks, AFailureReachesTheCaller) {
    std::atomic<int> done{0};
    EXPECT_THROW(for_blocks(100, 10, GetParam(),
                            [&](std::size_t b, std::size_t) {
                                ++done;
                                if (b == 30 || b == 70) throw std::runtime_error("block");
                            }),
                 std::runtime_error);
    // one thread stops at the first failing block, several run every block
    EXPECT_EQ(done.load(), GetParam() == 1 ? 4 : 10);
}

TEST_P(ForBlocks, RowsWriteTheirOwnEntries) {
    std::vector<double> out(10000, -1.0);
    for_rows(out.size(), GetParam(), [&](std::size_t i) { out[i] = 0.5 * static_cast<double>(i); });
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], 0.5 * static_cast<double>(i));
}

// ---- User interrupts between blocks -------------------------------------------------

using korvat::detail::InterruptPoller;
using korvat::detail::Workers;
using korvat::detail::UserInterrupt;

// Stand-ins for the host's answer; the count of questions is the test's own.
std::atomic<int> questions{0};
bool pending() noexcept {
    ++questions;
    return true;
}
bool none_pending() noexcept {
    ++questions;
    return false;
}

// One thread asks between blocks; several ask before the first block and before every
// block the calling thread takes.  A pending interrupt ends the loop there.
TEST_P(ForBlocks, AnInterruptEndsTheLoopBetweenBlocks) {
    const int threads = GetParam();
    std::vector<int> seen(1000, 0);
    auto body = [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) ++seen[i];
    };
    {
        InterruptPoller poller(pending, std::chrono::seconds(0));
        poller.arm();
        questions = 0;
        EXPECT_THROW(for_blocks(seen.size(), 10, Workers(threads, &poller), body), UserInterrupt);
    }
    EXPECT_EQ(questions.load(), 1);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), threads == 1 ? 10 : 0);
    // nothing pending: every block runs once
    std::fill(seen.begin(), seen.end(), 0);
    {
        InterruptPoller poller(none_pending, std::chrono::seconds(0));
        poller.arm();
        questions = 0;
        for_blocks(seen.size(), 10, Workers(threads, &poller), body);
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 1000);
    if (threads == 1) {
        EXPECT_EQ(questions.load(), 99);
    } else {
        EXPECT_GE(questions.load(), 1);
        EXPECT_LE(questions.load(), 101);
    }
}

// An interrupt taken inside a block (at an interrupt point of a nested loop): one thread
// has stopped at an earlier block's failure; on several the interrupt outranks the
// failures of every other block.
TEST_P(ForBlocks, AnInterruptOutranksTheBlocksFailures) {
    const int threads = GetParam();
    auto body = [](std::size_t b, std::size_t) {
        if (b == 10) throw std::runtime_error("block");
        if (b == 30) throw UserInterrupt{};
    };
    if (threads == 1) {
        EXPECT_THROW(for_blocks(100, 10, threads, body), std::runtime_error);
    } else {
        EXPECT_THROW(for_blocks(100, 10, threads, body), UserInterrupt);
    }
}

// Chunks: every row formed once inside its chunk before that chunk's sum, the sums in
// order over consecutive chunks that cover [0, n).
TEST_P(ForBlocks, ChunksFormEveryRowThenSumInOrder) {
    for (std::size_t n : {0u, 1u, 1023u, 1025u, 5000u}) {
        for (std::size_t chunk : {1u, 1024u, 2048u, 3000u}) {
            std::vector<int> formed(n, 0);
            std::size_t next = 0;
            bool ordered = true;
            for_chunks(
                n, chunk, GetParam(),
                [&](std::size_t b0, std::size_t b1, std::size_t c0) {
                    ASSERT_LE(c0, b0);
                    ASSERT_LE(b1, std::min(n, c0 + chunk));
                    for (std::size_t i = b0; i < b1; ++i) ++formed[i];
                },
                [&](std::size_t c0, std::size_t c1) {
                    ordered = ordered && c0 == next && c1 > c0 && c1 - c0 <= chunk;
                    for (std::size_t i = c0; i < c1; ++i) ordered = ordered && formed[i] == 1;
                    next = c1;
                });
            EXPECT_TRUE(ordered) << "n " << n << " chunk " << chunk;
            EXPECT_EQ(next, n);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, ForBlocks, ::testing::Values(1, 2, 8, 64));

// Without a poller, or with a disarmed one, nobody is asked; an armed one asks only once
// its interval has passed, and no more once disarmed.
TEST(InterruptPoller, AsksOnlyWhenArmedAndDue) {
    std::vector<int> seen(100, 0);
    auto body = [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) ++seen[i];
    };
    questions = 0;
    for_blocks(seen.size(), 1, 1, body);
    InterruptPoller now(pending, std::chrono::seconds(0));
    for_blocks(seen.size(), 1, Workers(1, &now), body);  // not armed
    EXPECT_EQ(questions.load(), 0);
    InterruptPoller later(pending, std::chrono::hours(1));
    later.arm();
    for_blocks(seen.size(), 1, Workers(1, &later), body);
    EXPECT_FALSE(later.requested());
    EXPECT_EQ(questions.load(), 0);
    now.arm();
    EXPECT_TRUE(now.requested());
    EXPECT_EQ(questions.load(), 1);
    now.disarm();
    EXPECT_FALSE(now.requested());
    EXPECT_EQ(questions.load(), 1);
    for (int v : seen) EXPECT_EQ(v, 3);
}

}  // namespace

// ---- Kernels on several threads: the one-thread result, bit for bit ----------------

#include <cmath>
#include <cstring>

#include "detail.h"
#include "korvat.h"
#include "sums.h"

namespace {

namespace kd = korvat::detail;

// Deterministic awkward values: wide magnitudes and signs, so that any change of the
// order of a sum shows in the last bits.
std::vector<double> awkward(std::size_t len, double scale) {
    std::vector<double> v(len);
    for (std::size_t k = 0; k < len; ++k)
        v[k] = scale * std::sin(0.7 * static_cast<double>(k) + 0.3) *
               std::exp(std::fmod(0.37 * static_cast<double>(k), 6.0) - 3.0);
    return v;
}

bool same_bits(const std::vector<double> &a, const std::vector<double> &b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

class ThreadCount : public ::testing::TestWithParam<int> {};

TEST_P(ThreadCount, SumsAndRowsAsOnOneThread) {
    const int t = GetParam();
    const std::size_t n = 5000, p = 7, G = 3;
    const std::vector<double> x = awkward(n * p, 3.0), m = awkward(p, 1.0);
    std::vector<double> w = awkward(n, 1.0);
    for (double &v : w) v = std::fabs(v) + 1e-3;

    std::vector<double> c1(p * p), ct(p * p), e1(p * p);
    kd::weighted_covariance(n, p, x.data(), w.data(), m.data(), c1.data(), 1);
    kd::weighted_covariance(n, p, x.data(), w.data(), m.data(), ct.data(), t);
    Covariance(static_cast<int>(n), static_cast<int>(p), x.data(), w.data(), m.data(), e1.data());
    EXPECT_TRUE(same_bits(c1, ct));
    EXPECT_TRUE(same_bits(c1, e1));

    // the scatter over several row chunks (the last one short), read column-major in
    // place, against the exported serial kernel on the observation-major rows
    {
        const std::size_t nc = 2 * kd::kScatterChunk + 123, q = 5;
        const std::vector<double> xo = awkward(nc * q, 2.0), mq = awkward(q, 0.5);
        std::vector<double> xc(nc * q), wq = awkward(nc, 1.0);
        for (double &v : wq) v = std::fabs(v) + 1e-3;
        for (std::size_t i = 0; i < nc; ++i)
            for (std::size_t j = 0; j < q; ++j) xc[j * nc + i] = xo[i * q + j];
        double S = 0.0;
        for (double v : wq) S += v;
        std::vector<double> want(q * q), got(q * q), got1(q * q);
        Covariance(static_cast<int>(nc), static_cast<int>(q), xo.data(), wq.data(), mq.data(),
                   want.data());
        const auto weight = [&wq](std::size_t l) { return wq[l]; };
        kd::weighted_scatter_of(nc, q, kd::column_major_view(xc.data(), nc), weight, S,
                                mq.data(), got.data(), t);
        kd::weighted_scatter_of(nc, q, kd::column_major_view(xc.data(), nc), weight, S,
                                mq.data(), got1.data(), 1);
        EXPECT_TRUE(same_bits(want, got));
        EXPECT_TRUE(same_bits(want, got1));
    }

    std::vector<double> a1(p), at(p), b1(p);
    kd::weighted_means(x.data(), n, p, w.data(), a1.data(), 1);
    kd::weighted_means(x.data(), n, p, w.data(), at.data(), t);
    weightedmean(x.data(), static_cast<int>(n), static_cast<int>(p), w.data(), b1.data());
    EXPECT_TRUE(same_bits(a1, at));
    EXPECT_TRUE(same_bits(a1, b1));

    // log-densities with rows that underflow or overflow, so that the fallbacks run too
    std::vector<double> L = awkward(n * G, 40.0);
    for (std::size_t i = 0; i < n; i += 97) L[i * G] = L[i * G + 1] = L[i * G + 2] = -800.0;
    for (std::size_t i = 5; i < n; i += 89) L[i * G + 1] = 720.0;
    const double pi[3] = {0.2, 0.3, 0.5};
    for (kd::Normalise mode : {kd::Normalise::shifted, kd::Normalise::unshifted,
                               kd::Normalise::unshifted_inf1}) {
        std::vector<double> W1(n * G), Wt(n * G);
        kd::normalise_rows(L.data(), n, G, pi, 1, mode, W1.data(), nullptr, 1);
        kd::normalise_rows(L.data(), n, G, pi, 1, mode, Wt.data(), nullptr, t);
        EXPECT_TRUE(same_bits(W1, Wt));
    }
    std::vector<double> F(n * G);
    for (std::size_t k = 0; k < F.size(); ++k) F[k] = std::exp(L[k]);
    std::vector<double> P1(n * G), Pt(n * G);
    kd::normalise_rows(F.data(), n, G, pi, 2, kd::Normalise::plain, P1.data(), L.data(), 1);
    kd::normalise_rows(F.data(), n, G, pi, 2, kd::Normalise::plain, Pt.data(), L.data(), t);
    EXPECT_TRUE(same_bits(P1, Pt));
    const double l1 = kd::mixture_loglik(L.data(), n, G, pi, 1);
    const double lt = kd::mixture_loglik(L.data(), n, G, pi, t);
    EXPECT_EQ(std::memcmp(&l1, &lt, sizeof l1), 0);
    const double q1 = kd::mixture_loglik_plain(F.data(), L.data(), n, G, pi, 1);
    const double qt = kd::mixture_loglik_plain(F.data(), L.data(), n, G, pi, t);
    EXPECT_EQ(std::memcmp(&q1, &qt, sizeof q1), 0);
}

INSTANTIATE_TEST_SUITE_P(Threads, ThreadCount, ::testing::Values(2, 3, 8));

}  // namespace
