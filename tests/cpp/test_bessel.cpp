// K_nu(x) behind BesselK and BesselK1: accuracy against the 40-digit table of
// tests/reference/bessel_table.csv, closed forms, the request layout, the 0.0 cases,
// hostile arguments and concurrent calls.
#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gsl/gsl_errno.h>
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

// ---- the reference table ------------------------------------------------------------

// A true value written as decimal text: its double (correctly rounded by strtod) and
// its decimal logarithm, which tells normal values from those beyond the double range.
struct Reference {
    double value;
    double log10;
};

Reference parse_reference(const std::string &text) {
    const std::size_t e = text.find_first_of("eE");
    const double mantissa = std::strtod(text.substr(0, e).c_str(), nullptr);
    const long exponent = e == std::string::npos ? 0 : std::strtol(text.c_str() + e + 1, nullptr, 10);
    return {std::strtod(text.c_str(), nullptr),
            std::log10(mantissa) + static_cast<double>(exponent)};
}

struct Row {
    double nu, x;
    Reference scaled, plain;
};

std::vector<Row> read_table() {
    std::vector<Row> rows;
    std::ifstream in(std::string(KORVAT_REFERENCE_DIR) + "/bessel_table.csv");
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::stringstream ss(line);
        std::string f[4];
        for (auto &s : f) std::getline(ss, s, ',');
        rows.push_back({std::strtod(f[0].c_str(), nullptr), std::strtod(f[1].c_str(), nullptr),
                        parse_reference(f[2]), parse_reference(f[3])});
    }
    return rows;
}

// Where the contract asks for a value and where for 0.0.  Within 1e-12 (in log10) of a
// bound the rounded result may fall either side, and either answer is accepted.
enum class Expect { value, zero, either };

Expect expectation(const Reference &r) {
    const double lo = std::log10(DBL_MIN), hi = std::log10(DBL_MAX), band = 1e-12;
    if (r.log10 < lo - band || r.log10 > hi + band) return Expect::zero;
    if (r.log10 > lo + band && r.log10 < hi - band) return Expect::value;
    return Expect::either;
}

struct MaxError {
    double error = 0.0, nu = 0.0, x = 0.0;
};

// The domain the accuracy is asked for: orders up to 500, arguments 1e-8..1e4.
bool in_domain(double nu, double x) { return std::fabs(nu) <= 500.0 && x >= 1e-8 && x <= 1e4; }

// 1e-14 on the domain.  Below it in x the small-argument series forms (x/2)^mu,
// |mu| <= 1/2, as exp(mu log(x/2)), whose rounding error grows like eps |log x| / 2
// (about 8e-14 at x = DBL_MIN).  Above order 128 the large-order expansion in extended
// precision (64-bit significand): a few ulps, plus the rounding of its terms of size
// nu + x, which cancel where K is moderate.
double tolerance(double nu, double x) {
    const double order = std::fabs(nu);
    if (order > 128.0) return 4.0 * DBL_EPSILON + 1e-19 * (order + x);
    double t = 1e-14;
    if (x < 1e-8) t += 0.5 * DBL_EPSILON * std::fabs(std::log(x));
    return t;
}

// Checks one computed value against its reference; keeps the largest relative error
// on the domain and beyond it.
void check(double got, const Reference &ref, double nu, double x, const char *form,
           MaxError &worst, MaxError &worst_outside, int &values, int &zeros) {
    const Expect e = expectation(ref);
    if (e == Expect::zero || (e == Expect::either && got == 0.0)) {
        EXPECT_EQ(got, 0.0) << form << " nu=" << nu << " x=" << x;
        ++zeros;
        return;
    }
    const double err = std::fabs(got - ref.value) / ref.value;
    EXPECT_LE(err, tolerance(nu, x)) << form << " nu=" << nu << " x=" << x << " got " << got
                                 << " expected " << ref.value;
    MaxError &w = in_domain(nu, x) ? worst : worst_outside;
    if (err > w.error) w = {err, nu, x};
    ++values;
}

