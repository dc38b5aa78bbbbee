// Observation blocks on several threads: every row once, blocks as documented, the
// first failure rethrown, and more threads than blocks.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "parallel.h"

namespace {

using korvat::detail::for_blocks;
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

INSTANTIATE_TEST_SUITE_P(Threads, ForBlocks, ::testing::Values(1, 2, 8, 64));

}  // namespace
