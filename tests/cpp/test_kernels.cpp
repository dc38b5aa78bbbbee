// Dense kernels: products, pseudo-inverse, determinant, quadratic forms, weighted
// moments, decompositions and the small helpers, against closed forms and invariants.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "korvat.h"
#include "detail.h"
#include "linalg.h"

namespace {

using korvat::detail::dgemm_nn;

// Argument order is rows, columns, then inner dimension, so (2, 2, 3) means a 2 x 2 result with 3
// summed terms. The result is column-major: 4, 10 is the first column of A B.
TEST(DgemmNN, ColumnMajorProduct) {
    // A = [1 2 3; 4 5 6] (2 x 3), B = [1 0; 0 1; 1 1] (3 x 2): A B = [4 5; 10 11]
    const std::vector<double> A{1, 4, 2, 5, 3, 6}, B{1, 0, 1, 0, 1, 1};
    // The -1.0 fill shows that C is overwritten: a kernel that added to C would give 3 instead of
    // 4 in the first cell.
    std::vector<double> C(4, -1.0);
    dgemm_nn(2, 2, 3, A.data(), B.data(), C.data());
    EXPECT_EQ(C, (std::vector<double>{4, 10, 5, 11}));
}

// An empty inner dimension and an empty result behave differently. With k = 0 the 2 x 3 result
// still exists and its sums are empty, so zeros must be written; with no rows or no columns there
// is no cell to write. The inputs may be null in both cases.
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
    // The parameters run m, k, n, with the inner dimension in the middle, unlike dgemm_nn, which
    // takes it last. Swapping the two orders compiles silently and misreads non-square matrices.
    // The size_t cast makes the size multiplication happen in the wider type.
    std::vector<double> C(static_cast<size_t>(m) * n, 0.0);
    for (int c = 0; c < n; ++c)
        for (int r = 0; r < m; ++r)
            for (int l = 0; l < k; ++l) C[r + c * m] += A[r + l * m] * B[l + c * k];
    return C;
}

// Takes the shape of the input, so the result is cols x rows with leading dimension cols. For a 2
// x 3 input, entry (1, 2) moves from index 1 + 2 * 2 = 5 to index 2 + 1 * 3 = 5, and entry (0, 1)
// from 2 to 1.
std::vector<double> transpose(const std::vector<double> &A, int rows, int cols) {
    std::vector<double> T(A.size());
    for (int c = 0; c < cols; ++c)
        for (int r = 0; r < rows; ++r) T[c + r * cols] = A[r + c * rows];
    return T;
}

// Compares entry by entry with absolute tolerance tol. A tolerance of 0.0 demands exact ones and
// zeros, which the empty-matrix SVD test relies on.
void expect_identity(const std::vector<double> &A, int n, double tol) {
    for (int c = 0; c < n; ++c)
        for (int r = 0; r < n; ++r) EXPECT_NEAR(A[r + c * n], r == c ? 1.0 : 0.0, tol) << r << "," << c;
}

TEST(Ginv, SingularAllOnesGivesPseudoInverse) {
    // The all-ones matrix has the single non-zero eigenvalue 2 with unit vector (1, 1) / sqrt(2).
    // Inverting just that one gives 1/2 * 1/2 = 0.25 in each cell, where an ordinary inverse does
    // not exist.
    const std::vector<double> A{1, 1, 1, 1};
    std::vector<double> X(4, -7.0);
    ginv(2, 2, A.data(), X.data());
    for (double v : X) EXPECT_NEAR(v, 0.25, 1e-15);
    EXPECT_EQ(A, (std::vector<double>{1, 1, 1, 1}));  // input untouched
}

TEST(Ginv, InverseThroughLeadingDimension) {
    // [2 1; 1 3] stored in the top-left of a 3 x 2 array (ld = 3): inverse [3 -1; -1 2] / 5
    const std::vector<double> A{2, 1, 99, 1, 3, 99};
    // The 99s are padding in the third row of the array. Reading with a stride of 2 instead of 3
    // would pull one into the matrix, while X is packed without padding, so it has 4 cells.
    std::vector<double> X(4);
    EXPECT_EQ(ginv(2, 3, A.data(), X.data()), 0);
    const std::vector<double> expect{0.6, -0.2, -0.2, 0.4};
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(X[k], expect[k], 1e-15);
}