TEST(BesselKTable, RelativeErrorWithinTolerance) {
    const std::vector<Row> rows = read_table();
    ASSERT_GT(rows.size(), 1000u);
    MaxError scaled_worst, plain_worst, outside_worst;
    int values = 0, zeros = 0;
    for (const Row &r : rows) {
        for (double nu : {r.nu, -r.nu}) {
            check(scaled_k(r.x, nu), r.scaled, nu, r.x, "scaled", scaled_worst, outside_worst,
                  values, zeros);
            check(plain_k(r.x, nu), r.plain, nu, r.x, "plain", plain_worst, outside_worst,
                  values, zeros);
        }
    }
    std::printf("[ table    ] %zu rows: %d values, %d zeros; max relative error on orders "
                "0..500, x in [1e-8, 1e4]: scaled %.3g (nu=%g, x=%g), plain %.3g (nu=%g, x=%g); "
                "outside: %.3g (nu=%g, x=%g)\n",
                rows.size(), values, zeros, scaled_worst.error, scaled_worst.nu,
                scaled_worst.x, plain_worst.error, plain_worst.nu, plain_worst.x,
                outside_worst.error, outside_worst.nu, outside_worst.x);
    RecordProperty("max_rel_error_scaled", std::to_string(scaled_worst.error));
    RecordProperty("max_rel_error_plain", std::to_string(plain_worst.error));
}

// The table covers both sides of every edge of the double range.
TEST(BesselKTable, CoversValuesAndZeros) {
    int value = 0, zero = 0;
    for (const Row &r : read_table())
        for (const Reference *ref : {&r.scaled, &r.plain})
            (expectation(*ref) == Expect::value ? value : zero) += 1;
    EXPECT_GT(value, 1500);
    EXPECT_GT(zero, 500);
}

// ---- log K, also beyond the double range ---------------------------------------------

// Natural logarithm of a decimal reference text, in extended precision.
long double reference_log(const std::string &text) {
    const std::size_t e = text.find_first_of("eE");
    const long double mantissa = std::strtold(text.substr(0, e).c_str(), nullptr);
    const long exponent = e == std::string::npos ? 0 : std::strtol(text.c_str() + e + 1, nullptr, 10);
    return std::log(mantissa) + static_cast<long double>(exponent) * std::log(10.0L);
}

// log K_nu(x) and log(e^x K_nu(x)) against the table at every row, thousands of them
// beyond the double range in both directions: within the value's tolerance, plus the rounding of
// the logarithm itself.  Where the value is a normal double, exactly log(bessel_k).
TEST(LogBesselKTable, LogarithmEverywhereAndExactlyTheLogInRange) {
    std::ifstream in(std::string(KORVAT_REFERENCE_DIR) + "/bessel_table.csv");
    std::string line;
    std::getline(in, line);  // header
    int outside = 0, rows = 0;
    double worst = 0.0;
    while (std::getline(in, line)) {
        std::stringstream ss(line);
        std::string f[4];
        for (auto &t : f) std::getline(ss, t, ',');
        const double nu = std::strtod(f[0].c_str(), nullptr), x = std::strtod(f[1].c_str(), nullptr);
        ++rows;
        for (int form = 0; form < 2; ++form) {
            const bool scaled = form == 0;
            const std::string &text = scaled ? f[2] : f[3];
            const double ref = static_cast<double>(reference_log(text));
            const double value = korvat::detail::bessel_k(x, nu, scaled);
            const double got = korvat::detail::log_bessel_k(x, nu, scaled);
            const double got_negative = korvat::detail::log_bessel_k(x, -nu, scaled);
            EXPECT_EQ(got_negative, got) << "nu=" << nu << " x=" << x;
            if (value > 0.0) {
                EXPECT_EQ(got, std::log(value)) << "nu=" << nu << " x=" << x;
            } else {
                ++outside;
            }
            // the plain form subtracts x from the scaled logarithm: rounding of both counts
            const double tol =
                tolerance(nu, x) + 4.0 * DBL_EPSILON * (std::fabs(ref) + (scaled ? 0.0 : x));
            const double err = std::fabs(got - ref);
            EXPECT_LE(err, tol) << (scaled ? "scaled" : "plain") << " nu=" << nu << " x=" << x
                                << " got " << got << " expected " << ref;
            if (value == 0.0) worst = std::max(worst, err / std::max(1.0, std::fabs(ref)));
        }
    }
    std::printf("[ log K    ] %d rows, %d values beyond the double range; largest error of their "
                "logarithms relative to max(1, |log K|): %.3g\n",
                rows, outside, worst);
    EXPECT_GT(outside, 500);
}

