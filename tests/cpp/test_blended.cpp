// Blended family: the two part densities against high-precision references, the blended
// density as a probability density, E-step invariants, the M-step's branches (orientation
// parity, re-estimation threshold of the MS pairs), the iteration, log-likelihood, driver
// and the split orientation routines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "korvat.h"
#include "detail.h"
#include "drivers.h"

namespace {

using Vec = std::vector<double>;

// ---- reference log-densities ------------------------------------------------------------

struct DensityCase {
    // The value "gh" selects the GH density and its two-number pair; other text is handled as the
    // MS part.
    std::string part;
    int p;
    // Lengths follow from p: gamma holds p * p values by columns, pairs holds 2 values for the GH
    // part and 2 * p for the MS part, and the rest hold p each.
    Vec gamma, mu, alpha, phi, pairs, x;
    double expected;
};

std::vector<DensityCase> load_density_cases() {
    std::vector<DensityCase> cases;
    std::ifstream in(std::string(KORVAT_REFERENCE_DIR) + "/blended_densities.txt");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        DensityCase c;
        s >> c.part >> c.p;
        const size_t p = static_cast<size_t>(c.p);
        // The calls below draw from one stream, so their order is the column order of the table;
        // swapping two of them would shift numbers into the wrong parameter without a parse error.
        auto read = [&](Vec &v, size_t k) {
            v.resize(k);
            for (double &e : v) s >> e;
        };
        read(c.gamma, p * p);
        read(c.mu, p);
        read(c.alpha, p);
        read(c.phi, p);
        // The GH part shares one pair over the dimensions, while the MS part has one pair per
        // dimension: for p = 3 that is 2 numbers against 6.
        read(c.pairs, c.part == "gh" ? 2 : 2 * p);
        read(c.x, p);
        s >> c.expected;
        cases.push_back(c);
    }
    return cases;
}

class ReferenceDensity : public ::testing::TestWithParam<DensityCase> {};

// The tolerance is relative for large log-densities and absolute below 1 in size: an expected
// value of -250 allows 2.5e-10, one of 0.01 allows 1e-12. The two density functions take their
// arguments in different orders, phi coming last for the GH part, so the calls cannot be merged by
// swapping the function name.
TEST_P(ReferenceDensity, MatchesHighPrecisionValue) {
    const DensityCase &c = GetParam();
    double out = 0.0;
    if (c.part == "gh")
        ddghyp(c.x.data(), c.mu.data(), c.alpha.data(), c.pairs.data(), c.gamma.data(), &out, 1,
               c.p, c.phi.data());
    else
        dmsghyp(c.x.data(), c.mu.data(), c.alpha.data(), c.phi.data(), c.pairs.data(),
                c.gamma.data(), &out, 1, c.p);
    EXPECT_NEAR(out, c.expected, 1e-12 * std::max(1.0, std::fabs(c.expected)));
}

INSTANTIATE_TEST_SUITE_P(Table, ReferenceDensity, ::testing::ValuesIn(load_density_cases()));

// Pins the number of rows, so a missing or shortened table is reported instead of quietly reducing
// the cases that run. Adding a reference row means changing this number too.
TEST(ReferenceDensity, TableIsThere) { EXPECT_EQ(load_density_cases().size(), 22u); }

// ---- fixtures ------------------------------------------------------------------------------

// Orthogonal 2 x 2 (column-major) rotation by angle t.
Vec rotation2(double t) { return {std::cos(t), std::sin(t), -std::sin(t), std::cos(t)}; }

// A deterministic skewed two-cluster sample, observation-major n x 2.
Vec sample(size_t n) {
    // Built from sines and cosines rather than a random generator, so the tests that ask for exact
    // equality see the same input on each run. The squared terms v * v and u * u supply the
    // skewness. Row 0 has u = 0.296 and v = 0.454, giving about (0.526, 0.337).
    Vec x(2 * n);
    for (size_t i = 0; i < n; ++i) {
        const double u = std::sin(1.7 * static_cast<double>(i) + 0.3);
        const double v = std::cos(2.9 * static_cast<double>(i) * static_cast<double>(i) + 1.1);
        // Odd rows move by (4, 2), which is the second location of the Mixture fixture, so its two
        // components each have a cluster to claim.
        const double shift = i % 2 == 0 ? 0.0 : 4.0;
        x[2 * i] = shift + 1.5 * u + 0.4 * v * v;
        x[2 * i + 1] = 0.5 * shift + 0.8 * v - 0.3 * u * u;
    }
    return x;
}

// One blended component with p = 2.
struct Component {
    // The MS pairs are stored dimension by dimension, two numbers each. Default member values make
    // each fresh Component identical, which lets tests use one as the record of the starting
    // parameters.
    Vec mu{0.5, 0.2}, alpha{0.3, -0.2}, phi{1.5, 0.6}, pairs{1.0, 0.5, 2.0, -0.5};
    // The first blending weight belongs to the GH part and the second to the MS part, the same
    // order as in the inner weights V.
    Vec pair{1.5, 1.0}, gamma = rotation2(0.4), blend{0.4, 0.6};
};

// Two components as flat arrays and block tables.
struct Mixture {
    // Component g starts at offset 2 * g in the arrays with two values per component, and at 4 * g
    // in ol_ms and gamma.
    Vec mu{0.0, 0.0, 4.0, 2.0}, alpha{0.2, 0.1, -0.1, 0.3}, phi{1.2, 0.7, 1.0, 0.5};
    Vec ol_ms{1.0, 0.5, 2.0, -0.5, 1.5, 1.0, 0.8, 0.2}, gamma;
    Vec ol_gh{1.5, 1.0, 2.0, -0.5}, blend{0.4, 0.6, 0.7, 0.3}, pi{0.5, 0.5};
    Mixture() {
        // The second rotation is appended to the first so that both blocks lie in one contiguous
        // array, as the driver takes them. This happens before a pointer table can be requested,
        // since growing the vector could move its storage.
        gamma = rotation2(0.3);
        const Vec g2 = rotation2(-0.5);
        gamma.insert(gamma.end(), g2.begin(), g2.end());
    }
    // The tables point into this object's own vectors, so routines that update a block through
    // them change the mixture in place. They become invalid if the mixture is destroyed or the
    // vector reallocates, and a copy of the mixture needs tables of its own.
    std::vector<double *> pair_table() { return {ol_ms.data(), ol_ms.data() + 4}; }
    std::vector<double *> gamma_table() { return {gamma.data(), gamma.data() + 4}; }
};

// ---- densities -------------------------------------------------------------------------------

TEST(Densities, OneDimensionEqualPairsAgree) {
    // In one dimension there is no difference between one mixing variable shared by the dimensions
    // and one per dimension, so with the same pair and gamma = 1 both parts must describe the same
    // density. The small absolute term keeps the tolerance usable when a log-density is near 0.
    const Vec x{-3.0, -0.4, 0.0, 1.2, 7.5};
    const Vec mu{0.3}, alpha{-0.8}, phi{2.1}, pair{0.7, -1.3}, gamma{1.0};
    Vec gh(5), ms(5);
    ddghyp(x.data(), mu.data(), alpha.data(), pair.data(), gamma.data(), gh.data(), 5, 1, phi.data());
    dmsghyp(x.data(), mu.data(), alpha.data(), phi.data(), pair.data(), gamma.data(), ms.data(), 5, 1);
    for (size_t i = 0; i < 5; ++i) EXPECT_NEAR(gh[i], ms[i], 1e-13 * std::fabs(ms[i]) + 1e-14);
}

