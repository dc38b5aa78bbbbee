// Dense kernels: products, pseudo-inverse, determinant, quadratic forms, weighted
// moments, decompositions and the small helpers, against closed forms and invariants.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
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

// Column-major m x n product of column-major inputs, written out for the checks.
std::vector<double> product(const std::vector<double> &A, const std::vector<double> &B, int m, int k, int n) {
    std::vector<double> C(static_cast<size_t>(m) * n, 0.0);
    for (int c = 0; c < n; ++c)
        for (int r = 0; r < m; ++r)
            for (int l = 0; l < k; ++l) C[r + c * m] += A[r + l * m] * B[l + c * k];
    return C;
}

std::vector<double> transpose(const std::vector<double> &A, int rows, int cols) {
    std::vector<double> T(A.size());
    for (int c = 0; c < cols; ++c)
        for (int r = 0; r < rows; ++r) T[c + r * cols] = A[r + c * rows];
    return T;
}

void expect_identity(const std::vector<double> &A, int n, double tol) {
    for (int c = 0; c < n; ++c)
        for (int r = 0; r < n; ++r) EXPECT_NEAR(A[r + c * n], r == c ? 1.0 : 0.0, tol) << r << "," << c;
}

TEST(Ginv, SingularAllOnesGivesPseudoInverse) {
    const std::vector<double> A{1, 1, 1, 1};
    std::vector<double> X(4, -7.0);
    ginv(2, 2, A.data(), X.data());
    for (double v : X) EXPECT_NEAR(v, 0.25, 1e-15);
    EXPECT_EQ(A, (std::vector<double>{1, 1, 1, 1}));  // input untouched
}

TEST(Ginv, InverseThroughLeadingDimension) {
    // [2 1; 1 3] stored in the top-left of a 3 x 2 array (ld = 3): inverse [3 -1; -1 2] / 5
    const std::vector<double> A{2, 1, 99, 1, 3, 99};
    std::vector<double> X(4);
    EXPECT_EQ(ginv(2, 3, A.data(), X.data()), 0);
    const std::vector<double> expect{0.6, -0.2, -0.2, 0.4};
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(X[k], expect[k], 1e-15);
}

TEST(Ginv, PseudoInverseIdentities) {
    // rank-2 4 x 4 matrix: A A+ A = A, A+ A A+ = A+, A A+ and A+ A symmetric
    const std::vector<double> u{1, 2, 0, -1, 0, 1, 3, 1};  // two columns of 4
    std::vector<double> A(16, 0.0);
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) A[r + c * 4] = u[r] * u[c] + 2.0 * u[4 + r] * u[4 + c] - u[r] * u[4 + c];
    std::vector<double> X(16);
    ginv(4, 4, A.data(), X.data());
    const auto AX = product(A, X, 4, 4, 4), XA = product(X, A, 4, 4, 4);
    const auto AXA = product(AX, A, 4, 4, 4), XAX = product(XA, X, 4, 4, 4);
    for (int k = 0; k < 16; ++k) {
        EXPECT_NEAR(AXA[k], A[k], 1e-12);
        EXPECT_NEAR(XAX[k], X[k], 1e-12);
        EXPECT_NEAR(AX[k], transpose(AX, 4, 4)[k], 1e-12);
        EXPECT_NEAR(XA[k], transpose(XA, 4, 4)[k], 1e-12);
    }
}

TEST(Determinant, AbsoluteValueAndZeroPivot) {
    double det = 0.0;
    const std::vector<double> diag{-2, 0, 0, 3};
    EXPECT_EQ(determinant(diag.data(), 2, 2, &det), 0);
    EXPECT_EQ(det, 6.0);
    const std::vector<double> zero_column{0, 0, 1, 2};  // first column zero: U(0,0) = 0
    EXPECT_GT(determinant(zero_column.data(), 2, 2, &det), 0);
    EXPECT_EQ(det, 0.0);
    EXPECT_EQ(std::log(det), -std::numeric_limits<double>::infinity());
    // [1 2 0; 3 4 0; 0 0 5] with ld = 4: det = -10, |det| = 10
    const std::vector<double> A{1, 3, 0, 8, 2, 4, 0, 8, 0, 0, 5, 8};
    determinant(A.data(), 3, 4, &det);
    EXPECT_NEAR(det, 10.0, 1e-14);
}