// Orders from 1000 to 2^30, where every value lies far outside the double range (up to
// log K = 1.5e10): log K and the log ratio log(K_|nu+1| / K_|nu|) against 40-digit
// quadratures (tests/reference/bessel_large_order.py).  The logarithms to the rounding
// of numbers of their size; the log ratio, a moderate number formed without cancelling
// two logarithms of size nu log(nu / x), to a few ulps of max(1, |log ratio|).
TEST(LargeOrder, LogarithmAndRatioAgainstQuadrature) {
    struct Case {
        double nu, x, ref;
    };
    const Case logs[] = {{1000.0001, 1e-300, 697373.272192395286670349},
                         {1234.5, 10000000.0, -10000007.75705697674117978},
                         {533491.3, 2.7, 6341654.569910590799687141},
                         {500000.25, 1.0, 6407752.397468919651570951},
                         {500000.0, 300000.0, 58796.22962560358012673132},
                         {536870912.5, 100000000.0, 732881530.1569774216466256},
                         {1073741824.0, 1000.0, 14581207069.43012566607987}};
    for (const Case &c : logs)
        for (double nu : {c.nu, -c.nu}) {
            const double got = korvat::detail::log_bessel_k(c.x, nu, false);
            EXPECT_NEAR(got, c.ref, 2.0 * DBL_EPSILON * std::fabs(c.ref)) << nu << " " << c.x;
            // the scaled form adds x
            const double scaled = korvat::detail::log_bessel_k(c.x, nu, true);
            EXPECT_NEAR(scaled, c.ref + c.x, 2.0 * DBL_EPSILON * (std::fabs(c.ref) + c.x))
                << nu << " " << c.x;
        }
    const Case ratios[] = {{1000.5, 0.001, 14.50915761356612044068506},
                           {-1001.25, 3.0, -6.502542390747553638661466},
                           {533491.3, 2.7, 12.8870934497431070672756},
                           {-500000.0, 1.0, -13.8155085579632741074413},
                           {1500.0, 1e-200, 468.5233861664593835649472},
                           {1200.5, 5000.0, 0.237925516574613999085415},
                           {536870912.5, 100000000.0, 2.382297570482685171965389},
                           {-1073741824.0, 1000000000000.0, -0.001073741617176230580544127}};
    for (const Case &c : ratios) {
        const double got = korvat::detail::log_bessel_k_ratio(c.x, c.nu);
        EXPECT_NEAR(got, c.ref, 8.0 * DBL_EPSILON * std::max(1.0, std::fabs(c.ref)))
            << c.nu << " " << c.x;
    }
    // the ends of the order range: 2^30 itself has a value, beyond it none
    EXPECT_TRUE(std::isfinite(korvat::detail::log_bessel_k(1.0, 0x1p30, false)));
    EXPECT_EQ(korvat::detail::log_bessel_k(1.0, 0x1p30 + 1.0, false), -HUGE_VAL);
}

