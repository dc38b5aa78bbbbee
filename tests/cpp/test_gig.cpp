// GIG moments, the order derivative of log K, its large-order expansion and the
// (omega, lambda) update, against 40-digit values of tests/reference/gig_reference.py.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "korvat.h"
#include "detail.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Tolerances.  The derivative in the order is a central difference with steps
// h0 / 2^t, t < 6 (h0 = |nu| 1e-4, plus 1e-8 for |nu| below 1.78e-5), extrapolated by
// Richardson: the truncation error is gone and what is left is the rounding of the
// log K values (some ulps of |log K|) divided by the smallest step h0 / 32 and amplified
// by the extrapolation weights.  derivative_tol is that bound, ulp(1 + |log K|) / (h0/32),
// times kRoundoff: the largest factor observed over the tables is 1.25, so 2.0.
// E[log W] has the same bound.  Observed elsewhere: E[W], E[1/W] 1.5e-15 (bound 1e-14);
// one pair update 1.6e-10 (bound 5e-10; it inherits the derivative's error through the
// new index).
constexpr double kRoundoff = 2.0;
constexpr double kRatio = 1e-14;
constexpr double kFormula = 1e-14;  // expansion against its own formula at 40 digits
constexpr double kPair = 5e-10;

double derivative_tol(double nu, double logk) {
    double h = std::fabs(nu * 1e-4);
    if (std::fabs(nu) < 1.7810293973670718e-05) h += 1e-08;
    return kRoundoff * 2.220446049250313e-16 * (1.0 + std::fabs(logk)) / (h / 32.0);
}

// Equal, or both NaN.
bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

double rel_err(double got, double want) {
    return std::fabs(got - want) / std::fmax(1.0, std::fabs(want));
}

struct Deriv { double nu, x, value; bool scaled_finite; double logk; };
struct Asym { double x, nu; int terms; double formula, logk; };
struct Moments { double nu, a, b, ew, e1w, elogw; bool ratio_finite; double logk; };
struct Pair { double omega, lambda, m1, m2, m3, omega_new, lambda_new; };

struct Reference {
    std::vector<Deriv> deriv;
    std::vector<Asym> asym;
    std::vector<Moments> gig, gigabs;
    std::vector<Pair> pair;
};

double number(std::istringstream &in) {
    std::string s;
    in >> s;
    return s == "nan" ? kNaN : std::stod(s);
}

Reference load() {
    Reference r;
    std::ifstream f(std::string(KORVAT_REFERENCE_DIR) + "/gig_reference.txt");
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        if (kind == "deriv") {
            Deriv d{number(in), number(in), number(in), number(in) == 1.0, number(in)};
            r.deriv.push_back(d);
        } else if (kind == "asym") {
            Asym a{number(in), number(in), static_cast<int>(number(in)), number(in), number(in)};
            r.asym.push_back(a);
        } else if (kind == "gig" || kind == "gigabs") {
            Moments m{number(in), number(in), number(in), number(in), number(in), number(in), true, kNaN};
            if (kind == "gig") {
                m.ratio_finite = number(in) == 1.0;
                m.logk = number(in);
                r.gig.push_back(m);
            } else {
                r.gigabs.push_back(m);
            }
        } else if (kind == "pair") {
            Pair p{number(in), number(in), number(in), number(in), number(in), number(in), number(in)};
            r.pair.push_back(p);
        }
    }
    return r;
}

const Reference &ref() {
    static const Reference r = load();
    return r;
}

double plain_k(double x, double nu) {
    double out = 0.0, seq = 0.0;
    BesselK(x, 1, nu, 0, 1, &out, &seq);
    return out;
}

double derivative(void (*f)(const double *, int, const double *, double, double, int, int, double *),
                  double nu, double x) {
    double out = kNaN;
    f(&nu, 1, &x, 1e-08, 0.0001, 6, 2, &out);
    return out;
}

TEST(Reference, TablesLoaded) {
    EXPECT_EQ(ref().deriv.size(), 16u);
    EXPECT_EQ(ref().asym.size(), 35u);
    EXPECT_EQ(ref().gig.size(), 13u);
    EXPECT_EQ(ref().gigabs.size(), 3u);
    EXPECT_EQ(ref().pair.size(), 6u);
}

// ---- derivative of log K_nu(x) in the order -------------------------------------------

class DerivativeTable : public ::testing::TestWithParam<size_t> {};

