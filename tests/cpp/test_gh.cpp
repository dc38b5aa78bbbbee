// GH family: log-density against high-precision values and numerical integration,
// the Gaussian limit, E-step weights, log-likelihood, labels, and one M-step against
// an independently computed fixture.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "korvat.h"
#include "detail.h"
#include "drivers.h"

namespace {

using Vec = std::vector<double>;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Blocks of "key v1 v2 ..." lines; "case NAME ..." opens a block (its numbers under "dims").
struct RefCase {
    std::string name;
    Vec dims;
    std::map<std::string, Vec> v;
};

std::vector<RefCase> read_reference(const std::string &file) {
    std::ifstream in(std::string(KORVAT_REFERENCE_DIR) + "/" + file);
    std::vector<RefCase> cases;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string key;
        ls >> key;
        if (key == "case") {
            cases.emplace_back();
            ls >> cases.back().name;
            double d;
            while (ls >> d) cases.back().dims.push_back(d);
            continue;
        }
        if (cases.empty() || key.empty()) continue;
        Vec &dst = cases.back().v[key];
        std::string tok;
        while (ls >> tok) dst.push_back(std::strtod(tok.c_str(), nullptr));
    }
    return cases;
}

void expect_close(const Vec &got, const Vec &want, double rel, double abs, const std::string &what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t k = 0; k < got.size(); ++k)
        EXPECT_NEAR(got[k], want[k], abs + rel * std::fabs(want[k])) << what << " [" << k << "]";
}

// One GH component in the host's layouts.
struct Component {
    Vec mu, alpha, sigma;
    double omega, lambda;
};

Vec log_density(const Component &c, const Vec &x, int logflag = 1) {
    const size_t p = c.mu.size(), n = x.size() / p;
    const double pair[2] = {c.omega, c.lambda};
    Vec out(n);
    ddghypGH(x.data(), c.mu.data(), c.alpha.data(), pair, c.sigma.data(), out.data(),
             static_cast<int>(n), static_cast<int>(p), logflag);
    return out;
}

// ---- log-density --------------------------------------------------------------

TEST(DdghypGH, MatchesHighPrecisionValues) {
    const auto cases = read_reference("gh_density.txt");
    ASSERT_EQ(cases.size(), 8u);
    for (const auto &rc : cases) {
        const Component c{rc.v.at("mu"), rc.v.at("alpha"), rc.v.at("sigma"), rc.v.at("pair")[0],
                          rc.v.at("pair")[1]};
        const Vec got = log_density(c, rc.v.at("x"));
        expect_close(got, rc.v.at("logf"), 1e-12, 1e-12, rc.name);
        const Vec dens = log_density(c, rc.v.at("x"), 0);
        for (size_t i = 0; i < got.size(); ++i) {
            const double f = std::exp(rc.v.at("logf")[i]);
            if (std::isinf(f))  // the density itself overflows (p = 60 case at its location)
                EXPECT_EQ(dens[i], f) << rc.name;
            else
                EXPECT_NEAR(dens[i], f, 1e-12 * f) << rc.name;
        }
    }
}

TEST(DdghypGH, FactorAnalyserFormAgreesWhereTheAbsoluteValuesChangeNothing) {
    const auto cases = read_reference("gh_density.txt");
    const korvat::detail::GhDensityForm &fa = korvat::detail::kFaDensity;
    for (const auto &rc : cases) {
        const Vec &x = rc.v.at("x");
        const size_t p = rc.v.at("mu").size(), n = x.size() / p;
        Vec out(n);
        korvat::detail::gh_log_density(x.data(), rc.v.at("mu").data(), rc.v.at("alpha").data(),
                                       rc.v.at("pair").data(), rc.v.at("sigma").data(), out.data(),
                                       n, p, 0, fa);  // the flag never exponentiates here
        const Component c{rc.v.at("mu"), rc.v.at("alpha"), rc.v.at("sigma"), rc.v.at("pair")[0],
                          rc.v.at("pair")[1]};
        EXPECT_EQ(out, log_density(c, x)) << rc.name;
    }
}

// Trapezoid rule on a box wide enough that the tails carry less than 1e-9.
struct IntegralCase {
    const char *name;
    Component c;
    double half_width, step;
};

class DdghypGHIntegral : public ::testing::TestWithParam<IntegralCase> {};