// Across the switch to the large-order expansion at order 128 the value and the
// logarithm stay continuous (the two methods agree to their accuracies there), and the
// three-term recurrence K_nu+1 = K_nu-1 + (2 nu / x) K_nu holds on both sides.
TEST(LargeOrder, ContinuousAcrossTheSwitchAndRecurrence) {
    for (double x : {1e-3, 0.7, 350.0, 999.0, 2500.0}) {
        for (bool scaled : {false, true}) {
            const double below = korvat::detail::log_bessel_k(x, 128.0, scaled);
            const double above = korvat::detail::log_bessel_k(x, std::nextafter(128.0, 256.0), scaled);
            // d log K / d nu is about log(2 nu / x): the step of one ulp in the order moves
            // the logarithm by less than 1e-12 here
            EXPECT_NEAR(above, below, 1e-12 * std::max(1.0, std::fabs(below))) << x;
        }
        for (double nu : {127.5, 128.5, 129.5, 999.5, 20000.25}) {
            // r_nu = K_nu+1 / K_nu:  r_nu = 2 nu / x + 1 / r_(nu-1)
            const double r = std::exp(korvat::detail::log_bessel_k_ratio(x, nu));
            const double r1 = std::exp(korvat::detail::log_bessel_k_ratio(x, nu - 1.0));
            EXPECT_NEAR(r, 2.0 * nu / x + 1.0 / r1, 1e-13 * r) << nu << " " << x;
        }
    }
}

TEST(LogBesselK, NoValueGivesMinusInfinity) {
    const double inf = std::numeric_limits<double>::infinity();
    for (double x : {0.0, -1.0, 4.9e-324, inf, std::nan(""), 0x1p1023})
        for (bool scaled : {false, true})
            EXPECT_EQ(korvat::detail::log_bessel_k(x, 1.5, scaled), -inf) << x;
    EXPECT_EQ(korvat::detail::log_bessel_k(1.0, std::nan(""), true), -inf);
    EXPECT_EQ(korvat::detail::log_bessel_k(1.0, 0x1p31, true), -inf);
}

// ---- closed forms and the contract ---------------------------------------------------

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
    const double s = std::sqrt(pi / 2000.0);
    EXPECT_NEAR(scaled_k(1000.0, 2.5), s * (1.0 + 3.0 / 1000.0 + 3.0 / 1e6), 1e-14 * s);
    EXPECT_EQ(plain_k(1000.0, 2.5), 0.0);
}

TEST(BesselK, ZeroArgumentGivesZero) {
    EXPECT_EQ(scaled_k(0.0, 1.0), 0.0);
    EXPECT_EQ(plain_k(0.0, 0.0), 0.0);
    EXPECT_EQ(scaled_k(-0.0, 0.5), 0.0);
}

TEST(BesselK, DetailHelperMatchesExportedRoutine) {
    for (double nu : {-3.3, 0.0, 0.7, 40.0})
        for (double x : {0.01, 1.0, 30.0, 800.0}) {
            EXPECT_EQ(korvat::detail::bessel_k(x, nu, true), scaled_k(x, nu));
            EXPECT_EQ(korvat::detail::bessel_k(x, nu, false), plain_k(x, nu));
        }
}

// count requests at one argument: every out[i] the same value.
TEST(BesselK, EveryRequestGetsTheValue) {
    std::vector<double> out(4, -1.0);
    BesselK(2.5, 4, 1.25, 1, 1, out.data(), nullptr);
    for (double v : out) EXPECT_EQ(v, scaled_k(2.5, 1.25));
}

// nseq >= 2: row i of outseq holds the orders |nu| + j, out[i] is 0.0.
TEST(BesselK, SequenceGoesToOutseq) {
    const int count = 2, nseq = 3;
    std::vector<double> out(count, -1.0), seq(count * nseq, -1.0);
    BesselK(0.8, count, -0.3, 0, nseq, out.data(), seq.data());
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(out[i], 0.0);
        for (int j = 0; j < nseq; ++j) EXPECT_EQ(seq[i * nseq + j], plain_k(0.8, 0.3 + j)) << i << j;
    }
    // K_{nu+1} = K_{nu-1} + (2 nu / x) K_nu links the members
    const double *s = seq.data();
    EXPECT_NEAR(s[2], s[0] + 2.0 * 1.3 / 0.8 * s[1], 1e-14 * s[2]);
}