// The GH part without a positive normal concentration has no density: NaN, never +inf.
TEST(Densities, ConcentrationBelowTheNormalRangeGivesNaN) {
    const Vec x{-3.0, -0.4, 0.0, 1.2, 7.5};
    const Vec mu{0.3}, alpha{-0.8}, phi{2.1}, gamma{1.0};
    // Zero, a negative value and a subnormal must give NaN; the last entry is the smallest
    // positive normal double and sits just on the accepted side, so the boundary is checked from
    // both directions.
    for (double omega : {0.0, -1.0, 1e-310, 2.2250738585072014e-308}) {
        const Vec pair{omega, -1.3};
        Vec gh(5), ms(5);
        ddghyp(x.data(), mu.data(), alpha.data(), pair.data(), gamma.data(), gh.data(), 5, 1, phi.data());
        dmsghyp(x.data(), mu.data(), alpha.data(), phi.data(), pair.data(), gamma.data(), ms.data(), 5, 1);
        const bool normal = omega >= 2.2250738585072014e-308;
        for (size_t i = 0; i < 5; ++i) {
            // Comparing the two flags checks both outcomes with one statement: NaN is required for
            // the first three values and forbidden for the last. The MS part is held to the same
            // rule.
            EXPECT_EQ(std::isnan(gh[i]), !normal) << omega;
            EXPECT_EQ(std::isnan(ms[i]), !normal) << omega;
        }
    }
}

TEST(Densities, BlendedDensityIntegratesToOne) {
    // midpoint rule over a box holding all but a negligible tail
    const Component c;
    // The cell width is 70 / 700 = 0.1, so the grid has 490000 points and the first midpoint is
    // -35 + 0.05 = -34.95 in each coordinate.
    const size_t m = 700;
    const double lo = -35.0, hi = 35.0, h = (hi - lo) / static_cast<double>(m);
    Vec grid(2 * m * m);
    for (size_t a = 0; a < m; ++a)
        for (size_t b = 0; b < m; ++b) {
            grid[2 * (a * m + b)] = lo + (static_cast<double>(a) + 0.5) * h;
            grid[2 * (a * m + b) + 1] = lo + (static_cast<double>(b) + 0.5) * h;
        }
    Vec f(m * m);
    ddmsghyp(grid.data(), c.mu.data(), c.alpha.data(), c.phi.data(), c.pair.data(), c.pairs.data(),
             c.gamma.data(), c.blend.data(), f.data(), static_cast<int>(m * m), 1, 2);
    double total = 0.0;
    for (double v : f) total += v;
    // Each cell has area h * h = 0.01, and the routine returns plain densities rather than
    // logarithms, so the sum can be scaled directly.
    EXPECT_NEAR(total * h * h, 1.0, 1e-6);
}

TEST(Densities, BlendingWeightsSelectOnePart) {
    // A weight of 1 leaves a density unchanged and a product with 0 adds nothing, so the blended
    // value can be required to equal the exponential of the selected part exactly, without a
    // tolerance.
    const Component c;
    const Vec x = sample(7);
    Vec gh(7), ms(7), f(7);
    ddghyp(x.data(), c.mu.data(), c.alpha.data(), c.pair.data(), c.gamma.data(), gh.data(), 7, 2, c.phi.data());
    dmsghyp(x.data(), c.mu.data(), c.alpha.data(), c.phi.data(), c.pairs.data(), c.gamma.data(), ms.data(), 7, 2);
    const Vec only_gh{1.0, 0.0}, only_ms{0.0, 1.0};
    ddmsghyp(x.data(), c.mu.data(), c.alpha.data(), c.phi.data(), c.pair.data(), c.pairs.data(),
             c.gamma.data(), only_gh.data(), f.data(), 7, 1, 2);
    for (size_t i = 0; i < 7; ++i) EXPECT_EQ(f[i], std::exp(gh[i]));
    ddmsghyp(x.data(), c.mu.data(), c.alpha.data(), c.phi.data(), c.pair.data(), c.pairs.data(),
             c.gamma.data(), only_ms.data(), f.data(), 7, 1, 2);
    for (size_t i = 0; i < 7; ++i) EXPECT_EQ(f[i], std::exp(ms[i]));
    // With n = 0 neither density routine may write its output; the marker -5 would reveal a write
    // to the first element.
    Vec untouched(1, -5.0);
    ddghyp(x.data(), c.mu.data(), c.alpha.data(), c.pair.data(), c.gamma.data(), untouched.data(), 0, 2, c.phi.data());
    dmsghyp(x.data(), c.mu.data(), c.alpha.data(), c.phi.data(), c.pairs.data(), c.gamma.data(), untouched.data(), 0, 2);
    EXPECT_EQ(untouched[0], -5.0);
}

// ---- E-step -----------------------------------------------------------------------------------

TEST(Weights, PosteriorProbabilitiesAndFallbacks) {
    // Covers four ways a row of W is formed: from plain densities, from log-densities when those
    // underflow, as a uniform row, and as the trivial row of a single component.
    Mixture m;
    const size_t n = 9;
    Vec x = sample(n);
    x[2 * 8] = 1e6;  // far from every component: all densities underflow
    auto pt = m.pair_table();
    auto gt = m.gamma_table();
    Vec W(n * 2), f0(n), f1(n);
    weights(x.data(), m.mu.data(), m.alpha.data(), pt.data(), m.ol_gh.data(), gt.data(),
            m.blend.data(), m.phi.data(), static_cast<int>(n), 2, 2, 1, m.pi.data(), W.data());
    ddmsghyp(x.data(), m.mu.data(), m.alpha.data(), m.phi.data(), m.ol_gh.data(), pt[0], gt[0],
             m.blend.data(), f0.data(), static_cast<int>(n), 2, 2);
    ddmsghyp(x.data(), m.mu.data() + 2, m.alpha.data() + 2, m.phi.data() + 2, m.ol_gh.data() + 2,
             pt[1], gt[1], m.blend.data() + 2, f1.data(), static_cast<int>(n), 2, 2);
    for (size_t i = 0; i < 8; ++i) {
        const double e0 = f0[i] * 0.5, e1 = f1[i] * 0.5;
        // W keeps the two components of an observation side by side. The factor 0.5 is the mixing
        // proportion of each component, applied to the densities computed independently above.
        EXPECT_NEAR(W[2 * i], e0 / (e0 + e1), 1e-14);
        EXPECT_NEAR(W[2 * i] + W[2 * i + 1], 1.0, 1e-15);
    }
    // the far row: both plain densities are 0, the posterior comes from their logarithms
    // log(w1 e^a + w2 e^b) = b + log(w1 e^(a - b) + w2) for the GH part a and MS part b
    EXPECT_EQ(f0[8], 0.0);
    EXPECT_EQ(f1[8], 0.0);
    // The two log-densities are rebuilt here from the parts, because the plain values are 0 and
    // their quotient would be 0 / 0.
    double logf[2];
    for (size_t g = 0; g < 2; ++g) {
        double a = 0.0, b = 0.0;
        ddghyp(x.data() + 16, m.mu.data() + 2 * g, m.alpha.data() + 2 * g, m.ol_gh.data() + 2 * g,
               gt[g], &a, 1, 2, m.phi.data() + 2 * g);
        dmsghyp(x.data() + 16, m.mu.data() + 2 * g, m.alpha.data() + 2 * g, m.phi.data() + 2 * g,
                pt[g], gt[g], &b, 1, 2);
        // The next step factors out e^a, so a must be the larger logarithm: then exp(b - a) is at
        // most 1 and cannot overflow. The assertion stops the test if changed parameters ever
        // reverse that order.
        ASSERT_TRUE(std::isfinite(a) && std::isfinite(b) && a > b);  // the GH part is larger
        logf[g] = a + std::log(m.blend[2 * g] + m.blend[2 * g + 1] * std::exp(b - a));
    }
    // The posterior of component 0 needs only the difference of the logarithms. The proportions
    // are both 0.5 and cancel, which is why pi does not appear; with unequal proportions their log
    // ratio would have to be added.
    EXPECT_NEAR(W[16], 1.0 / (1.0 + std::exp(logf[1] - logf[0])), 1e-12);
    EXPECT_NEAR(W[16] + W[17], 1.0, 1e-15);
    // exponent 0: uniform rows
    weights(x.data(), m.mu.data(), m.alpha.data(), pt.data(), m.ol_gh.data(), gt.data(),
            m.blend.data(), m.phi.data(), static_cast<int>(n), 2, 2, 0, m.pi.data(), W.data());
    for (double w : W) EXPECT_EQ(w, 0.5);
    // one component: every weight is 1
    Vec W1(n, -1.0);
    // The same two-component tables are passed with G = 1, so W1 has one entry per observation.
    // Starting from -1 shows that the entries were really written, including the one for the far
    // row.
    weights(x.data(), m.mu.data(), m.alpha.data(), pt.data(), m.ol_gh.data(), gt.data(),
            m.blend.data(), m.phi.data(), static_cast<int>(n), 1, 2, 1, m.pi.data(), W1.data());
    for (double w : W1) EXPECT_EQ(w, 1.0);
}

