// Dense kernels: products, pseudo-inverse, determinant, quadratic forms, weighted
// moments, decompositions and the small helpers, against closed forms and invariants.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "detail.h"

namespace {

using korvat::detail::dgemm_nn;

TEST(DgemmNN, ColumnMajorProduct) {
    // A = [1 2 3; 4 5 6] (2 x 3), B = [1 0; 0 1; 1 1] (3 x 2): A B = [4 5; 10 11]
    const std::vector<double> A{1, 4, 2, 5, 3, 6}, B{1, 0, 1, 0, 1, 1};
    std::vector<double> C(4, -1.0);
    dgemm_nn(2, 2, 3, A.data(), B.data(), C.data());
    EXPECT_EQ(C, (std::vector<double>{4, 10, 5, 11}));
}

TEST(DgemmNN, DegenerateSizes) {
    std::vector<double> C(6, -1.0);
    dgemm_nn(2, 3, 0, nullptr, nullptr, C.data());  // empty inner dimension: zeros
    EXPECT_EQ(C, std::vector<double>(6, 0.0));
    std::vector<double> D(2, -1.0);
    dgemm_nn(0, 2, 3, nullptr, nullptr, D.data());  // empty result: nothing written
    dgemm_nn(2, 0, 3, nullptr, nullptr, D.data());
    EXPECT_EQ(D, std::vector<double>(2, -1.0));
}

}  // namespace