// A member beyond the double range is 0.0 on its own; the others keep their values.
TEST(BesselK, SequenceMemberOverflowIsZeroAlone) {
    double out = -1.0, seq[3] = {-1.0, -1.0, -1.0};
    BesselK(1e-100, 1, 1.0, 1, 3, &out, seq);  // K_1 ~ 1e100, K_2 ~ 2e200, K_3 ~ 8e300
    EXPECT_NEAR(seq[0], 1e100, 1e-12 * 1e100);
    EXPECT_NEAR(seq[1], 2e200, 1e-12 * 2e200);
    EXPECT_NEAR(seq[2], 8e300, 1e-12 * 8e300);
    BesselK(1e-110, 1, 1.0, 1, 3, &out, seq);  // K_3 ~ 8e330 overflows
    EXPECT_GT(seq[1], 0.0);
    EXPECT_EQ(seq[2], 0.0);
}

TEST(BesselK, NonPositiveCountWritesNothing) {
    double out[2] = {-1.0, -1.0}, seq[4] = {-1.0, -1.0, -1.0, -1.0};
    BesselK(1.0, 0, 1.0, 1, 1, out, seq);
    BesselK(1.0, -3, 1.0, 1, 2, out, seq);
    const double xs[2] = {1.0, 2.0};
    BesselK1(xs, 0, 1.0, 1, 1, out, seq);
    BesselK1(xs, -1, 1.0, 1, 2, out, seq);
    for (double v : out) EXPECT_EQ(v, -1.0);
    for (double v : seq) EXPECT_EQ(v, -1.0);
}

TEST(BesselK, NoSequenceLengthGivesZero) {
    double out = -1.0;
    BesselK(1.0, 1, 1.0, 1, 0, &out, nullptr);
    EXPECT_EQ(out, 0.0);
}

// BesselK1: request i at xs[i], in both layouts.
TEST(BesselK1, EachRequestAtItsArgument) {
    const std::vector<double> xs = {1e-6, 0.5, 0.0, 3.0, 1e3, -1.0};
    const int count = static_cast<int>(xs.size());
    std::vector<double> out(xs.size(), -1.0);
    BesselK1(xs.data(), count, 2.2, 1, 1, out.data(), nullptr);
    for (std::size_t i = 0; i < xs.size(); ++i) EXPECT_EQ(out[i], scaled_k(xs[i], 2.2)) << i;
    const int nseq = 2;
    std::vector<double> seq(xs.size() * nseq, -1.0);
    BesselK1(xs.data(), count, -2.2, 0, nseq, out.data(), seq.data());
    for (std::size_t i = 0; i < xs.size(); ++i) {
        EXPECT_EQ(out[i], 0.0);
        EXPECT_EQ(seq[i * nseq], plain_k(xs[i], 2.2)) << i;
        EXPECT_EQ(seq[i * nseq + 1], plain_k(xs[i], 3.2)) << i;
    }
}

// ---- hostile arguments and threads ----------------------------------------------------

int gsl_handler_calls = 0;
void counting_handler(const char *, const char *, int, int) { ++gsl_handler_calls; }