TEST_P(DdghypGHIntegral, DensityIntegratesToOne) {
    const IntegralCase &ic = GetParam();
    const size_t p = ic.c.mu.size();
    const size_t m = static_cast<size_t>(2.0 * ic.half_width / ic.step + 0.5) + 1;
    Vec grid(m);
    for (size_t k = 0; k < m; ++k) grid[k] = -ic.half_width + ic.step * static_cast<double>(k);
    double total = 0.0;
    if (p == 1) {
        Vec x(m);
        for (size_t k = 0; k < m; ++k) x[k] = ic.c.mu[0] + grid[k];
        for (double v : log_density(ic.c, x, 0)) total += v * ic.step;
    } else {
        Vec x(m * 2);
        for (size_t r = 0; r < m; ++r) {
            for (size_t k = 0; k < m; ++k) {
                x[2 * k] = ic.c.mu[0] + grid[r];
                x[2 * k + 1] = ic.c.mu[1] + grid[k];
            }
            for (double v : log_density(ic.c, x, 0)) total += v * ic.step * ic.step;
        }
    }
    EXPECT_NEAR(total, 1.0, 1e-7) << ic.name;
}

INSTANTIATE_TEST_SUITE_P(
    SkewedCases, DdghypGHIntegral,
    ::testing::Values(
        IntegralCase{"p1_nig", {{0.3}, {0.8}, {1.5}, 2.0, -0.5}, 80.0, 0.01},
        IntegralCase{"p1_positive_index", {{-1.0}, {-0.4}, {0.7}, 0.8, 2.5}, 80.0, 0.01},
        IntegralCase{"p1_hyperbolic", {{0.0}, {1.2}, {0.5}, 3.0, 1.0}, 60.0, 0.01},
        IntegralCase{"p2_skew", {{1.0, -1.0}, {0.5, -0.3}, {2.0, 0.6, 0.6, 1.0}, 1.2, 1.5}, 60.0, 0.06},
        IntegralCase{"p2_negative_index", {{0.0, 0.0}, {-0.3, 0.4}, {1.0, -0.4, -0.4, 0.8}, 1.0, -1.5}, 60.0, 0.06}),
    [](const ::testing::TestParamInfo<IntegralCase> &info) { return std::string(info.param.name); });

TEST(DdghypGH, LargeConcentrationWithoutSkewnessApproachesTheGaussian) {
    // W -> 1 as omega grows: the mixture collapses to N(mu, Sigma), within O(1 / omega);
    // at concentrations up to 1e150 (the quadratic form survives the rounding of omega).
    const Vec sigma{2.0, 0.6, 0.6, 1.0};  // det 1.64, inverse [1, -0.6; -0.6, 2] / 1.64
    const Vec x{1.0, -1.0, 0.0, 0.0, 3.0, -2.5, -1.5, 1.5};
    for (double omega : {1e6, 1e9, 1e16, 5.6e29, 1e150})
        for (double lambda : {-202.0, -2.0, 0.5, 3.0}) {
            const Component c{{1.0, -1.0}, {0.0, 0.0}, sigma, omega, lambda};
            const Vec got = log_density(c, x);
            for (size_t i = 0; i < got.size(); ++i) {
                const double d0 = x[2 * i] - 1.0, d1 = x[2 * i + 1] + 1.0;
                const double delta = (d0 * d0 - 1.2 * d0 * d1 + 2.0 * d1 * d1) / 1.64;
                const double gauss = -std::log(2.0 * M_PI) - 0.5 * std::log(1.64) - 0.5 * delta;
                const double tol = 1e-12 + 1e-4 * (1.0 + std::fabs(lambda) / 10.0) * (1e6 / omega);
                EXPECT_NEAR(got[i], gauss, tol)
                    << "omega " << omega << " lambda " << lambda << " point " << i;
            }
        }
}

// Either side of the concentration where the density switches to the form free of the
// cancellation between omega and the Bessel argument, the two forms agree (the plain one
// loses at most about 1e-10 there), in both the GH and the FA variant.
TEST(DdghypGH, BothFormsAgreeAtTheSwitchOfLargeConcentrations) {
    const Vec mu{0.2, 0.1}, alpha{-0.7, 0.4}, sigma{0.5, -0.1, -0.1, 0.8};
    const Vec x{0.2, 0.1, 1.0, 2.0, -3.0, 0.5, 40.0, -25.0};
    for (double lambda : {-60.0, -3.0, 0.0, 2.5})
        for (const korvat::detail::GhDensityForm *form :
             {&korvat::detail::kGhDensity, &korvat::detail::kFaDensity}) {
            Vec below(4), above(4);
            const double pair_below[2] = {1e6, lambda};
            const double pair_above[2] = {std::nextafter(1e6, 2e6), lambda};
            korvat::detail::gh_log_density(x.data(), mu.data(), alpha.data(), pair_below,
                                           sigma.data(), below.data(), 4, 2, 1, *form);
            korvat::detail::gh_log_density(x.data(), mu.data(), alpha.data(), pair_above,
                                           sigma.data(), above.data(), 4, 2, 1, *form);
            for (size_t i = 0; i < 4; ++i)
                EXPECT_NEAR(above[i], below[i], 1e-9 * (1.0 + std::fabs(below[i])))
                    << "lambda " << lambda << " point " << i;
        }
}

