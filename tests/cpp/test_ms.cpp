// Multiple-scaled components: density against high-precision references, E-step and
// log-likelihood invariants, orientation-update guarantees, M-step variants.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "korvat.h"
#include "detail.h"
#include "drivers.h"

namespace {

using std::size_t;

// ---- density against ms_density.txt -----------------------------------------------

struct DensityCase {
    // One case is one line of the reference file. gamma is p by p, pairs holds two numbers per
    // dimension, x holds n points of p coordinates, and expect holds one log-density per point.
    std::string name;
    int p = 0, n = 0;
    std::vector<double> gamma, mu, alpha, phi, pairs, x, expect;
};

// A file that cannot be opened gives an empty list rather than an error, because the first getline
// already fails. HasAllCases is the test that notices this.
std::vector<DensityCase> load_density_cases() {
    std::vector<DensityCase> cases;
    std::ifstream in(std::string(KORVAT_REFERENCE_DIR) + "/ms_density.txt");
    std::string line;
    // Reads the next k numbers of the line into a fresh vector. Because it advances the shared
    // stream, the order of the calls below is the order of the fields in the file.
    auto take = [](std::istringstream &s, size_t k) {
        std::vector<double> v(k);
        for (auto &e : v) s >> e;
        return v;
    };
    while (std::getline(in, line)) {
        std::istringstream s(line);
        DensityCase c;
        s >> c.name >> c.p >> c.n;
        // These unsigned copies serve the element counts. With p = 2 and n = 3 a line carries 4 +
        // 2 + 2 + 2 + 4 + 6 + 3 = 23 numbers after the name and the two sizes.
        const size_t p = c.p, n = c.n;
        c.gamma = take(s, p * p);
        c.mu = take(s, p);
        c.alpha = take(s, p);
        c.phi = take(s, p);
        c.pairs = take(s, 2 * p);
        c.x = take(s, n * p);
        c.expect = take(s, n);
        cases.push_back(c);
    }
    return cases;
}

// The parameter is a whole DensityCase, so a failure names the case it came from.
class MsDensity : public ::testing::TestWithParam<DensityCase> {};

TEST_P(MsDensity, MatchesReference) {
    const DensityCase &c = GetParam();
    std::vector<double> out(c.n, 0.0);
    // x goes in column by column here. Note the order pairs, gamma, phi at the end of the
    // parameters; ms_log_density below takes phi, pairs, gamma instead, and all of them are plain
    // double pointers, so the compiler cannot catch a swap.
    dmsghypMS(c.x.data(), c.mu.data(), c.alpha.data(), c.pairs.data(), c.gamma.data(),
              c.phi.data(), out.data(), c.n, c.p);
    // The tolerance is absolute near zero and relative for large values: an expected log-density
    // of -50 may be off by 1e-12 * 51 = 5.1e-11.
    for (int i = 0; i < c.n; ++i)
        EXPECT_NEAR(out[i], c.expect[i], 1e-12 * (1.0 + std::fabs(c.expect[i]))) << c.name << " " << i;
    // the observation-major layout gives the same values
    const std::vector<double> X = korvat::detail::observation_major(c.x.data(), c.n, c.p);
    std::vector<double> out2(c.n, 0.0);
    korvat::detail::ms_log_density(X.data(), korvat::detail::DataLayout::observation_major,
                                   c.mu.data(), c.alpha.data(), c.phi.data(), c.pairs.data(),
                                   c.gamma.data(), c.n, c.p, out2.data());
    // Vector equality leaves no tolerance, so both layouts must do the same arithmetic in the same
    // order. A NaN in either output would also fail, since NaN is unequal to itself.
    EXPECT_EQ(out, out2);
}

// The case name becomes the test name's suffix, so GoogleTest needs the names in the file to be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Reference, MsDensity, ::testing::ValuesIn(load_density_cases()),
                         [](const auto &info) { return info.param.name; });

// With an empty list MatchesReference would have nothing to run and nothing to fail, so the number
// of cases is pinned here. Change it together with the reference file.
TEST(MsDensityFile, HasAllCases) { EXPECT_EQ(load_density_cases().size(), 6u); }

// Composite Simpson rule of exp(log-density) over a grid of 2m + 1 points on [a, b].
double simpson(const std::vector<double> &f, double h) {
    // The two end points have weight 1, odd positions 4 and inner even positions 2, which requires
    // an odd number of points, three or more. For f = {1, 1, 1} and h = 0.5 the sum is 2 + 4 = 6
    // and the result 6 * 0.5 / 3 = 1.
    double s = f.front() + f.back();
    for (size_t k = 1; k + 1 < f.size(); ++k) s += (k % 2 ? 4.0 : 2.0) * f[k];
    return s * h / 3.0;
}

// In one dimension every parameter is a scalar, so the test passes the fields' addresses where the
// density expects arrays. gamma must be 1 or -1, the two orthogonal 1 by 1 matrices.
struct IntegralCase {
    double mu, alpha, phi, omega, lambda, gamma;
};

class MsDensityIntegral : public ::testing::TestWithParam<IntegralCase> {};

// A wrong normalising constant scales the whole density and so shows up directly as an integral
// different from 1, without any reference value.
TEST_P(MsDensityIntegral, OneDimensionIntegratesToOne) {
    const IntegralCase c = GetParam();
    const int m = 20000;
    // The step is 160 / 40000 = 0.004 over 40001 points. The interval has to be wide enough that
    // the mass left outside stays below the tolerance of 1e-9; a case with heavier tails may need
    // wider limits.
    const double a = -80.0, b = 80.0, h = (b - a) / (2 * m);
    std::vector<double> x(2 * m + 1), l(2 * m + 1);
    for (int k = 0; k <= 2 * m; ++k) x[k] = a + k * h;
    // Each dimension's pair is stored as concentration first, index second.
    const double pairs[2] = {c.omega, c.lambda};
    dmsghypMS(x.data(), &c.mu, &c.alpha, pairs, &c.gamma, &c.phi, l.data(), 2 * m + 1, 1);
    // The density comes back as a logarithm, and it is the density itself that must integrate to
    // 1.
    for (auto &v : l) v = std::exp(v);
    EXPECT_NEAR(simpson(l, h), 1.0, 1e-9);
}

// The cases cover zero, negative and positive skewness, indices of both signs, and the reflection
// gamma = -1, under which the density must still integrate to 1.
INSTANTIATE_TEST_SUITE_P(Laws, MsDensityIntegral,
                         ::testing::Values(IntegralCase{0.0, 0.0, 1.0, 1.0, 0.5, 1.0},
                                           IntegralCase{1.0, -0.8, 2.0, 1.5, -0.8, 1.0},
                                           IntegralCase{-1.0, 0.8, 0.5, 0.7, 3.0, -1.0},
                                           IntegralCase{0.0, 0.3, 3.0, 4.0, -2.0, 1.0}));

TEST(MsDensityIntegral, RotatedPlaneIntegratesToOne) {
    // p = 2, a rotation by 0.7: the orthogonal orientation adds no Jacobian term
    const int m = 300;
    // The step is 60 / 600 = 0.1, which gives 601 points per axis and 601 * 601 = 361201 grid
    // points. This is far coarser than the one-dimensional grid, and the tolerance is 1e-7 instead
    // of 1e-9 accordingly.
    const double a = -30.0, b = 30.0, h = (b - a) / (2 * m);
    const int k = 2 * m + 1;
    std::vector<double> x(static_cast<size_t>(k) * k * 2);
    const size_t N = static_cast<size_t>(k) * k;
    for (int r = 0; r < k; ++r)
        for (int c = 0; c < k; ++c) {
            // Grid point (r, c) is observation r * k + c. The second coordinate runs fastest, so
            // that each run of k consecutive log-densities is one line of the grid for the inner
            // integral.
            x[r * k + c] = a + r * h;      // column 0
            x[N + r * k + c] = a + c * h;  // column 1
        }
    const double cs = std::cos(0.7), sn = std::sin(0.7);
    // gamma is stored by columns: the first row of the rotation is (cs, -sn) and the second (sn,
    // cs). pairs gives dimension 0 the values (1.2, -0.5) and dimension 1 the values (2.0, 1.5).
    const std::vector<double> gamma{cs, sn, -sn, cs}, mu{0.5, -0.5}, alpha{0.4, -0.6},
        phi{1.5, 0.6}, pairs{1.2, -0.5, 2.0, 1.5};
    std::vector<double> l(N);
    dmsghypMS(x.data(), mu.data(), alpha.data(), pairs.data(), gamma.data(), phi.data(),
              l.data(), static_cast<int>(N), 2);
    std::vector<double> inner(k), outer(k);
    // The double integral is done as nested rules: for each value of the first coordinate the
    // inner rule integrates out the second, and the outer rule then runs over those 601 results.
    for (int r = 0; r < k; ++r) {
        for (int c = 0; c < k; ++c) inner[c] = std::exp(l[r * k + c]);
        outer[r] = simpson(inner, h);
    }
    EXPECT_NEAR(simpson(outer, h), 1.0, 1e-7);
}