TEST(Ginv, PseudoInverseIdentities) {
    // rank-2 4 x 4 matrix: A A+ A = A, A+ A A+ = A+, A A+ and A+ A symmetric
    const std::vector<double> u{1, 2, 0, -1, 0, 1, 3, 1};  // two columns of 4
    std::vector<double> A(16, 0.0);
    // In terms of the two columns of u, the middle factor is [1 -1; 0 2] with determinant 2, so
    // the rank is exactly 2. The minus term makes A non-symmetric, so a pseudo-inverse returned
    // transposed would fail the identities below.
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

// One factorisation gives what ginv and determinant give separately: the same
// pseudo-inverse bit for bit, log|det| within rounding of log(determinant), and the rank.
TEST(Factorise, PseudoInverseLogDeterminantAndRank) {
    // Expected rank is stored beside the matrix because it also selects the check on log_abs_det:
    // a full-rank case is compared with log(det), a singular one is only bounded.
    struct Case {
        std::vector<double> A;
        size_t n;
        int rank;
    };
    const std::vector<Case> cases{
        {{-2, 0, 0, 3}, 2, 2},                                 // |det| 6 from a negative entry
        {{4, 1, 0.5, 1, 3, -1, 0.5, -1, 2}, 3, 3},              // symmetric positive definite
        {{1e-3, 2e-4, 0, 2e-4, 5e4, 7, 0, 7, 30}, 3, 3},        // entries far apart in size
        {{1, 1, 1, 1, 1, 1, 1, 1, 1}, 3, 1}};                  // singular: rank 1
    for (const Case &c : cases) {
        std::vector<double> X(c.n * c.n), Y(c.n * c.n);
        const korvat::detail::Factorisation f = korvat::detail::factorise(c.A.data(), c.n, c.n, X.data());
        EXPECT_EQ(f.status, 0);
        EXPECT_EQ(f.rank, c.rank);
        EXPECT_EQ(ginv(int(c.n), int(c.n), c.A.data(), Y.data()), 0);
        // Exact comparison, with no tolerance: both routes must do the same operations in the same
        // order, so a change to just one of them shows up here even when it is only a rounding
        // difference.
        EXPECT_EQ(X, Y);
        double det = 0.0;
        // determinant yields |det|, so its logarithm exists for the first case too: the entries -2
        // and 3 give 6 and log 6, about 1.79. The tolerance there is about 1.9e-13; its absolute
        // part matters when log(det) is close to 0.
        determinant(c.A.data(), int(c.n), int(c.n), &det);
        if (c.rank == int(c.n))
            EXPECT_NEAR(f.log_abs_det, std::log(det), 1e-13 * std::fabs(std::log(det)) + 1e-14);
        else
            EXPECT_LT(f.log_abs_det, -30.0);  // |det| 0 within rounding of the largest value
    }
}

// The sign is dropped: the diagonal (-2, 3) gives 6.0, not -6.0. A zero pivot is reported by a
// positive status, yet det is still set to 0, so a caller that ignores the status gets the right
// value.
TEST(Determinant, AbsoluteValueAndZeroPivot) {
    double det = 0.0;
    const std::vector<double> diag{-2, 0, 0, 3};
    EXPECT_EQ(determinant(diag.data(), 2, 2, &det), 0);
    EXPECT_EQ(det, 6.0);
    const std::vector<double> zero_column{0, 0, 1, 2};  // first column zero: U(0,0) = 0
    EXPECT_GT(determinant(zero_column.data(), 2, 2, &det), 0);
    EXPECT_EQ(det, 0.0);
    // Code that works with log-determinants gets minus infinity from a singular matrix, not NaN.
    EXPECT_EQ(std::log(det), -std::numeric_limits<double>::infinity());
    // [1 2 0; 3 4 0; 0 0 5] with ld = 4: det = -10, |det| = 10
    const std::vector<double> A{1, 3, 0, 8, 2, 4, 0, 8, 0, 0, 5, 8};
    // The 8s fill the unused fourth row of the array and must not enter the result: 5 * (1 * 4 - 2
    // * 3) = -10.
    determinant(A.data(), 3, 4, &det);
    EXPECT_NEAR(det, 10.0, 1e-14);
}

// The determinant of a 0 x 0 matrix is the empty product, 1, so its logarithm is 0. The null
// pointer must not be read.
TEST(Determinant, EmptyMatrixIsOne) {
    double det = -1.0;
    EXPECT_EQ(determinant(nullptr, 0, 0, &det), 0);
    EXPECT_EQ(det, 1.0);
}

// Observations are stored one after another, not column by column. The first is (1, 2, 3), its
// deviation from m is (0, 2, 2), and the squared length is 8; the third deviates by (-2, 4, 1),
// giving 4 + 16 + 1 = 21.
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
    // The deviations are (0, 1) and (2, -2). The second makes the cross term negative: 8 - 8 + 12
    // = 12, so losing or doubling the off-diagonal part of M changes the result.
    std::vector<double> out(2);
    mahalanobis(2, 2, x.data(), m.data(), M.data(), out.data());
    EXPECT_EQ(out[0], 3.0);
    EXPECT_EQ(out[1], 2.0 * 4 + 2.0 * 2 * -2 + 3.0 * 4);
}