// Every argument gives a finite non-negative double, never an abort, and GSL's error
// handler is never reached.
TEST(BesselK, HostileArgumentsNeverAbort) {
    const double inf = INFINITY, nan = NAN, sub = DBL_MIN / 8.0;
    const double xs[] = {nan, inf, -inf, -1.0, -DBL_MIN, 0.0, -0.0, sub, DBL_TRUE_MIN, DBL_MIN,
                         1e-300, 1.0, 1.9999999999999998, 2.0, 1e9, 1e300, 0x1p1022, 0x1p1023,
                         DBL_MAX};
    const double nus[] = {nan, inf, -inf, 0.0, -0.0, 0.4, 1.4, -2.8, 600.0, 1e6, -1e6,
                          std::nextafter(0x1p30, inf), 1e10, 1e300, -DBL_MAX};
    gsl_error_handler_t *previous = gsl_set_error_handler(counting_handler);
    for (double x : xs)
        for (double nu : nus)
            for (int scaled : {0, 1}) {
                double out = -1.0, seq[2] = {-1.0, -1.0};
                BesselK(x, 1, nu, scaled, 1, &out, nullptr);
                EXPECT_TRUE(std::isfinite(out) && out >= 0.0) << x << " " << nu;
                BesselK1(&x, 1, nu, scaled, 2, &out, seq);
                EXPECT_TRUE(std::isfinite(seq[0]) && seq[0] >= 0.0) << x << " " << nu;
                EXPECT_TRUE(std::isfinite(seq[1]) && seq[1] >= 0.0) << x << " " << nu;
            }
    gsl_set_error_handler(previous);
    EXPECT_EQ(gsl_handler_calls, 0);
}

TEST(BesselK, ArgumentsWithoutValueGiveZero) {
    const double inf = INFINITY, nan = NAN;
    for (double x : {nan, inf, -inf, -1.0, 0.0, DBL_MIN / 2.0, 0x1p1023, DBL_MAX}) {
        EXPECT_EQ(scaled_k(x, 1.0), 0.0) << x;
        EXPECT_EQ(plain_k(x, 1.0), 0.0) << x;
    }
    for (double nu : {nan, inf, 1e10, std::nextafter(0x1p30, inf)}) {
        EXPECT_EQ(scaled_k(1.0, nu), 0.0) << nu;
        EXPECT_EQ(scaled_k(1.0, -nu), 0.0) << nu;
    }
}

// The edges of the argument range still give values: K_0(x) = -log(x/2) - gamma + O(x^2 log x)
// at x = DBL_MIN, and e^x K_nu(x) = sqrt(pi / (2x)) to double precision at x = 2^1022.
TEST(BesselK, EdgesOfTheArgumentRange) {
    const double euler_gamma = 0.5772156649015329;
    EXPECT_NEAR(plain_k(DBL_MIN, 0.0), -std::log(DBL_MIN / 2.0) - euler_gamma, 1e-13 * 708.0);
    const double x = 0x1p1022;
    EXPECT_NEAR(scaled_k(x, 3.0), std::sqrt(pi / (2.0 * x)), 1e-15 * std::sqrt(pi / (2.0 * x)));
    EXPECT_EQ(plain_k(x, 3.0), 0.0);
}

// Eight threads at once give exactly the values of one thread.
TEST(BesselK, ThreadsGiveTheSameValues) {
    std::vector<double> xs, nus;
    for (int i = 0; i < 400; ++i) {
        xs.push_back(std::pow(10.0, -6.0 + 0.025 * i));  // 1e-6 .. 1e4
        nus.push_back(-60.0 + 0.3 * i);
    }
    auto evaluate = [&](std::vector<double> &res) {
        res.resize(2 * xs.size());
        for (std::size_t i = 0; i < xs.size(); ++i) {
            BesselK(xs[i], 1, nus[i], 1, 1, &res[2 * i], nullptr);
            BesselK(xs[i], 1, nus[i], 0, 1, &res[2 * i + 1], nullptr);
        }
    };
    std::vector<double> single;
    evaluate(single);
    std::vector<std::vector<double>> results(8);
    std::vector<std::thread> threads;
    for (auto &r : results)
        threads.emplace_back([&evaluate, &r] {
            for (int rep = 0; rep < 20; ++rep) evaluate(r);
        });
    for (auto &t : threads) t.join();
    for (const auto &r : results) EXPECT_EQ(r, single);
}

}  // namespace