// ---- a small two-component fixture --------------------------------------------------

struct Fixture {
    // Parameters lie in blocks by component: p entries each of mu, alpha and phi, 2 * p of pairs
    // and p * p of gamma. Component g therefore starts at g * p, 2 * g * p and g * p * p.
    int n = 40, p = 2, G = 2;
    std::vector<double> x, mu, alpha, phi, pairs, gamma, pi;
    // One pointer per component into pairs and gamma, the form in which the exported routines take
    // these two parameters.
    std::vector<const double *> ptab, gtab;
    Fixture() {
        // The fixed seed gives every Fixture the same data, which lets tests build two of them and
        // compare results bit for bit.
        std::mt19937 rng(7);
        std::normal_distribution<double> nd;
        x.resize(n * p);
        for (int i = 0; i < n; ++i) {
            // The first half of the observations is centred at (-2, -1) and the second at (2, 1),
            // the same as the two locations in mu. Tests rely on this split when they expect
            // observation i to belong to component 0 for i < n / 2.
            const double shift = i < n / 2 ? -2.0 : 2.0;
            x[i] = shift + nd(rng);
            // x is stored by columns, so the second coordinate of observation i lies n places
            // after the first.
            x[i + n] = 0.5 * shift + 0.7 * nd(rng);
        }
        mu = {-2.0, -1.0, 2.0, 1.0};
        alpha = {0.1, -0.2, 0.0, 0.3};
        phi = {1.0, 0.5, 1.2, 0.6};
        pairs = {1.0, 1.5, 2.0, -0.5, 1.0, 0.5, 3.0, 2.0};
        const double c = std::cos(0.3), s = std::sin(0.3);
        // Component 0 has the identity as its orientation and component 1 a rotation by 0.3, so a
        // mix-up of the two gamma blocks changes the results.
        gamma = {1.0, 0.0, 0.0, 1.0, c, s, -s, c};
        pi = {0.45, 0.55};
        tables();
    }
    // The tables point into this object's own vectors. Run it again after assigning to pairs or
    // gamma, since an assignment may move the storage; a copied Fixture would otherwise still
    // point into the one it was copied from.
    void tables() {
        ptab = {pairs.data(), pairs.data() + 2 * p};
        gtab = {gamma.data(), gamma.data() + p * p};
    }
};

TEST(WeightsMS, RowsSumToOneAndLoglikIsTheMixtureSum) {
    Fixture f;
    // W is stored by observation: the weight of component g for observation i is W[i * G + g].
    std::vector<double> W(f.n * f.G), l0(f.n), l1(f.n);
    // weightsMS takes the sizes as n, G, p while llikMS below takes n, p, G. Both numbers are 2 in
    // this fixture, so a swap would not change the outcome here.
    weightsMS(f.x.data(), f.mu.data(), f.alpha.data(), f.ptab.data(), f.gtab.data(),
              f.phi.data(), f.n, f.G, f.p, 1, f.pi.data(), W.data());
    dmsghypMS(f.x.data(), f.mu.data(), f.alpha.data(), f.ptab[0], f.gtab[0], f.phi.data(),
              l0.data(), f.n, f.p);
    dmsghypMS(f.x.data(), f.mu.data() + 2, f.alpha.data() + 2, f.ptab[1], f.gtab[1],
              f.phi.data() + 2, l1.data(), f.n, f.p);
    // The expected values come from exponentiating the two log-densities directly. That works
    // because the data lie near the components; an observation far from both would make a + b
    // zero, a case the outlier test covers by another route.
    double ll = 0.0;
    for (int i = 0; i < f.n; ++i) {
        const double a = f.pi[0] * std::exp(l0[i]), b = f.pi[1] * std::exp(l1[i]);
        EXPECT_NEAR(W[i * 2] + W[i * 2 + 1], 1.0, 1e-15);
        // Bayes' rule for the first component: its weighted density over the sum of both. The
        // second weight then follows from the row sum checked above.
        EXPECT_NEAR(W[i * 2], a / (a + b), 1e-14);
        ll += std::log(a + b);
    }
    EXPECT_NEAR(llikMS(f.x.data(), f.mu.data(), f.alpha.data(), f.ptab.data(), f.gtab.data(),
                       f.phi.data(), f.n, f.p, f.G, f.pi.data()),
                ll, 1e-11 * std::fabs(ll));
    // With no observations the log-likelihood is an empty sum and must be exactly zero.
    EXPECT_EQ(llikMS(f.x.data(), f.mu.data(), f.alpha.data(), f.ptab.data(), f.gtab.data(),
                     f.phi.data(), 0, f.p, f.G, f.pi.data()), 0.0);
}

// One per-dimension concentration that is not a positive normal double: no density
// (NaN at every point, never +inf from -log K_lambda(omega) = -log 0).
TEST(DmsghypMS, ConcentrationBelowTheNormalRangeGivesNaN) {
    Fixture f;
    // Zero, a negative value, a subnormal number, and last the smallest positive normal double.
    // Only the last may give a density, so the list straddles the limit on both sides.
    for (double omega : {0.0, -2.0, 1e-310, 2.2250738585072014e-308}) {
        // A copy of component 0's pairs only, so that the first dimension keeps an ordinary
        // concentration and one bad dimension has to spoil the whole density.
        std::vector<double> pairs(f.pairs.begin(), f.pairs.begin() + 2 * f.p);
        pairs[2] = omega;  // second dimension
        std::vector<double> out(f.n);
        dmsghypMS(f.x.data(), f.mu.data(), f.alpha.data(), pairs.data(), f.gamma.data(),
                  f.phi.data(), out.data(), f.n, f.p);
        const bool normal = omega >= 2.2250738585072014e-308;
        // The check runs both ways: the first three values must give NaN at every point, and the
        // last must give NaN at none.
        for (double v : out) EXPECT_EQ(std::isnan(v), !normal) << omega;
        // NaN compares unequal to everything, so this passes for the first three values as well
        // and fails for positive infinity alone.
        for (double v : out) EXPECT_NE(v, HUGE_VAL) << omega;
    }
}

TEST(WeightsMS, SingleComponentExponentZeroAndFarOutlier) {
    Fixture f;
    // The buffer is sized for two components and filled with -1. With G = 1 just the first n
    // entries are looked at, and any one left unwritten would still be -1.
    std::vector<double> W(f.n * f.G, -1.0);
    weightsMS(f.x.data(), f.mu.data(), f.alpha.data(), f.ptab.data(), f.gtab.data(),
              f.phi.data(), f.n, 1, f.p, 1, f.pi.data(), W.data());
    for (int i = 0; i < f.n; ++i) EXPECT_EQ(W[i], 1.0);
    // Exponent 0 turns every weighted density into 1, so each weight is 1 / G = 0.5 exactly. The
    // proportions 0.45 and 0.55 must not show through, which means they are raised to the exponent
    // too.
    weightsMS(f.x.data(), f.mu.data(), f.alpha.data(), f.ptab.data(), f.gtab.data(),
              f.phi.data(), f.n, f.G, f.p, 0, f.pi.data(), W.data());
    for (double v : W) EXPECT_EQ(v, 0.5);
    f.x[0] = 1e6;  // every weighted density underflows: the weights of the log-densities
    weightsMS(f.x.data(), f.mu.data(), f.alpha.data(), f.ptab.data(), f.gtab.data(),
              f.phi.data(), f.n, f.G, f.p, 1, f.pi.data(), W.data());
    // Observation 0 alone, gathered from its two columns. With a single observation the column
    // layout is just its coordinates in order.
    const double x0[2] = {f.x[0], f.x[f.n]};
    double l[2];
    for (int g = 0; g < 2; ++g)
        dmsghypMS(x0, f.mu.data() + 2 * g, f.alpha.data() + 2 * g, f.ptab[g], f.gtab[g],
                  f.phi.data() + 2 * g, &l[g], 1, 2);
    // The log of the ratio of the second weighted density to the first. Taking the difference
    // before exponentiating keeps it finite although both densities are zero as doubles, and the
    // first weight is then 1 / (1 + exp(r)).
    const double r = (l[1] + std::log(f.pi[1])) - (l[0] + std::log(f.pi[0]));
    // Guards the premise of the test: exp of anything below about -745.2 is zero in double
    // precision. If the fixture changed so that the density no longer underflowed, the checks
    // below would pass without testing the fallback.
    ASSERT_TRUE(std::isfinite(l[0]) && l[0] < -746.0 && std::isfinite(r));
    EXPECT_NEAR(W[0], 1.0 / (1.0 + std::exp(r)), 1e-12);
    EXPECT_NEAR(W[0] + W[1], 1.0, 1e-15);
}