TEST(Determinant, EmptyMatrixIsOne) {
    double det = -1.0;
    EXPECT_EQ(determinant(nullptr, 0, 0, &det), 0);
    EXPECT_EQ(det, 1.0);
}

TEST(Mahalanobis, IdentityGivesSquaredDistances) {
    const std::vector<double> x{1, 2, 3, 0, 0, 0, -1, 4, 2}, m{1, 0, 1};
    const std::vector<double> I{1, 0, 0, 0, 1, 0, 0, 0, 1};
    std::vector<double> out(3);
    mahalanobis(3, 3, x.data(), m.data(), I.data(), out.data());
    EXPECT_EQ(out, (std::vector<double>{8.0, 2.0, 21.0}));
}

TEST(Mahalanobis, GeneralQuadraticForm) {
    // M = [2 1; 1 3]: d' M d = 2 d0^2 + 2 d0 d1 + 3 d1^2
    const std::vector<double> x{1, 1, 3, -2}, m{1, 0}, M{2, 1, 1, 3};
    std::vector<double> out(2);
    mahalanobis(2, 2, x.data(), m.data(), M.data(), out.data());
    EXPECT_EQ(out[0], 3.0);
    EXPECT_EQ(out[1], 2.0 * 4 + 2.0 * 2 * -2 + 3.0 * 4);
}

TEST(Mahalanobis, DegenerateSizes) {
    std::vector<double> out(2, -1.0);
    const std::vector<double> x(2), m(1), M(1);
    mahalanobis(2, 0, x.data(), m.data(), M.data(), out.data());  // no variables: 0
    EXPECT_EQ(out, (std::vector<double>{0.0, 0.0}));
    out.assign(2, -1.0);
    mahalanobis(0, 1, x.data(), m.data(), M.data(), out.data());  // no rows: nothing
    EXPECT_EQ(out, (std::vector<double>{-1.0, -1.0}));
}

// Four observations of two variables, observation-major, and their column-major copy.
const std::vector<double> kX{1, 2, 3, 0, -1, 4, 5, 2};
const std::vector<double> kXcol{1, 3, -1, 5, 2, 0, 4, 2};

TEST(Covariance, UnitWeightsGiveBiasedCovariance) {
    const std::vector<double> w(4, 1.0), m{2.0, 2.0};  // m is the sample mean
    std::vector<double> out(4);
    Covariance(4, 2, kX.data(), w.data(), m.data(), out.data());
    // deviations (-1,0), (1,-2), (-3,2), (3,0): sums 20, -8, 8 over n = 4
    EXPECT_DOUBLE_EQ(out[0], 5.0);
    EXPECT_DOUBLE_EQ(out[1], -2.0);
    EXPECT_DOUBLE_EQ(out[2], -2.0);
    EXPECT_DOUBLE_EQ(out[3], 2.0);
}

TEST(Covariance, WeightsAreNormalisedAndCentreIsGiven) {
    // weights (2, 0, 0, 2) keep observations 0 and 3; centre (0, 0): (1 + 25)/2, (2 + 10)/2, (4 + 4)/2
    const std::vector<double> w{2, 0, 0, 2}, m{0.0, 0.0};
    std::vector<double> out(4);
    Covariance(4, 2, kX.data(), w.data(), m.data(), out.data());
    EXPECT_DOUBLE_EQ(out[0], 13.0);
    EXPECT_DOUBLE_EQ(out[1], 6.0);
    EXPECT_DOUBLE_EQ(out[2], 6.0);
    EXPECT_DOUBLE_EQ(out[3], 4.0);
}

TEST(Covariance, ZeroTotalWeightGivesNaN) {
    const std::vector<double> w(4, 0.0), m{2.0, 2.0};
    std::vector<double> out(4);
    Covariance(4, 2, kX.data(), w.data(), m.data(), out.data());
    for (double v : out) EXPECT_TRUE(std::isnan(v));
}

TEST(Covariance1, ColumnMajorReadingGivesTheSameMatrix) {
    const std::vector<double> w{0.3, 1.7, 0.2, 0.9}, m{1.5, 2.25};
    std::vector<double> a(4), b(4);
    Covariance(4, 2, kX.data(), w.data(), m.data(), a.data());
    Covariance1(4, 2, kXcol.data(), w.data(), m.data(), b.data());
    EXPECT_EQ(a, b);  // same operations in the same order
}

