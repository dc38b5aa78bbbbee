// Stopping rule, label clamp, E-step normalisation and the shared driver loop.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "korvat.h"
#include "detail.h"

namespace {

using korvat::detail::Driver;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Getall, AitkenCases) {
    std::vector<double> equal{1.0, 1.0, 1.0};
    EXPECT_TRUE(std::isnan(getall(equal.data(), 2)));
    std::vector<double> flat_then_move{1.0, 1.0, 2.0};
    EXPECT_EQ(getall(flat_then_move.data(), 2), 0.0);
    std::vector<double> falls{0.0, 1.0, 0.5};
    EXPECT_EQ(getall(falls.data(), 2), 1.0);
    // geometric trace: increments halve, the Aitken limit is 1 and r = 1 - l[i - 1]
    std::vector<double> geo{0.5, 0.75, 0.875};
    EXPECT_DOUBLE_EQ(getall(geo.data(), 2), 0.25);
    std::vector<double> with_nan{0.0, kNaN, 1.0};
    EXPECT_TRUE(std::isnan(getall(with_nan.data(), 2)));
}

TEST(Combinewk1, LabelsClampRows) {
    const int n = 6, G = 3;
    std::vector<double> W(n * G, 0.25);
    std::vector<int> labels{0, 1, 3, 4, -1, std::numeric_limits<int>::min()};
    combinewk1(W.data(), n, G, labels.data());
    const std::vector<double> expect{0.25, 0.25, 0.25, 1, 0, 0, 0, 0, 1, 0, 0, 0,
                                     0.25, 0.25, 0.25, 0.25, 0.25, 0.25};
    EXPECT_EQ(W, expect);
    combinewk1(W.data(), n, G, nullptr);  // no labels: nothing happens
    EXPECT_EQ(W, expect);
}

TEST(NormaliseRows, ShiftedKeepsUnderflowingRows) {
    // log-densities near -2000: exp underflows, the shifted form still normalises
    const std::vector<double> L{-2000.0, -2001.0, 0.0, 0.0};
    const std::vector<double> pi{0.5, 0.5};
    std::vector<double> W(4);
    korvat::detail::normalise_rows(L.data(), 2, 2, pi.data(), 1, korvat::detail::Normalise::shifted, W.data());
    EXPECT_NEAR(W[0], 1.0 / (1.0 + std::exp(-1.0)), 1e-15);
    EXPECT_NEAR(W[0] + W[1], 1.0, 1e-15);
    EXPECT_DOUBLE_EQ(W[2], 0.5);
    // unshifted: the plain total is 0, the row falls back to the shifted form
    korvat::detail::normalise_rows(L.data(), 2, 2, pi.data(), 1, korvat::detail::Normalise::unshifted, W.data());
    EXPECT_NEAR(W[0], 1.0 / (1.0 + std::exp(-1.0)), 1e-15);
    // a row of -inf log-densities has no shift: the uniform fallback of a zero total
    const std::vector<double> none{-HUGE_VAL, -HUGE_VAL};
    korvat::detail::normalise_rows(none.data(), 1, 2, pi.data(), 1, korvat::detail::Normalise::unshifted, W.data());
    EXPECT_EQ(W[0], 0.5);
    EXPECT_EQ(W[1], 0.5);
}

TEST(NormaliseRows, PowerAndInfinityGuard) {
    const std::vector<double> L{std::log(0.2), std::log(0.6), 800.0, 0.0};
    const std::vector<double> pi{0.5, 0.5};
    std::vector<double> W(4);
    using korvat::detail::Normalise;
    korvat::detail::normalise_rows(L.data(), 2, 2, pi.data(), 2, Normalise::shifted, W.data());
    EXPECT_NEAR(W[0], 0.04 / 0.40, 1e-14);
    korvat::detail::normalise_rows(L.data(), 2, 2, pi.data(), 0, Normalise::unshifted, W.data());
    EXPECT_EQ(W[0], 0.5);
    korvat::detail::normalise_rows(L.data(), 2, 2, pi.data(), 1, Normalise::unshifted_inf1, W.data());
    EXPECT_NEAR(W[2], 1.0 / 1.5, 1e-15);  // exp(800) counted as 1.0 beside 0.5
    const std::vector<double> f{0.2, 0.6};
    korvat::detail::normalise_rows(f.data(), 1, 2, pi.data(), 2, Normalise::plain, W.data());
    EXPECT_NEAR(W[0], 0.1, 1e-15);
    korvat::detail::normalise_rows(f.data(), 2, 1, pi.data(), 2, Normalise::plain, W.data());
    EXPECT_EQ(W[0], 1.0);
    EXPECT_EQ(W[1], 1.0);
}