TEST(MAPMS, LabelsTiesAndLargestWeight) {
    Fixture f;
    // Labels count components from 1, with 0 for an unlabelled observation, while the results
    // count from 0. Label 2 must therefore come back as index 1.
    std::vector<int> out(f.n, -1), labels(f.n, 0);
    labels[0] = 2;  // observation 0 lies near component 0 but is labelled 2
    labels[1] = 3;  // label above G: zero row, index 0
    MAPMS(f.x.data(), f.mu.data(), f.alpha.data(), f.ptab.data(), f.gtab.data(), f.phi.data(),
          f.n, f.G, f.p, 0, f.pi.data(), labels.data(), out.data());
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 0);
    // The unlabelled observations follow their data: 2 to 19 go to component 0 and 20 to 39 to
    // component 1.
    for (int i = 2; i < f.n; ++i) EXPECT_EQ(out[i], i < f.n / 2 ? 0 : 1) << i;
    // identical components and proportions: ties go to index 0
    f.pairs = {1.0, 1.5, 2.0, -0.5, 1.0, 1.5, 2.0, -0.5};
    f.mu = {0, 0, 0, 0};
    f.alpha = {0, 0, 0, 0};
    f.phi = {1, 1, 1, 1};
    f.gamma = {1, 0, 0, 1, 1, 0, 0, 1};
    f.pi = {0.5, 0.5};
    // Needed because pairs and gamma were just assigned and the tables must point at their present
    // storage.
    f.tables();
    // A null label pointer means that no observation is labelled, so observations 0 and 1 are now
    // classified like the rest.
    MAPMS(f.x.data(), f.mu.data(), f.alpha.data(), f.ptab.data(), f.gtab.data(), f.phi.data(),
          f.n, f.G, f.p, 0, f.pi.data(), nullptr, out.data());
    for (int v : out) EXPECT_EQ(v, 0);
}

// ---- orientation update ---------------------------------------------------------

struct OrientationCase {
    int p;
    // Each case has its own seed, so the sizes run on different random data, and a failing size
    // can be rerun alone with the same numbers.
    unsigned seed;
};

class Orientation : public ::testing::TestWithParam<OrientationCase> {};

// The objective in long double straight from its formula, u_ij = y_ij (expanded) or
// y_ij - mu_j (centred):
//   expanded: (1/sw) sum_i w_i sum_j [2 y_ij (alpha_j + e_ij mu_j) - e_ij y_ij^2] / phi_j,
//   centred:  (1/sw) sum_i w_i sum_j [2 u_ij alpha_j - e_ij u_ij^2] / phi_j.
long double objective_reference(const std::vector<double> &gamma, const std::vector<double> &X,
                                const std::vector<double> &phi, const std::vector<double> &alpha,
                                const std::vector<double> &mu, const std::vector<double> &w,
                                const std::vector<double> &E, int n, int p, bool centred) {
    // The sums are kept in long double so that, where that type is wider than double, the
    // reference's own rounding stays well below the tolerances.
    long double num = 0, sw = 0;
    for (int i = 0; i < n; ++i) {
        sw += w[i];
        for (int j = 0; j < p; ++j) {
            long double y = 0;
            // Row j of gamma times observation i. gamma is stored by columns and X by observation,
            // hence the two different index patterns.
            for (int c = 0; c < p; ++c) y += (long double)gamma[j + c * p] * X[i * p + c];
            const long double e = E[i * p + j];
            // The centred form has mu inside u already and drops it from the linear term. With y =
            // 1, mu = 2, alpha = 0.5 and e, w, phi all 1, the expanded form gives 2 * 1 * (0.5 +
            // 2) - 1 = 4 and the centred one 2 * (-1) * 0.5 - 1 = -2.
            const long double u = centred ? y - mu[j] : y, lin = centred ? 0.0L : e * mu[j];
            num += w[i] * (2 * u * (alpha[j] + lin) - e * u * u) / phi[j];
        }
    }
    return num / sw;
}

double objective_closed_form(const std::vector<double> &gamma, const std::vector<double> &X,
                             const std::vector<double> &phi, const std::vector<double> &alpha,
                             const std::vector<double> &mu, const std::vector<double> &w,
                             const std::vector<double> &E, int n, int p) {
    // Picks the expanded form, the one objgamMS is compared with.
    return static_cast<double>(objective_reference(gamma, X, phi, alpha, mu, w, E, n, p, false));
}