TEST(InnerWeights, SplitBetweenTheParts) {
    // The constants 0.4 and 0.6 below are this component's blending weights. V holds two entries
    // per observation, the GH share first, and its rows sum to 1 up to rounding.
    Component c;
    const size_t n = 6;
    const Vec x = sample(n);
    Vec V(2 * n), gh(n), ms(n);
    iweights(x.data(), c.mu.data(), c.alpha.data(), c.phi.data(), c.pairs.data(), c.pair.data(),
             c.gamma.data(), c.blend.data(), static_cast<int>(n), 2, 1, V.data());
    ddghyp(x.data(), c.mu.data(), c.alpha.data(), c.pair.data(), c.gamma.data(), gh.data(), 6, 2, c.phi.data());
    dmsghyp(x.data(), c.mu.data(), c.alpha.data(), c.phi.data(), c.pairs.data(), c.gamma.data(), ms.data(), 6, 2);
    for (size_t i = 0; i < n; ++i) {
        const double e1 = 0.4 * std::exp(gh[i]), e2 = 0.6 * std::exp(ms[i]);
        EXPECT_NEAR(V[2 * i], e1 / (e1 + e2), 1e-14);
        EXPECT_NEAR(V[2 * i] + V[2 * i + 1], 1.0, 1e-15);
    }
    iweights(x.data(), c.mu.data(), c.alpha.data(), c.phi.data(), c.pairs.data(), c.pair.data(),
             c.gamma.data(), c.blend.data(), static_cast<int>(n), 2, 0, V.data());
    // With exponent 0 the densities and the unequal blending weights both drop out, leaving an
    // even split.
    for (double v : V) EXPECT_EQ(v, 0.5);
    c.blend = {0.0, 0.0};  // no MS weight: (1, 0) even with w1 = 0
    iweights(x.data(), c.mu.data(), c.alpha.data(), c.phi.data(), c.pairs.data(), c.pair.data(),
             c.gamma.data(), c.blend.data(), static_cast<int>(n), 2, 1, V.data());
    for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(V[2 * i], 1.0);
        EXPECT_EQ(V[2 * i + 1], 0.0);
    }
}

// ---- M-step ------------------------------------------------------------------------------------

struct MStepRun {
    // The component holds the parameters after the update. The weights are copies of the inputs;
    // run_mstep passes the caller's arrays to the routine, so only code that calls the routine
    // itself uses the V stored here.
    Component c;
    Vec z, V;
};

// Each run starts from a fresh Component, so results from two calls differ only through the
// weights and the counter. The parity of the counter chooses the orientation update, hence the
// values 4 and 5 used below.
MStepRun run_mstep(const Vec &x, const Vec &z, const Vec &V, int counter) {
    MStepRun r{Component{}, z, V};
    updatemaScplp(x.data(), r.c.mu.data(), r.c.gamma.data(), r.c.phi.data(), r.c.alpha.data(),
                  static_cast<int>(z.size()), 2, z.data(), r.c.pairs.data(), r.c.pair.data(),
                  V.data(), counter);
    return r;
}

// Inner weights of n rows, all (1, 0) except the first, which is (1 - v, v).
Vec first_row_ms(size_t n, double v) {
    // When the membership weights are all 1, the mean MS weight is v / n, which lets a test place
    // it exactly on or just beside a threshold.
    Vec V(2 * n, 0.0);
    for (size_t i = 0; i < n; ++i) V[2 * i] = 1.0;
    V[0] = 1.0 - v;
    V[1] = v;
    return V;
}

// Membership weights z and inner weights V of n observations, away from 0 and 1.
void spread_weights(size_t n, Vec &z, Vec &V) {
    // The memberships lie between 0.2 and 0.8 and the GH shares between 0.3 and 0.7, so both parts
    // contribute in each row and no branch for an absent part is taken.
    z.resize(n);
    V.resize(2 * n);
    for (size_t i = 0; i < n; ++i) {
        z[i] = 0.2 + 0.6 * std::fabs(std::sin(static_cast<double>(i)));
        V[2 * i] = 0.3 + 0.4 * std::fabs(std::cos(static_cast<double>(i)));
        V[2 * i + 1] = 1.0 - V[2 * i];
    }
}

