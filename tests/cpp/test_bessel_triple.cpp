// The Bessel triple: accuracy against the 40-digit table of
// tests/reference/bessel_triple.csv on every summation target, identical results across
// the targets, closed forms, and the present path outside the quadrature region.
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bessel_triple.h"
#include "detail.h"

namespace {

using korvat::detail::bessel_triples;
using korvat::detail::TripleFallback;
using korvat::detail::TripleTarget;
using Vec = std::vector<double>;

const TripleTarget kTargets[] = {TripleTarget::scalar, TripleTarget::sse2, TripleTarget::avx};
const char *const kTargetNames[] = {"scalar", "sse2", "avx"};

struct Triple {
    Vec log_k, ratio, dlog;
    explicit Triple(size_t n) : log_k(n), ratio(n), dlog(n) {}
};

Triple triples(double nu, const Vec &x, TripleTarget target,
               TripleFallback fallback = TripleFallback::scaled) {
    Triple t(x.size());
    bessel_triples(nu, x.data(), x.size(), t.log_k.data(), t.ratio.data(), t.dlog.data(),
                   fallback, target);
    return t;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// ---- the reference table ------------------------------------------------------------

struct Row {
    double nu, x, log_k, ratio, dlog;
};

std::vector<Row> read_table() {
    std::vector<Row> rows;
    std::ifstream in(std::string(KORVAT_REFERENCE_DIR) + "/bessel_triple.csv");
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::stringstream ss(line);
        std::string f[5];
        for (auto &s : f) std::getline(ss, s, ',');
        Row r;
        double *v[5] = {&r.nu, &r.x, &r.log_k, &r.ratio, &r.dlog};
        for (int k = 0; k < 5; ++k) *v[k] = std::strtod(f[k].c_str(), nullptr);
        rows.push_back(r);
    }
    return rows;
}

// The table's rows grouped by order (one batch per order, as the GIG moments call it).
std::map<double, std::vector<Row>> by_order(const std::vector<Row> &rows) {
    std::map<double, std::vector<Row>> m;
    for (const Row &r : rows) m[r.nu].push_back(r);
    return m;
}

struct Worst {
    double err = 0.0, nu = 0.0, x = 0.0;
    void keep(double e, double nu_, double x_) {
        if (e > err) *this = {e, nu_, x_};
    }
};

// Inside the region: K to 1e-13 relative, i.e. |d log K| <= 1e-13, plus the rounding of
// the logarithm itself (2 eps |log K|, which exceeds 1e-13 only where K is far outside the
// double range); the ratio to 1e-13 relative; the order derivative to 1e-12 relative,
// absolute where |d| < 1.
TEST(BesselTripleTable, WithinToleranceOnEveryTarget) {
    const std::vector<Row> rows = read_table();
    ASSERT_GT(rows.size(), 2000u);
    const auto groups = by_order(rows);
    for (int t = 0; t < 3; ++t) {
        Worst wk, wr, wd;
        size_t inside = 0;
        for (const auto &[nu, group] : groups) {
            Vec x;
            for (const Row &r : group) x.push_back(r.x);
            const Triple got = triples(nu, x, kTargets[t]);
            for (size_t i = 0; i < group.size(); ++i) {
                const Row &r = group[i];
                if (!korvat::detail::triple_by_quadrature(nu, r.x)) continue;
                ++inside;
                const double ek = std::fabs(got.log_k[i] - r.log_k);
                const double er = std::fabs(got.ratio[i] - r.ratio) / r.ratio;
                const double ed = std::fabs(got.dlog[i] - r.dlog) / std::fmax(1.0, std::fabs(r.dlog));
                EXPECT_LE(ek, 1e-13 + 2.0 * DBL_EPSILON * std::fabs(r.log_k))
                    << kTargetNames[t] << " log K nu=" << nu << " x=" << r.x;
                EXPECT_LE(er, 1e-13) << kTargetNames[t] << " ratio nu=" << nu << " x=" << r.x;
                EXPECT_LE(ed, 1e-12) << kTargetNames[t] << " dlog nu=" << nu << " x=" << r.x;
                wk.keep(ek, nu, r.x);
                wr.keep(er, nu, r.x);
                wd.keep(ed, nu, r.x);
            }
        }
        EXPECT_GT(inside, 2000u);
        std::printf("[ triple   ] %-6s %zu points: max |d log K| %.3g (nu=%g, x=%g), ratio %.3g "
                    "(nu=%g, x=%g), derivative %.3g (nu=%g, x=%g)\n",
                    kTargetNames[t], inside, wk.err, wk.nu, wk.x, wr.err, wr.nu, wr.x, wd.err,
                    wd.nu, wd.x);
    }
}

// Outside the region every value is the present path's: the extended-range logarithm of
// the scaled value, the ratio of two scaled GSL values and the Richardson derivative of
// the requested form, bit for bit.
TEST(BesselTripleTable, OutsideTheRegionIsThePresentPath) {
    const std::vector<Row> rows = read_table();
    size_t outside = 0, valued = 0;
    for (const Row &r : rows) {
        if (korvat::detail::triple_by_quadrature(r.nu, r.x)) continue;
        ++outside;
        for (TripleFallback f : {TripleFallback::scaled, TripleFallback::plain}) {
            const Triple got = triples(r.nu, {r.x}, TripleTarget::automatic, f);
            const double k0 = korvat::detail::bessel_k(r.x, r.nu, true);
            double d = 0.0;
            korvat::detail::order_derivative(&r.nu, 1, &r.x, 1e-08, 0.0001, 6, 2,
                                             f == TripleFallback::scaled
                                                 ? korvat::detail::KForm::scaled
                                                 : korvat::detail::KForm::plain,
                                             &d);
            EXPECT_TRUE(same_bits(got.log_k[0], korvat::detail::log_bessel_k(r.x, r.nu, true)))
                << r.nu << " " << r.x;
            // the quotient of the two values; where it is not a positive finite number
            // (either overflows), the exponential of the extended-range log ratio
            double q = korvat::detail::bessel_k(r.x, r.nu + 1.0, true) / k0;
            if (!(q > 0.0 && q <= DBL_MAX))
                q = std::exp(korvat::detail::log_bessel_k_ratio(r.x, r.nu));
            EXPECT_TRUE(same_bits(got.ratio[0], q)) << r.nu << " " << r.x;
            EXPECT_TRUE(same_bits(got.dlog[0], d)) << r.nu << " " << r.x;
            // and, where the present path has a value (not beyond the double range), still
            // close to the truth (the Richardson derivative to about 1e-7)
            if (!std::isfinite(got.log_k[0])) continue;
            ++valued;
            EXPECT_NEAR(got.log_k[0], r.log_k, 1e-12 * std::fmax(1.0, std::fabs(r.log_k)));
            EXPECT_NEAR(got.dlog[0], r.dlog, 1e-6 * std::fmax(1.0, std::fabs(r.dlog)));
        }
    }
    EXPECT_GE(outside, 10u);
    EXPECT_GE(valued, 10u);
}

// ---- targets ------------------------------------------------------------------------

// Every target sums the same terms in the same order with exponentials that agree bit
// for bit (SLEEF's non-FMA variants), so the results are identical; batches of every
// length exercise the idle lanes of the last block, and arguments outside the region
// are mixed in.
TEST(BesselTriple, TargetsAgreeBitForBit) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int c = 0; c < 60; ++c) {
        const double nu = c % 3 == 0 ? (2.0 * u(rng) - 1.0) * 3.0 : (2.0 * u(rng) - 1.0) * 64.0;
        const size_t n = 1 + static_cast<size_t>(c % 11);
        Vec x(n);
        for (double &v : x) v = std::pow(10.0, -9.0 + 15.0 * u(rng));
        const Triple ref = triples(nu, x, TripleTarget::scalar);
        for (int t = 1; t < 3; ++t) {
            const Triple got = triples(nu, x, kTargets[t]);
            for (size_t i = 0; i < n; ++i) {
                EXPECT_TRUE(same_bits(got.log_k[i], ref.log_k[i])) << kTargetNames[t] << nu << " " << x[i];
                EXPECT_TRUE(same_bits(got.ratio[i], ref.ratio[i])) << kTargetNames[t] << nu << " " << x[i];
                EXPECT_TRUE(same_bits(got.dlog[i], ref.dlog[i])) << kTargetNames[t] << nu << " " << x[i];
            }
        }
    }
    std::printf("[ triple   ] automatic target on this processor: %s\n",
                kTargetNames[static_cast<int>(korvat::detail::resolved_triple_target(
                                 TripleTarget::automatic)) - 1]);
}