// Runs a chain of updates in which each accepted result is the next starting point, so the
// guarantee is tested from the identity and from the orientations the updates themselves produce.
TEST_P(Orientation, ObjectiveNeverFallsAndCandidatesAreOrthogonal) {
    const int p = GetParam().p, n = 60;
    std::mt19937 rng(GetParam().seed);
    std::normal_distribution<double> nd;
    std::uniform_real_distribution<double> ud(0.2, 2.0);
    std::vector<double> X(n * p), w(n), E(n * p), phi(p), alpha(p), mu(p), gamma(p * p, 0.0);
    for (auto &v : X) v = 2.0 * nd(rng);
    for (auto &v : w) v = ud(rng);
    for (auto &v : E) v = ud(rng);
    for (int j = 0; j < p; ++j) {
        phi[j] = ud(rng);
        alpha[j] = nd(rng);
        mu[j] = nd(rng);
        // Only the diagonal is set because gamma starts out as zeros; the result is the identity.
        gamma[j + j * p] = 1.0;
    }
    // several steps of each variant, starting from the identity
    for (int step = 0; step < 8; ++step) {
        // The fill value -7 cannot occur in an orthogonal matrix, so an entry the update leaves
        // unwritten fails the checks below.
        std::vector<double> out(p * p, -7.0);
        if (step % 2) updategam1MS(gamma.data(), X.data(), phi.data(), alpha.data(), mu.data(), w.data(), E.data(), out.data(), n, p);
        else updategam2MS(gamma.data(), X.data(), phi.data(), alpha.data(), mu.data(), w.data(), E.data(), out.data(), n, p);
        const double o_in = objgamMS(gamma.data(), X.data(), phi.data(), alpha.data(), mu.data(), w.data(), E.data(), n, p);
        const double o_out = objgamMS(out.data(), X.data(), phi.data(), alpha.data(), mu.data(), w.data(), E.data(), n, p);
        // No tolerance is allowed, because an update that finds nothing better must return its
        // input, for which the two objectives are equal.
        EXPECT_GE(o_out, o_in) << "step " << step;
        // Ties objgamMS to the formula, so that the comparison above does not rest on that routine
        // alone.
        EXPECT_NEAR(o_out, objective_closed_form(out, X, phi, alpha, mu, w, E, n, p), 1e-11 * (1 + std::fabs(o_out)));
        // The incoming matrix may have a negative diagonal, which a rejected step must keep, so
        // the sign rule below applies to accepted candidates only. The first incoming matrix is
        // the identity, and every later one has passed these checks.
        if (out == gamma) continue;  // rejected: an exact copy
        for (int a = 0; a < p; ++a) {
            EXPECT_GE(out[a + a * p], 0.0);
            for (int b = 0; b < p; ++b) {
                double s = 0.0;
                // The scalar product of columns a and b. For a square matrix orthonormal columns
                // imply orthonormal rows, so checking one side is enough.
                for (int k = 0; k < p; ++k) s += out[k + a * p] * out[k + b * p];
                EXPECT_NEAR(s, a == b ? 1.0 : 0.0, 1e-13);
            }
        }
        gamma = out;
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, Orientation,
                         ::testing::Values(OrientationCase{1, 1}, OrientationCase{2, 2},
                                           OrientationCase{3, 3}, OrientationCase{5, 4}));

TEST(Orientation, OneDimensionTakesTheCandidateOnlyWhenStrictlyBetter) {
    // y = gamma x, mu = 0: objective = gamma * 2 alpha sum(w x) / (phi sw) - const, so
    // gamma = -1 wins when alpha sum(w x) < 0: the candidate 1 is rejected, -1 copied;
    // with alpha = 0 both signs tie and the incoming matrix stays.
    const int n = 3, p = 1;
    // Here sum(w x) = 1 + 2 - 0.5 = 2.5 and the quadratic part is (1 + 4 + 0.25) / 3 = 1.75. For
    // alpha = -1 the objective is 5 / 3 - 1.75 = -0.083 at gamma = -1 and -5 / 3 - 1.75 = -3.417
    // at gamma = 1.
    const std::vector<double> X{1.0, 2.0, -0.5}, w{1.0, 1.0, 1.0}, E{1.0, 1.0, 1.0};
    const double phi = 1.0, mu = 0.0;
    for (double alpha : {-1.0, 1.0, 0.0}) {
        for (double g_in : {-1.0, 1.0}) {
            double out = 0.0;
            updategam2MS(&g_in, X.data(), &phi, &alpha, &mu, w.data(), E.data(), &out, n, p);
            // The candidate is 1 in every case. It replaces -1 only for alpha = 1; for alpha = -1
            // it is worse and for alpha = 0 it ties, so -1 stays. Starting from 1, the result is 1
            // either way.
            const double expect =
                alpha == 0.0 ? g_in : (alpha < 0.0 && g_in == -1.0) ? -1.0 : 1.0;
            EXPECT_EQ(out, expect) << alpha << " " << g_in;
            updategam1MS(&g_in, X.data(), &phi, &alpha, &mu, w.data(), E.data(), &out, n, p);
            EXPECT_EQ(out, expect) << alpha << " " << g_in;
        }
    }
}

TEST(Orientation, RejectedMatrixIsCopiedWhateverItsSigns) {
    // alpha pulls both rotated coordinates negative: the incoming -I beats the
    // sign-normalised candidate, whose diagonal may not be negative.
    const int n = 4, p = 2;
    // The first coordinates sum to 5.3. Under -I they turn negative, and with alpha = -3 the
    // linear part of the objective is 2 * 5.3 * 3 / 4 = 7.95, while the factors of 0.01 in E keep
    // the quadratic part near 0.02.
    const std::vector<double> X{1.0, 0.1, 2.0, -0.2, 1.5, 0.3, 0.8, 0.0};
    const std::vector<double> w(n, 1.0), E(n * p, 0.01), phi{1.0, 1.0}, alpha{-3.0, 0.0}, mu{0.0, 0.0};
    const std::vector<double> gamma{-1.0, 0.0, 0.0, -1.0};
    std::vector<double> out(p * p);
    updategam2MS(gamma.data(), X.data(), phi.data(), alpha.data(), mu.data(), w.data(), E.data(), out.data(), n, p);
    // The result has a negative diagonal, which shows that the sign rule is applied to the
    // candidate and not to whatever the update returns.
    EXPECT_EQ(out, gamma);
}

TEST(Orientation, CandidateRowFlipRules) {
    // F = diag(-2, 3): the candidate V U' is diag(-1, 1) before any sign adjustment.
    using korvat::detail::RowFlip;
    // The diagonal entry -1 is plainly negative, so both flipping rules must turn row 0 round,
    // while without a rule it stays. Row 1 has a positive diagonal entry and must not change under
    // any of them.
    for (RowFlip flip : {RowFlip::none, RowFlip::negative, RowFlip::not_nonnegative}) {
        std::vector<double> F{-2.0, 0.0, 0.0, 3.0}, out(4);
        korvat::detail::orientation_candidate(F.data(), 2, flip, out.data());
        EXPECT_DOUBLE_EQ(out[0], flip == RowFlip::none ? -1.0 : 1.0);
        EXPECT_DOUBLE_EQ(out[3], 1.0);
        EXPECT_NEAR(out[1], 0.0, 1e-15);
        EXPECT_NEAR(out[2], 0.0, 1e-15);
    }
}

// ---- M-step ------------------------------------------------------------------------

// The shared location and skewness sums against the formulas as written, in both
// groupings of the skewness term: y ((m2 - e) w) and (y (m2 - e)) w; where the
// denominator is not safely positive (the moments here are arbitrary, so some D_j are
// negative), the normal limit: the weighted mean and no skewness.
TEST(MStep, LocationSkewnessSumsInEitherGrouping) {
    using korvat::detail::SkewnessGrouping;
    const size_t n = 200, p = 3;
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(0.1, 2.0);
    std::vector<double> Y(n * p), E(n * p), w(n), m1(p), m2(p);
    // Y lies in [-0.9, 1) and so has both signs, whereas E, the weights and the moments stay
    // positive.
    for (double &v : Y) v = u(rng) - 1.0;
    for (double &v : E) v = u(rng);
    for (double &v : w) v = u(rng) / 2.0;
    for (size_t j = 0; j < p; ++j) {
        m1[j] = u(rng);
        m2[j] = u(rng);
    }
    // The two values are set so that both branches occur whatever the random draws give: the mean
    // of e * m1 - 1 is about 1.9 * 1.05 - 1 = 1.0 for dimension 0 and 0.2 * 1.05 - 1 = -0.8 for
    // dimension 1. Dimension 2 keeps its random moment.
    m1[0] = 1.9;  // D_0 > 0 (the mean of E is about 1.05)
    m1[1] = 0.2;  // D_1 < 0
    const double a = 1.0;
    int ordinary = 0, limit = 0;
    for (SkewnessGrouping g : {SkewnessGrouping::weight_first, SkewnessGrouping::weight_last}) {
        std::vector<double> mu(p), alpha(p);
        korvat::detail::location_skewness_update(Y.data(), E.data(), w.data(), m1.data(),
                                                 m2.data(), n, p, a, g, mu.data(), alpha.data());
        for (size_t j = 0; j < p; ++j) {
            // Plain sums over the observations in index order. The comparisons below are exact, so
            // the order of the summation and the bracketing of each product are part of what is
            // tested.
            double D = 0.0, sq = 0.0, sp = 0.0, sy = 0.0, sw = 0.0;
            for (size_t i = 0; i < n; ++i) {
                const double y = Y[i * p + j], e = E[i * p + j];
                const double Q = (e * m1[j] - 1.0) * w[i];
                D += Q;
                sq += y * Q;
                // The two bracketings are equal in exact arithmetic but may round differently, so
                // each has to be compared with its own form.
                sp += g == SkewnessGrouping::weight_first ? y * ((m2[j] - e) * w[i])
                                                         : (y * (m2[j] - e)) * w[i];
                sy += y * w[i];
                sw += w[i];
            }
            // The threshold is relative: sw * (m1 * m2 + 1) has the size of the terms that cancel
            // in D, and a D below 1e-8 of it is mostly rounding. Dividing by it would give a huge
            // location and skewness.
            if (D > 1e-8 * (sw * (m1[j] * m2[j] + 1.0))) {
                ++ordinary;
                EXPECT_EQ(mu[j], sq / D);
                // The factor a multiplies the skewness sum before the division; the location does
                // not depend on it.
                EXPECT_EQ(alpha[j], (sp * a) / D);
            } else {
                ++limit;
                EXPECT_EQ(mu[j], sy / sw);
                EXPECT_EQ(alpha[j], 0.0);
            }
        }
    }
    // Both counters must be positive, otherwise one branch of the comparison would have gone
    // untested without any failure.
    EXPECT_GT(ordinary, 0);
    EXPECT_GT(limit, 0);
}

TEST(MStep, ZeroExponentZeroSkewnessAndIndexBoundOfMSr) {
    Fixture f;
    const int n = f.n, p = f.p;
    std::vector<double> w(n, 1.0);
    std::vector<double> mu_o(p), al_o(p), ph_o(p), g_o(p * p), pr_o(2 * p);
    // component 0 with index 1.5 and -0.5 ... use a pair set whose updated index can fall below 1
    const std::vector<double> pairs{1.0, 0.2, 2.0, 3.0};
    updatemaScplpMS(f.x.data(), f.gamma.data(), f.mu.data(), f.phi.data(), f.alpha.data(),
                    pairs.data(), w.data(), n, p, mu_o.data(), al_o.data(), ph_o.data(),
                    g_o.data(), pr_o.data(), 0, 4);
    // The last two arguments of the call are the exponent 0 and the iteration 4. With exponent 0
    // the skewness must be exactly zero, not merely small.
    for (double a : al_o) EXPECT_EQ(a, 0.0);
    // MSr from the same start: identical apart from the bound on the indices
    std::vector<double> gam(f.gamma.begin(), f.gamma.begin() + 4), mu(f.mu.begin(), f.mu.begin() + 2),
        phi(f.phi.begin(), f.phi.begin() + 2), alpha(f.alpha.begin(), f.alpha.begin() + 2), pr = pairs;
    // MSr overwrites its parameters, so it works on copies of component 0. The MS call before it
    // wrote to separate outputs and left the start values as they were.
    updatemaScplpMSr(f.x.data(), gam.data(), mu.data(), phi.data(), alpha.data(), pr.data(),
                     w.data(), n, p, 0, 4);
    for (int j = 0; j < p; ++j) {
        // Location, skewness and scale must agree exactly, because the bound concerns the pairs
        // alone.
        EXPECT_EQ(mu[j], mu_o[j]);
        EXPECT_EQ(alpha[j], al_o[j]);
        EXPECT_EQ(phi[j], ph_o[j]);
        EXPECT_NEAR(pr[2 * j], pr_o[2 * j], 1e-12 * pr_o[2 * j]);
        // Where the unbounded update gives an index below 1, MSr must return exactly 1. At 1 or
        // above, this line asks nothing more and the next one checks the bound.
        EXPECT_EQ(pr[2 * j + 1], pr_o[2 * j + 1] < 1.0 ? 1.0 : pr[2 * j + 1]);
        EXPECT_GE(pr[2 * j + 1], 1.0);
    }
    // Both orientations were computed from the same start, so they must match in every bit.
    EXPECT_EQ(gam, g_o);
}

TEST(MStep, AbsentWeightsMeanWeightOne) {
    Fixture f;
    const int n = f.n, p = f.p;
    // One buffer holds all outputs of an M-step: location, skewness, scale, orientation and pairs.
    // For p = 2 they start at 0, 2, 4, 6 and 10, which makes 14 numbers, so a single comparison
    // covers everything.
    std::vector<double> w(n, 1.0), a(5 * p + p * p), b(5 * p + p * p);
    auto run = [&](const double *wp, std::vector<double> &o) {
        updatemaScplpMS(f.x.data(), f.gamma.data(), f.mu.data(), f.phi.data(), f.alpha.data(),
                        f.pairs.data(), wp, n, p, o.data(), o.data() + p, o.data() + 2 * p,
                        o.data() + 3 * p, o.data() + 3 * p + p * p, 1, 5);
    };
    run(w.data(), a);
    // A null weight pointer must take the same path numerically as n weights of 1, hence the exact
    // comparison.
    run(nullptr, b);
    EXPECT_EQ(a, b);
}

// The drivers keep each component's log-density column while the component's parameters
// stay: the weights before an MS M-step evaluate only the component updated last, and the
// log-likelihood's columns serve the next iteration.  Against the same iterations
// from the exported routines, which evaluate everything anew: equal bit for bit.
TEST(Drivers, KeptColumnsChangeNothing) {
    // The trace has nine slots. The first three are filled in beforehand, so six iterations fill
    // slots 3 to 8 and reach max_iter.
    const int iterations = 6, max_iter = iterations + 3, power = 1;
    // With a negative tolerance the stopping rule is not met, so the driver runs all its
    // iterations; the check on filled confirms it.
    const double tol = -1.0;
    for (bool per_component : {true, false}) {
        // Both fixtures start from identical values: a goes through the driver, b through the loop
        // below.
        Fixture a, b;
        std::vector<int> labels(static_cast<size_t>(a.n), 0);
        // Observation 5 is labelled with component 1, that is index 0, so the handling of labels
        // is part of the comparison.
        labels[5] = 1;
        std::vector<double> trace(static_cast<size_t>(max_iter), 0.0);
        trace[1] = 1.0;
        trace[2] = 3.0;
        int filled = 0;
        (per_component ? EMstepMS : EMstepSr)(a.mu.data(), a.phi.data(), a.alpha.data(),
                                              a.pairs.data(), a.gamma.data(), a.x.data(),
                                              trace.data(), &max_iter, &a.n, &a.p, &a.G, &tol,
                                              labels.data(), a.pi.data(), &power, &filled);
        ASSERT_EQ(filled, max_iter);
        const int n = b.n, p = b.p, G = b.G;
        std::vector<double> W(static_cast<size_t>(n * G)), z(static_cast<size_t>(n));
        std::vector<double> mu_o(p), al_o(p), ph_o(p), g_o(p * p), pr_o(2 * p);
        // Writable pointers into the same storage that b.ptab and b.gtab point to. What the M-step
        // writes through them is seen by the next weightsMS and llikMS without rebuilding the
        // tables.
        std::vector<double *> pairs{b.pairs.data(), b.pairs.data() + 2 * p},
            gammas{b.gamma.data(), b.gamma.data() + p * p};
        for (int it = 0; it < iterations; ++it) {
            // The first iteration counts as number 4 because three trace slots are taken. The
            // M-step receives this number, so the loop has to count exactly as the driver does.
            const int t = it + 4;
            for (int g = 0; g < G; ++g) {
                // EMstepMS refreshes the weights before each component's update, so component 1
                // already sees the new component 0. EMstepSr computes them once per iteration and
                // uses them for both components.
                if (g == 0 || per_component) {
                    weightsMS(b.x.data(), b.mu.data(), b.alpha.data(), b.ptab.data(),
                              b.gtab.data(), b.phi.data(), n, G, p, power, b.pi.data(), W.data());
                    // Must follow each weightsMS call, since that call rewrites W and with it the
                    // rows of labelled observations.
                    combinewk1(W.data(), n, G, labels.data());
                }
                // The M-step takes the weights of one component as a contiguous vector, so column
                // g is copied out of W.
                for (int i = 0; i < n; ++i) z[i] = W[i * G + g];
                double *mu = b.mu.data() + g * p, *phi = b.phi.data() + g * p,
                       *alpha = b.alpha.data() + g * p;
                if (per_component) {
                    updatemaScplpMS(b.x.data(), gammas[g], mu, phi, alpha, pairs[g], z.data(), n,
                                    p, mu_o.data(), al_o.data(), ph_o.data(), g_o.data(),
                                    pr_o.data(), power, t);
                    // The new values are copied back only after the call, so every part of the
                    // M-step works from the old parameters.
                    std::copy(mu_o.begin(), mu_o.end(), mu);
                    std::copy(al_o.begin(), al_o.end(), alpha);
                    std::copy(ph_o.begin(), ph_o.end(), phi);
                    std::copy(g_o.begin(), g_o.end(), gammas[g]);
                    std::copy(pr_o.begin(), pr_o.end(), pairs[g]);
                } else {
                    updatemaScplpMSr(b.x.data(), gammas[g], mu, phi, alpha, pairs[g], z.data(),
                                     n, p, power, t);
                }
            }
            for (int g = 0; g < G; ++g) {
                double s = 0.0;
                // The proportions are the column means of the last W. With per-component updates
                // this is the one computed before the last component changed, and recomputing it
                // here would break the match with the driver.
                for (int i = 0; i < n; ++i) s += W[i * G + g];
                b.pi[g] = s / static_cast<double>(n);
            }
            // Evaluated after the proportions are updated; this is the value the driver stores in
            // the trace for the iteration.
            const double l = llikMS(b.x.data(), b.mu.data(), b.alpha.data(), b.ptab.data(),
                                    b.gtab.data(), b.phi.data(), n, p, G, b.pi.data());
            EXPECT_EQ(trace[static_cast<size_t>(it + 3)], l) << per_component << " " << it;
        }
        EXPECT_EQ(a.mu, b.mu) << per_component;
        EXPECT_EQ(a.alpha, b.alpha) << per_component;
        EXPECT_EQ(a.phi, b.phi) << per_component;
        EXPECT_EQ(a.pairs, b.pairs) << per_component;
        EXPECT_EQ(a.gamma, b.gamma) << per_component;
        EXPECT_EQ(a.pi, b.pi) << per_component;
    }
}

// ---- orientation objective forms, the acceptance rule, the scale floor ---------------

namespace kd = korvat::detail;

// Random orthogonal p x p matrix (Gram-Schmidt on normal columns), column-major.
std::vector<double> random_orthogonal(int p, std::mt19937 &rng) {
    // The result may have determinant 1 or -1, so the tests that use it see reflections as well as
    // rotations.
    std::normal_distribution<double> nd;
    std::vector<double> Q(p * p);
    for (int c = 0; c < p; ++c) {
        for (int r = 0; r < p; ++r) Q[r + c * p] = nd(rng);
        for (int k = 0; k < c; ++k) {
            // The projection is taken from the column as already reduced by the earlier ones,
            // which loses less orthogonality to rounding than projecting the original column.
            double d = 0.0;
            for (int r = 0; r < p; ++r) d += Q[r + c * p] * Q[r + k * p];
            for (int r = 0; r < p; ++r) Q[r + c * p] -= d * Q[r + k * p];
        }
        double nrm = 0.0;
        for (int r = 0; r < p; ++r) nrm += Q[r + c * p] * Q[r + c * p];
        for (int r = 0; r < p; ++r) Q[r + c * p] /= std::sqrt(nrm);
    }
    return Q;
}

long double centred_reference(const std::vector<double> &gamma, const std::vector<double> &X,
                              const std::vector<double> &phi, const std::vector<double> &alpha,
                              const std::vector<double> &mu, const std::vector<double> &w,
                              const std::vector<double> &E, int n, int p) {
    // Returned in long double on purpose: the collapse test compares two such values whose terms
    // can be very large.
    return objective_reference(gamma, X, phi, alpha, mu, w, E, n, p, true);
}

TEST_P(Orientation, CentredAndExpandedFormsDifferByTheOrientationFreeTerm) {
    const int p = GetParam().p, n = 50;
    std::mt19937 rng(100 + GetParam().seed);
    std::normal_distribution<double> nd;
    std::uniform_real_distribution<double> ud(0.3, 2.0);
    std::vector<double> X(n * p), w(n), E(n * p), phi(p), alpha(p), mu(p);
    for (auto &v : X) v = 1.5 * nd(rng);
    for (auto &v : w) v = ud(rng);
    for (auto &v : E) v = ud(rng);
    for (int j = 0; j < p; ++j) {
        phi[j] = ud(rng);
        alpha[j] = nd(rng);
        mu[j] = nd(rng);
    }
    // expanded - centred = sum_i w_i sum_j (2 mu_j alpha_j + e_ij mu_j^2) / phi_j / sum w
    long double K = 0, sw = 0;
    // With mu = 2, alpha = 0.5 and e, w, phi all 1, K is 2 * 2 * 0.5 + 1 * 4 = 6, the gap between
    // the values 4 and -2 that the two forms take at y = 1. gamma does not enter the sum.
    for (int i = 0; i < n; ++i) {
        sw += w[i];
        for (int j = 0; j < p; ++j)
            K += w[i] * (2.0L * mu[j] * alpha[j] + (long double)E[i * p + j] * mu[j] * mu[j]) / phi[j];
    }
    K /= sw;
    double prev_e = 0.0, prev_c = 0.0;
    for (int k = 0; k < 4; ++k) {
        const std::vector<double> gamma = random_orthogonal(p, rng);
        const double e = kd::orientation_objective(gamma.data(), X.data(), phi.data(), alpha.data(),
                                                   mu.data(), w.data(), E.data(), n, p,
                                                   kd::ObjectiveForm::expanded);
        const double c = kd::orientation_objective(gamma.data(), X.data(), phi.data(), alpha.data(),
                                                   mu.data(), w.data(), E.data(), n, p,
                                                   kd::ObjectiveForm::centred);
        const double scale = 1.0 + std::fabs(e) + std::fabs(c);
        EXPECT_NEAR(e - c, static_cast<double>(K), 1e-12 * scale);
        EXPECT_NEAR(c, static_cast<double>(centred_reference(gamma, X, phi, alpha, mu, w, E, n, p)),
                    1e-12 * scale);
        // Since K does not depend on the orientation, moving from one orientation to the next must
        // change both forms by the same amount. This is why either form can decide whether a
        // candidate is better. The first pass has nothing to compare with.
        if (k > 0) {
            EXPECT_NEAR(e - prev_e, c - prev_c, 1e-12 * scale);
        }
        prev_e = e;
        prev_c = c;
    }
}

// The collapsing-scale fixture: the incoming orientation, its moments and the data.
struct CollapseCase {
    // The sizes default to zero, so a failed load is recognised by n = 0.
    int t = 0, n = 0, p = 0;
    std::vector<double> X, w, gamma, mu, phi, alpha, pairs, E;
};

CollapseCase load_collapse_case() {
    std::ifstream in(std::string(KORVAT_REFERENCE_DIR) + "/ms_orientation_collapse.txt");
    std::string line;
    std::vector<std::vector<double>> rows;
    while (std::getline(in, line)) {
        // Lines that are empty or start with # are skipped; each remaining line is one row of
        // numbers of any length.
        if (line.empty() || line[0] == '#') continue;
        std::istringstream s(line);
        rows.emplace_back();
        for (double v; s >> v;) rows.back().push_back(v);
    }
    CollapseCase c;
    // Exactly eight rows are expected: the sizes, then X, w, gamma, mu, phi, alpha and pairs.
    // Anything else returns the empty case, and the test's assertion on n then stops before any
    // data are used.
    if (rows.size() != 8) return c;
    c.t = static_cast<int>(rows[0][0]);
    c.n = static_cast<int>(rows[0][1]);
    c.p = static_cast<int>(rows[0][2]);
    c.X = rows[1];
    c.w = rows[2];
    c.gamma = rows[3];
    c.mu = rows[4];
    c.phi = rows[5];
    c.alpha = rows[6];
    c.pairs = rows[7];
    // E[1/W_ij] at the incoming parameters, as the M-step forms them
    const size_t n = c.n, p = c.p;
    std::vector<double> Y(n * p), delta(n * p), EW(n * p), ElogW(n * p);
    c.E.resize(n * p);
    kd::rotate_observations(c.gamma.data(), c.X.data(), n, p, Y.data());
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < p; ++j) {
            // The squared distance from the location in units of the scale. With a scale near
            // 1e-12 a deviation of 1e-6 already gives 1, so this needs the rotated data at full
            // precision.
            const double d = Y[i * p + j] - c.mu[j];
            delta[i * p + j] = d * d / c.phi[j];
        }
    // gig2p fills three moments for each entry, but only the expected reciprocal is kept, because
    // it is the one that enters the orientation objective.
    gig2p(delta.data(), c.n, c.p, c.pairs.data(), c.phi.data(), c.alpha.data(), EW.data(),
          c.E.data(), ElogW.data());
    return c;
}

