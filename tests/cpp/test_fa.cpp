// FA family: density with its absolute values, E-step guards, log-likelihood, labelling,
// latent moments and the two M-step stages against high-precision reference values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "korvat.h"
#include "detail.h"
#include "drivers.h"
#include "fa.h"

namespace {

using Vec = std::vector<double>;
using Case = std::map<std::string, Vec>;

// fa_reference.txt: blocks "case NAME" followed by lines "key value value ...".
std::map<std::string, Case> read_reference() {
    // If the file can't be opened, the first getline fails and the map comes back empty. The
    // problem then shows as std::out_of_range from the at() calls of the tests, not here.
    std::map<std::string, Case> cases;
    std::ifstream in(std::string(KORVAT_REFERENCE_DIR) + "/fa_reference.txt");
    std::string line, current;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::string key;
        s >> key;
        if (key == "case") {
            s >> current;
            continue;
        }
        // Reading stops at the first token that doesn't parse as a number, so a key without values
        // gives an empty vector. A key repeated within a case replaces the earlier values, it
        // doesn't append to them.
        Vec values;
        double v;
        while (s >> v) values.push_back(v);
        cases[current][key] = values;
    }
    return cases;
}

// The file is parsed on the first call and kept until the program ends, so references into the
// map, such as those ref() hands out, stay valid across tests.
const std::map<std::string, Case> &reference() {
    static const std::map<std::string, Case> cases = read_reference();
    return cases;
}

// The tolerance blends absolute and relative error: with tol 1e-9 a wanted 0 allows 1e-9 and a
// wanted 1000 allows about 1e-6. A NaN in got fails, since no comparison with it holds. A size
// mismatch leaves this helper but not the calling test, which goes on to its next check.
void expect_near_rel(const Vec &got, const Vec &want, double tol, const char *what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t k = 0; k < got.size(); ++k)
        EXPECT_NEAR(got[k], want[k], tol * (1.0 + std::fabs(want[k]))) << what << " [" << k << "]";
}

// The one-component fixture of the stage cases.
struct Stage {
    // These stay ahead of the vectors: members are initialised in declaration order, and the
    // length of psi is computed from p.
    int n, p, q;
    Vec x, w, mu, alpha, pair, sigma, loadings, psi;  // psi as the full p x p block
    explicit Stage(const Case &c)
        : n(int(c.at("dims")[0])), p(int(c.at("dims")[1])), q(int(c.at("dims")[2])),
          x(c.at("x")), w(c.at("w")), mu(c.at("mu")), alpha(c.at("alpha")),
          pair(c.at("pair")), sigma(c.at("sigma")), loadings(c.at("loadings")),
          psi(size_t(p * p), 0.0) {
        // The reference stores the p diagonal values alone. Entry j goes to j * (p + 1), which for
        // p = 3 is 0, 4 and 8; the rest of the block stays 0.
        for (int j = 0; j < p; ++j) psi[size_t(j * (p + 1))] = c.at("psi")[size_t(j)];
    }
    // Runs the second stage on copies; returns sigma, loadings, psi one after another.
    Vec second_stage(const Vec &weights, int power = 1) const {
        // The stage writes its results over sigma, loadings and psi, so it is given copies. The
        // fixture keeps its starting values, and a test can call this several times and compare
        // the outcomes.
        Vec s = sigma, l = loadings, ps = psi;
        updatemaScplM2(x.data(), n, p, q, mu.data(), alpha.data(), weights.data(), pair.data(),
                       s.data(), power, l.data(), ps.data());
        // The result holds p * p scale entries, then p * q loadings, then p * p entries of Psi.
        // With p = 3 and q = 2 the loadings start at 9 and Psi at 15; the tests slice by these
        // offsets, so the order must not change.
        Vec out = s;
        out.insert(out.end(), l.begin(), l.end());
        out.insert(out.end(), ps.begin(), ps.end());
        return out;
    }
};

class StageCase : public ::testing::TestWithParam<std::string> {
protected:
    // An unknown case name throws here, which googletest reports as a failure of that test.
    const Case &ref() const { return reference().at(GetParam()); }
};

TEST_P(StageCase, DensityMatchesReference) {
    const Case &c = ref();
    const int n = int(c.at("dims")[0]), p = int(c.at("dims")[1]);
    Vec out(static_cast<size_t>(n));
    ddghypFA(c.at("x").data(), c.at("mu").data(), c.at("alpha").data(), c.at("pair").data(),
             c.at("sigma").data(), out.data(), n, p, 0);  // flag 0 still gives the log
    expect_near_rel(out, c.at("logdensity"), 1e-12, "log-density");
}

// A case listed here needs the density keys only. The MStep list is shorter because its fixture
// builds a Stage, whose constructor also looks up weights, loadings and psi and throws if one is
// absent.
INSTANTIATE_TEST_SUITE_P(Fa, StageCase,
                         ::testing::Values("stage_exact", "stage_other", "density_indefinite"));

class MStep : public ::testing::TestWithParam<std::string> {
protected:
    // googletest builds a new fixture object for each test, so st starts from the reference values
    // whatever another test did.
    Stage st{reference().at(GetParam())};
    const Case &ref() const { return reference().at(GetParam()); }
};

TEST_P(MStep, LatentMomentsMatchReference) {
    // gig2FA takes the inverse of the scale matrix, so ginv has to run first. The output holds
    // three consecutive values per observation, hence 3 * n.
    Vec sinv(size_t(st.p * st.p)), out(size_t(3 * st.n));
    ginv(st.p, st.p, st.sigma.data(), sinv.data());
    gig2FA(st.x.data(), st.n, st.p, st.mu.data(), st.alpha.data(), sinv.data(), st.pair.data(),
           out.data());
    expect_near_rel(out, ref().at("moments"), 1e-9, "moments");
}