// Rows far beyond one block of the quadratic forms, around the two components of Mixture.
Vec many_points(size_t n) {
    Vec x(2 * n);
    unsigned s = 2024u;
    auto uniform = [&s] { return (s = s * 1103515245u + 12345u) / 4294967296.0; };
    for (size_t i = 0; i < n; ++i) {
        x[2 * i] = 3.0 * static_cast<double>(i % 2) + 4.0 * (uniform() - 0.5);
        x[2 * i + 1] = static_cast<double>(i % 2) + 4.0 * (uniform() - 0.5);
    }
    return x;
}

TEST(DdghypGH, EveryRowIsEvaluatedAsIfAlone) {
    // the quadratic forms go by blocks of rows; each row must come out as on its own
    const size_t n = 9000;
    const Vec x = many_points(n);
    const Component c{{0.5, 0.2}, {0.3, -0.2}, {1.0, 0.3, 0.3, 0.8}, 1.3, -0.7};
    const Vec all = log_density(c, x);
    for (size_t i = 0; i < n; i += 7) {
        const Vec one = log_density(c, Vec(x.begin() + static_cast<long>(2 * i),
                                           x.begin() + static_cast<long>(2 * i + 2)));
        ASSERT_EQ(all[i], one[0]) << "row " << i;
    }
}

// A scale matrix with a non-finite entry is never factorised: both density forms give NaN
// at every observation, and write nothing beyond their output.
TEST(DdghypGH, NonFiniteScaleGivesNaNWithoutFactorising) {
    const double inf = std::numeric_limits<double>::infinity();
    for (double bad : {inf, -inf, std::numeric_limits<double>::quiet_NaN()})
        for (bool diagonal : {true, false})
            for (size_t p : {3, 5, 10}) {
                SCOPED_TRACE(testing::Message() << "bad " << bad << " diagonal " << diagonal << " p " << p);
                Vec sigma(p * p, 0.1), mu(p, 0.0), alpha(p, 0.2), x(4 * p, 0.3);
                for (size_t j = 0; j < p; ++j) sigma[j * (p + 1)] = 2.0;
                sigma[diagonal ? (p / 2) * (p + 1) : p - 1] = bad;
                const double pair[2] = {1.5, -0.5};
                for (const auto *form : {&korvat::detail::kGhDensity, &korvat::detail::kFaDensity}) {
                    Vec out(4 + 2, -7.0);  // one guard cell on each side
                    korvat::detail::gh_log_density(x.data(), mu.data(), alpha.data(), pair,
                                                   sigma.data(), out.data() + 1, 4, p, 1, *form);
                    EXPECT_EQ(out.front(), -7.0);
                    EXPECT_EQ(out.back(), -7.0);
                    for (size_t i = 1; i <= 4; ++i) EXPECT_TRUE(std::isnan(out[i]));
                }
            }
}

TEST(DdghypGH, NonPositiveConcentrationOrInfiniteIndexGivesNaN) {
    const Vec x{0.5, 1.5};
    for (auto bad : {std::pair<double, double>{0.0, 1.0}, {-1.0, 1.0}, {1.0, HUGE_VAL}, {kNaN, 1.0}}) {
        const Component c{{0.0}, {0.2}, {1.0}, bad.first, bad.second};
        for (double v : log_density(c, x)) EXPECT_TRUE(std::isnan(v));
    }
}

// ---- E-step, log-likelihood, labels ---------------------------------------------

// Two components in p = 2, with their table of scale blocks.
struct Mixture {
    Vec mu{0.0, 0.0, 3.0, 1.0};
    Vec alpha{0.2, -0.1, -0.3, 0.0};
    Vec ol{1.0, -0.5, 2.0, 1.0};
    Vec s0{1.0, 0.3, 0.3, 0.8}, s1{0.6, 0.0, 0.0, 1.5};
    std::vector<const double *> table{s0.data(), s1.data()};
    Vec pi{0.4, 0.6};
};

const Vec kPoints{0.1, -0.2, 2.8, 1.1, 1.5, 0.5, -1.0, 2.0, 4.0, -1.0};

// A concentration omega that is not a positive normal double has no density: NaN at
// every point (0, negative, subnormal: the Bessel value K_lambda(omega) is then 0.0 and
// -log K would give +inf), in the GH and FA forms; the smallest normal omega is finite.
TEST(DdghypGH, ConcentrationBelowTheNormalRangeGivesNaN) {
    const Mixture m;
    for (double omega : {0.0, -1.0, 1e-310, 4.9e-324, 2.2250738585072014e-308, 1e-300}) {
        const double pair[2] = {omega, 0.7};
        Vec gh(5), fa(5);
        ddghypGH(kPoints.data(), m.mu.data(), m.alpha.data(), pair, m.s0.data(), gh.data(), 5, 2, 1);
        ddghypFA(kPoints.data(), m.mu.data(), m.alpha.data(), pair, m.s0.data(), fa.data(), 5, 2, 1);
        const bool normal = omega >= 2.2250738585072014e-308;
        for (size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(std::isnan(gh[i]), !normal) << omega;
            EXPECT_EQ(std::isnan(fa[i]), !normal) << omega;
            EXPECT_NE(gh[i], HUGE_VAL) << omega;
        }
    }
}