TEST(Orientation, CollapsingScaleNeverLowersTheObjective) {
    const CollapseCase c = load_collapse_case();
    ASSERT_EQ(c.n, 150);
    // the regime: a scale near 1e-12 and factors whose products with y^2 dwarf the change
    EXPECT_LT(*std::min_element(c.phi.begin(), c.phi.end()), 1e-11);
    EXPECT_GT(*std::max_element(c.E.begin(), c.E.end()), 1e10);
    // Measured in the centred form: its terms use y - mu, which is small where the scale has
    // collapsed, so the value is not buried under huge products with y^2 that cancel.
    const long double before =
        centred_reference(c.gamma, c.X, c.phi, c.alpha, c.mu, c.w, c.E, c.n, c.p);
    for (auto update : {updategam1MS, updategam2MS}) {
        std::vector<double> out(c.p * c.p);
        update(c.gamma.data(), c.X.data(), c.phi.data(), c.alpha.data(), c.mu.data(), c.w.data(),
               c.E.data(), out.data(), c.n, c.p);
        const long double after =
            centred_reference(out, c.X, c.phi, c.alpha, c.mu, c.w, c.E, c.n, c.p);
        // Unlike the ordinary test, this allows a relative slack of 1e-9, since the terms here are
        // so large that rounding in the update can exceed an exact comparison.
        EXPECT_GE(after, before - 1e-9L * std::fabs(before));
    }
}