TEST_P(MStep, FirstStageMatchesReference) {
    // The power selects the expected values too: power 2 is compared with m1_mu_2, m1_alpha_2 and
    // m1_pair_2. New values go to separate vectors, so both passes start from the same parameters.
    // The pair is allowed ten times the error of the others because it depends on a numerical
    // order derivative.
    for (int power : {1, 2}) {
        Vec mu(size_t(st.p)), alpha(size_t(st.p)), pair(2);
        updatemaScplM1(st.x.data(), st.n, st.p, st.q, st.mu.data(), st.alpha.data(), mu.data(),
                       alpha.data(), st.w.data(), st.pair.data(), pair.data(), power,
                       st.sigma.data());
        const std::string k = std::to_string(power);
        expect_near_rel(mu, ref().at("m1_mu_" + k), 1e-9, "mu");
        expect_near_rel(alpha, ref().at("m1_alpha_" + k), 1e-9, "alpha");
        expect_near_rel(pair, ref().at("m1_pair_" + k), 1e-8, "pair");
    }
}

TEST_P(MStep, FirstStageInvariances) {
    // One flat vector collects the results so that whole runs can be compared with ==: location in
    // [0, p), skewness in [p, 2p), and the pair in the last two places.
    auto run = [&](const Vec &w, int q, int power) {
        Vec out(size_t(2 * st.p + 2));
        updatemaScplM1(st.x.data(), st.n, st.p, q, st.mu.data(), st.alpha.data(), out.data(),
                       out.data() + st.p, w.data(), st.pair.data(), out.data() + 2 * st.p,
                       power, st.sigma.data());
        return out;
    };
    const Vec base = run(st.w, st.q, 1);
    Vec scaled = st.w;
    // 3.25 is not a power of two, so the scaled weights and their sums round differently from the
    // originals. The comparison therefore needs a tolerance, although the factor cancels in exact
    // arithmetic.
    for (double &v : scaled) v *= 3.25;
    // location and skewness to rounding; the pair through the numerical order derivative
    const Vec moved = run(scaled, st.q, 1);
    const size_t pp = size_t(2 * st.p);
    expect_near_rel(Vec(moved.begin(), moved.begin() + pp), Vec(base.begin(), base.begin() + pp),
                    1e-13, "weights scaled");
    expect_near_rel(Vec(moved.begin() + pp, moved.end()), Vec(base.begin() + pp, base.end()),
                    1e-7, "weights scaled, pair");
    EXPECT_EQ(run(st.w, 7, 1), base);  // q is not read
    // With exponent 0 the second block of the result, the skewness, must be exactly zero and not
    // merely small.
    const Vec zero = run(st.w, st.q, 0);
    for (int j = 0; j < st.p; ++j) EXPECT_EQ(zero[size_t(st.p + j)], 0.0);
}

TEST_P(MStep, SecondStageMatchesReference) {
    const Vec out = st.second_stage(st.w);
    const size_t pp = size_t(st.p * st.p), pq = size_t(st.p * st.q);
    expect_near_rel(Vec(out.begin(), out.begin() + pp), ref().at("m2_sigma"), 1e-9, "sigma");
    expect_near_rel(Vec(out.begin() + pp, out.begin() + pp + pq), ref().at("m2_loadings"), 1e-9,
                    "loadings");
    // The reference lists the diagonal of Psi, while the stage returns the full block, so the
    // diagonal is picked out before comparing. SecondStageStructure checks the entries off it.
    Vec psi_diag;
    for (int j = 0; j < st.p; ++j) psi_diag.push_back(out[pp + pq + size_t(j * (st.p + 1))]);
    expect_near_rel(psi_diag, ref().at("m2_psi"), 1e-9, "psi");
}

TEST_P(MStep, SecondStageStructure) {
    const Vec out = st.second_stage(st.w);
    const size_t p = size_t(st.p), q = size_t(st.q), pp = p * p;
    // The loadings are stored row by row, L[r * q + j] for variable r and factor j, whereas the p
    // x p blocks are indexed r + c * p. Mixing up the two layouts would go unnoticed for q = 1 but
    // not for larger q.
    const double *S = out.data(), *L = out.data() + pp, *Psi = out.data() + pp + p * q;
    for (size_t c = 0; c < p; ++c)
        for (size_t r = 0; r < p; ++r) {
            // Entry (r, c) of L L' is rebuilt from the returned loadings. The returned scale must
            // equal it plus Psi, which means the three outputs belong to the same update and none
            // is left from the previous one.
            double llt = 0.0;
            for (size_t j = 0; j < q; ++j) llt += L[r * q + j] * L[c * q + j];
            if (r != c) {
                EXPECT_EQ(Psi[r + c * p], 0.0);
            }
            EXPECT_NEAR(S[r + c * p], llt + Psi[r + c * p], 1e-14);
        }
    // Error variances are variances: zero is accepted, a negative value is not.
    for (size_t j = 0; j < p; ++j) EXPECT_GE(Psi[j * (p + 1)], 0.0);
}

TEST_P(MStep, SecondStageInvariances) {
    const Vec base = st.second_stage(st.w);
    Vec scaled = st.w;
    // A common factor on the weights must cancel. As 0.37 has no exact binary form, the results
    // are compared to 1e-12 and not bit for bit.
    for (double &v : scaled) v *= 0.37;
    expect_near_rel(st.second_stage(scaled), base, 1e-12, "weights scaled");
    EXPECT_EQ(st.second_stage(st.w, 5), base);  // the weight exponent is not read
    // The incoming Psi gets nonzero, unsymmetric values off its diagonal: for p = 3 they are 0.9
    // in row 0, 0.8 in row 1 and 0.7 in row 2. Exact equality with base shows that they neither
    // enter the update nor survive in the output.
    Stage off = st;
    for (int r = 0; r < st.p; ++r)
        for (int c = 0; c < st.p; ++c)
            if (r != c) off.psi[size_t(r + c * st.p)] = 0.9 - 0.1 * r;
    EXPECT_EQ(off.second_stage(st.w), base);
}