Vec weights(const Mixture &m, const Vec &x, int power) {
    const int n = static_cast<int>(x.size() / 2);
    Vec W(static_cast<size_t>(n) * 2);
    weightsGH(x.data(), m.mu.data(), m.alpha.data(), m.ol.data(), m.table.data(), n, 2, 2, power,
              m.pi.data(), W.data());
    return W;
}

TEST(WeightsGH, AreThePowerOfTheWeightedDensitiesNormalised) {
    const Mixture m;
    Vec l0(5), l1(5);
    const double p0[2] = {m.ol[0], m.ol[1]}, p1[2] = {m.ol[2], m.ol[3]};
    ddghypGH(kPoints.data(), m.mu.data(), m.alpha.data(), p0, m.s0.data(), l0.data(), 5, 2, 1);
    ddghypGH(kPoints.data(), m.mu.data() + 2, m.alpha.data() + 2, p1, m.s1.data(), l1.data(), 5, 2, 1);
    for (int power : {0, 1, 2, 3}) {
        const Vec W = weights(m, kPoints, power);
        for (size_t i = 0; i < 5; ++i) {
            const double a = std::pow(m.pi[0] * std::exp(l0[i]), power);
            const double b = std::pow(m.pi[1] * std::exp(l1[i]), power);
            EXPECT_NEAR(W[2 * i], a / (a + b), 1e-13) << "power " << power;
            EXPECT_NEAR(W[2 * i] + W[2 * i + 1], 1.0, 1e-15);
        }
    }
    for (double w : weights(m, kPoints, 0)) EXPECT_EQ(w, 0.5);
}

TEST(WeightsGH, ShiftedMaximumKeepsRowsWhoseDensitiesAllUnderflow) {
    const Mixture m;
    const Vec far{400.0, -300.0, -500.0, 600.0};  // every pi_g f_g(x) underflows to 0
    const Vec W = weights(m, far, 1);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(std::isfinite(W[2 * i]) && std::isfinite(W[2 * i + 1]));
        EXPECT_NEAR(W[2 * i] + W[2 * i + 1], 1.0, 1e-15);
    }
    // the log-likelihood of those rows from their log-densities, the largest term shifted out
    double want = 0.0, smallest = 0.0;
    for (size_t i = 0; i < 2; ++i) {
        double l[2];
        ddghypGH(far.data() + 2 * i, m.mu.data(), m.alpha.data(), m.ol.data(), m.s0.data(), &l[0], 1, 2, 1);
        ddghypGH(far.data() + 2 * i, m.mu.data() + 2, m.alpha.data() + 2, m.ol.data() + 2,
                 m.s1.data(), &l[1], 1, 2, 1);
        const double t0 = l[0] + std::log(m.pi[0]), t1 = l[1] + std::log(m.pi[1]);
        const double top = std::max(t0, t1);
        ASSERT_TRUE(std::isfinite(top)) << top;
        smallest = std::min(smallest, top);
        want += top + std::log1p(std::exp(std::min(t0, t1) - top));
    }
    ASSERT_LT(smallest, -746.0);  // exp of every term of that row is 0
    EXPECT_NEAR(llikGH(far.data(), m.mu.data(), m.alpha.data(), m.ol.data(), m.table.data(), 2, 2,
                       2, m.pi.data()),
                want, 1e-13 * std::fabs(want));
}

TEST(WeightsGH, IdenticalComponentsSplitEvenlyAndOneComponentTakesAll) {
    Mixture m;
    m.mu = {0.0, 0.0, 0.0, 0.0};
    m.alpha = {0.2, -0.1, 0.2, -0.1};
    m.ol = {1.0, -0.5, 1.0, -0.5};
    m.table = {m.s0.data(), m.s0.data()};
    m.pi = {0.5, 0.5};
    for (double w : weights(m, kPoints, 1)) EXPECT_EQ(w, 0.5);
    Vec W(5, kNaN);
    weightsGH(kPoints.data(), m.mu.data(), m.alpha.data(), m.ol.data(), m.table.data(), 5, 1, 2, 1,
              m.pi.data(), W.data());
    for (double w : W) EXPECT_EQ(w, 1.0);
}