// The blended moment tables a (E[W]) and b (E[1/W]) of the starting Component, from the
// GIG routines, and the rotated data Y (observation-major n x 2).
struct BlendedMoments {
    Vec Y, a, b;
};
BlendedMoments blended_moments(const Vec &x, const Vec &V) {
    // The number of observations is derived from V, which has two entries per row; x must
    // therefore hold the same number of rows.
    const size_t n = V.size() / 2;
    // The moments belong to the parameters before the update, so a fresh Component is used and not
    // the result of a run.
    const Component c0;
    Vec dij(2 * n), di(n), gh(3 * n), EW(2 * n), E1W(2 * n), ElogW(2 * n);
    BlendedMoments m{Vec(2 * n), Vec(2 * n), Vec(2 * n)};
    // The location is subtracted after the rotation, so mu is expressed in the rotated
    // coordinates.
    korvat::detail::rotate_observations(c0.gamma.data(), x.data(), n, 2, m.Y.data());
    for (size_t i = 0; i < n; ++i) {
        di[i] = 0.0;
        for (size_t j = 0; j < 2; ++j) {
            const double d = m.Y[2 * i + j] - c0.mu[j];
            // The MS part needs the scaled squared distance of each dimension and the GH part only
            // their sum. Deviations (3, 1.2) with scales (1.5, 0.6) give 6 and 2.4, and di = 8.4.
            dij[2 * i + j] = d * d / c0.phi[j];
            di[i] += dij[2 * i + j];
        }
    }
    gig20(di.data(), static_cast<int>(n), 2, c0.mu.data(), c0.alpha.data(), c0.pairs.data(),
          c0.pair.data(), gh.data(), c0.phi.data());
    gig2p(dij.data(), static_cast<int>(n), 2, c0.pairs.data(), c0.phi.data(), c0.alpha.data(),
          EW.data(), E1W.data(), ElogW.data());
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < 2; ++j) {
            // The GH moments are stored three per observation, E[W] first and E[1/W] second, and
            // are shared by both dimensions, while the MS moments differ by dimension. With shares
            // (0.3, 0.7), an MS moment of 2 and a GH moment of 1 the result is 1.4 + 0.3 = 1.7.
            // Later tests compare sums of these values exactly, so a rearranged expression may
            // fail them.
            m.a[2 * i + j] = EW[2 * i + j] * V[2 * i + 1] + V[2 * i] * gh[3 * i];
            m.b[2 * i + j] = E1W[2 * i + j] * V[2 * i + 1] + V[2 * i] * gh[3 * i + 1];
        }
    return m;
}

TEST(MStep, ParityOfTheCounterSelectsTheOrientationUpdate) {
    const size_t n = 40;
    const Vec x = sample(n);
    Vec z, V;
    spread_weights(n, z, V);
    // the blended E[1/W] table the orientation update receives, from the GIG routines
    const Component c0;
    const Vec b = blended_moments(x, V).b;

    const MStepRun even = run_mstep(x, z, V, 4), odd = run_mstep(x, z, V, 5);
    // location, skewness and scales do not depend on the parity
    EXPECT_EQ(even.c.mu, odd.c.mu);
    EXPECT_EQ(even.c.phi, odd.c.phi);
    Vec g1(4), g2(4);
    // The reference calls combine the old gamma with the new phi, alpha and mu: the orientation is
    // updated last, after the other parameters of the same M-step.
    updategam1MS(c0.gamma.data(), x.data(), even.c.phi.data(), even.c.alpha.data(),
                 even.c.mu.data(), z.data(), b.data(), g1.data(), static_cast<int>(n), 2);
    updategam2MS(c0.gamma.data(), x.data(), even.c.phi.data(), even.c.alpha.data(),
                 even.c.mu.data(), z.data(), b.data(), g2.data(), static_cast<int>(n), 2);
    EXPECT_EQ(even.c.gamma, g1);
    EXPECT_EQ(odd.c.gamma, g2);
    // Without this check the two comparisons above could both pass even if the counter had no
    // effect.
    EXPECT_NE(g1, g2);
}

// Location mu_j = sum_i y_ij r_ij / den_j, r_ij = (b_ij A_j - 1) z_i, and skewness
// alpha_j = sum_i ((y_ij (B_j - b_ij)) z_i) / den_j, each term grouped as written; the
// grouping y_ij ((B_j - b_ij) z_i) rounds differently on these data.
TEST(MStep, LocationAndSkewnessSumsGroupedAsWritten) {
    const size_t n = 100;
    const Vec x = sample(n);
    Vec z, V;
    spread_weights(n, z, V);
    const BlendedMoments m = blended_moments(x, V);
    Vec A(2), B(2);
    // A and B are the means of the two moment tables over the observations, weighted by z, with
    // one value per dimension. They must be complete before the sums below can start.
    weightedmean(m.a.data(), static_cast<int>(n), 2, z.data(), A.data());
    weightedmean(m.b.data(), static_cast<int>(n), 2, z.data(), B.data());
    const MStepRun r = run_mstep(x, z, V, 4);
    bool groupings_differ = false;
    for (size_t j = 0; j < 2; ++j) {
        double den = 0.0, sy = 0.0, sa = 0.0, other = 0.0;
        for (size_t i = 0; i < n; ++i) {
            const double y = m.Y[2 * i + j], b = m.b[2 * i + j];
            // With b = 0.8, A = 1.5 and z = 0.5 the weight is (1.2 - 1) * 0.5 = 0.1. It is
            // negative where b * A is below 1, so den is a sum of terms of both signs.
            const double rij = (b * A[j] - 1.0) * z[i];
            den += rij;
            sy += y * rij;
            sa += (y * (B[j] - b)) * z[i];
            other += y * ((B[j] - b) * z[i]);
        }
        // Exact equality also fixes the order of summation: the terms are added by increasing
        // observation index, and another order could round to a different last bit.
        EXPECT_EQ(r.c.mu[j], sy / den);
        EXPECT_EQ(r.c.alpha[j], sa / den);
        groupings_differ = groupings_differ || other / den != sa / den;
    }
    // Guards the test itself: if the two groupings rounded alike in both dimensions, the exact
    // comparison of alpha could not tell them apart.
    EXPECT_TRUE(groupings_differ);
}

TEST(MStep, PairsReestimatedFromAMeanMsWeightOfOneHundredth) {
    const size_t n = 100;
    const Vec x = sample(n);
    // Unit memberships make the mean MS weight the plain average of V. The division 1.0 / 100
    // rounds to the same double as the literal 0.01, so the first run sits on the threshold itself
    // and shows that this value still counts as enough.
    const Vec z(n, 1.0);
    const Component start;
    // mean MS inner weight 1/100 = 0.01: re-estimated
    const MStepRun at = run_mstep(x, z, first_row_ms(n, 1.0), 4);
    EXPECT_NE(at.c.pairs, start.pairs);
    for (double v : at.c.pairs) EXPECT_TRUE(std::isfinite(v));
    // just below (0.0099): the pairs pass through unchanged, the rest is re-estimated
    const MStepRun below = run_mstep(x, z, first_row_ms(n, 0.99), 4);
    EXPECT_EQ(below.c.pairs, start.pairs);
    EXPECT_NE(below.c.mu, start.mu);
    // The GH pair still moves, so the threshold on the MS weight holds back the MS pairs only.
    EXPECT_NE(below.c.pair, start.pair);
    // no MS weight at all: unchanged, and the moments are the GH part's alone, so the
    // MS pairs do not matter
    const MStepRun none = run_mstep(x, z, first_row_ms(n, 0.0), 4);
    EXPECT_EQ(none.c.pairs, start.pairs);
    MStepRun other{Component{}, z, first_row_ms(n, 0.0)};
    // These pairs differ strongly from the default ones. Their moments enter the blended tables
    // multiplied by a weight of 0, so they must leave the other parameters identical.
    other.c.pairs = {9.0, 3.0, 0.1, -4.0};
    updatemaScplp(x.data(), other.c.mu.data(), other.c.gamma.data(), other.c.phi.data(),
                  other.c.alpha.data(), static_cast<int>(n), 2, z.data(), other.c.pairs.data(),
                  other.c.pair.data(), other.V.data(), 4);
    EXPECT_EQ(other.c.mu, none.c.mu);
    EXPECT_EQ(other.c.phi, none.c.phi);
    EXPECT_EQ(other.c.gamma, none.c.gamma);
}