// The first argument counts observations and the second variables. Without variables each
// quadratic form is an empty sum, and 0 is written for both observations; without observations the
// output keeps its old values.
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
// The observations are (1, 2), (3, 0), (-1, 4) and (5, 2). Both variables average 2, which keeps
// the deviations whole and the expected sums easy to check by hand.
const std::vector<double> kXcol{1, 3, -1, 5, 2, 0, 4, 2};

// The divisor is the total weight, here 4, not n - 1. The same data in the cov test is divided by
// 3, so the two kernels are not interchangeable.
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

// The centre is used as passed and not recomputed from the weights. The weighted mean of the two
// kept observations is (3, 2); centring there would give 4 in the first cell instead of 13.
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

// The normalisation divides 0 by 0 here. The kernel does not guard against an empty component, so
// a caller has to detect the NaN itself.
TEST(Covariance, ZeroTotalWeightGivesNaN) {
    const std::vector<double> w(4, 0.0), m{2.0, 2.0};
    std::vector<double> out(4);
    Covariance(4, 2, kX.data(), w.data(), m.data(), out.data());
    for (double v : out) EXPECT_TRUE(std::isnan(v));
}

// The uneven weights and centre do not round cleanly, so exact equality holds only while both
// functions accumulate in the same order. Reordering the loops of one of them can break the test
// without being mathematically wrong.
TEST(Covariance1, ColumnMajorReadingGivesTheSameMatrix) {
    const std::vector<double> w{0.3, 1.7, 0.2, 0.9}, m{1.5, 2.25};
    std::vector<double> a(4), b(4);
    Covariance(4, 2, kX.data(), w.data(), m.data(), a.data());
    Covariance1(4, 2, kXcol.data(), w.data(), m.data(), b.data());
    EXPECT_EQ(a, b);  // same operations in the same order
}

// Observation 1 has weight 0 and drops out, observation 3 counts twice, and the divisor is the
// weight sum 4. Both means come to 2.5.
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
    // mx_vec_mult takes a vector as long as a row and returns one value per row; vec_mx_mult does
    // the reverse. Reading M column by column would give -4, -4 here instead of -2, -2.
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

// The empty dimension is the second argument in one call and the first in the other, but in both
// it is the one summed over. The output has length 2 and must be set to 0, with the null inputs
// left unread.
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
    // svd works on a copy so that A stays available for the comparison whatever the call does to
    // its input. U and VT are the full square factors, while S holds only min(m, n) values.
    std::vector<double> work = A, S(k), U(m * m), VT(n * n);
    svd(m, n, work.data(), S.data(), U.data(), VT.data());
    for (int i = 0; i + 1 < k; ++i) EXPECT_GE(S[i], S[i + 1]);
    // Columns past k stay zero, which stands for the missing singular values. For the 2 x 5 shape,
    // columns 2 to 4 of US are zero and cancel the last three rows of VT in the product.
    std::vector<double> US(static_cast<size_t>(m) * n, 0.0);  // U diag(S), m x n
    for (int c = 0; c < k; ++c)
        for (int r = 0; r < m; ++r) US[r + c * m] = U[r + c * m] * S[c];
    const auto B = product(US, VT, m, n, n);
    for (size_t e = 0; e < A.size(); ++e) EXPECT_NEAR(B[e], A[e], 1e-13);
    // U is tested as U'U and VT as VT VT'. Reconstruction alone would not prove orthogonality,
    // since a scale could move between the factors and S.
    expect_identity(product(transpose(U, m, m), U, m, m, m), m, 1e-14);
    expect_identity(product(VT, transpose(VT, n, n), n, n, n), n, 1e-14);
}

// The 4 x 2 shape gives U more columns than there are singular values, and the 2 x 5 shape does
// the same to VT, so both ways of completing a basis are exercised.
INSTANTIATE_TEST_SUITE_P(Kernels, SvdShapes,
                         ::testing::Values(std::make_pair(1, 1), std::make_pair(3, 3), std::make_pair(4, 2),
                                           std::make_pair(2, 5)));

// With one dimension zero, the factor of the other dimension must still be orthogonal, and the
// identity is written exactly. S has no entries and the 0 x 0 factor no cells, so null is accepted
// for them.
TEST(Svd, EmptyMatrixGivesIdentityFactors) {
    std::vector<double> U(4, -1.0), VT(1, -1.0);
    svd(2, 0, nullptr, nullptr, U.data(), VT.data());
    expect_identity(U, 2, 0.0);
    svd(0, 1, nullptr, nullptr, nullptr, VT.data());
    expect_identity(VT, 1, 0.0);
}