// Each argument's values do not depend on the others in its batch.
TEST(BesselTriple, EveryArgumentIsEvaluatedAsIfAlone) {
    const Vec x{1e-8, 0.3, 2.0, 45.0, 7e4, 3.0, 0.001};
    for (double nu : {-40.5, -1.5, 0.0, 2.25}) {
        const Triple all = triples(nu, x, TripleTarget::automatic);
        for (size_t i = 0; i < x.size(); ++i) {
            const Triple one = triples(nu, {x[i]}, TripleTarget::automatic);
            EXPECT_TRUE(same_bits(one.log_k[0], all.log_k[i]));
            EXPECT_TRUE(same_bits(one.ratio[0], all.ratio[i]));
            EXPECT_TRUE(same_bits(one.dlog[0], all.dlog[i]));
        }
    }
}

// ---- closed forms and special arguments ---------------------------------------------

// K_1/2(x) = sqrt(pi / (2x)) e^-x, K_3/2 = K_1/2 (1 + 1/x); K_-1/2 = K_1/2 gives a ratio of
// exactly 1 and the opposite derivative; at nu = 0 the derivative is exactly 0 (K is even
// in the order).
TEST(BesselTriple, ClosedFormsAndSymmetries) {
    const Vec x{1e-8, 1e-3, 0.5, 1.0, 7.0, 300.0, 9e4};
    const Triple half = triples(0.5, x, TripleTarget::automatic);
    const Triple minus_half = triples(-0.5, x, TripleTarget::automatic);
    const Triple zero = triples(0.0, x, TripleTarget::automatic);
    for (size_t i = 0; i < x.size(); ++i) {
        const double want = 0.5 * std::log(3.141592653589793 / (2.0 * x[i]));
        EXPECT_NEAR(half.log_k[i], want, 1e-13 * std::fmax(1.0, std::fabs(want))) << x[i];
        EXPECT_NEAR(half.ratio[i], 1.0 + 1.0 / x[i], 1e-13 * (1.0 + 1.0 / x[i])) << x[i];
        EXPECT_EQ(minus_half.ratio[i], 1.0) << x[i];
        // the two orders sum on different grids (the range covers nu + 1 too)
        EXPECT_NEAR(minus_half.log_k[i], half.log_k[i], 1e-14 * std::fmax(1.0, std::fabs(want)));
        EXPECT_NEAR(minus_half.dlog[i], -half.dlog[i], 1e-14 * std::fmax(1.0, std::fabs(half.dlog[i])));
        EXPECT_EQ(zero.dlog[i], 0.0) << x[i];
    }
}