TEST(Weightedmean, RatioOfWeightedSums) {
    const std::vector<double> w{1, 0, 1, 2};
    std::vector<double> out(2);
    weightedmean(kX.data(), 4, 2, w.data(), out.data());
    EXPECT_DOUBLE_EQ(out[0], (1.0 - 1.0 + 10.0) / 4.0);
    EXPECT_DOUBLE_EQ(out[1], (2.0 + 4.0 + 4.0) / 4.0);
}

TEST(MatrixVector, RowByRowStorage) {
    // M = [1 2 3; 4 5 6] stored row by row
    const std::vector<double> M{1, 2, 3, 4, 5, 6};
    const std::vector<double> v3{1, 0, -1}, v2{1, -1};
    std::vector<double> o2(2), o3(3);
    mx_vec_mult(2, 3, v3.data(), M.data(), o2.data());
    EXPECT_EQ(o2, (std::vector<double>{-2.0, -2.0}));
    vec_mx_mult(2, 3, v2.data(), M.data(), o3.data());
    EXPECT_EQ(o3, (std::vector<double>{-3.0, -3.0, -3.0}));
    // a symmetric matrix: both give M v
    const std::vector<double> S{2, 1, 1, 3}, v{1, 2};
    std::vector<double> a(2), b(2);
    mx_vec_mult(2, 2, v.data(), S.data(), a.data());
    vec_mx_mult(2, 2, v.data(), S.data(), b.data());
    EXPECT_EQ(a, (std::vector<double>{4.0, 7.0}));
    EXPECT_EQ(a, b);
}

TEST(MatrixVector, EmptyInnerDimensionGivesZeros) {
    std::vector<double> out(2, -1.0);
    mx_vec_mult(2, 0, nullptr, nullptr, out.data());
    EXPECT_EQ(out, (std::vector<double>{0.0, 0.0}));
    out.assign(2, -1.0);
    vec_mx_mult(0, 2, nullptr, nullptr, out.data());
    EXPECT_EQ(out, (std::vector<double>{0.0, 0.0}));
}

// Full decomposition of m x n matrices: A = U diag(S) VT with orthogonal U, VT.
class SvdShapes : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(SvdShapes, ReconstructsWithOrthogonalFactors) {
    const int m = GetParam().first, n = GetParam().second, k = std::min(m, n);
    std::vector<double> A(static_cast<size_t>(m) * n);
    for (int c = 0; c < n; ++c)
        for (int r = 0; r < m; ++r) A[r + c * m] = std::sin(1.0 + r + 3.0 * c) + (r == c ? 2.0 : 0.0);
    std::vector<double> work = A, S(k), U(m * m), VT(n * n);
    svd(m, n, work.data(), S.data(), U.data(), VT.data());
    for (int i = 0; i + 1 < k; ++i) EXPECT_GE(S[i], S[i + 1]);
    std::vector<double> US(static_cast<size_t>(m) * n, 0.0);  // U diag(S), m x n
    for (int c = 0; c < k; ++c)
        for (int r = 0; r < m; ++r) US[r + c * m] = U[r + c * m] * S[c];
    const auto B = product(US, VT, m, n, n);
    for (size_t e = 0; e < A.size(); ++e) EXPECT_NEAR(B[e], A[e], 1e-13);
    expect_identity(product(transpose(U, m, m), U, m, m, m), m, 1e-14);
    expect_identity(product(VT, transpose(VT, n, n), n, n, n), n, 1e-14);
}

INSTANTIATE_TEST_SUITE_P(Kernels, SvdShapes,
                         ::testing::Values(std::make_pair(1, 1), std::make_pair(3, 3), std::make_pair(4, 2),
                                           std::make_pair(2, 5)));

TEST(Svd, EmptyMatrixGivesIdentityFactors) {
    std::vector<double> U(4, -1.0), VT(1, -1.0);
    svd(2, 0, nullptr, nullptr, U.data(), VT.data());
    expect_identity(U, 2, 0.0);
    svd(0, 1, nullptr, nullptr, nullptr, VT.data());
    expect_identity(VT, 1, 0.0);
}

}  // namespace