TEST(Cov, SampleCovarianceAddedToOutput) {
    // deviations from the means (2, 2): sums 20, -8, 8 over n - 1 = 3
    std::vector<double> out(4, 0.0);
    cov(kX.data(), out.data(), 4, 2);
    EXPECT_DOUBLE_EQ(out[0], 20.0 / 3.0);
    EXPECT_DOUBLE_EQ(out[1], -8.0 / 3.0);
    EXPECT_DOUBLE_EQ(out[2], -8.0 / 3.0);
    EXPECT_DOUBLE_EQ(out[3], 8.0 / 3.0);
    // What is already in the output is added before the division: (1 + 20) / 3 = 7, not 1 + 20 /
    // 3. A caller that wants the plain covariance must zero the buffer first. The unequal 2 and 3
    // show that the two off-diagonal cells start from their own old values.
    std::vector<double> acc{1.0, 2.0, 3.0, 4.0};  // (out + sum) / (n - 1)
    cov(kX.data(), acc.data(), 4, 2);
    EXPECT_DOUBLE_EQ(acc[0], 7.0);
    EXPECT_DOUBLE_EQ(acc[1], -2.0);
    EXPECT_DOUBLE_EQ(acc[2], -5.0 / 3.0);
    EXPECT_DOUBLE_EQ(acc[3], 4.0);
}

// Despite the name, the result is a standard deviation. The old content is added after the
// division, unlike in cov: a starting 1 gives sqrt(1 + 20 / 3), so this buffer must be zeroed too.
TEST(Variance, SampleStandardDeviationAddedUnderTheRoot) {
    std::vector<double> out(2, 0.0);
    variance(kX.data(), 4, 2, out.data());
    EXPECT_DOUBLE_EQ(out[0], std::sqrt(20.0 / 3.0));
    EXPECT_DOUBLE_EQ(out[1], std::sqrt(8.0 / 3.0));
    std::vector<double> acc{1.0, 1.0};
    variance(kX.data(), 4, 2, acc.data());
    EXPECT_DOUBLE_EQ(acc[0], std::sqrt(1.0 + 20.0 / 3.0));
}

// A single observation equals its own mean, so the sum of squares is 0 and n - 1 is 0 as well. The
// NaN is passed on, not replaced by 0.
TEST(CovVariance, OneObservationDividesByZero) {
    std::vector<double> c(4, 0.0), v(2, 0.0);
    cov(kX.data(), c.data(), 1, 2);  // one observation: 0 / 0
    variance(kX.data(), 1, 2, v.data());
    for (double e : c) EXPECT_TRUE(std::isnan(e));
    for (double e : v) EXPECT_TRUE(std::isnan(e));
}

TEST(CovVariance, NoObservationsLeaveEmptySums) {
    // no rows are read; the sums are 0, so cov gives out / (n - 1) and variance sqrt(out)
    for (int n : {0, -2}) {
        std::vector<double> c{3.0, -6.0, 9.0, 12.0}, v{4.0, 9.0};
        cov(nullptr, c.data(), n, 2);
        variance(nullptr, n, 2, v.data());
        // For n = 0 the divisor is -1 and cov flips the signs: 3 becomes -3. For n = -2 it is -3
        // and 3 becomes -1. In variance the divided sum is 0, so the starting 4 and 9 simply turn
        // into 2 and 3.
        const double d = n - 1.0;
        EXPECT_EQ(c, (std::vector<double>{3.0 / d, -6.0 / d, 9.0 / d, 12.0 / d}));
        EXPECT_EQ(v, (std::vector<double>{2.0, 3.0}));
    }
}

// Economy decomposition A = U diag(S) V' of m x n matrices, k = min(m, n).
class Svd1Shapes : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(Svd1Shapes, ReconstructsWithOrthonormalColumns) {
    const int m = GetParam().first, n = GetParam().second, k = std::min(m, n);
    std::vector<double> A(static_cast<size_t>(m) * n);
    for (int c = 0; c < n; ++c)
        for (int r = 0; r < m; ++r) A[r + c * m] = std::cos(0.5 + 2.0 * r - c) + (r == c ? 1.5 : 0.0);
    // U has just k columns, but V must have room for n x n even when m < n. The -1.0 fill proves
    // that the unused columns of V are really written.
    std::vector<double> work = A, S(k), U(m * k), V(n * n, -1.0);
    svd1(m, n, work.data(), S.data(), U.data(), V.data());
    for (int i = 0; i + 1 < k; ++i) EXPECT_GE(S[i], S[i + 1]);
    for (int c = 0; c < n; ++c)
        for (int r = 0; r < m; ++r) {
            double s = 0.0;
            // V is returned untransposed, unlike VT from svd, so its index is row c, column l.
            for (int l = 0; l < k; ++l) s += U[r + l * m] * S[l] * V[c + l * n];
            EXPECT_NEAR(s, A[r + c * m], 1e-13);
        }
    // Columns are contiguous, so the first n * k values are the k meaningful columns. For the 2 x
    // 4 shape that is 8 of 16 values; the other 8 must be exact zeros, and including them would
    // make the identity check fail.
    std::vector<double> Vk(V.begin(), V.begin() + static_cast<size_t>(n) * k);
    expect_identity(product(transpose(U, m, k), U, k, m, k), k, 1e-14);
    expect_identity(product(transpose(Vk, n, k), Vk, k, n, k), k, 1e-14);
    for (size_t e = static_cast<size_t>(n) * k; e < V.size(); ++e) EXPECT_EQ(V[e], 0.0);
}