TEST(Orientation, CandidateWinsOnlyWhenANumberAndStrictlyLarger) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case { double o_new, o_old; bool wins; };
    for (const Case &k : {Case{2.0, 1.0, true}, Case{1.0, 1.0, false}, Case{0.5, 1.0, false},
                          Case{nan, 1.0, false}, Case{1.0, nan, false}, Case{nan, nan, false},
                          Case{inf, 1.0, true}, Case{-inf, -inf, false}}) {
        // A plain comparison with > gives every outcome in the table: it is false as soon as
        // either side is NaN, and false for a tie, including two equal infinities. Positive
        // infinity counts as larger than 1 and wins.
        EXPECT_EQ(kd::candidate_wins(k.o_new, k.o_old), k.wins) << k.o_new << " " << k.o_old;
    }
}

// A NaN anywhere in the inputs of one component makes the target and both objectives NaN:
// the incoming orientation comes back exactly, from the MS and the blended updates.
TEST(Orientation, NonFiniteCandidateNeverReplacesAFiniteOrientation) {
    const int n = 30, p = 3;
    std::mt19937 rng(11);
    std::normal_distribution<double> nd;
    // V and gh, with 2 and 3 entries per observation, are needed by the blended updates alone; the
    // MS updates do not take them.
    std::vector<double> X0(n * p), w0(n, 1.0), E0(n * p, 0.7), phi0{1.0, 0.5, 2.0},
        alpha0{0.3, -0.2, 0.1}, mu0{0.1, 0.0, -0.3}, V(2 * n, 0.5), gh(3 * n, 1.0);
    for (auto &v : X0) v = nd(rng);
    const std::vector<double> gamma = random_orthogonal(p, rng);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    enum Where { kAllE, kOneE, kOneW, kOneAlpha, kOneMu, kOneX };
    for (Where where : {kAllE, kOneE, kOneW, kOneAlpha, kOneMu, kOneX}) {
        std::vector<double> X = X0, w = w0, E = E0, alpha = alpha0, mu = mu0;
        switch (where) {
            case kAllE: std::fill(E.begin(), E.end(), nan); break;
            // One entry is enough: E[7] belongs to observation 2 and dimension 1, and X[5] is the
            // last coordinate of observation 1.
            case kOneE: E[7] = nan; break;
            case kOneW: w[3] = nan; break;
            case kOneAlpha: alpha[1] = nan; break;
            case kOneMu: mu[2] = nan; break;
            case kOneX: X[5] = nan; break;
        }
        for (auto update : {updategam1MS, updategam2MS}) {
            // The fill value -5 shows whether the update wrote its output at all; returning early
            // without the copy would fail the comparison.
            std::vector<double> out(p * p, -5.0);
            update(gamma.data(), X.data(), phi0.data(), alpha.data(), mu.data(), w.data(), E.data(),
                   out.data(), n, p);
            EXPECT_EQ(out, gamma) << where;
        }
        for (auto update : {updategam1, updategam2}) {
            std::vector<double> out(p * p, -5.0);
            update(gamma.data(), X.data(), phi0.data(), alpha.data(), mu.data(), w.data(), V.data(),
                   E.data(), gh.data(), n, p, out.data());
            EXPECT_EQ(out, gamma) << where;
        }
    }
}