TEST(MStep, ZeroMembershipGivesNaN) {
    const size_t n = 10;
    // The inner weights are an ordinary even split, so the NaN results come from the memberships
    // alone: the sums and their denominators are 0, and 0 / 0 is NaN.
    const Vec x = sample(n), z(n, 0.0), V(2 * n, 0.5);
    const MStepRun r = run_mstep(x, z, V, 4);
    for (size_t j = 0; j < 2; ++j) {
        EXPECT_TRUE(std::isnan(r.c.mu[j]));
        EXPECT_TRUE(std::isnan(r.c.alpha[j]));
        EXPECT_TRUE(std::isnan(r.c.phi[j]));
    }
    // the GH part has no weight either: its pair is left as it was
    EXPECT_EQ(r.c.pair, Component{}.pair);
}

// Every observation wholly in the MS part (inner weights (0, 1), as after the GH
// part's blending weight has underflowed to 0): the GH-part pair has no data and keeps
// its value; the rest is the fit of the MS part and stays finite.
TEST(MStep, GhPartWithoutWeightKeepsItsPair) {
    const size_t n = 60;
    const Vec x = sample(n);
    const Vec z(n, 1.0);
    Vec V(2 * n, 0.0);
    // Only the MS entry is set and the GH entry stays 0 from the initial fill, so the total GH
    // weight is exactly 0 and a mean over that part would be 0 / 0.
    for (size_t i = 0; i < n; ++i) V[2 * i + 1] = 1.0;
    const MStepRun r = run_mstep(x, z, V, 4);
    const Component start;
    EXPECT_EQ(r.c.pair, start.pair);
    EXPECT_NE(r.c.pairs, start.pairs);
    for (const Vec *v : {&r.c.mu, &r.c.alpha, &r.c.phi, &r.c.pairs, &r.c.gamma})
        for (double e : *v) EXPECT_TRUE(std::isfinite(e));
}

// ---- iteration, log-likelihood, driver --------------------------------------------------------

TEST(Iteration, BlendingWeightsAndProportions) {
    Mixture m;
    const size_t n = 60;
    const Vec x = sample(n);
    // The second component starts with an MS weight of 0.0001, far below the bound of 0.01, to
    // force the branch that resets the weights; the first stays on the ordinary branch.
    m.blend = {0.4, 0.6, 0.9999, 0.0001};
    auto pt = m.pair_table();
    auto gt = m.gamma_table();
    EMgrstep(x.data(), m.mu.data(), m.alpha.data(), pt.data(), m.ol_gh.data(), gt.data(),
             m.blend.data(), m.phi.data(), static_cast<int>(n), 2, 2, 1, m.pi.data(), nullptr, 4);
    EXPECT_NEAR(m.blend[0] + m.blend[1], 1.0, 1e-15);
    EXPECT_GT(m.blend[1], 0.01);
    // The bounded weights are stored as constants, so they are compared exactly, unlike the first
    // component's weights, which come from averages and sum to 1 only up to rounding.
    EXPECT_EQ(m.blend[2], 0.99);  // the MS weight fell below its bound
    EXPECT_EQ(m.blend[3], 0.01);
    EXPECT_NEAR(m.pi[0] + m.pi[1], 1.0, 1e-15);
    for (double v : m.mu) EXPECT_TRUE(std::isfinite(v));
}

TEST(LogLikelihood, LabelsKeepOnlyTheOwnComponent) {
    Mixture m;
    const size_t n = 5;
    const Vec x = sample(n);
    auto pt = m.pair_table();
    auto gt = m.gamma_table();
    Vec f0(n), f1(n);
    ddmsghyp(x.data(), m.mu.data(), m.alpha.data(), m.phi.data(), m.ol_gh.data(), pt[0], gt[0],
             m.blend.data(), f0.data(), 5, 2, 2);
    ddmsghyp(x.data(), m.mu.data() + 2, m.alpha.data() + 2, m.phi.data() + 2, m.ol_gh.data() + 2,
             pt[1], gt[1], m.blend.data() + 2, f1.data(), 5, 2, 2);
    // Labels count from 1 and 0 means unlabelled. An observation labelled 2 contributes log(f1 *
    // 0.5), while an unlabelled one contributes the logarithm of the sum over both components.
    const std::vector<int> labels{0, 1, 2, 0, 2};
    double expect = 0.0, free = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double both = f0[i] * 0.5 + f1[i] * 0.5;
        free += std::log(both);
        expect += std::log(labels[i] == 0 ? both : labels[i] == 1 ? f0[i] * 0.5 : f1[i] * 0.5);
    }
    const double l = llik(x.data(), m.mu.data(), m.alpha.data(), m.phi.data(), m.ol_gh.data(),
                          pt.data(), gt.data(), m.blend.data(), 5, 2, 2, m.pi.data(), labels.data());
    const double l0 = llik(x.data(), m.mu.data(), m.alpha.data(), m.phi.data(), m.ol_gh.data(),
                           pt.data(), gt.data(), m.blend.data(), 5, 2, 2, m.pi.data(), nullptr);
    EXPECT_NEAR(l, expect, 1e-12 * std::fabs(expect));
    EXPECT_NEAR(l0, free, 1e-12 * std::fabs(free));
    // no component: every L_i is 0
    EXPECT_EQ(llik(x.data(), m.mu.data(), m.alpha.data(), m.phi.data(), m.ol_gh.data(), pt.data(),
                   gt.data(), m.blend.data(), 5, 2, 0, m.pi.data(), nullptr),
              -std::numeric_limits<double>::infinity());
    // Label 3 names no component when G = 2, so that observation keeps no term, its likelihood is
    // 0, and its logarithm makes the whole sum minus infinity.
    const std::vector<int> beyond{0, 3, 0, 0, 0};
    EXPECT_EQ(llik(x.data(), m.mu.data(), m.alpha.data(), m.phi.data(), m.ol_gh.data(), pt.data(),
                   gt.data(), m.blend.data(), 5, 2, 2, m.pi.data(), beyond.data()),
              -std::numeric_limits<double>::infinity());
}

// Column-major copy of an observation-major n x p table.
Vec column_major(const Vec &x, size_t n, size_t p) {
    // With n = 80, the second coordinate of observation 5 moves from index 11 to index 85. The
    // driver, posterior and logdensity take this layout, while the step routines take the
    // observation-major one.
    Vec out(n * p);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < p; ++j) out[j * n + i] = x[i * p + j];
    return out;
}