INSTANTIATE_TEST_SUITE_P(Kernels, Svd1Shapes,
                         ::testing::Values(std::make_pair(1, 1), std::make_pair(3, 3), std::make_pair(5, 2),
                                           std::make_pair(2, 4)));

// Sorting uses the absolute value, so -3 comes before 2, but the sign is kept in the output. The
// vector columns must follow their eigenvalues: column 2 moves to the front with -3.
TEST(DgeevSort, DescendingModulusMovesColumns) {
    std::vector<double> re{1, -3, 2}, im{0, 0, 0};
    std::vector<double> vec{1, 1, 1, 2, 2, 2, 3, 3, 3};  // column k tagged k + 1
    dgeev_sort(re.data(), im.data(), vec.data(), 3);
    EXPECT_EQ(re, (std::vector<double>{-3, 2, 1}));
    EXPECT_EQ(vec, (std::vector<double>{2, 2, 2, 3, 3, 3, 1, 1, 1}));
}

// The moduli are 1, 2, 2, 3. The purely imaginary 3i comes first although its real part is 0, and
// the tied 2 and -2 stay in input order, so the sort has to be stable.
TEST(DgeevSort, TiesKeepOrderAndImaginaryPartsCount) {
    std::vector<double> re{1, 2, -2, 0}, im{0, 0, 0, 3};
    std::vector<double> vec{1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4};
    dgeev_sort(re.data(), im.data(), vec.data(), 4);
    EXPECT_EQ(re, (std::vector<double>{0, 2, -2, 1}));
    EXPECT_EQ(im, (std::vector<double>{3, 0, 0, 0}));
    EXPECT_EQ(vec, (std::vector<double>{4, 4, 4, 4, 2, 2, 2, 2, 3, 3, 3, 3, 1, 1, 1, 1}));
}

TEST(Eigen, SortedEigenpairsOfANonSymmetricMatrix) {
    // [1 1 0; 0 -3 1; 0 0 2] (upper triangular): eigenvalues 1, -3, 2 -> sorted -3, 2, 1
    const std::vector<double> A{1, 0, 0, 1, -3, 0, 0, 1, 2};
    std::vector<double> work = A, values(3), vectors(9);
    eigen(3, work.data(), values.data(), vectors.data());
    const std::vector<double> expect{-3, 2, 1};
    // A v = value * v holds for either sign of v, so the sign of an eigenvector is left open; its
    // length is fixed to 1 by the last check. The expected order also confirms that values and
    // vectors were sorted together.
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(values[k], expect[k], 1e-14);
        const std::vector<double> v(vectors.begin() + 3 * k, vectors.begin() + 3 * k + 3);
        const auto Av = product(A, v, 3, 3, 1);
        for (int r = 0; r < 3; ++r) EXPECT_NEAR(Av[r], values[k] * v[r], 1e-14);
        EXPECT_NEAR(v[0] * v[0] + v[1] * v[1] + v[2] * v[2], 1.0, 1e-14);
    }
}

// Imaginary parts are not returned, so a caller cannot tell this result from a matrix whose
// eigenvalues are truly 0. Only the values are checked here.
TEST(Eigen, ComplexPairGivesRealParts) {
    // rotation by a quarter turn: eigenvalues +-i, real parts 0
    std::vector<double> A{0, 1, -1, 0}, values(2, -1.0), vectors(4);
    eigen(2, A.data(), values.data(), vectors.data());
    EXPECT_NEAR(values[0], 0.0, 1e-15);
    EXPECT_NEAR(values[1], 0.0, 1e-15);
}

// One bad entry makes all values and vectors NaN, including those a partial computation might have
// produced.
TEST(Eigen, NonFiniteEntryGivesNaN) {
    const double bad[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()};
    for (double b : bad) {
        std::vector<double> A{2, 1, 0, 1, b, 1, 0, 1, 4}, values(3), vectors(9);
        eigen(3, A.data(), values.data(), vectors.data());
        for (double v : values) EXPECT_TRUE(std::isnan(v));
        for (double v : vectors) EXPECT_TRUE(std::isnan(v));
    }
}

// The arguments are rows, columns, then the source's leading dimension. The copy is packed:
// indices 0, 1 and 3, 4 of the source become the four consecutive cells.
TEST(Copymx, BlockOutOfLeadingDimension) {
    const std::vector<double> src{1, 2, 3, 4, 5, 6, 7, 8, 9};  // 3 x 3, ld 3
    std::vector<double> dst(4);
    copymx(src.data(), 2, 2, 3, dst.data());
    EXPECT_EQ(dst, (std::vector<double>{1, 2, 4, 5}));
}