TEST_P(MStep, SecondStageWithZeroSingleLoading) {
    // With q = 1 the result has p loadings between the two square blocks, so Psi starts at p * p +
    // p. Changing q without resizing the loadings to p * q would break the layout that
    // second_stage relies on.
    Stage one = st;
    one.q = 1;
    one.loadings.assign(size_t(st.p), 0.0);
    const Vec out = one.second_stage(st.w);
    const size_t p = size_t(st.p);
    for (size_t j = 0; j < p; ++j) EXPECT_EQ(out[p * p + j], 0.0) << "loading " << j;
    Vec psi_diag, sigma_diag;
    for (size_t j = 0; j < p; ++j) {
        psi_diag.push_back(out[p * p + p + j * (p + 1)]);
        sigma_diag.push_back(out[j * (p + 1)]);
    }
    expect_near_rel(psi_diag, ref().at("scatter_diag"), 1e-9, "psi = diag S");
    // L L' is exactly zero here, so Sigma and Psi have the same diagonal bit for bit and no
    // tolerance is needed.
    EXPECT_EQ(sigma_diag, psi_diag);
}

// Non-finite loadings make the q x q matrices of the stage non-finite: they are not
// pseudo-inverted, and the stage leaves NaN scale, loadings and error variances (zeros
// off the diagonal of Psi) instead of a result.
TEST_P(MStep, SecondStageWithNonFiniteLoadingsGivesNaN) {
    for (double bad : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        Stage spoiled = st;
        // One bad entry is enough: it belongs to variable 0 and factor 0, yet the whole scale
        // block and all loadings are expected to be NaN, including those of the other variables.
        spoiled.loadings[0] = bad;
        const Vec out = spoiled.second_stage(st.w);
        const size_t p = size_t(st.p), q = size_t(st.q);
        for (size_t k = 0; k < p * p + q * p; ++k) EXPECT_TRUE(std::isnan(out[k])) << k;
        for (size_t c = 0; c < p; ++c)
            for (size_t r = 0; r < p; ++r) {
                const double v = out[p * p + q * p + r + c * p];
                if (r == c)
                    EXPECT_TRUE(std::isnan(v));
                else
                    EXPECT_EQ(v, 0.0);
            }
    }
}

TEST_P(MStep, SecondStageWithoutFactorsIsTheZeroLoadingResult) {
    // no factors: every product with the loadings is empty (zero), so the error variances are
    // the diagonal of the scatter and Sigma = diag(psi), as with one zero loading
    Stage one = st, none = st;
    one.q = 1;
    one.loadings.assign(size_t(st.p), 0.0);
    none.q = 0;
    // The loadings vector is empty, so its data() must not be dereferenced. The stage has to get
    // through q = 0 without reading or writing a loading.
    none.loadings.clear();
    const Vec with_one = one.second_stage(st.w), with_none = none.second_stage(st.w);
    const size_t p = size_t(st.p), pp = p * p;
    EXPECT_EQ(Vec(with_none.begin(), with_none.begin() + pp),
              Vec(with_one.begin(), with_one.begin() + pp));  // sigma
    // The results differ in length: without factors there are 2 * p * p values, with one factor p
    // more. For p = 3 Psi starts at 9 in the first and at 12 in the second, so the p zero loadings
    // are skipped before comparing.
    EXPECT_EQ(Vec(with_none.begin() + pp, with_none.end()),
              Vec(with_one.begin() + pp + p, with_one.end()));  // psi
}

INSTANTIATE_TEST_SUITE_P(Fa, MStep, ::testing::Values("stage_exact", "stage_other"));

// The factor-score sums of the second stage against their plain form: the n x p tables
// R1, R2, WX, WA, the score tables U1 = R1 B and U2 = R2 B, and the products U2' WX,
// U1' WA by dgemm_nn; equal bit for bit (a NaN equal to a NaN) on one thread and on
// several, also where a table has values that are not finite.
struct ScoreCase {
    const char *name;
    size_t n, q;
    // Alters the generated inputs before either computation runs; nullptr leaves them as they are.
    // It must be a plain function pointer, so the lambdas below can't capture anything and receive
    // p as an argument.
    void (*spoil)(Vec &x, Vec &moments, Vec &w, Vec &B, size_t p);
};

// googletest finds this overload through the parameter's type and prints the case name in failure
// messages in place of the raw bytes of the struct.
void PrintTo(const ScoreCase &c, std::ostream *os) { *os << c.name; }

class FactorScores : public ::testing::TestWithParam<ScoreCase> {};