TEST(Driver, RisingTraceAndCopyBack) {
    Mixture m;
    const size_t n = 80;
    const Vec xc = column_major(sample(n), n, 2);
    // The caller supplies the first three trace entries, and the first iteration writes entry 3.
    // The remaining slots hold -7 so that writes beyond the reported length can be seen.
    Vec trace(23, -7.0);
    trace[0] = 0.0;
    trace[1] = 1.0;
    trace[2] = 3.0;
    const std::vector<int> labels(n, 0);
    int max_iter = 23, nn = 80, p = 2, G = 2, power = 1, filled = -1;
    const double tol = 1e-9;
    const Vec gamma0 = m.gamma;
    EMstep(m.mu.data(), m.phi.data(), m.alpha.data(), m.ol_ms.data(), m.gamma.data(),
           m.ol_gh.data(), m.blend.data(), xc.data(), trace.data(), &max_iter, &nn, &p, &G, &tol,
           labels.data(), &power, m.pi.data(), &filled);
    // A length of 5 means that at least two iterations ran, so the comparison of the last entry
    // with entry 3 below involves two different values.
    ASSERT_GE(filled, 5);
    for (int i = 3; i < filled; ++i) EXPECT_TRUE(std::isfinite(trace[static_cast<size_t>(i)]));
    for (size_t i = static_cast<size_t>(filled); i < 23; ++i) EXPECT_EQ(trace[i], -7.0);
    EXPECT_GT(trace[static_cast<size_t>(filled - 1)], trace[3]);
    EXPECT_NE(m.gamma, gamma0);  // orientation blocks are copied back
    for (size_t g = 0; g < 2; ++g) {
        const double *q = m.gamma.data() + 4 * g;
        // In column-major storage q[0], q[1] form the first column and q[2], q[3] the second: the
        // checks are unit length of the first and orthogonality of the two.
        EXPECT_NEAR(q[0] * q[0] + q[1] * q[1], 1.0, 1e-12);
        EXPECT_NEAR(q[0] * q[2] + q[1] * q[3], 0.0, 1e-12);
    }
}

// The driver keeps each component's densities (both parts and, within its budget, their
// Bessel triples) for the inner weights and the M-step of the same iteration and, from the
// log-likelihood, for the next iteration's weights.  Against iterations of the exported routines, which
// evaluate every density anew: equal bit for bit.
TEST(Driver, KeptDensitiesChangeNothing) {
    Mixture a, b;
    const size_t n = 80;
    const Vec x = sample(n), xc = column_major(x, n, 2);
    // The limit counts the three entries supplied by the caller, so 5 iterations need a trace of
    // length 8.
    const int iterations = 5, max_iter = iterations + 3;
    Vec trace(static_cast<size_t>(max_iter), 0.0);
    trace[1] = 1.0;
    trace[2] = 3.0;
    std::vector<int> labels(n, 0);
    // One labelled observation makes the label step matter; with zeros only, leaving it out of
    // either path might go unnoticed.
    labels[7] = 2;
    int nn = static_cast<int>(n), p = 2, G = 2, power = 1, filled = -1;
    // A negative tolerance is meant to keep the driver from stopping early; the assertion on
    // filled confirms that it ran the full number of iterations, as the hand-written loop does.
    const double tol = -1.0;
    EMstep(a.mu.data(), a.phi.data(), a.alpha.data(), a.ol_ms.data(), a.gamma.data(),
           a.ol_gh.data(), a.blend.data(), xc.data(), trace.data(), &max_iter, &nn, &p, &G, &tol,
           labels.data(), &power, a.pi.data(), &filled);
    ASSERT_EQ(filled, max_iter);
    auto pt = b.pair_table();
    auto gt = b.gamma_table();
    Vec W(2 * n), V(2 * n), z(n);
    for (int it = 0; it < iterations; ++it) {
        // The memberships of both components are computed once from the parameters of the previous
        // iteration. Moving this call into the component loop would let the second component see
        // the first one's update.
        weights(x.data(), b.mu.data(), b.alpha.data(), pt.data(), b.ol_gh.data(), gt.data(),
                b.blend.data(), b.phi.data(), nn, G, p, power, b.pi.data(), W.data());
        combinewk1(W.data(), nn, G, labels.data());
        for (size_t g = 0; g < 2; ++g) {
            double *mu = b.mu.data() + 2 * g, *alpha = b.alpha.data() + 2 * g,
                   *phi = b.phi.data() + 2 * g, *pair = b.ol_gh.data() + 2 * g,
                   *bw = b.blend.data() + 2 * g;
            // The inner weights must be taken before the M-step, which overwrites the parameters
            // they depend on. The same V then serves the M-step and the blending weights.
            iweights(x.data(), mu, alpha, phi, pt[g], pair, gt[g], bw, nn, p, power, V.data());
            for (size_t i = 0; i < n; ++i) z[i] = W[2 * i + g];
            // The counter starts at 4, so the first iteration uses the even orientation update and
            // later ones alternate. Another starting parity would give a different sequence of
            // orientations.
            updatemaScplp(x.data(), mu, gt[g], phi, alpha, nn, p, z.data(), pt[g], pair, V.data(),
                          it + 4);
            double w[2];
            weightedmean(V.data(), nn, 2, z.data(), w);
            // A mean MS weight of 0.004 is replaced by the pair (0.99, 0.01), while exactly 0.01
            // is kept. A NaN weight fails the comparison and is passed on unchanged.
            if (0.01 > w[1]) {
                w[0] = 0.99;
                w[1] = 0.01;
            }
            bw[0] = w[0];
            bw[1] = w[1];
        }
        // The proportions are column means of the memberships from the start of the iteration, and
        // are set after both components have been updated but before the log-likelihood, which
        // uses them.
        for (size_t g = 0; g < 2; ++g) {
            double s = 0.0;
            for (size_t i = 0; i < n; ++i) s += W[2 * i + g];
            b.pi[g] = s / static_cast<double>(n);
        }
        EXPECT_EQ(trace[static_cast<size_t>(it + 3)],
                  llik(x.data(), b.mu.data(), b.alpha.data(), b.phi.data(), b.ol_gh.data(),
                       pt.data(), gt.data(), b.blend.data(), nn, p, G, b.pi.data(), labels.data()))
            << it;
    }
    EXPECT_EQ(a.mu, b.mu);
    EXPECT_EQ(a.alpha, b.alpha);
    EXPECT_EQ(a.phi, b.phi);
    EXPECT_EQ(a.ol_ms, b.ol_ms);
    EXPECT_EQ(a.ol_gh, b.ol_gh);
    EXPECT_EQ(a.gamma, b.gamma);
    EXPECT_EQ(a.blend, b.blend);
    EXPECT_EQ(a.pi, b.pi);
}

// Without the triples held for the M-steps (budget 0: each M-step forms them anew) and on
// several threads the driver gives the same trace and parameters bit for bit.
TEST(Driver, HeldTriplesAndThreadsChangeNothing) {
    const size_t n = 2500;
    const Vec xc = column_major(sample(n), n, 2);
    std::vector<int> labels(n, 0);
    labels[11] = 1;
    const int max_iter = 9, nn = static_cast<int>(n), p = 2, G = 2, power = 1;
    const double tol = -1.0;
    // Each call builds its own Mixture, so no state passes from one fit to the next. The trace and
    // the parameters are joined into one vector so that a single comparison covers the complete
    // result.
    auto fit = [&](int threads, std::size_t budget) {
        Mixture m;
        Vec trace(static_cast<size_t>(max_iter), 0.0);
        trace[1] = 1.0;
        trace[2] = 3.0;
        int filled = -1;
        korvat::detail::blended_fit(m.mu.data(), m.phi.data(), m.alpha.data(), m.ol_ms.data(),
                                    m.gamma.data(), m.ol_gh.data(), m.blend.data(), xc.data(),
                                    trace.data(), &max_iter, &nn, &p, &G, &tol, labels.data(),
                                    &power, m.pi.data(), &filled, threads, budget);
        EXPECT_EQ(filled, max_iter);
        Vec all = trace;
        for (const Vec *v : {&m.mu, &m.phi, &m.alpha, &m.ol_ms, &m.gamma, &m.ol_gh, &m.blend, &m.pi})
            all.insert(all.end(), v->begin(), v->end());
        return all;
    };
    const Vec held = fit(1, korvat::detail::kMsKeptBudget);
    // A byte comparison accepts two identical NaN patterns, so the baseline is first shown to end
    // in a finite log-likelihood.
    EXPECT_TRUE(std::isfinite(held[static_cast<size_t>(max_iter - 1)]));
    // The cases change the budget alone, the threads alone, and both together, so a failure
    // indicates which of the two is responsible.
    const struct { int threads; std::size_t budget; } cases[] = {
        {1, 0}, {3, korvat::detail::kMsKeptBudget}, {8, 0}};
    for (const auto &c : cases) {
        const Vec other = fit(c.threads, c.budget);
        // The sizes must agree before the bytes are compared, because the comparison reads the
        // baseline's length from both vectors.
        ASSERT_EQ(other.size(), held.size());
        EXPECT_EQ(0, std::memcmp(other.data(), held.data(), held.size() * sizeof(double)))
            << c.threads << " " << c.budget;
    }
}