TEST(LlikGH, IsTheMixtureLogLikelihood) {
    const Mixture m;
    const double p0[2] = {m.ol[0], m.ol[1]}, p1[2] = {m.ol[2], m.ol[3]};
    Vec l0(5), l1(5);
    ddghypGH(kPoints.data(), m.mu.data(), m.alpha.data(), p0, m.s0.data(), l0.data(), 5, 2, 1);
    ddghypGH(kPoints.data(), m.mu.data() + 2, m.alpha.data() + 2, p1, m.s1.data(), l1.data(), 5, 2, 1);
    double want = 0.0, want1 = 0.0;
    for (size_t i = 0; i < 5; ++i) {
        want += std::log(m.pi[0] * std::exp(l0[i]) + m.pi[1] * std::exp(l1[i]));
        want1 += l0[i] + std::log(0.3);
    }
    EXPECT_NEAR(llikGH(kPoints.data(), m.mu.data(), m.alpha.data(), m.ol.data(), m.table.data(), 5,
                       2, 2, m.pi.data()),
                want, 1e-12 * std::fabs(want));
    const double pi1 = 0.3;  // one component: the stored proportion is used as it is
    EXPECT_NEAR(llikGH(kPoints.data(), m.mu.data(), m.alpha.data(), m.ol.data(), m.table.data(), 5,
                       2, 1, &pi1),
                want1, 1e-12 * std::fabs(want1));
    EXPECT_EQ(llikGH(kPoints.data(), m.mu.data(), m.alpha.data(), m.ol.data(), m.table.data(), 0,
                     2, 2, m.pi.data()),
              0.0);
}

TEST(MAPGH, LargestWeightWithLabelsAndTies) {
    Mixture m;
    const Vec W = weights(m, kPoints, 1);
    std::vector<int> out(5, -1);
    MAPGH(kPoints.data(), m.mu.data(), m.alpha.data(), m.ol.data(), m.table.data(), 5, 2, 2, 0,
          m.pi.data(), nullptr, out.data());
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(out[i], W[2 * i + 1] > W[2 * i] ? 1 : 0);
    const std::vector<int> labels{2, 1, 0, 3, 0};  // 3 > G: all-zero row, index 0
    MAPGH(kPoints.data(), m.mu.data(), m.alpha.data(), m.ol.data(), m.table.data(), 5, 2, 2, 0,
          m.pi.data(), labels.data(), out.data());
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[3], 0);
    // three components, 0 and 2 identical and ahead of 1: the tie goes to 0; label 3 gives 2
    const Vec mu3{0.0, 0.0, 5.0, 5.0, 0.0, 0.0}, al3(6, 0.0), ol3{1.0, -0.5, 1.0, -0.5, 1.0, -0.5};
    const Vec pi3{0.4, 0.2, 0.4};
    const std::vector<const double *> t3{m.s0.data(), m.s0.data(), m.s0.data()};
    const Vec x3{0.1, 0.2, 0.0, -0.1};
    const std::vector<int> lab3{0, 3};
    std::vector<int> out3(2, -1);
    MAPGH(x3.data(), mu3.data(), al3.data(), ol3.data(), t3.data(), 2, 3, 2, 0, pi3.data(),
          lab3.data(), out3.data());
    EXPECT_EQ(out3[0], 0);
    EXPECT_EQ(out3[1], 2);
}

// ---- M-step ---------------------------------------------------------------------

TEST(UpdatemaScpl, OneStepMatchesTheIndependentFixture) {
    const auto cases = read_reference("gh_mstep.txt");
    ASSERT_EQ(cases.size(), 3u);
    for (const auto &rc : cases) {
        const int n = static_cast<int>(rc.dims[0]), p = static_cast<int>(rc.dims[1]);
        const double e = rc.dims[2];
        const auto &r = rc.v;
        // the moments of the latent variable first (the same table the M-step builds)
        Vec S(static_cast<size_t>(p * p)), moments(3 * static_cast<size_t>(n));
        ginv(p, p, r.at("sigma").data(), S.data());
        gig2GH(r.at("x").data(), n, p, r.at("mu").data(), r.at("alpha").data(), S.data(),
               r.at("pair").data(), moments.data());
        // E[log W] rests on a numerical order derivative: good to a few 1e-9
        expect_close(moments, r.at("moments"), 1e-9, 5e-9, rc.name + " moments");

        Vec sigma = r.at("sigma"), mu_new(static_cast<size_t>(p)), alpha_new(static_cast<size_t>(p));
        double pair_new[2];
        updatemaScpl(r.at("x").data(), n, p, r.at("mu").data(), r.at("alpha").data(),
                     r.at("z").data(), r.at("pair").data(), sigma.data(), e, mu_new.data(),
                     alpha_new.data(), pair_new);
        expect_close(mu_new, r.at("mu_new"), 1e-9, 1e-12, rc.name + " mu");
        expect_close(alpha_new, r.at("alpha_new"), 1e-8, 1e-12, rc.name + " alpha");
        expect_close(sigma, r.at("sigma_new"), 1e-8, 1e-12, rc.name + " sigma");
        expect_close(Vec(pair_new, pair_new + 2), r.at("pair_new"), 1e-7, 1e-12, rc.name + " pair");
    }
}