// Large orders outside the quadrature region, where K_nu(x) and K_nu+1(x) overflow a
// double (one or both) while the ratio does not: every target and fallback form gives it
// to 1e-12 against 40-digit values (tests/reference/bessel_ratio_tiny.py, and
// bessel_large_order.py for orders above 1000).
TEST(BesselTriple, RatioBeyondTheDoubleRange) {
    struct Case {
        double nu, x, ratio;
    };
    const Case cases[] = {{-42.2802, 4.9e-9, 5.935048764298622531757905e-11},
                          {-35.7, 1e-12, 1.440922190201728959624934e-14},
                          {40.5, 1e-9, 80999999999.99999495520375},
                          {-60.25, 3e-10, 2.531645569620253147721183e-12},
                          // orders above 1000 (tests/reference/bessel_large_order.py)
                          {1000.5, 0.001, 2001000.000000500208470877},
                          {-1001.25, 3.0, 0.001499621717896766038658342},
                          {533491.3, 2.7, 395178.7407432712544756289},
                          {-500000.0, 1.0, 0.000001000002000002999999999979},
                          {1500.0, 1e-200, 3.000000000000000053699068e+203},
                          {1200.5, 5000.0, 1.268614698537583296712297},
                          {536870912.5, 100000000.0, 10.82975643029679775810913},
                          {-1073741824.0, 1000000000000.0, 0.9989268346370861494433356}};
    for (const Case &c : cases) {
        ASSERT_FALSE(korvat::detail::triple_by_quadrature(c.nu, c.x));
        for (size_t t = 0; t < 3; ++t)
            for (TripleFallback f : {TripleFallback::scaled, TripleFallback::plain}) {
                const Triple got = triples(c.nu, {c.x, 2.0}, kTargets[t], f);
                EXPECT_NEAR(got.ratio[0], c.ratio, 1e-12 * c.ratio)
                    << c.nu << " " << c.x << " " << kTargetNames[t];
                EXPECT_TRUE(std::isfinite(got.ratio[1]));
            }
    }
}

// Null outputs are not written; n = 0 writes nothing; arguments with no value (0,
// negative, NaN, infinite, subnormal) take the present path without trouble.
TEST(BesselTriple, NullOutputsEmptyBatchesAndHostileArguments) {
    const Vec x{0.0, -1.0, std::numeric_limits<double>::quiet_NaN(),
                std::numeric_limits<double>::infinity(), 4.9e-324, 2.0};
    Vec d(x.size(), -7.0);
    bessel_triples(1.5, x.data(), x.size(), nullptr, nullptr, d.data(), TripleFallback::plain);
    EXPECT_TRUE(std::isfinite(d[5]));
    Vec untouched(3, -7.0);
    bessel_triples(1.5, x.data(), 0, untouched.data(), untouched.data(), untouched.data(),
                   TripleFallback::scaled);
    EXPECT_EQ(untouched, Vec(3, -7.0));
    const Triple t = triples(1.5, x, TripleTarget::automatic);
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(t.log_k[i], -std::numeric_limits<double>::infinity()) << i;
    EXPECT_TRUE(std::isfinite(t.log_k[5]));
    // an order outside the region, at arguments inside it
    const Triple big = triples(100.0, {1.0, 50.0}, TripleTarget::automatic);
    EXPECT_TRUE(same_bits(big.log_k[1], korvat::detail::log_bessel_k(50.0, 100.0, true)));
}

}  // namespace