TEST(Driver, NoIterationAndInvalidSizes) {
    Mixture m;
    const Mixture start;
    const size_t n = 10;
    const Vec xc = column_major(sample(n), n, 2);
    // With a limit of 3 the supplied entries already fill the trace, so no iteration may run. The
    // fourth slot is a marker that must survive.
    Vec trace{0.0, 1.0, 3.0, -7.0};
    const std::vector<int> labels(n, 0);
    int max_iter = 3, nn = 10, p = 2, G = 2, power = 1, filled = -1;
    const double tol = 1e-9;
    EMstep(m.mu.data(), m.phi.data(), m.alpha.data(), m.ol_ms.data(), m.gamma.data(),
           m.ol_gh.data(), m.blend.data(), xc.data(), trace.data(), &max_iter, &nn, &p, &G, &tol,
           labels.data(), &power, m.pi.data(), &filled);
    EXPECT_EQ(filled, 3);
    EXPECT_EQ(m.gamma, start.gamma);
    EXPECT_EQ(m.ol_ms, start.ol_ms);
    EXPECT_EQ(trace[3], -7.0);
    // The limit is raised to 20 while the trace still has 4 elements. This relies on the driver
    // returning before it iterates when G is not positive; a second iteration would write past the
    // end of the vector.
    for (int bad : {0, -2}) {
        max_iter = 20;
        filled = -1;
        G = bad;
        EMstep(m.mu.data(), m.phi.data(), m.alpha.data(), m.ol_ms.data(), m.gamma.data(),
               m.ol_gh.data(), m.blend.data(), xc.data(), trace.data(), &max_iter, &nn, &p, &G,
               &tol, labels.data(), &power, m.pi.data(), &filled);
        EXPECT_EQ(filled, 3);
        EXPECT_EQ(m.mu, start.mu);
        EXPECT_EQ(m.pi, start.pi);
    }
}

TEST(Posterior, ColumnMajorWeightsOnHostData) {
    Mixture m;
    const size_t n = 7;
    const Vec x = sample(n), xc = column_major(x, n, 2);
    auto pt = m.pair_table();
    auto gt = m.gamma_table();
    Vec W(2 * n), z(2 * n, -1.0);
    weights(x.data(), m.mu.data(), m.alpha.data(), pt.data(), m.ol_gh.data(), gt.data(),
            m.blend.data(), m.phi.data(), 7, 2, 2, 1, m.pi.data(), W.data());
    int nn = 7, p = 2, G = 2;
    posterior(m.mu.data(), m.phi.data(), m.alpha.data(), m.ol_ms.data(), m.gamma.data(),
              m.ol_gh.data(), m.blend.data(), &nn, &p, &G, m.pi.data(), xc.data(), z.data());
    // The posterior is stored by component, z[g * n + i], and the membership table by observation,
    // W[i * 2 + g]. The values must be identical to those of the weights routine with exponent 1.
    for (size_t i = 0; i < n; ++i)
        for (size_t g = 0; g < 2; ++g) EXPECT_EQ(z[g * n + i], W[i * 2 + g]);
    Vec untouched(2 * n, -1.0);
    // A dimension of 0 must leave the output as it was, which the marker -1 makes visible.
    p = 0;
    posterior(m.mu.data(), m.phi.data(), m.alpha.data(), m.ol_ms.data(), m.gamma.data(),
              m.ol_gh.data(), m.blend.data(), &nn, &p, &G, m.pi.data(), xc.data(), untouched.data());
    EXPECT_EQ(untouched, Vec(2 * n, -1.0));
}

// Log-densities: log of the plain density where that is a normal number, and the larger
// weighted part plus log1p of the smaller's ratio far out, where the plain density is 0.
TEST(LogDensity, LogOfTheBlendedDensityAlsoWhereItUnderflows) {
    Mixture m;
    const size_t n = 9;
    Vec x = sample(n);
    x[2 * 7] = 900.0, x[2 * 7 + 1] = -700.0;  // both parts far below the double range
    x[2 * 8] = -600.0, x[2 * 8 + 1] = 500.0;
    const Vec xc = column_major(x, n, 2);
    int nn = static_cast<int>(n), p = 2, G = 2;
    Vec L(2 * n, -1.0);
    size_t far = 0;
    logdensity(m.mu.data(), m.phi.data(), m.alpha.data(), m.ol_ms.data(), m.gamma.data(),
               m.ol_gh.data(), m.blend.data(), &nn, &p, &G, xc.data(), L.data());
    // L has one column per component and excludes the mixing proportion: the references below
    // contain the blending weights but not pi.
    for (size_t g = 0; g < 2; ++g) {
        const double *mu = m.mu.data() + 2 * g, *alpha = m.alpha.data() + 2 * g,
                     *phi = m.phi.data() + 2 * g, *ol_gh = m.ol_gh.data() + 2 * g,
                     *pairs = m.ol_ms.data() + 4 * g, *gamma = m.gamma.data() + 4 * g,
                     *blend = m.blend.data() + 2 * g;
        Vec f(n), gh(n), ms(n);
        ddmsghyp(x.data(), mu, alpha, phi, ol_gh, pairs, gamma, blend, f.data(), nn, 1, 2);
        ddghyp(x.data(), mu, alpha, ol_gh, gamma, gh.data(), nn, 2, phi);
        dmsghyp(x.data(), mu, alpha, phi, pairs, gamma, ms.data(), nn, 2);
        for (size_t i = 0; i < n; ++i) {
            const double l = L[g * n + i];
            ASSERT_TRUE(std::isfinite(l)) << g << " " << i;
            // Subnormal densities go to the second branch together with zeros, because they have
            // already lost digits and their logarithm would be a poor reference.
            if (f[i] >= std::numeric_limits<double>::min()) {
                EXPECT_NEAR(l, std::log(f[i]), 1e-13 * std::fabs(l) + 1e-13) << g << " " << i;
            } else {
                const double a = std::log(blend[0]) + gh[i], b = std::log(blend[1]) + ms[i];
                // Taking the larger term first keeps the exponential at or below 1 whichever part
                // dominates. For terms -800 and -803 the result is -800 + log1p(e^-3), about
                // -799.951.
                const double hi = std::max(a, b), lo = std::min(a, b);
                EXPECT_NEAR(l, hi + std::log1p(std::exp(lo - hi)), 1e-12 * std::fabs(l)) << g;
                // The logarithm of the smallest normal double is about -708, so a value reaching
                // this branch should lie well below -700.
                EXPECT_LT(l, -700.0);
                ++far;
            }
        }
    }
    // Two far rows and two components give four cases; the count proves that the underflow branch
    // was reached and that no ordinary row entered it.
    EXPECT_EQ(far, 4u);
    Vec untouched(2 * n, -1.0);
    G = 0;
    logdensity(m.mu.data(), m.phi.data(), m.alpha.data(), m.ol_ms.data(), m.gamma.data(),
               m.ol_gh.data(), m.blend.data(), &nn, &p, &G, xc.data(), untouched.data());
    EXPECT_EQ(untouched, Vec(2 * n, -1.0));
}

