// K_nu(x) behind BesselK and BesselK1: closed forms, the request layout, the 0.0 cases.
#include <cfloat>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "detail.h"
#include "korvat.h"

namespace {

constexpr double pi = 3.141592653589793;

double scaled_k(double x, double nu) {
    double out = -1.0;
    BesselK(x, 1, nu, 1, 1, &out, nullptr);
    return out;
}

double plain_k(double x, double nu) {
    double out = -1.0;
    BesselK(x, 1, nu, 0, 1, &out, nullptr);
    return out;
}

// K_1/2(x) = sqrt(pi / (2x)) e^-x; K_3/2(x) = K_1/2(x) (1 + 1/x).
TEST(BesselK, HalfIntegerClosedForms) {
    for (double x : {1e-3, 0.3, 1.0, 1.999, 2.0, 7.5, 50.0, 700.0}) {
        const double s = std::sqrt(pi / (2.0 * x));
        EXPECT_NEAR(scaled_k(x, 0.5), s, 2e-15 * s) << x;
        EXPECT_NEAR(scaled_k(x, -1.5), s * (1.0 + 1.0 / x), 4e-15 * s * (1.0 + 1.0 / x)) << x;
        EXPECT_NEAR(plain_k(x, 0.5), s * std::exp(-x), 4e-15 * s * std::exp(-x)) << x;
    }
}

TEST(BesselK, NegativeOrderGivesTheSameValue) {
    EXPECT_EQ(scaled_k(3.0, -2.5), scaled_k(3.0, 2.5));
    EXPECT_EQ(plain_k(0.2, -7.0), plain_k(0.2, 7.0));
}

TEST(BesselK, LargeArgumentScaledIsFinitePlainUnderflows) {
    EXPECT_NEAR(scaled_k(1000.0, 1.0), std::sqrt(pi / 2000.0), 1e-3 * std::sqrt(pi / 2000.0));
    EXPECT_EQ(plain_k(1000.0, 1.0), 0.0);
}

TEST(BesselK, ZeroArgumentGivesZero) {
    EXPECT_EQ(scaled_k(0.0, 1.0), 0.0);
    EXPECT_EQ(plain_k(0.0, 0.0), 0.0);
}

TEST(BesselK, DetailHelperMatchesExportedRoutine) {
    for (double nu : {-3.3, 0.0, 0.7, 40.0})
        for (double x : {0.01, 1.0, 30.0}) {
            EXPECT_EQ(korvat::detail::bessel_k(x, nu, true), scaled_k(x, nu));
            EXPECT_EQ(korvat::detail::bessel_k(x, nu, false), plain_k(x, nu));
        }
}

}  // namespace