TEST_P(FactorScores, AreThePlainProducts) {
    const ScoreCase &c = GetParam();
    const size_t n = c.n, p = 4, q = c.q;
    Vec x(n * p), moments(3 * n), w(n), B(p * q), mu{0.3, -1.2, 2.5, 0.0},
        alpha{0.7, 0.0, -0.4, 1.9};
    // The inputs come from sines and cosines, so they are the same on each run while varying in
    // sign and size. The weights lie between 0 and 1. The plain form reads the first two moments
    // of each triple, which is why the third can be constant.
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = 0; j < p; ++j) x[i * p + j] = std::sin(1.7 * double(i) + 0.9 * double(j)) * 3.0;
        moments[3 * i] = 1.0 + 0.5 * std::cos(0.3 * double(i));
        moments[3 * i + 1] = 0.8 + 0.25 * std::sin(0.7 * double(i));
        moments[3 * i + 2] = -0.1;
        w[i] = 0.5 + 0.5 * std::sin(2.1 * double(i));
    }
    for (size_t k = 0; k < p * q; ++k) B[k] = std::cos(0.77 * double(k)) - 0.2;
    // This comes after the filling loop, which would otherwise overwrite the altered entries, and
    // before the plain form, so both sides see the same data.
    if (c.spoil != nullptr) c.spoil(x, moments, w, B, p);

    // the plain form
    Vec R1(n * p), R2(n * p), WX(n * p), WA(n * p), U1(n * q), U2(n * q);
    for (size_t j = 0; j < p; ++j)
        for (size_t i = 0; i < n; ++i) {
            // x is stored by observation, but the tables are stored by column, n values per
            // variable, as the dgemm_nn calls below expect. The grouping of the operations matters
            // because the results are compared bit for bit.
            const double r = x[i * p + j] - mu[j];
            R1[j * n + i] = r - alpha[j] * moments[3 * i];
            R2[j * n + i] = r * moments[3 * i + 1] - alpha[j];
            WX[j * n + i] = w[i] * r;
            WA[j * n + i] = w[i] * alpha[j];
        }
    korvat::detail::dgemm_nn(n, q, p, R1.data(), B.data(), U1.data());
    korvat::detail::dgemm_nn(n, q, p, R2.data(), B.data(), U2.data());
    // dgemm_nn multiplies its arguments untransposed, so the score tables are transposed by hand
    // from n x q to q x n before the products with WX and WA.
    Vec U1t(q * n), U2t(q * n);
    for (size_t r = 0; r < q; ++r)
        for (size_t i = 0; i < n; ++i) {
            U1t[r + i * q] = U1[i + r * n];
            U2t[r + i * q] = U2[i + r * n];
        }
    Vec N1(q * p), N2(q * p), s1(q, 0.0);
    korvat::detail::dgemm_nn(q, p, n, U2t.data(), WX.data(), N1.data());
    korvat::detail::dgemm_nn(q, p, n, U1t.data(), WA.data(), N2.data());
    // Each s1[r] adds its terms in increasing order of observation. Floating-point addition isn't
    // associative, so another order could change the last bits and fail the comparison.
    for (size_t i = 0; i < n; ++i)
        for (size_t r = 0; r < q; ++r) s1[r] += w[i] * U1[r * n + i];

    // memcmp compares the stored bits, so 0.0 and -0.0 count as different, which == would miss.
    // NaNs are matched by isnan first, because their sign and payload may differ between two ways
    // of computing the same thing.
    const auto same = [](const Vec &a, const Vec &b, const char *what) {
        ASSERT_EQ(a.size(), b.size()) << what;
        for (size_t k = 0; k < a.size(); ++k)
            EXPECT_TRUE((std::isnan(a[k]) && std::isnan(b[k])) ||
                        std::memcmp(&a[k], &b[k], sizeof(double)) == 0)
                << what << " [" << k << "] " << a[k] << " vs " << b[k];
    };
    // on one thread (one pass) and on three (score tables, sums split over the columns)
    for (int threads : {1, 3}) {
        // The outputs start at -7.0 to show that the function overwrites them and doesn't add to
        // them. It matters most with no observations, where the sums are zero and a skipped write
        // would leave -7.0 behind.
        Vec M1(q * p, -7.0), M2(q * p, -7.0), t1(q, -7.0);
        korvat::detail::factor_score_sums(korvat::detail::observation_major_view(x.data(), p),
                                          n, p, q, mu.data(), alpha.data(), moments.data(),
                                          w.data(), B.data(), M1.data(), M2.data(), t1.data(),
                                          threads);
        same(M1, N1, "N1");
        same(M2, N2, "N2");
        same(t1, s1, "s1");
    }
}

// The function given last turns each case name into part of the test name, so names must be unique
// and consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Fa, FactorScores,
    ::testing::Values(
        ScoreCase{"finite", 53, 2, nullptr},
        ScoreCase{"several_row_blocks", 2500, 2, nullptr},
        ScoreCase{"one_factor", 53, 1, nullptr},
        ScoreCase{"three_factors", 53, 3, nullptr},
        ScoreCase{"no_observations", 0, 2, nullptr},
        ScoreCase{"zero_weights", 17, 2,
                  [](Vec &, Vec &, Vec &w, Vec &, size_t) { std::fill(w.begin(), w.end(), 0.0); }},
        ScoreCase{"infinite_entry", 53, 2,
                  [](Vec &x, Vec &, Vec &, Vec &, size_t p) {
                      x[7 * p + 2] = std::numeric_limits<double>::infinity();
                  }},
        ScoreCase{"overflowing_entry", 53, 2,
                  [](Vec &x, Vec &m, Vec &, Vec &, size_t p) {
                      // The residual of about 1e300 is still finite in R1 and WX. In R2 it is
                      // multiplied by the second moment, 1e10, giving about 1e310, beyond the
                      // largest double of about 1.8e308.
                      x[11 * p] = 1e300;  // (x - mu) b overflows only in the second table
                      m[3 * 11 + 1] = 1e10;
                  }},
        ScoreCase{"nan_moment", 53, 2,
                  [](Vec &, Vec &m, Vec &, Vec &, size_t) { m[3 * 5] = std::nan(""); }},
        ScoreCase{"infinite_weight", 53, 2,
                  [](Vec &, Vec &, Vec &w, Vec &, size_t) {
                      // WA multiplies this weight by each alpha, and alpha[1] is 0.0, so infinity
                      // times zero gives NaN in that column and infinities in the others. One case
                      // thus covers both kinds of non-finite value.
                      w[3] = std::numeric_limits<double>::infinity();
                  }},
        ScoreCase{"nan_projection_column", 53, 2,
                  [](Vec &, Vec &, Vec &, Vec &B, size_t p) { B[p + 1] = std::nan(""); }}),
    [](const ::testing::TestParamInfo<ScoreCase> &info) { return std::string(info.param.name); });