// ---- split orientation routines -----------------------------------------------------------------

struct OrientationFixture {
    // The constructor sizes its arrays with literals, so n = 50 has to stay in step with them: 50
    // rows, 100 entries for two values per row and 150 for three.
    size_t n = 50;
    Vec x, z, V, E1W, gh, gamma = rotation2(0.9);
    Vec phi{1.3, 0.6}, alpha{0.4, -0.2}, mu{1.0, 0.5};
    OrientationFixture() : x(sample(50)), z(50), V(100), E1W(100), gh(150) {
        for (size_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(i);
            // The memberships stay between 0.1 and 1, and the GH share ranges over the whole unit
            // interval, beginning at exactly 1 in row 0, so rows dominated by either part occur.
            z[i] = 0.1 + 0.9 * std::fabs(std::sin(0.7 * t));
            V[2 * i] = std::fabs(std::cos(1.3 * t));
            V[2 * i + 1] = 1.0 - V[2 * i];
            // Synthetic values stand in for the GIG moments. They are positive, between 0.5 and
            // 1.5 in the first dimension and 0.3 and 1.3 in the second, as an expectation of 1/W
            // must be.
            E1W[2 * i] = 0.5 + std::fabs(std::sin(t));
            E1W[2 * i + 1] = 0.8 + 0.5 * std::cos(t);
            gh[3 * i] = 1.1;
            gh[3 * i + 1] = 0.6 + 0.3 * std::fabs(std::sin(2.0 * t));
            gh[3 * i + 2] = 0.0;
        }
    }
};

TEST(SplitOrientation, ObjectiveEqualsTheMsObjectiveOfTheBlendedTable) {
    const OrientationFixture f;
    // This is the single table that the split routine forms implicitly. Row 0 has shares (1, 0)
    // and a GH moment of 0.6, so both of its entries are 0.6, whatever the MS moments are.
    Vec b(2 * f.n);
    for (size_t i = 0; i < f.n; ++i)
        for (size_t j = 0; j < 2; ++j)
            b[2 * i + j] = f.V[2 * i + 1] * f.E1W[2 * i + j] + f.V[2 * i] * f.gh[3 * i + 1];
    const double split = objgam(f.gamma.data(), f.x.data(), f.phi.data(), f.alpha.data(), f.mu.data(),
                                f.z.data(), f.V.data(), f.E1W.data(), f.gh.data(), 50, 2);
    const double ms = objgamMS(f.gamma.data(), f.x.data(), f.phi.data(), f.alpha.data(), f.mu.data(),
                               f.z.data(), b.data(), 50, 2);
    EXPECT_NEAR(split, ms, 1e-13 * std::fabs(ms));
}

TEST(SplitOrientation, UpdatesNeverLowerTheObjective) {
    const OrientationFixture f;
    const double before = objgam(f.gamma.data(), f.x.data(), f.phi.data(), f.alpha.data(), f.mu.data(),
                                 f.z.data(), f.V.data(), f.E1W.data(), f.gh.data(), 50, 2);
    for (int variant : {1, 2}) {
        Vec out(4);
        (variant == 1 ? updategam1 : updategam2)(f.gamma.data(), f.x.data(), f.phi.data(),
                                                  f.alpha.data(), f.mu.data(), f.z.data(),
                                                  f.V.data(), f.E1W.data(), f.gh.data(), 50, 2,
                                                  out.data());
        const double after = objgam(out.data(), f.x.data(), f.phi.data(), f.alpha.data(), f.mu.data(),
                                    f.z.data(), f.V.data(), f.E1W.data(), f.gh.data(), 50, 2);
        // No tolerance is allowed for a decrease: a candidate that does not improve the objective
        // has to be discarded in favour of the old gamma, for which the two values are equal.
        EXPECT_GE(after, before) << variant;
        EXPECT_NEAR(out[0] * out[0] + out[1] * out[1], 1.0, 1e-12);
        EXPECT_NEAR(out[0] * out[2] + out[1] * out[3], 0.0, 1e-12);
        // Only the second variant fixes signs, by making the diagonal entries out[0] and out[3]
        // nonnegative. A returned copy of the input is exempt, since its signs were never
        // adjusted.
        if (out != f.gamma && variant == 2) {
            EXPECT_GE(out[0], 0.0);
            EXPECT_GE(out[3], 0.0);
        }
    }
}

TEST(SplitOrientation, WithoutGhWeightTheUpdatesAreTheMsOnes) {
    OrientationFixture f;
    for (size_t i = 0; i < f.n; ++i) {
        // With shares (0, 1) the blended E[1/W] table reduces to E1W itself, so the MS routine can
        // be given E1W directly.
        f.V[2 * i] = 0.0;
        f.V[2 * i + 1] = 1.0;
    }
    Vec split(4), ms(4);
    updategam2(f.gamma.data(), f.x.data(), f.phi.data(), f.alpha.data(), f.mu.data(), f.z.data(),
               f.V.data(), f.E1W.data(), f.gh.data(), 50, 2, split.data());
    updategam2MS(f.gamma.data(), f.x.data(), f.phi.data(), f.alpha.data(), f.mu.data(), f.z.data(),
                 f.E1W.data(), ms.data(), 50, 2);
    EXPECT_EQ(split, ms);
    // the per-observation variant keeps the candidate's signs: an accepted candidate is
    // the MS one up to row signs, a rejected one leaves an exact copy of gamma
    int compared = 0;
    for (double angle : {0.9, -0.3, 2.0, 0.1}) {
        // Several starting angles are tried because a start may have its candidate rejected, in
        // which case there is nothing to compare.
        f.gamma = rotation2(angle);
        updategam1(f.gamma.data(), f.x.data(), f.phi.data(), f.alpha.data(), f.mu.data(), f.z.data(),
                   f.V.data(), f.E1W.data(), f.gh.data(), 50, 2, split.data());
        updategam1MS(f.gamma.data(), f.x.data(), f.phi.data(), f.alpha.data(), f.mu.data(),
                     f.z.data(), f.E1W.data(), ms.data(), 50, 2);
        if (split == f.gamma || ms == f.gamma) continue;
        ++compared;
        // Absolute values remove the freedom in the row signs. The comparison is therefore
        // approximate and weaker than the exact one made for the second variant.
        for (size_t k = 0; k < 4; ++k) EXPECT_NEAR(std::fabs(split[k]), std::fabs(ms[k]), 1e-14) << angle;
    }
    // If each angle ended in a rejection the loop would check nothing, so at least one comparison
    // is required.
    EXPECT_GT(compared, 0);
}

}  // namespace