TEST(Gig2GH, IsGigGHOnTheQuadraticFormsOfAllRows) {
    // quadratic forms of all rows from one product (mahalanobis), then the GIG parameters
    const int n = 9000, p = 2;
    const Vec x = many_points(9000), mu{0.5, 0.2}, alpha{0.3, -0.2}, sigma{1.0, 0.3, 0.3, 0.8};
    const double pair[2] = {1.3, -0.7};
    Vec S(4), u(2), delta(9000), want(3 * 9000), got(3 * 9000);
    ginv(p, p, sigma.data(), S.data());
    vec_mx_mult(p, p, alpha.data(), S.data(), u.data());
    const double rho = 0.0 + u[0] * alpha[0] + u[1] * alpha[1];
    mahalanobis(n, p, x.data(), mu.data(), S.data(), delta.data());
    for (double &d : delta) d = d + pair[0];
    gigGH(delta.data(), rho + pair[0], pair[1] - 2 * 0.5, want.data(), n);
    gig2GH(x.data(), n, p, mu.data(), alpha.data(), S.data(), pair, got.data());
    EXPECT_EQ(got, want);
}

TEST(UpdatemaScpl, ZeroExponentGivesNoSkewnessAndFloorsTheDiagonal) {
    const auto rc = read_reference("gh_mstep.txt")[2];  // second variable constant
    const auto &r = rc.v;
    Vec sigma = r.at("sigma"), mu_new(2), alpha_new(2);
    double pair_new[2];
    updatemaScpl(r.at("x").data(), 8, 2, r.at("mu").data(), r.at("alpha").data(), r.at("z").data(),
                 r.at("pair").data(), sigma.data(), 0.0, mu_new.data(), alpha_new.data(), pair_new);
    EXPECT_EQ(alpha_new[0], 0.0);
    EXPECT_EQ(alpha_new[1], 0.0);
    EXPECT_EQ(sigma[3], 1e-05);  // a zero scatter entry is raised to the floor
    EXPECT_GT(sigma[0], 1e-05);
}

// W deterministic (every E[W] = E[1/W] = 1: the normal limit) makes the denominator
// T (m1 m2 - 1) of the location and skewness updates 0, and nearly deterministic W (the
// moments of W at concentration 1e12) leaves it at rounding level: both give the limit,
// the weighted mean and no skewness, instead of 0/0 or noise.  Moments spread as at
// moderate concentrations give the closed form: (mu, alpha) solving
//   sum_i z_i (E[1/W_i] (x_i - mu) - alpha) = 0,  sum_i z_i (x_i - mu - E[W_i] alpha) = 0.
TEST(LocationSkewness, NormalLimitGivesTheWeightedMeanAndNoSkewness) {
    const size_t n = 6, p = 2;
    const Vec x{0.0, 1.0, 2.0, -1.0, 4.0, 0.5, -3.0, 2.0, 1.5, 1.5, 0.25, -0.75};
    const Vec z{0.3, 1.0, 0.7, 0.2, 0.9, 0.5};
    double T = 0.0, xbar[2] = {0.0, 0.0};
    for (size_t i = 0; i < n; ++i) {
        T += z[i];
        for (size_t j = 0; j < p; ++j) xbar[j] += x[i * p + j] * z[i];
    }
    for (double spread : {0.0, 1e-12, 0.3}) {
        Vec M(3 * n);
        for (size_t i = 0; i < n; ++i) {
            const double u = spread * (static_cast<double>(i) - 2.5);
            M[3 * i] = 1.0 + u;                  // E[W]
            M[3 * i + 1] = 1.0 / (1.0 + u) + spread;  // E[1/W] >= 1 / E[W]
            M[3 * i + 2] = 0.0;
        }
        double means[3];
        Vec mu(p), alpha(p);
        korvat::detail::location_skewness_update(x.data(), n, p, M.data(), z.data(), 1.0, means,
                                                 mu.data(), alpha.data());
        for (size_t j = 0; j < p; ++j) {
            if (spread < 1e-6) {
                EXPECT_NEAR(mu[j], xbar[j] / T, 1e-15) << spread;
                EXPECT_EQ(alpha[j], 0.0) << spread;
                continue;
            }
            // the two stationarity equations above, as residuals
            double r1 = 0.0, r2 = 0.0, scale = 0.0;
            for (size_t i = 0; i < n; ++i) {
                const double d = x[i * p + j] - mu[j];
                r1 += z[i] * (M[3 * i + 1] * d - alpha[j]);
                r2 += z[i] * (d - M[3 * i] * alpha[j]);
                scale += z[i] * (std::fabs(x[i * p + j]) + std::fabs(mu[j]) + std::fabs(alpha[j]));
            }
            EXPECT_NEAR(r1, 0.0, 1e-13 * scale);
            EXPECT_NEAR(r2, 0.0, 1e-13 * scale);
        }
    }
    // no membership: no update
    const Vec none(n, 0.0), M(3 * n, 1.0);
    double means[3];
    Vec mu(p), alpha(p);
    korvat::detail::location_skewness_update(x.data(), n, p, M.data(), none.data(), 1.0, means,
                                             mu.data(), alpha.data());
    EXPECT_TRUE(std::isnan(mu[0]) && std::isnan(alpha[0]));
}