TEST_P(DerivativeTable, MatchesHighPrecision) {
    const Deriv &d = ref().deriv.at(GetParam());
    const double tol = derivative_tol(d.nu, d.logk);
    EXPECT_NEAR(derivative(grad2, d.nu, d.x), d.value, tol) << d.nu << " " << d.x;
    if (d.scaled_finite) {
        EXPECT_NEAR(derivative(grad, d.nu, d.x), d.value, tol) << d.nu << " " << d.x;
    }
}

INSTANTIATE_TEST_SUITE_P(Gig, DerivativeTable, ::testing::Range<size_t>(0, 16));

TEST(Grad2, NegativeOrderInFallbackIsDerivativeAtNu) {
    ASSERT_EQ(plain_k(0.01, 200.0), 0.0);  // the plain value overflows: expansion path
    for (double nu : {200.0, 3.7}) {
        const double x = nu > 100 ? 0.01 : 1.2;
        EXPECT_EQ(derivative(grad2, -nu, x), -derivative(grad2, nu, x));
    }
    EXPECT_EQ(derivative(grad, -3.7, 1.2), -derivative(grad, 3.7, 1.2));
    // the caller's orders are left alone, element by element
    std::vector<double> nu{-200.0, 2.0, -160.0}, x{0.01, 1.0, 1.0}, out(3);
    grad2(nu.data(), 3, x.data(), 1e-08, 0.0001, 6, 2, out.data());
    EXPECT_EQ(nu, (std::vector<double>{-200.0, 2.0, -160.0}));
    EXPECT_EQ(out[0], derivative(grad2, -200.0, 0.01));
    EXPECT_EQ(out[1], derivative(grad2, 2.0, 1.0));
    EXPECT_GT(out[0], -11.0);
    EXPECT_LT(out[0], -10.0);
}

TEST(Grad, ZeroOrderUsesEpsStep) {
    // |nu| below the zero tolerance: step eps, and by symmetry of K the difference is 0
    // exactly (a zero step would give 0/0)
    EXPECT_EQ(derivative(grad, 0.0, 1.5), 0.0);
    EXPECT_EQ(derivative(grad2, 0.0, 1.5), 0.0);
}

TEST(Grad, SizesAndSingleStep) {
    std::vector<double> nu{1.0}, x{1.0}, out{-7.0};
    grad(nu.data(), 0, x.data(), 1e-08, 0.0001, 6, 2, out.data());
    grad2(nu.data(), -3, x.data(), 1e-08, 0.0001, 6, 2, out.data());
    grad2(nu.data(), 1, x.data(), 1e-08, 0.0001, 1, 2, out.data());  // r = 1: no value
    EXPECT_EQ(out[0], -7.0);
    // r = 2: one Richardson pass over the steps h and h/2
    grad(nu.data(), 1, x.data(), 1e-08, 0.0001, 2, 2, out.data());
    const double h = 1e-4, ks = 1.0;
    auto lk = [&](double v) {
        double o = 0.0, s = 0.0;
        BesselK(ks, 1, v, 1, 1, &o, &s);
        return std::log(o);
    };
    const double D0 = (lk(1.0 + h) - lk(1.0 - h)) / (h + h);
    const double D1 = (lk(1.0 + h / 2) - lk(1.0 - h / 2)) / (h / 2 + h / 2);
    EXPECT_EQ(out[0], (4.0 * D1 - D0) / 3.0);
}

// ---- large-order expansion --------------------------------------------------------------

TEST(BesselKnuAsym, FormulaAndApproximation) {
    double worst = 0.0;
    for (const Asym &a : ref().asym) {
        double out = kNaN;
        const double back = besselKnuAsym(a.x, a.nu, a.terms, &out);
        EXPECT_DOUBLE_EQ(back, std::log(3.141592653589793 / (2.0 * a.nu)));
        EXPECT_LE(std::fabs(out - a.formula) / std::fabs(a.formula), kFormula)
            << a.x << " " << a.nu << " " << a.terms;
        if (a.terms == 4 && a.nu >= 50.0) worst = std::fmax(worst, std::fabs(out - a.logk) / std::fabs(a.logk));
    }
    // four terms at orders of 50 and more: within 1e-13 of log K_nu(x) itself (the
    // truncation error, of order nu^-5, is 3e-14 at nu = 80, x = 100)
    EXPECT_LE(worst, 1e-13);
    double out = 0.0;
    besselKnuAsym(1.0, 7.0, 9, &out);  // unknown term count: no correction
    double none = 0.0;
    besselKnuAsym(1.0, 7.0, 0, &none);
    EXPECT_EQ(out, none);
}