// A two-component mixture on the stage fixture's data for the E-step, likelihood and labels.
struct Mixture {
    Stage st{reference().at("stage_exact")};
    Vec mu, alpha, ol, pi{0.4, 0.6};
    Vec s0, s1;
    // The table points into s0 and s1 of this same object. A copied Mixture would still point into
    // the original, so the tests build their own, and replacing a scale block calls for setting
    // its pointer again.
    std::vector<const double *> table;
    Mixture() {
        mu = st.mu;
        // Appends the second component behind the first. With p = 3 its location and skewness
        // start at index 3, its pair at index 2 of ol, and its scale block is s1.
        mu.insert(mu.end(), {1.0, 1.5, 0.5});
        alpha = st.alpha;
        alpha.insert(alpha.end(), {0.0, 0.1, 0.0});
        ol = {st.pair[0], st.pair[1], 2.0, 1.0};
        s0 = st.sigma;
        s1 = {2.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.5};
        table = {s0.data(), s1.data()};
    }
    Vec weights(int power, int G = 2) const {
        // The weights are stored by observation: component g of observation i is at i * G + g. The
        // -1.0 can't be a valid weight, so an entry that was never written stands out. G = 1 uses
        // the first component alone.
        Vec W(size_t(st.n * G), -1.0);
        weightsFA(st.x.data(), mu.data(), alpha.data(), ol.data(), table.data(), st.n, G, st.p,
                  power, pi.data(), W.data());
        return W;
    }
};

TEST(WeightsFA, PosteriorProbabilities) {
    Mixture m;
    const Vec W = m.weights(1);
    // The first component is the stage fixture itself, so its densities come from the reference
    // file. The second has no reference and is evaluated by ddghypFA, which the StageCase tests
    // check separately.
    const Vec &l0 = reference().at("stage_exact").at("logdensity");
    Vec l1(size_t(m.st.n));
    ddghypFA(m.st.x.data(), m.mu.data() + 3, m.alpha.data() + 3, m.ol.data() + 2, m.s1.data(),
             l1.data(), m.st.n, m.st.p, 1);
    for (size_t i = 0; i < size_t(m.st.n); ++i) {
        const double a = 0.4 * std::exp(l0[i]), b = 0.6 * std::exp(l1[i]);
        EXPECT_NEAR(W[2 * i], a / (a + b), 1e-12);
        EXPECT_NEAR(W[2 * i] + W[2 * i + 1], 1.0, 1e-15);
    }
}

TEST(WeightsFA, ExponentsAndSingleComponent) {
    Mixture m;
    // Anything to the power 0 is 1, so each component gets 1 / 2 whatever its density or
    // proportion. A single component gets 1 at any exponent.
    for (double w : m.weights(0)) EXPECT_EQ(w, 0.5);
    for (double w : m.weights(3, 1)) EXPECT_EQ(w, 1.0);
    // exponent 2: the weights are (pi f)^2 normalised, i.e. W1^2 / (W1^2 + W2^2)
    const Vec W1 = m.weights(1), W2 = m.weights(2);
    for (size_t i = 0; i < size_t(m.st.n); ++i) {
        // The normalising sum is shared by both weights of a row, so it cancels when they are
        // squared and normalised again. Weights of 0.8 and 0.2 at exponent 1 become 0.64 / 0.68,
        // about 0.94, at exponent 2.
        const double a = W1[2 * i] * W1[2 * i], b = W1[2 * i + 1] * W1[2 * i + 1];
        EXPECT_NEAR(W2[2 * i], a / (a + b), 1e-12);
    }
}

TEST(WeightsFA, OverflowCountsAsOneAndUnderflowTakesTheShiftedForm) {
    Mixture m;
    // a narrow first component: its log-density at its location is large, and with a large
    // exponent exp overflows to +inf, which counts as 1.0; a far point underflows everywhere
    m.s0 = {1e-6, 0.0, 0.0, 0.0, 1e-6, 0.0, 0.0, 0.0, 1e-6};
    m.table[0] = m.s0.data();
    m.mu = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    m.alpha.assign(6, 0.0);
    // Shrinking n to 2 makes weights() evaluate just these rows: the common location of both
    // components, and a point 1000 away from it in each coordinate.
    m.st.n = 2;
    m.st.x = {0.0, 0.0, 0.0, 1e3, -1e3, 1e3};
    const Vec W = m.weights(400);
    EXPECT_EQ(W[0], 1.0);  // 1.0 / (1.0 + tiny)
    EXPECT_EQ(W[1], 0.0);
    // the far point: (pi_g f_g)^400 underflows for both, the weights are those of the
    // log-densities, 1 / (1 + ((pi_2 f_2) / (pi_1 f_1))^400)
    double l[2];
    ddghypFA(m.st.x.data() + 3, m.mu.data(), m.alpha.data(), m.ol.data(), m.s0.data(), &l[0], 1, 3, 1);
    ddghypFA(m.st.x.data() + 3, m.mu.data() + 3, m.alpha.data() + 3, m.ol.data() + 2, m.s1.data(),
             &l[1], 1, 3, 1);
    // r is the logarithm of the ratio of the second powered term to the first. Working with the
    // difference of logs keeps it finite where both terms are 0 as doubles, so the two expected
    // weights are 1 / (1 + exp(r)) and 1 / (1 + exp(-r)), which add up to 1.
    const double r = 400.0 * ((l[1] + std::log(0.6)) - (l[0] + std::log(0.4)));
    ASSERT_TRUE(std::isfinite(r) && r > 0.0) << r;  // the wide second component wins
    EXPECT_NEAR(W[2], 1.0 / (1.0 + std::exp(r)), 1e-12);
    EXPECT_NEAR(W[3], 1.0 / (1.0 + std::exp(-r)), 1e-12);
}

TEST(LlikFA, SumsMixtureDensities) {
    Mixture m;
    const Vec &l0 = reference().at("stage_exact").at("logdensity");
    const double one[1] = {1.0};
    double want = 0.0;
    for (double l : l0) want += l;
    // With one component of proportion 1 the log of the proportion is 0, so the result is the
    // plain sum of the reference log-densities.
    EXPECT_NEAR(llikFA(m.st.x.data(), m.mu.data(), m.alpha.data(), m.ol.data(), m.table.data(),
                       m.st.n, m.st.p, 1, one),
                want, 1e-11);
    // No observations give an empty sum, 0. No components, in the call after this, give each
    // observation a density of 0, whose logarithm is minus infinity.
    EXPECT_EQ(llikFA(m.st.x.data(), m.mu.data(), m.alpha.data(), m.ol.data(), m.table.data(), 0,
                     m.st.p, 2, m.pi.data()),
              0.0);
    EXPECT_EQ(llikFA(m.st.x.data(), m.mu.data(), m.alpha.data(), m.ol.data(), m.table.data(),
                     m.st.n, m.st.p, 0, m.pi.data()),
              -std::numeric_limits<double>::infinity());
}