// Observations that all coincide have no spread in any rotated coordinate: every new
// scale is the floor, in every family's M-step (whatever orientation the update picks).
TEST(MStep, CoincidingObservationsGetTheScaleFloor) {
    const int n = 25, p = 2;
    std::vector<double> x(n * p);  // host column-major
    for (int i = 0; i < n; ++i) {
        x[i] = 1.0;
        x[i + n] = 3.0;
    }
    const double c = std::cos(0.4), s = std::sin(0.4);
    const std::vector<double> gamma{c, s, -s, c}, w(n, 1.0), pairs{1.0, 1.0, 1.0, 1.0};
    const std::vector<double> phi0{1.0, 0.5}, alpha0{0.0, 0.0};
    // The location is the rotated common point itself, so every distance from it is zero up to
    // rounding at the start.
    const std::vector<double> mu0{c * 1.0 - s * 3.0, s * 1.0 + c * 3.0};  // Gamma x
    const std::vector<double> floor2{1e-05, 1e-05};
    // An even and an odd iteration number, so that the test does not depend on which orientation
    // update a given iteration uses.
    for (int t : {4, 5}) {
        std::vector<double> mu(p), alpha(p), phi(p), g(p * p), pr(2 * p);
        updatemaScplpMS(x.data(), gamma.data(), mu0.data(), phi0.data(), alpha0.data(),
                        pairs.data(), w.data(), n, p, mu.data(), alpha.data(), phi.data(),
                        g.data(), pr.data(), 1, t);
        EXPECT_EQ(phi, floor2) << t;
        // MSr and the blended M-step overwrite their parameters, so each gets fresh copies for
        // every t and no run starts from the result of another.
        std::vector<double> gr = gamma, mr = mu0, fr = phi0, ar = alpha0, prr = pairs;
        updatemaScplpMSr(x.data(), gr.data(), mr.data(), fr.data(), ar.data(), prr.data(),
                         w.data(), n, p, 1, t);
        EXPECT_EQ(fr, floor2) << t;
        // the blended M-step takes observation-major data
        const std::vector<double> xo = kd::observation_major(x.data(), n, p);
        std::vector<double> gb = gamma, mb = mu0, fb = phi0, ab = alpha0, pb = pairs, V(2 * n, 0.5);
        double gh_pair[2] = {1.0, -0.5};
        updatemaScplp(xo.data(), mb.data(), gb.data(), fb.data(), ab.data(), n, p, w.data(),
                      pb.data(), gh_pair, V.data(), t);
        EXPECT_EQ(fb, floor2) << t;
    }
}

// Under the pair guard the bounded MSr pair never lowers the pair's part of the expected
// complete-data log-likelihood, for incoming indices at the bound and above it.
TEST(MStep, BoundedPairsOfMSrNeverLowerTheirObjective) {
    // heavy-tailed data (a normal over the square root of a chi-square with one degree of
    // freedom) pull the indices below the bound of 1
    const int n = 200, p = 2;
    std::mt19937 rng(3);
    std::normal_distribution<double> nd;
    std::vector<double> x(n * p), w(n, 1.0);
    for (int i = 0; i < n; ++i) {
        // The constant 0.05 keeps the divisor away from zero. Without it a single draw near zero
        // could produce an observation so large that it dominates all the moments.
        const double u = nd(rng), s = std::fabs(nd(rng)) + 0.05;
        x[i] = nd(rng) / s;
        x[i + n] = 0.5 * nd(rng) / s + 0.2 * u;
    }
    const std::vector<double> gam{1.0, 0.0, 0.0, 1.0}, mu{0.0, 0.0}, phi{1.0, 0.5},
        alpha{0.0, 0.0};
    // compared counts the guarded comparisons, and kept counts how often the update without the
    // guard lowered the objective.
    int compared = 0, kept = 0;
    for (double lambda : {1.0, 1.2, 3.0}) {
        for (double omega : {0.3, 1.0, 4.0}) {
            const std::vector<double> in{omega, lambda, omega, lambda};
            // moment means at the incoming parameters, as the M-step forms them
            const std::vector<double> X = kd::observation_major(x.data(), n, p);
            std::vector<double> Y(n * p), delta(n * p), EW(n * p), E1W(n * p), ElogW(n * p);
            kd::rotate_observations(gam.data(), X.data(), n, p, Y.data());
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < p; ++j) {
                    const double d = Y[i * p + j] - mu[j];
                    delta[i * p + j] = d * d / phi[j];
                }
            gig2p(delta.data(), n, p, in.data(), phi.data(), alpha.data(), EW.data(), E1W.data(),
                  ElogW.data());
            // The three moments are averaged outside the M-step because both the old and the new
            // pair have to be judged with the same means, those at the incoming parameters.
            std::vector<double> m1(p), m2(p), m3(p);
            weightedmean(EW.data(), n, p, w.data(), m1.data());
            weightedmean(E1W.data(), n, p, w.data(), m2.data());
            weightedmean(ElogW.data(), n, p, w.data(), m3.data());
            // Each start runs without and with the guard. The first shows that the bound alone can
            // do harm, the second that the guard prevents it.
            for (kd::PairGuard pg : {kd::PairGuard::none, kd::PairGuard::objective}) {
                std::vector<double> mu_o(p), al_o(p), ph_o(p), g_o(p * p), pairs(2 * p);
                const kd::MStepVariant variant{true, true, pg};
                kd::ms_mstep(x.data(), gam.data(), mu.data(), phi.data(), alpha.data(), in.data(),
                             w.data(), n, p, 1, 4, variant, mu_o.data(), al_o.data(), ph_o.data(),
                             g_o.data(), pairs.data());
                for (int j = 0; j < p; ++j) {
                    EXPECT_GE(pairs[2 * j + 1], 1.0);
                    const double q_new =
                        kd::pair_objective(pairs[2 * j], pairs[2 * j + 1], m1[j], m2[j], m3[j]);
                    const double q_old =
                        kd::pair_objective(in[2 * j], in[2 * j + 1], m1[j], m2[j], m3[j]);
                    if (pg == kd::PairGuard::none) {
                        kept += q_new < q_old;  // the bounded update alone can lower it
                        continue;
                    }
                    EXPECT_GE(q_new, q_old) << omega << " " << lambda << " " << j;
                    ++compared;
                }
            }
        }
    }
    // Three indices times three concentrations times two dimensions make 18 guarded comparisons.
    // The exact count ensures that the inner checks really ran.
    EXPECT_EQ(compared, 18);
    // At least one unguarded pair must have lowered the objective; otherwise the data would not
    // exercise the guard and the test would prove little.
    EXPECT_GT(kept, 0);
}

// ---- data in place, row blocks, chunks and threads -----------------------------------

// Rows of the rotation against the dgemm product it replaces, in both layouts and from
// any first row; a non-finite entry of Gamma (row 1) or of an observation gives NaN where
// dgemm_nn puts it.
TEST(RowBlocks, RotationIsTheDgemmProduct) {
    const size_t n = 37, p = 3;
    std::mt19937 rng(5);
    std::normal_distribution<double> nd;
    std::vector<double> xo(n * p), xc(n * p);
    for (size_t i = 0; i < n; ++i)
        for (size_t k = 0; k < p; ++k) xc[i + k * n] = xo[i * p + k] = 3.0 * nd(rng);
    std::mt19937 rq(9);
    const std::vector<double> gamma = random_orthogonal(3, rq);
    // Pass 0 uses finite numbers, pass 1 puts infinity into row 1 of Gamma, and pass 2 puts a NaN
    // into the last coordinate of observation 5, in both layouts alike.
    for (int bad = 0; bad < 3; ++bad) {
        std::vector<double> g = gamma, o = xo, c = xc;
        if (bad == 1) g[1 + 2 * p] = std::numeric_limits<double>::infinity();
        if (bad == 2) o[5 * p + 2] = c[5 + 2 * n] = std::numeric_limits<double>::quiet_NaN();
        std::vector<double> ref(n * p);
        kd::dgemm_nn(p, n, p, g.data(), o.data(), ref.data());
        // Starting at 0 covers all rows, at 4 a range that leaves out the first rows, and at 36
        // the last row alone.
        for (size_t begin : {size_t{0}, size_t{4}, size_t{36}}) {
            std::vector<double> yo((n - begin) * p), yc((n - begin) * p);
            // The two numbers in a DataView are the step between observations and the step between
            // coordinates: p and 1 for data stored by observation, 1 and n for data stored by
            // column.
            kd::rotate_rows(g.data(), kd::DataView{o.data(), p, 1}, p, begin, n, yo.data());
            kd::rotate_rows(g.data(), kd::DataView{c.data(), 1, n}, p, begin, n, yc.data());
            for (size_t k = 0; k < yo.size(); ++k) {
                // The output starts at row begin, so its entry k matches entry begin * p + k of
                // the full product: with begin = 4 and p = 3 the first entry is compared with
                // ref[12].
                const double r = ref[begin * p + k];
                EXPECT_EQ(std::isnan(yo[k]), std::isnan(r)) << bad << " " << k;
                if (!std::isnan(r)) {
                    EXPECT_DOUBLE_EQ(yo[k], r) << bad << " " << k;
                }
                // Against dgemm a few units in the last place are allowed, but the two layouts
                // must agree in every bit, even in the NaN entries.
                EXPECT_EQ(0, std::memcmp(&yo[k], &yc[k], sizeof(double)));
            }
        }
    }
}