// ---- GIG moments ------------------------------------------------------------------------

class MomentTable : public ::testing::TestWithParam<size_t> {};

void expect_moments(const double *row, const Moments &m, bool ratios, const char *who) {
    // gigabs rows carry no log K: their arguments are moderate, log K below 10
    const double tol = derivative_tol(m.nu, std::isnan(m.logk) ? 10.0 : m.logk);
    if (ratios) {
        EXPECT_LE(rel_err(row[0], m.ew), kRatio) << who << " nu " << m.nu;
        EXPECT_LE(rel_err(row[1], m.e1w), kRatio) << who << " nu " << m.nu;
    }
    EXPECT_NEAR(row[2], m.elogw, tol) << who << " nu " << m.nu;
}

TEST_P(MomentTable, GigRowsMatchClosedForms) {
    const Moments &m = ref().gig.at(GetParam());
    // the observation sits between two others, so rows must not interfere
    const std::vector<double> b{2.0, m.b, 0.5};
    std::vector<double> out(9, kNaN), outGH(9, kNaN), outFA(9, kNaN);
    gig(b.data(), m.a, m.nu, out.data(), 3);
    expect_moments(out.data() + 3, m, m.ratio_finite, "gig");
    if (!m.ratio_finite) {
        // both scaled values overflow a double (their quotient is 0/0): the ratio comes
        // from the difference of their extended-range logarithms, each of about |log K|
        // to rounding, so E[W] and E[1/W] hold to about |log K| eps (E[1/W] = R / t - 2 nu / b
        // cancels a little more)
        const double tol = 8.0 * std::fabs(m.logk) * DBL_EPSILON;
        EXPECT_LE(rel_err(out[3], m.ew), tol) << "gig nu " << m.nu;
        EXPECT_LE(rel_err(out[4], m.e1w), 4.0 * tol) << "gig nu " << m.nu;
    }
    if (m.ratio_finite) {
        gigGH(b.data(), m.a, m.nu, outGH.data(), 3);
        expect_moments(outGH.data() + 3, m, true, "gigGH");
        gigFA(b.data(), m.a, m.nu, outFA.data(), 3);
        EXPECT_EQ(outFA, outGH);  // positive arguments: the absolute values change nothing
        EXPECT_EQ(out[3], outGH[3]);  // the same ratio, only the derivative differs
        EXPECT_EQ(out[4], outGH[4]);
    }
    for (size_t i : {0, 2}) {  // each row depends on its own b_i only
        std::vector<double> alone(3);
        gig(&b[i], m.a, m.nu, alone.data(), 1);
        for (size_t k = 0; k < 3; ++k) EXPECT_TRUE(same(out[3 * i + k], alone[k])) << i << " " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Gig, MomentTable, ::testing::Range<size_t>(0, 13));

TEST(Gig, IndexMinusHalfGivesUnitRatio) {
    const std::vector<double> b{0.7, 3.0, 40.0};
    const double a = 1.5;
    std::vector<double> out(9);
    gig(b.data(), a, -0.5, out.data(), 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(out[3 * i], std::sqrt(b[i] / a));
}

TEST(GigFA, AbsoluteValuesKeepRootsReal) {
    for (const Moments &m : ref().gigabs) {
        std::vector<double> out(3, kNaN);
        gigFA(&m.b, m.a, m.nu, out.data(), 1);
        expect_moments(out.data(), m, true, "gigFA");
    }
    // nu = 0.5: K_1.5 / K_0.5 = 1 + 1/s
    const double chi = 0.5, psi = 2.0, s = 1.0, r = 0.5;
    std::vector<double> out(3);
    gigFA(&chi, psi, 0.5, out.data(), 1);
    EXPECT_NEAR(out[0], r * (1.0 + 1.0 / s), 1e-15);
    EXPECT_NEAR(out[1], (1.0 + 1.0 / s) / r - 1.0 / chi, 1e-15);
}

TEST(Gigp, DimensionsAgreeWithClosedForms) {
    // p = 3 dimensions, each its own (nu_j, a_j); two observations
    const std::vector<size_t> use{0, 2, 10};
    const size_t p = use.size();
    std::vector<double> a(p), nu(p), b(2 * p);
    for (size_t j = 0; j < p; ++j) {
        const Moments &m = ref().gig[use[j]];
        a[j] = m.a;
        nu[j] = m.nu;
        b[j] = 1.0 + static_cast<double>(j);
        b[p + j] = m.b;
    }
    std::vector<double> EW(2 * p), E1W(2 * p), ElogW(2 * p);
    gigp(a.data(), b.data(), 2, 3, nu.data(), EW.data(), E1W.data(), ElogW.data());
    for (size_t j = 0; j < p; ++j) {
        const double row[3] = {EW[p + j], E1W[p + j], ElogW[p + j]};
        expect_moments(row, ref().gig[use[j]], true, "gigp");
        // the same derivative and ratio as the one-variable routine
        std::vector<double> one(3);
        gig(&b[p + j], a[j], nu[j], one.data(), 1);
        EXPECT_EQ(EW[p + j], one[0]);
        EXPECT_EQ(ElogW[p + j], one[2]);
        EXPECT_NEAR(E1W[p + j], one[1], 1e-15 * std::fabs(one[1]) + 1e-300);
    }
}

TEST(Gig2p, FormsParametersPerDimension) {
    const int n = 3, p = 2;
    const std::vector<double> delta{0.4, 1.2, 2.0, 0.1, 3.3, 0.8};
    const std::vector<double> pairs{1.5, -0.3, 0.6, 2.2};  // (omega_j, lambda_j)
    const std::vector<double> phi{0.9, 2.5}, alpha{0.3, -1.1};
    std::vector<double> a(p), nu(p), b(n * p);
    for (int j = 0; j < p; ++j) {
        const double w = std::exp(std::log(pairs[2 * j]));
        a[j] = alpha[j] * alpha[j] / phi[j] + w;
        nu[j] = pairs[2 * j + 1] - 0.5;
        for (int i = 0; i < n; ++i) b[i * p + j] = delta[i * p + j] + w;
    }
    std::vector<double> want(3 * n * p), got(3 * n * p, kNaN), ms(3 * n * p, kNaN);
    const size_t np = static_cast<size_t>(n * p);
    gigp(a.data(), b.data(), n, p, nu.data(), want.data(), want.data() + np, want.data() + 2 * np);
    gig2p(delta.data(), n, p, pairs.data(), phi.data(), alpha.data(), got.data(), got.data() + np,
          got.data() + 2 * np);
    gig2pMS(delta.data(), n, p, pairs.data(), phi.data(), alpha.data(), ms.data(), ms.data() + np,
            ms.data() + 2 * np);
    EXPECT_EQ(got, want);
    EXPECT_EQ(ms, got);
}

TEST(Gig2, DiagonalScaleFrontEnds) {
    const int n = 2, p = 3;
    const std::vector<double> x{0.5, -1.0, 2.0, 1.5, 0.0, -0.7};
    const std::vector<double> mu{0.1, 0.2, -0.3}, alpha{0.4, -0.2, 0.9}, phi{1.3, 0.6, 2.1};
    const std::vector<double> pair{1.7, 0.8};
    double rho = 0.0;
    for (int j = 0; j < p; ++j) rho += alpha[j] * alpha[j] / phi[j];
    std::vector<double> delta(n), b(n);
    for (int i = 0; i < n; ++i) {
        double s = 0.0;
        for (int j = 0; j < p; ++j) s += (x[i * p + j] - mu[j]) * (x[i * p + j] - mu[j]) / phi[j];
        delta[i] = s;
        b[i] = s + pair[0];
    }
    std::vector<double> want(3 * n), got2(3 * n, kNaN), got20(3 * n, kNaN);
    gig(b.data(), rho + pair[0], pair[1] - 1.5, want.data(), n);
    gig2(x.data(), n, p, mu.data(), alpha.data(), nullptr, pair.data(), got2.data(), phi.data());
    gig20(delta.data(), n, p, nullptr, alpha.data(), nullptr, pair.data(), got20.data(), phi.data());
    EXPECT_EQ(got2, want);
    EXPECT_EQ(got20, want);
}

TEST(Gig, EmptyCallsWriteNothing) {
    const std::vector<double> one{1.0, 1.0, 1.0, 1.0}, pairs{1.0, 1.0, 1.0, 1.0};
    std::vector<double> out(6, -7.0), e1(4, -7.0), e2(4, -7.0);
    const std::vector<double> untouched(6, -7.0), untouched4(4, -7.0);
    gig(one.data(), 1.0, 1.0, out.data(), 0);
    gigGH(one.data(), 1.0, 1.0, out.data(), 0);
    gigFA(one.data(), 1.0, 1.0, out.data(), 0);
    gigFA(one.data(), 1.0, 1.0, out.data(), -2);
    gig2(one.data(), 0, 2, one.data(), one.data(), nullptr, pairs.data(), out.data(), one.data());
    gig20(one.data(), 0, 2, nullptr, one.data(), nullptr, pairs.data(), out.data(), one.data());
    EXPECT_EQ(out, untouched);
    for (auto np : {std::pair<int, int>{0, 2}, {2, 0}}) {
        gigp(one.data(), one.data(), np.first, np.second, one.data(), e1.data(), e2.data(), out.data());
        gig2p(one.data(), np.first, np.second, pairs.data(), one.data(), one.data(), e1.data(), e2.data(),
              out.data());
        gig2pMS(one.data(), np.first, np.second, pairs.data(), one.data(), one.data(), e1.data(), e2.data(),
                out.data());
    }
    EXPECT_EQ(out, untouched);
    EXPECT_EQ(e1, untouched4);
    EXPECT_EQ(e2, untouched4);
}

// ---- (omega, lambda) update -------------------------------------------------------------

class PairTable : public ::testing::TestWithParam<size_t> {};

TEST_P(PairTable, OneStepMatchesHighPrecision) {
    const Pair &c = ref().pair.at(GetParam());
    const double means[3] = {c.m1, c.m2, c.m3};
    double pair[2] = {c.omega, c.lambda};
    updateol(pair, means, 2);
    EXPECT_LE(rel_err(pair[0], c.omega_new), kPair) << "omega, row " << GetParam();
    EXPECT_LE(rel_err(pair[1], c.lambda_new), kPair) << "lambda, row " << GetParam();
    if (c.lambda < 100.0) {  // the scaled form has no fallback for overflowing K
        double u[2] = {c.omega, c.lambda};
        updateolU(u, means, 2);
        EXPECT_LE(rel_err(u[0], c.omega_new), kPair) << "omega, row " << GetParam();
        EXPECT_LE(rel_err(u[1], c.lambda_new), kPair) << "lambda, row " << GetParam();
    }
}

INSTANTIATE_TEST_SUITE_P(Gig, PairTable, ::testing::Range<size_t>(0, 6));

TEST(Updateol, ZeroLogMeanGivesZeroIndex) {
    const Pair &c = ref().pair[3];
    ASSERT_EQ(c.m3, 0.0);
    const double means[3] = {c.m1, c.m2, c.m3};
    for (auto f : {updateol, updateolU}) {
        double pair[2] = {c.omega, c.lambda};
        f(pair, means, 2);
        EXPECT_EQ(pair[1], 0.0);
        EXPECT_NE(pair[0], c.omega);
        EXPECT_NEAR(pair[0], c.omega_new, 1e-13);
    }
}

TEST(Updateol, IndexMinusHalfRatios) {
    // m3 chosen so that the new index is -0.5: R1 = 1, R2 = K_1.5 / K_0.5 = 1 + 1/omega
    const double omega = 1.25, lambda = -0.5;
    const double g = derivative(grad2, lambda, omega);
    ASSERT_EQ((lambda / g) * g, lambda);
    const double means[3] = {0.9, 1.7, g};
    double pair[2] = {omega, lambda};
    updateol(pair, means, 2);
    ASSERT_EQ(pair[1], -0.5);
    const double R1 = 1.0, R2 = 1.0 + 1.0 / omega;
    const double N = (R1 + R2) - (0.9 + 1.7);
    const double D = ((R1 * R1 - (0.0 / omega) * R1) - 1.0) + ((R2 * R2 - (2.0 / omega) * R2) - 1.0);
    EXPECT_NEAR(pair[0], omega - N / D, 1e-14);
}

TEST(Updateol, OverflowingBesselUsesExpansion) {
    const Pair &c = ref().pair[5];
    ASSERT_EQ(plain_k(c.omega, c.lambda), 0.0);
    const double means[3] = {c.m1, c.m2, c.m3};
    double pair[2] = {c.omega, c.lambda};
    updateol(pair, means, 2);
    EXPECT_TRUE(std::isfinite(pair[0]) && std::isfinite(pair[1]));
    EXPECT_NE(pair[0], c.omega);
    updateol(pair, means, 2);  // the second update of an M-step starts from the first
    EXPECT_TRUE(std::isfinite(pair[0]) && std::isfinite(pair[1]));
    EXPECT_GT(pair[0], 0.0);
}

TEST(Updateol, NonPositiveNewtonResultKeepsOmega) {
    const Pair &c = ref().pair[4];
    ASSERT_EQ(c.omega_new, c.omega);  // the 40-digit Newton result is negative
    const double means[3] = {c.m1, c.m2, c.m3};
    for (auto f : {updateol, updateolU}) {
        double pair[2] = {c.omega, c.lambda};
        f(pair, means, 2);
        EXPECT_EQ(pair[0], c.omega);
        EXPECT_LE(rel_err(pair[1], c.lambda_new), kPair);
    }
    // a NaN mean: the Newton result is NaN, omega stays, lambda becomes NaN
    const double bad[3] = {kNaN, 1.0, kNaN};
    double pair[2] = {c.omega, c.lambda};
    updateol(pair, bad, 2);
    EXPECT_EQ(pair[0], c.omega);
    EXPECT_TRUE(std::isnan(pair[1]));
}

// ---- indices within rounding of 0 (tests/reference/order_ratio.py) ----------------------

struct RatioRow { double lambda, x, c; };
struct SmallPair { double omega, lambda, m1, m2, m3, omega_new, lambda_new; };

struct SmallOrderReference {
    std::vector<RatioRow> ratio;
    std::vector<SmallPair> pair;
};

const SmallOrderReference &small_ref() {
    static const SmallOrderReference r = [] {
        SmallOrderReference out;
        std::ifstream f(std::string(KORVAT_REFERENCE_DIR) + "/order_ratio.txt");
        std::string line;
        while (std::getline(f, line)) {
            std::istringstream in(line);
            std::string kind;
            in >> kind;
            if (kind == "ratio") {
                RatioRow row{number(in), number(in), number(in)};
                out.ratio.push_back(row);
            } else if (kind == "pair") {
                SmallPair row{number(in), number(in), number(in), number(in),
                              number(in), number(in), number(in)};
                out.pair.push_back(row);
            }
        }
        return out;
    }();
    return r;
}

// The derivative of log K in the order divided by the order, by quadrature, at indices
// from 0 to just below the switch (1e-3) and concentrations from DBL_MIN to 1e6.
TEST(OrderDerivativeOverOrder, MatchesHighPrecision) {
    const auto &rows = small_ref().ratio;
    ASSERT_EQ(rows.size(), 80u);
    for (const RatioRow &r : rows)
        EXPECT_LE(std::fabs(korvat::detail::order_derivative_over_order(r.lambda, r.x) - r.c),
                  1e-13 * std::fabs(r.c))
            << "lambda " << r.lambda << " x " << r.x;
    // outside its domain: NaN
    for (double x : {0.0, 1e-310, -1.0, kNaN, HUGE_VAL})
        EXPECT_TRUE(std::isnan(korvat::detail::order_derivative_over_order(0.0, x))) << x;
    EXPECT_TRUE(std::isnan(korvat::detail::order_derivative_over_order(2.0, 1.0)));
    EXPECT_TRUE(std::isnan(korvat::detail::order_derivative_over_order(kNaN, 1.0)));
}

// Indices 0, +-1e-8 and 1e-300 give a finite index step: m3 / c(lambda, omega), and the
// Newton step for omega that goes with it, in both forms of the update.
TEST(Updateol, IndexWithinRoundingOfZeroTakesTheLimitForm) {
    const auto &rows = small_ref().pair;
    ASSERT_EQ(rows.size(), 6u);
    for (const SmallPair &c : rows) {
        const double means[3] = {c.m1, c.m2, c.m3};
        for (auto f : {updateol, updateolU}) {
            double pair[2] = {c.omega, c.lambda};
            f(pair, means, 2);
            EXPECT_LE(rel_err(pair[1], c.lambda_new), 1e-13) << c.omega << " " << c.lambda;
            EXPECT_LE(rel_err(pair[0], c.omega_new), 1e-13) << c.omega << " " << c.lambda;
        }
    }
    // a concentration that is not a positive normal double gives no index step
    const double means[3] = {1.2, 1.1, -0.05};
    for (double omega : {0.0, 1e-310, -1.0}) {
        double pair[2] = {omega, 0.0};
        updateol(pair, means, 2);
        EXPECT_TRUE(std::isnan(pair[1])) << omega;
        EXPECT_EQ(pair[0], omega);
    }
}

}  // namespace