TEST(MAPFA, LargestWeightWithLabels) {
    Mixture m;
    const Vec W = m.weights(1);
    std::vector<int> labels(size_t(m.st.n), 0), out(size_t(m.st.n), -1);
    // Label k stands for component index k - 1 and 0 for an unlabelled observation, so labels 2
    // and 1 force the answers 1 and 0 whatever the weights say.
    labels[0] = 2;
    labels[1] = 1;
    labels[2] = 3;  // above G: an all-zero row, answer 0
    MAPFA(m.st.x.data(), m.mu.data(), m.alpha.data(), m.ol.data(), m.table.data(), m.st.n, 2,
          m.st.p, 0, m.pi.data(), labels.data(), out.data());
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[2], 0);
    // The comparison is strict, so a tie goes to the lower index. The answers follow the weights
    // at exponent 1, although 0 is passed where weightsFA takes its exponent; at exponent 0 each
    // row would tie and give 0.
    for (size_t i = 3; i < size_t(m.st.n); ++i) EXPECT_EQ(out[i], W[2 * i + 1] > W[2 * i] ? 1 : 0);
    // The reset to -1 shows that the next call writes an answer for each observation even with no
    // components and a null label pointer.
    std::fill(out.begin(), out.end(), -1);
    MAPFA(m.st.x.data(), m.mu.data(), m.alpha.data(), m.ol.data(), m.table.data(), m.st.n, 0,
          m.st.p, 0, m.pi.data(), nullptr, out.data());
    for (int v : out) EXPECT_EQ(v, 0);
}

TEST(GigFA, ConcentrationThroughItsLogarithm) {
    Stage st{reference().at("stage_exact")};
    Vec sinv(9), out(size_t(3 * st.n));
    ginv(3, 3, st.sigma.data(), sinv.data());
    // The first entry is the concentration. The logarithm of -1 is NaN, which has to reach all
    // three moments of each observation, not just the one that is itself a logarithm.
    const double negative[2] = {-1.0, 0.5};
    gig2FA(st.x.data(), st.n, 3, st.mu.data(), st.alpha.data(), sinv.data(), negative,
           out.data());
    for (double v : out) EXPECT_TRUE(std::isnan(v));
}

}  // namespace

namespace {

// The driver on the two-component reference fixture with vectors of exactly the documented
// lengths (run under the sanitizer build this also checks every access), for q = 1 and q = p.
TEST(EMstepFA, RunsInsideExactlySizedVectors) {
    const Case &c = reference().at("iteration");
    const int n = 12, p = 2, G = 2;
    for (int q : {1, 2}) {
        Vec mu = c.at("mu"), alpha = c.at("alpha"), ol = c.at("ol"), pi = c.at("pi");
        Vec sigma = c.at("sigma"), loadings(size_t(G * p * q), 0.2), psi(size_t(G * p * p), 0.0);
        for (int g = 0; g < G; ++g)
            for (int j = 0; j < p; ++j) psi[size_t(g * p * p + j * (p + 1))] = 0.7;
        Vec x(size_t(n * p));
        // The fixture stores x by observation while the driver takes it by column, so it is
        // transposed: entry i * p + j moves to j * n + i. For n = 12 and p = 2, observation 1 of
        // variable 1 goes from 3 to 13.
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < p; ++j) x[size_t(j * n + i)] = c.at("x")[size_t(i * p + j)];
        const int max_iter = 9, power = 1;
        // The negative tolerance keeps the convergence test from ending the run early, so filled
        // must equal max_iter.
        const double tol = -1.0;
        Vec trace(size_t(max_iter), 0.0);
        // The first three trace entries are starting values, here 0, 1 and 3. The iterations fill
        // the trace from index 3 on, so max_iter = 9 means six iterations.
        trace[1] = 1.0;
        trace[2] = 3.0;
        std::vector<int> labels(size_t(n), 0);
        int filled = 0;
        EMstepFA(mu.data(), alpha.data(), sigma.data(), ol.data(), &n, &p, &G, trace.data(),
                 &max_iter, &tol, labels.data(), pi.data(), loadings.data(), psi.data(), &q,
                 &power, x.data(), &filled);
        EXPECT_EQ(filled, max_iter);
        for (int k = 3; k < max_iter; ++k) EXPECT_TRUE(std::isfinite(trace[size_t(k)]));
        for (int g = 0; g < G; ++g)
            for (int r = 0; r < p; ++r)
                for (int s = 0; s < p; ++s) {
                    // Checks Sigma = L L' + Psi for each component after the last iteration.
                    // Component g has its p x p blocks at g * p * p and its loadings at g * p * q,
                    // with q values per variable, so the offsets change with q.
                    double llt = psi[size_t(g * p * p + r + s * p)];
                    for (int j = 0; j < q; ++j)
                        llt += loadings[size_t(g * p * q + r * q + j)] *
                               loadings[size_t(g * p * q + s * q + j)];
                    EXPECT_NEAR(sigma[size_t(g * p * p + r + s * p)], llt, 1e-13);
                }
    }
}

}  // namespace