TEST(EMgrstepGH, OneComponentIsTheMStepWithUnitWeightsAndTakesAllTheProportion) {
    const auto rc = read_reference("gh_mstep.txt")[0];
    const auto &r = rc.v;
    Vec mu = r.at("mu"), alpha = r.at("alpha"), ol = r.at("pair"), sigma = r.at("sigma");
    double pi = 0.25;
    double *table[1] = {sigma.data()};
    const std::vector<int> labels(8, 1);  // every observation in the one component: no change
    EMgrstepGH(r.at("x").data(), 8, 2, 1, 1, labels.data(), mu.data(), alpha.data(), ol.data(),
               table, &pi);
    EXPECT_EQ(pi, 1.0);
    Vec s2 = r.at("sigma"), m2(2), a2(2);
    const Vec ones(8, 1.0);
    double pair2[2];
    updatemaScpl(r.at("x").data(), 8, 2, r.at("mu").data(), r.at("alpha").data(), ones.data(),
                 r.at("pair").data(), s2.data(), 1.0, m2.data(), a2.data(), pair2);
    EXPECT_EQ(mu, m2);
    EXPECT_EQ(alpha, a2);
    EXPECT_EQ(sigma, s2);
    EXPECT_EQ(ol, Vec(pair2, pair2 + 2));
    // no weight column: weight 1 for every observation
    Vec s3 = r.at("sigma"), m3(2), a3(2);
    double pair3[2];
    updatemaScpl(r.at("x").data(), 8, 2, r.at("mu").data(), r.at("alpha").data(), nullptr,
                 r.at("pair").data(), s3.data(), 1.0, m3.data(), a3.data(), pair3);
    EXPECT_EQ(m3, m2);
    EXPECT_EQ(a3, a2);
    EXPECT_EQ(s3, s2);
    EXPECT_EQ(Vec(pair3, pair3 + 2), Vec(pair2, pair2 + 2));
}

TEST(EMgrstepGH, IsItsDefinition) {
    // weights once, label clamp, one M-step per component from its own column, proportions
    // as column sums over n; the iteration hands its E-step's quadratic forms to the
    // M-steps, which must change nothing
    const size_t n = 5000;
    const int in = static_cast<int>(n);
    const Vec x = many_points(n);
    std::vector<int> labels(n, 0);
    labels[4] = 1;
    labels[9] = 2;
    labels[11] = 3;  // above G: a zero row
    for (int power : {1, 2}) {
        Mixture a, b;
        double *ta[2] = {a.s0.data(), a.s1.data()};
        EMgrstepGH(x.data(), in, 2, 2, power, labels.data(), a.mu.data(), a.alpha.data(),
                   a.ol.data(), ta, a.pi.data());
        Vec W(2 * n), z(n), m(2), al(2);
        weightsGH(x.data(), b.mu.data(), b.alpha.data(), b.ol.data(), b.table.data(), in, 2, 2,
                  power, b.pi.data(), W.data());
        combinewk1(W.data(), in, 2, labels.data());
        double *tb[2] = {b.s0.data(), b.s1.data()};
        for (size_t g = 0; g < 2; ++g) {
            for (size_t i = 0; i < n; ++i) z[i] = W[2 * i + g];
            const double pair[2] = {b.ol[2 * g], b.ol[2 * g + 1]};
            updatemaScpl(x.data(), in, 2, b.mu.data() + 2 * g, b.alpha.data() + 2 * g, z.data(),
                         pair, tb[g], static_cast<double>(power), m.data(), al.data(),
                         b.ol.data() + 2 * g);
            b.mu[2 * g] = m[0];
            b.mu[2 * g + 1] = m[1];
            b.alpha[2 * g] = al[0];
            b.alpha[2 * g + 1] = al[1];
        }
        for (size_t g = 0; g < 2; ++g) {
            double s = 0.0;
            for (size_t i = 0; i < n; ++i) s += W[2 * i + g];
            b.pi[g] = s / static_cast<double>(n);
        }
        EXPECT_EQ(a.mu, b.mu) << power;
        EXPECT_EQ(a.alpha, b.alpha) << power;
        EXPECT_EQ(a.ol, b.ol) << power;
        EXPECT_EQ(a.s0, b.s0) << power;
        EXPECT_EQ(a.s1, b.s1) << power;
        EXPECT_EQ(a.pi, b.pi) << power;
    }
}