// The diagonal is 1 + 5 + 9. Zero and negative sizes give an empty sum, and the pointer is not
// read.
TEST(Tr, DiagonalSum) {
    const std::vector<double> A{1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(tr(A.data(), 3), 15.0);
    EXPECT_EQ(tr(nullptr, 0), 0.0);
    EXPECT_EQ(tr(nullptr, -2), 0.0);
}

// Ties go to the first position, so {1, 5, 5} gives 1. The all-negative vector would expose a
// search that started from 0. An empty input returns location 0, the same as a real hit at the
// front, so callers must check the length themselves.
TEST(Maxi, FirstLargestElement) {
    const std::vector<double> v{1, 5, 5};
    EXPECT_EQ(maxi(v.data(), 3), 5.0);
    EXPECT_EQ(maxi_loc(v.data(), 3), 1);
    const std::vector<double> neg{-4, -1, -2};
    EXPECT_EQ(maxi(neg.data(), 3), -1.0);
    EXPECT_EQ(maxi_loc(neg.data(), 3), 1);
    EXPECT_EQ(maxi(nullptr, 0), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(maxi_loc(nullptr, 0), 0);
    EXPECT_EQ(maxi_loc(nullptr, -1), 0);
}

TEST(Combinewk, LabelsNeverWriteOutsideTheMatrix) {
    const int n = 6, G = 3, pad = 8;
    const double sentinel = 42.0;
    // component-major weights with guard zones on both sides
    std::vector<double> buf(pad + n * G + pad, sentinel);
    double *W = buf.data() + pad;
    for (int k = 0; k < n * G; ++k) W[k] = 0.5;
    // Labels are one-based components. Unchecked, label 0 in row 1 would write at offset -6 + 1 =
    // -5 and label 4 in row 5 at 18 + 5 = 23; both lie in the guard zones. Subtracting 1 from the
    // smallest int would overflow.
    const std::vector<int> labels{1, 0, 3, -1, std::numeric_limits<int>::min(), 4};
    combinewk(W, n, G, labels.data());
    // three labels above zero (1, 3, 4): rows 0..2 zeroed, then 1.0 at (0, 0) and (2, 2)
    std::vector<double> expect(n * G, 0.5);
    for (int i = 0; i < 3; ++i)
        for (int g = 0; g < G; ++g) expect[g * n + i] = 0.0;
    expect[0 * n + 0] = 1.0;
    expect[2 * n + 2] = 1.0;
    EXPECT_EQ(std::vector<double>(W, W + n * G), expect);
    for (int k = 0; k < pad; ++k) {
        EXPECT_EQ(buf[k], sentinel);
        EXPECT_EQ(buf[pad + n * G + k], sentinel);
    }
}

// Null labels, no components and no rows each leave the weights as they were, so a caller without
// known labels can make the call unconditionally.
TEST(Combinewk, NoLabelsOrNoComponentsWriteNothing) {
    std::vector<double> W(4, 0.5);
    const std::vector<int> labels{1, 2};
    combinewk(W.data(), 2, 2, nullptr);
    combinewk(W.data(), 2, 0, labels.data());
    combinewk(W.data(), 0, 2, labels.data());
    EXPECT_EQ(W, std::vector<double>(4, 0.5));
}

// One buffer serves as output for all calls, so a stray write to these cells by any of them is
// seen at the end. Covariance and weightedmean get a positive observation count with no variables,
// which must also write nothing.
TEST(Kernels, ZeroSizesTouchNothing) {
    std::vector<double> out(4, -1.0);
    ginv(0, 0, nullptr, out.data());
    Covariance(3, 0, kX.data(), kX.data(), nullptr, out.data());
    weightedmean(kX.data(), 4, 0, kX.data(), out.data());
    eigen(0, nullptr, out.data(), out.data());
    svd1(0, 0, nullptr, out.data(), out.data(), out.data());
    copymx(kX.data(), 0, 3, 3, out.data());
    dgeev_sort(out.data(), out.data(), out.data(), 0);
    EXPECT_EQ(out, std::vector<double>(4, -1.0));
}

// ---- non-finite input: nothing reaches LAPACK or BLAS ---------------------------------

// A buffer with guard cells on both sides: the kernel sees data(), the guards must keep
// their value.
class Guarded {
public:
    // The layout is 8 guard cells, len usable cells, 8 guard cells. buf_ is built from the
    // parameter len, so it does not depend on len_, which is initialised later.
    explicit Guarded(size_t len, double fill = 0.0)
        : buf_(len + 2 * kGuard, kSentinel), len_(len) {
        std::fill(buf_.begin() + kGuard, buf_.begin() + kGuard + len, fill);
    }
    // The pointer is computed on each call, not stored, so it stays right after the object is
    // copied or returned by value.
    double *data() { return buf_.data() + kGuard; }
    double &operator[](size_t k) { return buf_[kGuard + k]; }
    // Checks both zones in one loop; with len 9 these are cells 0 to 7 and 17 to 24. Exact
    // comparison is enough because the guards are only ever set to the sentinel itself.
    bool guards_intact() const {
        for (size_t k = 0; k < kGuard; ++k)
            if (buf_[k] != kSentinel || buf_[kGuard + len_ + k] != kSentinel) return false;
        return true;
    }
    // Returns true for a buffer of length 0, so it proves something only when the output has
    // cells.
    bool all_nan() const {
        return std::all_of(buf_.begin() + kGuard, buf_.begin() + kGuard + len_,
                           [](double v) { return std::isnan(v); });
    }
    std::vector<double> inner() const {
        return std::vector<double>(buf_.begin() + kGuard, buf_.begin() + kGuard + len_);
    }

private:
    static constexpr size_t kGuard = 8;
    // Must be an ordinary number: a NaN sentinel would differ from itself and report damage every
    // time, whereas a NaN written by a kernel differs from this value and is caught.
    static constexpr double kSentinel = 12345.678;
    std::vector<double> buf_;
    size_t len_;
};

// A well-conditioned symmetric n x n matrix (1 / (1 + |r - c|) + n on the diagonal) with
// one entry replaced by `bad` at the diagonal (n/2, n/2) or off the diagonal (n - 1, 0).
struct NonFiniteCase {
    const char *kernel;
    double bad;
    bool diagonal;
    int n;
};

Guarded spoiled_matrix(const NonFiniteCase &c) {
    const size_t n = static_cast<size_t>(c.n);
    Guarded A(n * n);
    for (size_t col = 0; col < n; ++col)
        for (size_t r = 0; r < n; ++r)
            A[r + col * n] = 1.0 / (1.0 + std::fabs(double(r) - double(col))) + (r == col ? double(n) : 0.0);
    // For n = 5 the bad entry is at (2, 2) or (4, 0). Off the diagonal only the lower half is
    // spoiled and the mirrored (0, 4) stays finite, so a kernel that scanned just the upper
    // triangle would miss it.
    const size_t r = c.diagonal ? n / 2 : n - 1, col = c.diagonal ? n / 2 : 0;
    A[r + col * n] = c.bad;
    return A;
}

// GoogleTest finds this function by argument-dependent lookup and uses it to describe the
// parameter in failure output, so it has to stay in the same namespace as NonFiniteCase.
void PrintTo(const NonFiniteCase &c, std::ostream *os) {
    *os << c.kernel << " n=" << c.n << " " << c.bad << (c.diagonal ? " on" : " off") << " the diagonal";
}

class NonFiniteInput : public ::testing::TestWithParam<NonFiniteCase> {};

// Each kernel returns (the test's time limit fails a hang), every output is NaN (a status
// says so where the kernel has one), and nothing outside the outputs changes.
TEST_P(NonFiniteInput, NaNResultsAndNothingElseWritten) {
    const NonFiniteCase c = GetParam();
    const std::string kernel = c.kernel;
    const int n = c.n;
    const size_t nn = static_cast<size_t>(n);
    Guarded A = spoiled_matrix(c);
    const std::vector<double> A_before = A.inner();
    if (kernel == "ginv") {
        Guarded X(nn * nn);
        EXPECT_EQ(ginv(n, n, A.data(), X.data()), -3);
        EXPECT_TRUE(X.all_nan());
        EXPECT_TRUE(X.guards_intact());
        EXPECT_EQ(A.inner().size(), A_before.size());
    } else if (kernel == "determinant") {
        Guarded det(1);
        // Negative here, against the positive status of a zero pivot, so a caller can tell bad
        // input from a singular matrix.
        EXPECT_EQ(determinant(A.data(), n, n, det.data()), -1);
        EXPECT_TRUE(det.all_nan());
        EXPECT_TRUE(det.guards_intact());
    } else if (kernel == "svd") {
        Guarded S(nn), U(nn * nn), VT(nn * nn);
        svd(n, n, A.data(), S.data(), U.data(), VT.data());
        for (Guarded *g : {&S, &U, &VT}) {
            EXPECT_TRUE(g->all_nan());
            EXPECT_TRUE(g->guards_intact());
        }
    } else if (kernel == "svd1") {
        Guarded S(nn), U(nn * nn), V(nn * nn);
        svd1(n, n, A.data(), S.data(), U.data(), V.data());
        for (Guarded *g : {&S, &U, &V}) {
            EXPECT_TRUE(g->all_nan());
            EXPECT_TRUE(g->guards_intact());
        }
    } else if (kernel == "eigen") {
        Guarded values(nn), vectors(nn * nn);
        eigen(n, A.data(), values.data(), vectors.data());
        for (Guarded *g : {&values, &vectors}) {
            EXPECT_TRUE(g->all_nan());
            EXPECT_TRUE(g->guards_intact());
        }
    } else if (kernel == "mahalanobis") {
        // the spoiled matrix as M, four finite observations
        Guarded x(4 * nn, 0.5), m(nn, 0.25), out(4);
        // All deviations are 0.25, so plain arithmetic with an infinite entry would give an
        // infinity. The kernel must return NaN for that as well, and for all four observations,
        // since they share M.
        mahalanobis(4, n, x.data(), m.data(), A.data(), out.data());
        EXPECT_TRUE(out.all_nan());
        EXPECT_TRUE(out.guards_intact());
        EXPECT_TRUE(x.guards_intact() && m.guards_intact());
    } else {
        // Without this branch a misspelt or newly added kernel name would pass with nothing
        // tested.
        FAIL() << "unknown kernel " << kernel;
    }
    EXPECT_TRUE(A.guards_intact());
    // the kernels that only read A leave it as it was (NaN compared as a bit pattern)
    if (kernel == "ginv" || kernel == "determinant" || kernel == "mahalanobis") {
        const std::vector<double> after = A.inner();
        // NaN is unequal to itself, so the spoiled entry needs the isnan pair; the finite entries
        // must match exactly.
        for (size_t k = 0; k < after.size(); ++k)
            EXPECT_TRUE(after[k] == A_before[k] || (std::isnan(after[k]) && std::isnan(A_before[k])));
    }
}

// Six kernels, three bad values, two positions and three sizes make 108 cases. A kernel added to
// the list also needs a branch in the test body.
std::vector<NonFiniteCase> non_finite_cases() {
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<NonFiniteCase> cases;
    for (const char *kernel : {"ginv", "determinant", "svd", "svd1", "eigen", "mahalanobis"})
        for (double bad : {inf, -inf, std::numeric_limits<double>::quiet_NaN()})
            for (bool diagonal : {true, false})
                for (int n : {3, 5, 10}) cases.push_back({kernel, bad, diagonal, n});
    return cases;
}

std::string non_finite_name(const ::testing::TestParamInfo<NonFiniteCase> &info) {
    const NonFiniteCase &c = info.param;
    // NaN is tested first because any comparison with it is false, and it would otherwise be named
    // MinusInf. Words replace the signs since test names take letters, digits and underscores, as
    // in svd_MinusInf_offdiagonal_5.
    const std::string bad = std::isnan(c.bad) ? "NaN" : (c.bad > 0 ? "PlusInf" : "MinusInf");
    return std::string(c.kernel) + "_" + bad + (c.diagonal ? "_diagonal_" : "_offdiagonal_") +
           std::to_string(c.n);
}

INSTANTIATE_TEST_SUITE_P(Kernels, NonFiniteInput, ::testing::ValuesIn(non_finite_cases()),
                         non_finite_name);

// A product whose inputs hold a non-finite entry: the row of A or the column of B that
// holds it gives a NaN row or column, every other entry is the product of finite values.
TEST(DgemmNN, NonFiniteRowsAndColumnsGiveNaNOnlyThere) {
    const double inf = std::numeric_limits<double>::infinity();
    // A 3 x 2 (column-major), row 1 spoiled; B 2 x 3, column 2 spoiled
    const std::vector<double> A{1, inf, 2, 3, 4, 5}, B{1, 0, 0, 1, std::nan(""), 1};
    std::vector<double> C(9, -1.0);
    dgemm_nn(3, 3, 2, A.data(), B.data(), C.data());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // finite entries: A B with A row 1 and B column 2 left out
    const std::vector<double> expect{1, nan, 2, 3, nan, 5, nan, nan, nan};
    for (size_t k = 0; k < 9; ++k) {
        if (std::isnan(expect[k]))
            EXPECT_TRUE(std::isnan(C[k])) << k;
        else
            EXPECT_EQ(C[k], expect[k]) << k;
    }
}

// A bad observation spoils just its own result, unlike a bad entry in M, which spoils them all.
// The finite ones give 2 + 2 + 3 = 7 for (1, 1) and 3 for (0, 1).
TEST(Mahalanobis, NonFiniteObservationGivesNaNForItsRowOnly) {
    const std::vector<double> M{2, 1, 1, 3}, m{0, 0};
    const std::vector<double> x{1, 1, std::numeric_limits<double>::infinity(), 0, 0, 1};
    std::vector<double> out(3);
    mahalanobis(3, 2, x.data(), m.data(), M.data(), out.data());
    EXPECT_EQ(out[0], 7.0);
    EXPECT_TRUE(std::isnan(out[1]));
    EXPECT_EQ(out[2], 3.0);
}

}  // namespace