namespace {

// One iteration against its definition: G + 1 full E-steps, each component's first stage,
// E-step, second stage, and the proportions from the last weights.  The iteration reuses
// the log-densities of the components that did not change and the quadratic forms of its
// E-steps; that must give exactly the same numbers.
// Three skewed clusters in p = 3 with one-factor components (loadings, psi, Sigma = L L' + Psi).
struct FaFixture {
    static constexpr int n = 300, p = 3, G = 3, q = 1;
    static constexpr size_t un = n, up = p, uG = G;
    Vec x = Vec(un * up);  // observation-major
    std::vector<int> labels = std::vector<int>(un, 0);
    Vec mu = Vec(uG * up), alpha = Vec(uG * up, 0.1), ol{1.0, -0.5, 1.5, 0.7, 0.8, 1.3},
        pi{0.3, 0.3, 0.4};
    Vec sigma = Vec(uG * up * up, 0.0), loadings = Vec(uG * up, 0.0), psi = Vec(uG * up * up, 0.0);
    FaFixture() {
        unsigned s = 12345u;
        // Unsigned arithmetic wraps around without error, which gives a repeatable sequence; the
        // division maps it to [0, 1). A fixed seed keeps the data the same from run to run.
        auto uniform = [&s] { return (s = s * 1103515245u + 12345u) / 4294967296.0; };
        for (size_t i = 0; i < un; ++i)
            for (size_t j = 0; j < up; ++j)
                x[i * up + j] = 2.0 * static_cast<double>(i % uG) + (uniform() - 0.5) * 3.0 +
                                (j == 0 ? uniform() : 0.0);
        labels[3] = 2;
        labels[10] = 4;  // above G: a zero row
        for (size_t g = 0; g < uG; ++g)
            for (size_t j = 0; j < up; ++j) {
                mu[g * up + j] = 2.0 * static_cast<double>(g);
                loadings[g * up + j] = 0.4 - 0.1 * static_cast<double>(j + g);
                psi[g * up * up + j * (up + 1)] = 0.8;
            }
        for (size_t g = 0; g < uG; ++g)
            for (size_t r = 0; r < up; ++r)
                for (size_t c = 0; c < up; ++c)
                    sigma[g * up * up + r + c * up] = loadings[g * up + r] * loadings[g * up + c] +
                                                      (r == c ? 0.8 : 0.0);
    }
};

// A component whose posterior weight underflows to 0 on every observation has nothing to
// update from: it keeps its parameters bit for bit and its proportion becomes 0, and the
// other components' updates stay finite (the update would divide by the zero weight).
TEST(EMgrstepFA, ComponentWithoutWeightKeepsItsParameters) {
    FaFixture f;
    const size_t up = f.up, uG = f.uG;
    // The data stay below about 6.5, so a location of 1e4 puts the third component so far away
    // that its densities underflow beside those of the other two.
    for (size_t j = 0; j < up; ++j) f.mu[2 * up + j] = 1e4;  // far from every observation
    const std::vector<int> labels(f.un, 0);
    // The iteration updates these copies in place, and f keeps the starting values for the
    // comparisons. The tables S, L and P hold one pointer per component into the copies.
    Vec mu = f.mu, alpha = f.alpha, ol = f.ol, pi = f.pi, sigma = f.sigma,
        loadings = f.loadings, psi = f.psi;
    std::vector<double *> S, L, P;
    for (size_t g = 0; g < uG; ++g) {
        S.push_back(sigma.data() + g * up * up);
        L.push_back(loadings.data() + g * up);
        P.push_back(psi.data() + g * up * up);
    }
    EMgrstepFA(f.x.data(), f.n, f.p, f.G, 1, f.q, labels.data(), mu.data(), alpha.data(),
               ol.data(), S.data(), L.data(), P.data(), pi.data());
    EXPECT_EQ(pi[2], 0.0);
    EXPECT_NEAR(pi[0] + pi[1], 1.0, 1e-14);
    auto part = [](const Vec &v, size_t from, size_t len) {
        return Vec(v.begin() + static_cast<std::ptrdiff_t>(from),
                   v.begin() + static_cast<std::ptrdiff_t>(from + len));
    };
    EXPECT_EQ(part(mu, 2 * up, up), part(f.mu, 2 * up, up));
    EXPECT_EQ(part(alpha, 2 * up, up), part(f.alpha, 2 * up, up));
    EXPECT_EQ(part(ol, 4, 2), part(f.ol, 4, 2));
    EXPECT_EQ(part(sigma, 2 * up * up, up * up), part(f.sigma, 2 * up * up, up * up));
    EXPECT_EQ(part(loadings, 2 * up, up), part(f.loadings, 2 * up, up));
    EXPECT_EQ(part(psi, 2 * up * up, up * up), part(f.psi, 2 * up * up, up * up));
    // One NaN from a division by the zero weight could spread to the other components through the
    // shared weights, so the results of the whole mixture are checked.
    for (const Vec *v : {&mu, &alpha, &ol, &sigma, &loadings, &psi, &pi})
        for (double e : *v) EXPECT_TRUE(std::isfinite(e));
}

TEST(EMgrstepFA, IsItsDefinitionWithEveryEStepInFull) {
    const FaFixture f;
    const int n = f.n, p = f.p, G = f.G, q = f.q;
    const size_t un = f.un, up = f.up, uG = f.uG;
    const Vec &x = f.x, &mu = f.mu, &alpha = f.alpha, &ol = f.ol, &pi = f.pi, &sigma = f.sigma,
              &loadings = f.loadings, &psi = f.psi;
    const std::vector<int> &labels = f.labels;
    for (int power : {1, 2}) {
        // the iteration
        Vec m1 = mu, a1 = alpha, o1 = ol, p1 = pi, s1 = sigma, l1 = loadings, ps1 = psi;
        std::vector<double *> S1, L1, P1;
        for (size_t g = 0; g < uG; ++g) {
            S1.push_back(s1.data() + g * up * up);
            L1.push_back(l1.data() + g * up);
            P1.push_back(ps1.data() + g * up * up);
        }
        EMgrstepFA(x.data(), n, p, G, power, q, labels.data(), m1.data(), a1.data(), o1.data(),
                   S1.data(), L1.data(), P1.data(), p1.data());
        // its definition
        Vec m2 = mu, a2 = alpha, o2 = ol, p2 = pi, s2 = sigma, l2 = loadings, ps2 = psi;
        // The pointers lead into s2, which the second stage overwrites, so each later E-step sees
        // the scale matrices updated so far without the table being rebuilt.
        std::vector<const double *> table;
        for (size_t g = 0; g < uG; ++g) table.push_back(s2.data() + g * up * up);
        Vec W(un * uG), z(un), mn(up), an(up);
        // Captures by reference, so each call uses the parameters as they stand at that moment.
        // The labels are applied again each time because weightsFA recomputes the whole of W.
        auto estep = [&] {
            weightsFA(x.data(), m2.data(), a2.data(), o2.data(), table.data(), n, G, p, power,
                      p2.data(), W.data());
            combinewk1(W.data(), n, G, labels.data());
        };
        estep();
        for (size_t g = 0; g < uG; ++g) {
            for (size_t i = 0; i < un; ++i) z[i] = W[i * uG + g];
            double pair_new[2];
            // The first stage reads the old location, skewness and pair and writes the new ones to
            // temporaries, which are stored just after. The E-step that follows must see the new
            // values together with the old scale of this component.
            updatemaScplM1(x.data(), n, p, q, m2.data() + g * up, a2.data() + g * up, mn.data(),
                           an.data(), z.data(), o2.data() + 2 * g, pair_new, power,
                           s2.data() + g * up * up);
            std::copy(mn.begin(), mn.end(), m2.begin() + static_cast<long>(g * up));
            std::copy(an.begin(), an.end(), a2.begin() + static_cast<long>(g * up));
            o2[2 * g] = pair_new[0];
            o2[2 * g + 1] = pair_new[1];
            estep();
            for (size_t i = 0; i < un; ++i) z[i] = W[i * uG + g];
            // The second stage uses the refreshed weights and the new location, skewness and pair,
            // and replaces the scale, loadings and Psi of this component alone. The next
            // component's first stage reuses the W computed before this update.
            updatemaScplM2(x.data(), n, p, q, mn.data(), an.data(), z.data(), pair_new,
                           s2.data() + g * up * up, power, l2.data() + g * up,
                           ps2.data() + g * up * up);
        }
        // W is the table from the last component's E-step and isn't refreshed after its second
        // stage. The proportions stay fixed throughout the sweep over the components and change
        // only here.
        for (size_t g = 0; g < uG; ++g) {
            double t = 0.0;
            for (size_t i = 0; i < un; ++i) t += W[i * uG + g];
            p2[g] = t / static_cast<double>(n);
        }
        EXPECT_EQ(m1, m2) << "power " << power;
        EXPECT_EQ(a1, a2) << "power " << power;
        EXPECT_EQ(o1, o2) << "power " << power;
        EXPECT_EQ(p1, p2) << "power " << power;
        EXPECT_EQ(s1, s2) << "power " << power;
        EXPECT_EQ(l1, l2) << "power " << power;
        EXPECT_EQ(ps1, ps2) << "power " << power;
    }
}

// The driver reads the host's column-major data in place and keeps the log-likelihood's
// columns (forms and triples) for the next iteration's first E-step, or (with no memory
// budget for them) only the columns: its trace and parameters are those of iterating
// EMgrstepFA and llikFA on observation-major rows, which start every iteration from new
// densities, bit for bit.
TEST(EMstepFA, ReusedDensitiesChangeNothing) {
    for (std::size_t budget : {korvat::detail::kGhKeptBudget, std::size_t{0}}) {
        FaFixture a, b;
        const int n = a.n, p = a.p, G = a.G, q = a.q, power = 1, iterations = 4;
        // The trace has three starting entries, so four iterations need a length of 7, and
        // iteration it writes entry it + 3.
        const int max_iter = iterations + 3;
        const double tol = -1.0;
        Vec xc(a.un * a.up);  // the host's column-major copy
        // a goes through the driver and needs its data by column, while b is iterated step by step
        // on the original rows. The two fixtures are built identically, so any difference comes
        // from the path taken.
        for (size_t i = 0; i < a.un; ++i)
            for (size_t j = 0; j < a.up; ++j) xc[j * a.un + i] = a.x[i * a.up + j];
        Vec trace(static_cast<size_t>(max_iter), 0.0);
        trace[1] = 1.0;
        trace[2] = 3.0;
        int filled = 0;
        korvat::detail::fa_fit(a.mu.data(), a.alpha.data(), a.sigma.data(), a.ol.data(), &n, &p,
                               &G, trace.data(), &max_iter, &tol, a.labels.data(), a.pi.data(),
                               a.loadings.data(), a.psi.data(), &q, &power, xc.data(), &filled,
                               1, budget);
        ASSERT_EQ(filled, max_iter);
        std::vector<double *> S, L, P;
        for (size_t g = 0; g < b.uG; ++g) {
            S.push_back(b.sigma.data() + g * b.up * b.up);
            L.push_back(b.loadings.data() + g * b.up);
            P.push_back(b.psi.data() + g * b.up * b.up);
        }
        for (int it = 0; it < iterations; ++it) {
            // The log-likelihood is taken after the update of the same iteration, with the new
            // parameters and proportions. Comparing it at each step shows where a stale density
            // first enters, which the final parameters alone wouldn't.
            EMgrstepFA(b.x.data(), n, p, G, power, q, b.labels.data(), b.mu.data(),
                       b.alpha.data(), b.ol.data(), S.data(), L.data(), P.data(), b.pi.data());
            EXPECT_EQ(trace[static_cast<size_t>(it + 3)],
                      llikFA(b.x.data(), b.mu.data(), b.alpha.data(), b.ol.data(), S.data(), n,
                             p, G, b.pi.data()))
                << it << " budget " << budget;
        }
        EXPECT_EQ(a.mu, b.mu) << budget;
        EXPECT_EQ(a.alpha, b.alpha) << budget;
        EXPECT_EQ(a.ol, b.ol) << budget;
        EXPECT_EQ(a.pi, b.pi) << budget;
        EXPECT_EQ(a.sigma, b.sigma) << budget;
        EXPECT_EQ(a.loadings, b.loadings) << budget;
        EXPECT_EQ(a.psi, b.psi) << budget;
    }
}

}  // namespace