TEST(EMgrstepGH, ProportionsAreColumnSumsOverNAsADouble) {
    Mixture m;
    double *table[2] = {m.s0.data(), m.s1.data()};
    EMgrstepGH(kPoints.data(), 0, 2, 2, 1, nullptr, m.mu.data(), m.alpha.data(), m.ol.data(),
               table, m.pi.data());
    EXPECT_TRUE(std::isnan(m.pi[0]) && std::isnan(m.pi[1]));  // no observations: 0 / 0
    Mixture neg;
    double *tneg[2] = {neg.s0.data(), neg.s1.data()};
    EMgrstepGH(kPoints.data(), -1, 2, 2, 1, nullptr, neg.mu.data(), neg.alpha.data(),
               neg.ol.data(), tneg, neg.pi.data());
    EXPECT_EQ(neg.pi[0], 0.0);  // 0.0 / -1.0: divided by n itself, not by a count of rows
    EXPECT_TRUE(std::signbit(neg.pi[0]) && std::signbit(neg.pi[1]));
}

// The driver reads the host's column-major data in place and keeps each log-likelihood's
// densities (with their quadratic forms and Bessel triples, or, over its memory budget,
// without them) for the next E-step: its trace and parameters are those of iterating
// EMgrstepGH and llikGH on an observation-major copy, which evaluate everything anew, bit
// for bit, on one thread and on several (n spans several row blocks).
TEST(EMstepGH, ReusedDensitiesChangeNothing) {
    const size_t n = 5000;
    const int in = static_cast<int>(n), p = 2, G = 2, power = 1, iterations = 6;
    const Vec xo = many_points(n);
    Vec xc(2 * n);  // the host's column-major copy
    for (size_t i = 0; i < n; ++i) {
        xc[i] = xo[2 * i];
        xc[n + i] = xo[2 * i + 1];
    }
    std::vector<int> labels(n, 0);
    labels[3] = 2;
    struct Variant {
        bool exported;
        size_t budget;
        int threads;
    };
    const Variant variants[] = {{true, korvat::detail::kGhKeptBudget, 1},
                                {false, 0, 1},
                                {false, 0, 3},
                                {false, korvat::detail::kGhKeptBudget, 3}};
    for (const Variant &v : variants)
    for (int G_run : {1, G}) {
        SCOPED_TRACE(testing::Message() << "exported " << v.exported << " budget " << v.budget
                                        << " threads " << v.threads);
        Mixture a, b;
        if (G_run == 1) b.pi[0] = a.pi[0] = 1.0;
        Vec sigma_a(a.s0);
        sigma_a.insert(sigma_a.end(), a.s1.begin(), a.s1.end());
        Vec trace(iterations + 3, 0.0);
        trace[1] = 1.0;
        trace[2] = 3.0;
        const int max_iter = iterations + 3;
        const double tol = -1.0;
        int filled = 0;
        if (v.exported)
            EMstepGH(a.mu.data(), a.alpha.data(), sigma_a.data(), a.ol.data(), &in, &p, &G_run,
                     trace.data(), &max_iter, &tol, labels.data(), a.pi.data(), &power,
                     xc.data(), &filled);
        else
            korvat::detail::gh_fit(a.mu.data(), a.alpha.data(), sigma_a.data(), a.ol.data(), &in,
                                   &p, &G_run, trace.data(), &max_iter, &tol, labels.data(),
                                   a.pi.data(), &power, xc.data(), &filled, v.threads, v.budget);
        ASSERT_EQ(filled, max_iter);
        double *tb[2] = {b.s0.data(), b.s1.data()};
        std::vector<double> want(trace.begin(), trace.begin() + 3);
        for (int it = 0; it < iterations; ++it) {
            EMgrstepGH(xo.data(), in, p, G_run, power, labels.data(), b.mu.data(), b.alpha.data(),
                       b.ol.data(), tb, b.pi.data());
            want.push_back(llikGH(xo.data(), b.mu.data(), b.alpha.data(), b.ol.data(), tb, in, p,
                                  G_run, b.pi.data()));
        }
        const size_t gp = static_cast<size_t>(G_run) * 2;
        for (size_t k = 3; k < want.size(); ++k) EXPECT_EQ(trace[k], want[k]) << G_run << " " << k;
        EXPECT_EQ(Vec(a.mu.begin(), a.mu.begin() + gp), Vec(b.mu.begin(), b.mu.begin() + gp));
        EXPECT_EQ(Vec(a.alpha.begin(), a.alpha.begin() + gp), Vec(b.alpha.begin(), b.alpha.begin() + gp));
        EXPECT_EQ(Vec(a.ol.begin(), a.ol.begin() + gp), Vec(b.ol.begin(), b.ol.begin() + gp));
        EXPECT_EQ(Vec(sigma_a.begin(), sigma_a.begin() + 4), b.s0);
        if (G_run == 2) {
            EXPECT_EQ(Vec(sigma_a.begin() + 4, sigma_a.end()), b.s1);
        }
        EXPECT_EQ(Vec(a.pi.begin(), a.pi.begin() + G_run), Vec(b.pi.begin(), b.pi.begin() + G_run));
    }
}

}  // namespace