// The E-step normalisation and the mixture log-likelihood against their plain forms,
// written out here: on ordinary rows (every plain total a normal number) the results
// are bit-identical to the plain form; on rows whose plain total underflows, is
// subnormal or overflows they equal the plain form of the same row shifted by a
// constant c into the ordinary range (weights do not change under l -> l + c, the
// log-likelihood changes by -c per row), up to the rounding of l + log pi at |l| ~ 1000.
struct PlainForm {
    static double weight_term(korvat::detail::Normalise mode, double l, double pi, double e) {
        using korvat::detail::Normalise;
        if (mode == Normalise::plain) return std::pow(l * pi, e);
        const double v = std::exp((l + std::log(pi)) * e);
        return mode == Normalise::unshifted_inf1 && v == HUGE_VAL ? 1.0 : v;
    }
    static std::vector<double> weights(korvat::detail::Normalise mode, const std::vector<double> &L,
                                       const std::vector<double> &pi, double e) {
        const size_t G = pi.size(), n = L.size() / G;
        std::vector<double> W(L.size());
        for (size_t i = 0; i < n; ++i) {
            double total = 0.0;
            for (size_t g = 0; g < G; ++g) total += W[i * G + g] = weight_term(mode, L[i * G + g], pi[g], e);
            for (size_t g = 0; g < G; ++g) W[i * G + g] /= total;
        }
        return W;
    }
    static double loglik(const std::vector<double> &L, const std::vector<double> &pi) {
        const size_t G = pi.size();
        double sum = 0.0;
        for (size_t i = 0; i < L.size() / G; ++i) {
            double s = 0.0;
            for (size_t g = 0; g < G; ++g) s = std::exp(L[i * G + g]) * pi[g] + s;
            sum += std::log(s);
        }
        return sum;
    }
};

TEST(NormaliseRows, BitIdenticalToThePlainFormOnOrdinaryRows) {
    using korvat::detail::Normalise;
    const std::vector<double> pi{0.2, 0.5, 0.3};
    std::vector<double> L;
    for (int k = 0; k < 60; ++k) L.push_back(-40.0 + 45.0 * std::fabs(std::sin(1.7 * k + 0.3)));
    std::vector<double> F(L.size());
    for (size_t k = 0; k < L.size(); ++k) F[k] = std::exp(L[k]);
    for (int power : {1, 2, 3, 0})
        for (Normalise mode : {Normalise::unshifted, Normalise::unshifted_inf1, Normalise::plain}) {
            const std::vector<double> &in = mode == Normalise::plain ? F : L;
            std::vector<double> W(L.size());
            korvat::detail::normalise_rows(in.data(), L.size() / 3, 3, pi.data(), power, mode,
                                           W.data(), mode == Normalise::plain ? L.data() : nullptr);
            const std::vector<double> want = PlainForm::weights(mode, in, pi, power);
            for (size_t k = 0; k < W.size(); ++k)
                EXPECT_EQ(W[k], want[k]) << "mode " << int(mode) << " power " << power << " entry " << k;
        }
    EXPECT_EQ(korvat::detail::mixture_loglik(L.data(), L.size() / 3, 3, pi.data()),
              PlainForm::loglik(L, pi));
    EXPECT_EQ(korvat::detail::mixture_loglik_plain(F.data(), L.data(), L.size() / 3, 3, pi.data()),
              PlainForm::loglik(L, pi));
}