// One component on enough observations for several row blocks and, on one thread,
// several chunks of the M-step's passes (on eight, one chunk).
struct ManyRows {
    size_t n = 9000, p = 4;
    std::vector<double> xc, xo, gamma, mu, alpha, phi, pairs, w;
    ManyRows() {
        std::mt19937 rng(23);
        std::normal_distribution<double> nd;
        std::exponential_distribution<double> ed(1.0);
        xc.resize(n * p);
        xo.resize(n * p);
        w.resize(n);
        for (size_t i = 0; i < n; ++i) {
            // The same factor s scales the noise and shifts the mean in one observation, which
            // gives heavy tails and a skewness that grows with k. Column 0 stays symmetric.
            const double s = std::sqrt(ed(rng));
            for (size_t k = 0; k < p; ++k)
                xc[i + k * n] = xo[i * p + k] = s * nd(rng) + 0.3 * static_cast<double>(k) * s * s;
            // The weights vary between 0.05 and 0.95 and stay positive, so an observation that a
            // thread skipped or counted twice would change the sums.
            w[i] = 0.05 + 0.9 * std::fabs(std::sin(static_cast<double>(i)));
        }
        gamma = random_orthogonal(static_cast<int>(p), rng);
        mu = {0.1, -0.2, 0.3, 0.0};
        alpha = {0.2, 0.0, -0.3, 0.4};
        phi = {1.1, 0.7, 1.3, 0.9};
        pairs = {1.0, 1.5, 2.0, -0.5, 1.0, 0.5, 3.0, 2.0};
    }
};

class ThreadCounts : public ::testing::TestWithParam<int> {};

// The density, both orientation updates and the M-step (both bounds, MS and MSr) on t
// threads equal one thread's results bit for bit, and the data read in the host's
// column-major layout give what an observation-major copy gives.
TEST_P(ThreadCounts, DensityOrientationAndMStepAsOnOneThread) {
    const int threads = GetParam();
    ManyRows f;
    const size_t n = f.n, p = f.p;
    std::vector<double> l1(n), lt(n), lo(n);
    kd::ms_log_density(f.xc.data(), kd::DataLayout::column_major, f.mu.data(), f.alpha.data(),
                       f.phi.data(), f.pairs.data(), f.gamma.data(), n, p, l1.data(), 1);
    kd::ms_log_density(f.xc.data(), kd::DataLayout::column_major, f.mu.data(), f.alpha.data(),
                       f.phi.data(), f.pairs.data(), f.gamma.data(), n, p, lt.data(), threads);
    kd::ms_log_density(f.xo.data(), kd::DataLayout::observation_major, f.mu.data(),
                       f.alpha.data(), f.phi.data(), f.pairs.data(), f.gamma.data(), n, p,
                       lo.data(), threads);
    // Comparing bytes is stricter than comparing values, since it also tells 0 from -0.
    EXPECT_EQ(0, std::memcmp(l1.data(), lt.data(), n * sizeof(double)));
    EXPECT_EQ(0, std::memcmp(l1.data(), lo.data(), n * sizeof(double)));
    // Two runs that both gave NaN could match byte for byte, so one value is checked to be finite.
    EXPECT_TRUE(std::isfinite(l1[n - 1]));

    std::vector<double> E(n * p);
    for (size_t k = 0; k < E.size(); ++k) E[k] = 0.5 + 0.25 * std::cos(0.1 * static_cast<double>(k));
    for (kd::OrientationBound bound :
         {kd::OrientationBound::per_observation, kd::OrientationBound::per_dimension}) {
        std::vector<double> g1(p * p), gt(p * p);
        kd::update_orientation(f.gamma.data(), f.xo.data(), f.phi.data(), f.alpha.data(),
                               f.mu.data(), f.w.data(), E.data(), n, p, bound, g1.data());
        // This call differs from the one above in two ways at once, in layout and in thread count,
        // so equality covers both.
        kd::update_orientation(f.gamma.data(), kd::DataView{f.xc.data(), 1, n}, f.phi.data(),
                               f.alpha.data(), f.mu.data(), f.w.data(), E.data(), n, p, bound,
                               gt.data(), threads);
        EXPECT_EQ(g1, gt);
    }

    for (const kd::MStepVariant &variant : {kd::kMStepMS, kd::kMStepMSr})
        for (int t : {4, 5}) {
            std::vector<double> o1(5 * p + p * p), ot(5 * p + p * p);
            // The same routine fills both buffers, and the address of the buffer decides the
            // thread count: one for o1, the tested number for ot. The outputs sit one after
            // another, 5 * 4 + 16 = 36 numbers for p = 4.
            for (std::vector<double> *o : {&o1, &ot})
                kd::ms_mstep(f.xc.data(), f.gamma.data(), f.mu.data(), f.phi.data(),
                             f.alpha.data(), f.pairs.data(), f.w.data(), n, p, 1, t, variant,
                             o->data(), o->data() + p, o->data() + 2 * p, o->data() + 3 * p,
                             o->data() + 3 * p + p * p, o == &o1 ? 1 : threads);
            EXPECT_EQ(0, std::memcmp(o1.data(), ot.data(), o1.size() * sizeof(double))) << t;
            for (double v : o1) EXPECT_TRUE(std::isfinite(v));
        }
}

INSTANTIATE_TEST_SUITE_P(Threads, ThreadCounts, ::testing::Values(2, 3, 8));

// Without the triples held for the M-steps (budget 0: each M-step forms them anew) and on
// several threads the MS and MSr drivers give the same trace and parameters bit for bit.
TEST(Drivers, HeldTriplesAndThreadsChangeNothing) {
    ManyRows f;
    const size_t n = 3000, p = f.p;
    const int G = 2, nn = static_cast<int>(n), pi_ = static_cast<int>(p), power = 1,
              max_iter = 8;
    std::vector<double> xc(n * p);
    // Takes the first 3000 of the 9000 rows, so source and target have different column lengths,
    // f.n and n. Even observations are moved by 1.5 and odd ones by -1.5 in the first coordinate,
    // which forms the two groups.
    for (size_t k = 0; k < p; ++k)
        for (size_t i = 0; i < n; ++i)
            xc[i + k * n] = f.xc[i + k * f.n] + (i % 2 == 0 ? 1.5 : -1.5) * (k == 0 ? 1.0 : 0.0);
    std::vector<int> labels(n, 0);
    // Observation 3 is odd and so belongs to the group near -1.5, where component 2 starts; the
    // label agrees with the data.
    labels[3] = 2;
    const double tol = -1.0;
    using Fit = void (*)(double *, double *, double *, double *, double *, const double *,
                         double *, const int *, const int *, const int *, const int *,
                         const double *, const int *, double *, const int *, int *,
                         korvat::detail::Workers, std::size_t);
    auto run = [&](Fit fit, int threads, std::size_t budget) {
        // All parameters are created anew in each run because the fit overwrites them. The two
        // locations start at 1.4 and -1.4 in the first coordinate, close to the two groups.
        std::vector<double> mu{1.4, 0.0, 0.0, 0.0, -1.4, 0.0, 0.0, 0.0}, phi(2 * p, 1.0),
            alpha(2 * p, 0.1), pairs, gamma, pi{0.5, 0.5}, trace(max_iter, 0.0);
        for (int g = 0; g < G; ++g) {
            pairs.insert(pairs.end(), f.pairs.begin(), f.pairs.end());
            gamma.insert(gamma.end(), f.gamma.begin(), f.gamma.end());
        }
        trace[1] = 1.0;
        trace[2] = 3.0;
        int filled = -1;
        // pi_ is the dimension p as an int, while pi holds the proportions; the two sit in
        // neighbouring parts of the argument list.
        fit(mu.data(), phi.data(), alpha.data(), pairs.data(), gamma.data(), xc.data(),
            trace.data(), &max_iter, &nn, &pi_, &G, &tol, labels.data(), pi.data(), &power,
            &filled, threads, budget);
        EXPECT_EQ(filled, max_iter);
        // Appending the parameters to the trace lets one comparison cover the whole fit: 8 trace
        // values and 8 + 8 + 8 + 16 + 32 + 2 = 74 parameters, 82 numbers in all.
        for (const std::vector<double> *v : {&mu, &phi, &alpha, &pairs, &gamma, &pi})
            trace.insert(trace.end(), v->begin(), v->end());
        return trace;
    };
    for (Fit fit : {Fit(kd::ms_fit), Fit(kd::msr_fit)}) {
        const std::vector<double> held = run(fit, 1, kd::kMsKeptBudget);
        // The trace comes first in the result, so this is the log-likelihood of the last
        // iteration. It rules out a match between runs that both ended in NaN.
        EXPECT_TRUE(std::isfinite(held[max_iter - 1]));
        // The first case changes the budget alone, the second the threads alone and the third
        // both, so a failure tells which of the two matters.
        const struct { int threads; std::size_t budget; } cases[] = {
            {1, 0}, {3, kd::kMsKeptBudget}, {8, 0}};
        for (const auto &c : cases) {
            const std::vector<double> other = run(fit, c.threads, c.budget);
            // Checked first, and fatally, because the byte comparison reads held.size() numbers
            // from both vectors.
            ASSERT_EQ(other.size(), held.size());
            EXPECT_EQ(0, std::memcmp(other.data(), held.data(), held.size() * sizeof(double)))
                << c.threads << " " << c.budget;
        }
    }
}

}  // namespace