TEST(NormaliseRows, RowsThatUnderOrOverflowTakeTheShiftedForm) {
    using korvat::detail::Normalise;
    const std::vector<double> pi{0.2, 0.5, 0.3};
    struct Row {
        const char *what;
        std::vector<double> l;  // one row of log-densities
        double c;               // l + c is an ordinary row
        int power;
    };
    const std::vector<Row> rows{
        {"every term underflows", {-1000.0, -1001.5, -1003.0}, 1000.0, 1},
        {"subnormal total", {-740.0, -741.0, -745.0}, 740.0, 1},
        {"one term overflows", {800.0, 799.0, 790.0}, -800.0, 1},
        {"every term overflows", {760.0, 750.0, 740.0}, -750.0, 1},
        {"squared terms underflow", {-400.0, -401.0, -420.0}, 400.0, 2},
        {"a -inf term among underflowing ones", {-900.0, -HUGE_VAL, -901.0}, 900.0, 1},
    };
    for (const Row &r : rows) {
        std::vector<double> shifted(r.l);
        for (double &v : shifted) v += r.c;
        const std::vector<double> want = PlainForm::weights(Normalise::unshifted, shifted, pi, r.power);
        std::vector<double> F(3);
        for (size_t g = 0; g < 3; ++g) F[g] = std::exp(r.l[g]);
        for (Normalise mode : {Normalise::unshifted, Normalise::unshifted_inf1, Normalise::plain}) {
            // the FA form counts an overflowing term as 1.0: its total stays normal
            if (mode == Normalise::unshifted_inf1 && r.c < 0.0) continue;
            std::vector<double> W(3);
            korvat::detail::normalise_rows(mode == Normalise::plain ? F.data() : r.l.data(), 1, 3,
                                           pi.data(), r.power, mode, W.data(), r.l.data());
            for (size_t g = 0; g < 3; ++g)
                EXPECT_NEAR(W[g], want[g], 1e-12) << r.what << ", mode " << int(mode) << ", entry " << g;
        }
        if (r.power != 1) continue;
        const double want_ll = PlainForm::loglik(shifted, pi) - r.c;
        EXPECT_NEAR(korvat::detail::mixture_loglik(r.l.data(), 1, 3, pi.data()), want_ll,
                    1e-15 * std::fabs(want_ll)) << r.what;
        EXPECT_NEAR(korvat::detail::mixture_loglik_plain(F.data(), r.l.data(), 1, 3, pi.data()),
                    want_ll, 1e-15 * std::fabs(want_ll)) << r.what;
    }
    // no finite term to shift by: the plain result (uniform weights, log 0, NaN)
    const std::vector<double> none{-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
    std::vector<double> W(3);
    korvat::detail::normalise_rows(none.data(), 1, 3, pi.data(), 1, Normalise::unshifted, W.data());
    for (double w : W) EXPECT_EQ(w, 1.0 / 3.0);
    EXPECT_EQ(korvat::detail::mixture_loglik(none.data(), 1, 3, pi.data()), -HUGE_VAL);
    const std::vector<double> with_nan{-1000.0, kNaN, -1000.0};
    EXPECT_TRUE(std::isnan(korvat::detail::mixture_loglik(with_nan.data(), 1, 3, pi.data())));
    korvat::detail::normalise_rows(with_nan.data(), 1, 3, pi.data(), 1, Normalise::unshifted, W.data());
    for (double w : W) EXPECT_TRUE(std::isnan(w));
}

TEST(LogAdd, SumsOnTheLogScale) {
    EXPECT_NEAR(korvat::detail::log_add(std::log(0.25), std::log(0.5)), std::log(0.75), 1e-16);
    EXPECT_NEAR(korvat::detail::log_add(-2000.0, -2000.0), -2000.0 + std::log(2.0), 1e-12);
    EXPECT_EQ(korvat::detail::log_add(-5.0, -HUGE_VAL), -5.0);
    EXPECT_EQ(korvat::detail::log_add(-HUGE_VAL, -HUGE_VAL), -HUGE_VAL);
    EXPECT_EQ(korvat::detail::log_add(HUGE_VAL, 3.0), HUGE_VAL);
    EXPECT_TRUE(std::isnan(korvat::detail::log_add(kNaN, 3.0)));
    EXPECT_TRUE(std::isnan(korvat::detail::log_add(3.0, kNaN)));
}

// A stand-in iteration: the log-likelihood approaches 10 geometrically, the block
// table entries are doubled at each iteration, and a watched host vector of
// parameters is halved.  A spoiled iteration (0-based number `at`) leaves one value
// that is not finite in the block table, the watched vector or the log-likelihood.
struct StandIn {
    int iterations = 0;
    int loglik_calls = 0;
    std::vector<int> counters;
    std::vector<double> watched{1.0, 2.0, 3.0};
};

enum class Spoiled { block, watched, loglik };
struct Spoil {
    int at;
    Spoiled what;
    double value;
};

// A user interrupt taken inside iteration `at` (0-based), in the iteration after it has
// changed every parameter or in the log-likelihood that follows.
enum class Interrupted { iteration, loglik };
struct Interrupt {
    int at;
    Interrupted where;
};

void run_stand_in(std::vector<double> &trace, int max_iter, double tol, std::vector<double> &host,
                  int *n_filled, StandIn &s, int throw_at = -1, const Spoil *spoil = nullptr,
                  const Interrupt *interrupt = nullptr) {
    Driver d(trace.data(), max_iter, tol, n_filled);
    d.run([&](Driver &drv) {
        auto &tab = drv.blocks(host.data(), 2, 2);
        drv.watch(s.watched.data(), s.watched.size());
        double value = trace[2];
        drv.loop(
            [&](int counter) {
                if (s.iterations == throw_at) throw std::bad_alloc();
                s.counters.push_back(counter);
                for (int g = 0; g < 2; ++g)
                    for (int k = 0; k < 2; ++k) tab.table()[g][k] *= 2.0;
                for (double &w : s.watched) w *= 0.5;
                value = 10.0 - (10.0 - value) * 0.5;
                if (spoil != nullptr && spoil->at == s.iterations) {
                    if (spoil->what == Spoiled::block) tab.table()[1][0] = spoil->value;
                    if (spoil->what == Spoiled::watched) s.watched[2] = spoil->value;
                    if (spoil->what == Spoiled::loglik) value = spoil->value;
                }
                ++s.iterations;
                if (interrupt != nullptr && interrupt->at == s.iterations - 1 &&
                    interrupt->where == Interrupted::iteration)
                    throw korvat::detail::UserInterrupt{};
            },
            [&] {
                ++s.loglik_calls;
                if (interrupt != nullptr && interrupt->at == s.iterations - 1 &&
                    interrupt->where == Interrupted::loglik)
                    throw korvat::detail::UserInterrupt{};
                return value;
            });
    });
}

TEST(DriverLoop, LimitStopsAndCounts) {
    std::vector<double> trace(8, -1.0), host{1, 2, 3, 4};
    trace[0] = 1.0; trace[1] = 5.0; trace[2] = 7.0;
    int n_filled = 0;
    StandIn s;
    run_stand_in(trace, 8, 1e-300, host, &n_filled, s);
    EXPECT_EQ(s.iterations, 5);  // at most max_iter - 3
    EXPECT_EQ(n_filled, 8);
    EXPECT_EQ(s.counters.front(), 4);  // counter i + 2 starting from i = 2
    EXPECT_EQ(host, (std::vector<double>{32, 64, 96, 128}));
    EXPECT_DOUBLE_EQ(trace[7], 10.0 - 3.0 / 32.0);
}

TEST(DriverLoop, StoppingRuleAndShortLimits) {
    // the most negative int is R's NA: still no iteration and no write past the trace
    for (int max_iter : {std::numeric_limits<int>::min(), -5, 0, 3}) {
        std::vector<double> trace{1.0, 5.0, 7.0}, host{1, 2, 3, 4};
        int n_filled = 0;
        StandIn s;
        run_stand_in(trace, max_iter, 1e-6, host, &n_filled, s);
        EXPECT_EQ(s.iterations, 0);
        EXPECT_EQ(n_filled, 3);
        EXPECT_EQ(host, (std::vector<double>{1, 2, 3, 4}));
    }
    std::vector<double> trace(100, -1.0), host{1, 2, 3, 4};
    trace[0] = 1.0; trace[1] = 5.0; trace[2] = 7.0;
    int n_filled = 0;
    StandIn s;
    run_stand_in(trace, 100, 1e-3, host, &n_filled, s);
    // after k >= 2 iterations r = 10 - l[k - 1] = 3 * 2^-(k-1): stops once that is <= 1e-3
    EXPECT_EQ(s.iterations, 13);
    EXPECT_EQ(n_filled, 16);
    EXPECT_EQ(trace[16], -1.0);  // entries beyond are untouched
}

TEST(DriverLoop, FailedAllocationEndsCleanly) {
    std::vector<double> trace(10, -1.0), host{1, 2, 3, 4};
    trace[0] = 1.0; trace[1] = 5.0; trace[2] = 7.0;
    int n_filled = 0;
    StandIn s;
    run_stand_in(trace, 10, 1e-300, host, &n_filled, s, 2);
    EXPECT_EQ(s.iterations, 2);
    EXPECT_EQ(n_filled, 5);
    EXPECT_TRUE(std::isnan(trace[5]));
    EXPECT_EQ(host, (std::vector<double>{4, 8, 12, 16}));  // copied back
}

// An interrupt inside an iteration undoes it: the block tables are copied back and the
// watched parameters left as the last complete iteration made them, n_filled counts the
// complete iterations, +Inf marks the interrupt right after them, nothing beyond is
// written, and no further iteration runs.
TEST(DriverLoop, AnInterruptInsideAnIterationUndoesIt) {
    for (Interrupted where : {Interrupted::iteration, Interrupted::loglik})
        for (int at : {0, 1, 4}) {
            SCOPED_TRACE(::testing::Message() << int(where) << " at " << at);
            std::vector<double> trace(20, -1.0), host{1, 2, 3, 4};
            trace[0] = 1.0; trace[1] = 5.0; trace[2] = 7.0;
            int n_filled = 0;
            StandIn s;
            const Interrupt interrupt{at, where};
            run_stand_in(trace, 20, 1e-300, host, &n_filled, s, -1, nullptr, &interrupt);
            EXPECT_EQ(s.iterations, at + 1);
            EXPECT_EQ(n_filled, 3 + at);
            EXPECT_EQ(trace[n_filled], std::numeric_limits<double>::infinity());
            for (size_t k = size_t(n_filled) + 1; k < trace.size(); ++k) EXPECT_EQ(trace[k], -1.0);
            const double f = std::ldexp(1.0, at);
            EXPECT_EQ(host, (std::vector<double>{f, 2 * f, 3 * f, 4 * f}));
            EXPECT_EQ(s.watched, (std::vector<double>{1 / f, 2 / f, 3 / f}));
            if (at > 0) {
                EXPECT_DOUBLE_EQ(trace[n_filled - 1], 10.0 - 3.0 / f);
            }
        }
}

// Parameters or a log-likelihood that stop being finite end the run after that
// iteration: no log-likelihood is evaluated for non-finite parameters, n_filled counts
// the valid entries, a NaN marks the failure right after them, the blocks are copied
// back as the failed iteration left them, and nothing past the marker is written.
TEST(DriverLoop, NonFiniteParametersOrLogLikelihoodEndTheRun) {
    const double inf = std::numeric_limits<double>::infinity();
    for (Spoiled what : {Spoiled::block, Spoiled::watched, Spoiled::loglik})
        for (double v : {inf, -inf, kNaN})
            for (int at : {0, 3}) {
                std::vector<double> trace(20, -1.0), host{1, 2, 3, 4};
                trace[0] = 1.0; trace[1] = 5.0; trace[2] = 7.0;
                int n_filled = 0;
                StandIn s;
                const Spoil spoil{at, what, v};
                run_stand_in(trace, 20, 1e-300, host, &n_filled, s, -1, &spoil);
                SCOPED_TRACE(::testing::Message() << int(what) << " " << v << " at " << at);
                EXPECT_EQ(s.iterations, at + 1);
                EXPECT_EQ(s.loglik_calls, what == Spoiled::loglik ? at + 1 : at);
                EXPECT_EQ(n_filled, 3 + at);
                for (int k = 3; k < n_filled; ++k) EXPECT_TRUE(std::isfinite(trace[k])) << k;
                EXPECT_TRUE(std::isnan(trace[n_filled]));
                for (size_t k = size_t(n_filled) + 1; k < trace.size(); ++k) EXPECT_EQ(trace[k], -1.0);
                const double f = std::ldexp(1.0, at + 1);
                const double third = what == Spoiled::block ? v : 3 * f;
                EXPECT_EQ(host[0], f);
                if (std::isnan(third)) {
                    EXPECT_TRUE(std::isnan(host[2]));
                } else {
                    EXPECT_EQ(host[2], third);
                }
            }
}

// A start that is not finite runs no iteration at all; a run with no room for the
// marker (a trace of 3 entries) only counts.
TEST(DriverLoop, NonFiniteStartRunsNoIteration) {
    std::vector<double> trace(6, -1.0), host{1, kNaN, 3, 4};
    trace[0] = 1.0; trace[1] = 5.0; trace[2] = 7.0;
    int n_filled = 0;
    StandIn s;
    run_stand_in(trace, 6, 1e-300, host, &n_filled, s);
    EXPECT_EQ(s.iterations, 0);
    EXPECT_EQ(n_filled, 3);
    EXPECT_TRUE(std::isnan(trace[3]));
    EXPECT_EQ(trace[4], -1.0);
    std::vector<double> short_trace{1.0, 5.0, 7.0};
    StandIn t;
    t.watched[0] = std::numeric_limits<double>::infinity();
    std::vector<double> finite{1, 2, 3, 4};
    run_stand_in(short_trace, 3, 1e-300, finite, &n_filled, t);
    EXPECT_EQ(t.iterations, 0);
    EXPECT_EQ(n_filled, 3);
    EXPECT_EQ(short_trace, (std::vector<double>{1.0, 5.0, 7.0}));
}

}  // namespace
