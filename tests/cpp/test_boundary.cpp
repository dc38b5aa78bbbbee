// The host boundary under hostile input: every routine R reaches through .C (the five
// EM drivers and the four posterior routines) called with exactly sized heap vectors,
// optionally framed by sentinel guard zones, over a table of bad sizes, non-finite
// data, out-of-range labels, iteration limits, tolerances and weight exponents.
// Checked: nothing outside the vectors is written, read-only vectors stay as they
// were, and the results are the defined ones (n_filled, untouched vectors, the
// stopping rule at the place the loop ended).
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "korvat.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A host vector of exactly len elements in a heap block of len + 2 * guard elements;
// the guard zones on both sides hold a sentinel.  With guard = 0 the block is exactly
// the vector, so the sanitizer sees any access past either end.
template <class T>
class HostVector {
public:
    // Makes an empty vector that still owns a zero-length block, so data() gives a non-null
    // pointer. Host passes on this when it leaves the vectors a family does not take in their
    // default state.
    HostVector() : HostVector(0, 0) {}
    HostVector(size_t len, size_t guard)
        : len_(len), guard_(guard), block_(new T[len + 2 * guard]) {
        // The fill covers the payload as well as the guards. With len = 4 and guard = 16 the block
        // has 36 elements and the payload starts at index 16. Entries that Host does not set
        // later, such as those of z, therefore still hold the sentinel when the routine is called.
        for (size_t k = 0; k < len + 2 * guard; ++k) block_[k] = sentinel();
    }
    T *data() { return block_.get() + guard_; }
    const T *data() const { return block_.get() + guard_; }
    size_t size() const { return len_; }
    T &operator[](size_t k) { return data()[k]; }
    const T &operator[](size_t k) const { return data()[k]; }

    bool guards_intact() const {
        const T s = sentinel();
        // Checks the zone before the payload and the one after it in the same pass, by bytes, so
        // that a change of sign or of NaN payload counts as a write too. With guard = 0 the loop
        // is empty and the result is true.
        for (size_t k = 0; k < guard_; ++k)
            if (std::memcmp(&block_[k], &s, sizeof(T)) != 0 ||
                std::memcmp(&block_[guard_ + len_ + k], &s, sizeof(T)) != 0)
                return false;
        return true;
    }
    std::vector<T> snapshot() const { return std::vector<T>(data(), data() + len_); }
    // Bitwise equality with an earlier snapshot (a NaN equals the same NaN).
    bool same_as(const std::vector<T> &before) const {
        // The length test comes first so that memcmp does not read past the shorter block. An
        // empty vector is handled apart because data() of an empty std::vector may be null, which
        // memcmp does not accept even for zero bytes.
        return before.size() == len_ &&
               (len_ == 0 || std::memcmp(before.data(), data(), len_ * sizeof(T)) == 0);
    }

private:
    // The double sentinel is finite and far from the values the fixtures use, so both a NaN and an
    // ordinary result written over it show up. The int branch is chosen at compile time; another
    // element type would get the double converted to it.
    static T sentinel() {
        if constexpr (std::is_same_v<T, int>)
            return 0x5A5A5A5A;
        else
            return -7.25e300;
    }
    size_t len_, guard_;
    // Sole owner of the block, which makes a HostVector movable but not copyable. Host fills its
    // members by move assignment from temporaries, and Snapshot copies the contents out into
    // std::vector instead.
    std::unique_ptr<T[]> block_;
};

using DVec = HostVector<double>;
using IVec = HostVector<int>;

// Decides which vectors Host allocates and which routine it calls. MS and MSr take the same
// vectors and share one posterior routine; they differ in the driver alone.
enum class Family { GH, MS, MSr, Blended, FA };

const char *family_name(Family f) {
    switch (f) {
    case Family::GH: return "GH";
    case Family::MS: return "MS";
    case Family::MSr: return "MSr";
    case Family::Blended: return "Blended";
    case Family::FA: return "FA";
    }
    return "?";
}

// The kinds of observation matrix. All of them begin as the same finite pattern, which the Host
// constructor then overwrites or scales, so a case differs from the plain one just in the entries
// named there.
enum class Data { finite, one_nan, all_nan, one_inf, minus_inf, constant, huge };
// The kinds of label vector. In the host's coding 0 marks an unlabelled row, 1 to G name a
// component, and INT_MIN is R's integer NA.
enum class Labels { none, all_na, mixed, all_last, all_beyond, all_labelled };
// Starting parameters from the host: sensible, or degenerate in one respect.
enum class Start { plain, scale_zero, pi_zero, omega_negative, params_nan, order_huge };

// One row of the table. base() fills it by position, so a new or moved field has to be matched
// there, or values land silently in a neighbouring field of a compatible type.
struct Case {
    std::string name;
    int n, p, G, q;
    int max_iter;
    double tol;
    int power;
    double t0, t1, t2;  // trace entries from the host
    Data data;
    Labels labels;
    Start start;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it a
// failure message would show the raw bytes of the struct instead of the case name.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// A valid small fit that each hostile case changes in one or two places.
Case base(const std::string &name) {
    // The trace 0, 1, 3 is chosen so that the first stopping test lets the loop run: d = 2, a = 2,
    // and 2 / (1 - 2) = -2 is negative, so aitken() gives 1.0, which is above tol = 1e-6. With
    // max_iter = 6 there is room for three more entries.
    return Case{name, 8, 2, 2, 1, 6, 1e-6, 1, 0.0, 1.0, 3.0, Data::finite, Labels::none, Start::plain};
}

// Applies the change to a private copy of the base case, so the entries of the table do not
// influence one another and whatever a lambda leaves alone keeps its base value.
template <class F>
Case with(const std::string &name, F change) {
    Case c = base(name);
    change(c);
    return c;
}

// The names become part of the GoogleTest test names, so they must be unique and made of letters,
// digits and underscores; a duplicate or another character aborts the registration of the suite.
std::vector<Case> cases() {
    return {
        base("plain"),
        with("n_zero", [](Case &c) { c.n = 0; }),
        with("n_negative", [](Case &c) { c.n = -1; }),
        with("n_int_min", [](Case &c) { c.n = INT_MIN; }),
        with("p_zero", [](Case &c) { c.p = 0; }),
        with("p_negative", [](Case &c) { c.p = -3; }),
        with("G_zero", [](Case &c) { c.G = 0; }),
        with("G_negative", [](Case &c) { c.G = -2; }),
        with("G_int_min", [](Case &c) { c.G = INT_MIN; }),
        with("all_sizes_zero", [](Case &c) { c.n = c.p = c.G = 0; }),
        with("G_above_n", [](Case &c) { c.n = 3; c.G = 5; }),
        with("G_many", [](Case &c) { c.G = 40; c.labels = Labels::mixed; }),
        with("n_one", [](Case &c) { c.n = 1; }),
        with("p_above_n", [](Case &c) { c.n = 3; c.p = 5; c.q = 4; }),
        with("wider", [](Case &c) { c.n = 20; c.p = 6; c.G = 3; c.q = 2; c.tol = -1.0; }),
        with("p_one", [](Case &c) { c.p = 1; }),
        with("G_one", [](Case &c) { c.G = 1; }),
        with("p_one_G_one_n_one", [](Case &c) { c.n = 1; c.p = 1; c.G = 1; }),
        with("q_zero", [](Case &c) { c.q = 0; }),
        with("q_negative", [](Case &c) { c.q = INT_MIN; }),
        with("q_above_p", [](Case &c) { c.q = 3; }),
        with("q_equal_p", [](Case &c) { c.q = 2; }),
        with("data_one_nan", [](Case &c) { c.data = Data::one_nan; }),
        with("data_all_nan", [](Case &c) { c.data = Data::all_nan; }),
        with("data_one_inf", [](Case &c) { c.data = Data::one_inf; }),
        with("data_minus_inf", [](Case &c) { c.data = Data::minus_inf; }),
        with("data_constant", [](Case &c) { c.data = Data::constant; }),
        with("data_huge", [](Case &c) { c.data = Data::huge; }),
        with("labels_na", [](Case &c) { c.labels = Labels::all_na; }),
        with("labels_mixed", [](Case &c) { c.labels = Labels::mixed; }),
        with("labels_last", [](Case &c) { c.labels = Labels::all_last; }),
        with("labels_beyond_G", [](Case &c) { c.labels = Labels::all_beyond; }),
        with("labels_all", [](Case &c) { c.labels = Labels::all_labelled; }),
        with("labels_mixed_G_above_n", [](Case &c) { c.n = 3; c.G = 4; c.labels = Labels::mixed; }),
        with("max_iter_int_min", [](Case &c) { c.max_iter = INT_MIN; }),
        with("max_iter_negative", [](Case &c) { c.max_iter = -1; }),
        with("max_iter_zero", [](Case &c) { c.max_iter = 0; }),
        with("max_iter_three", [](Case &c) { c.max_iter = 3; }),
        with("max_iter_four", [](Case &c) { c.max_iter = 4; }),
        with("max_iter_int_max_stops_at_once", [](Case &c) { c.max_iter = INT_MAX; c.t2 = c.t1 = c.t0; }),
        with("max_iter_int_max_tol_inf", [](Case &c) { c.max_iter = INT_MAX; c.tol = kInf; }),
        with("max_iter_large_nan_data", [](Case &c) {
            // 1 << 16 is the largest limit for which Host still allocates the whole trace; one
            // more would give 3 entries. A tolerance of -1 keeps the stopping rule from ending the
            // run for a numeric quantity, since aitken() returns no negative value.
            c.max_iter = 1 << 16; c.tol = -1.0; c.data = Data::all_nan;
        }),
        with("tol_nan", [](Case &c) { c.tol = kNaN; }),
        with("tol_negative", [](Case &c) { c.tol = -1.0; }),
        with("tol_minus_inf", [](Case &c) { c.tol = -kInf; c.max_iter = 5; }),
        with("tol_zero", [](Case &c) { c.tol = 0.0; }),
        with("trace_equal", [](Case &c) { c.t0 = c.t1 = c.t2 = -10.0; }),
        with("trace_nan", [](Case &c) { c.t2 = kNaN; }),
        with("trace_inf", [](Case &c) { c.t0 = c.t1 = c.t2 = -kInf; }),
        with("trace_falling", [](Case &c) { c.t0 = 0.0; c.t1 = 1.0; c.t2 = 0.5; }),
        with("power_zero", [](Case &c) { c.power = 0; }),
        with("power_negative", [](Case &c) { c.power = -1; }),
        with("power_int_min", [](Case &c) { c.power = INT_MIN; c.max_iter = 5; }),
        with("power_large", [](Case &c) { c.power = 50; }),
        with("power_int_max", [](Case &c) { c.power = INT_MAX; c.max_iter = 5; }),
        with("nan_data_negative_tol", [](Case &c) { c.data = Data::one_nan; c.tol = -1.0; }),
        with("long_run", [](Case &c) { c.tol = -1.0; c.max_iter = 40; c.labels = Labels::mixed; }),
        with("n_past_row_block", [](Case &c) { c.n = 4097; c.max_iter = 4; }),
        with("start_scale_zero", [](Case &c) { c.start = Start::scale_zero; }),
        with("start_pi_zero", [](Case &c) { c.start = Start::pi_zero; }),
        with("start_omega_negative", [](Case &c) { c.start = Start::omega_negative; }),
        with("start_nan", [](Case &c) { c.start = Start::params_nan; }),
        with("start_order_huge", [](Case &c) { c.start = Start::order_huge; }),
        with("everything_hostile", [](Case &c) {
            // Here q keeps its base value 1, which equals p, so the sizes are valid for FA too and
            // each driver gets past the size test with the bad data.
            c.n = 3; c.p = 1; c.G = 4; c.data = Data::one_inf; c.labels = Labels::mixed;
            c.power = -3; c.tol = -1.0; c.max_iter = 7;
        }),
    };
}

// Turns a host size into an element count: 8 gives 8, while 0, -1 and INT_MIN give 0. Testing the
// sign before the cast matters because a negative value cast to size_t would become an enormous
// allocation.
size_t len(long long v) { return v > 0 ? static_cast<size_t>(v) : 0; }

// The Aitken stopping quantity, written out from its definition.
double aitken(const double *l, size_t i) {
    // Reads l[i - 2] to l[i], so i must be at least 2. Three equal entries give 0 / 0, and the NaN
    // passes through to the result; two infinities of the same sign do likewise through their
    // difference.
    const double d = l[i] - l[i - 1];
    const double a = d / (l[i - 1] - l[i - 2]);
    // The form (d / (1 - a) + l) - l is not shortened to d / (1 - a), since the addition rounds
    // and the two can differ for a large l. For the trace 0, 1, 1.5 it gives a = 0.5 and r = 1.
    const double r = (d / (1.0 - a) + l[i - 1]) - l[i - 1];
    // A negative estimate is replaced by 1.0, which means "go on" for a small tolerance. The
    // falling trace 0, 1, 0.5 gives r of about -0.33 and so 1.0. A NaN fails the comparison and is
    // returned as it is.
    return r < 0.0 ? 1.0 : r;
}

// Every vector any of the routines takes, sized exactly as the family documents it for
// the case's sizes (negative sizes count as 0 elements); vectors a family does not take
// stay empty.
struct Host {
    DVec mu, alpha, phi, sigma, ol, ol_ms, gamma, ol_gh, blend, pi, loadings, psi, x, trace,
        tol, z;
    IVec n, p, G, q, max_iter, power, labels, n_filled;

    Host(Family f, const Case &c, size_t guard) {
        // The vectors are sized from these clamped counts, while the scalars below carry the raw
        // values. A driver that used a negative size without testing it would thus meet empty
        // vectors.
        const size_t nn = len(c.n), pp = len(c.p), GG = len(c.G), qq = len(c.q);
        auto d = [&](size_t k) { return DVec(k, guard); };
        auto i = [&](size_t k) { return IVec(k, guard); };
        n = i(1), p = i(1), G = i(1), q = i(1), max_iter = i(1), power = i(1), n_filled = i(1);
        // n_filled starts at -77, a value no outcome allows, so the count read after the call can
        // only have come from the driver.
        n[0] = c.n, p[0] = c.p, G[0] = c.G, q[0] = c.q, max_iter[0] = c.max_iter,
        power[0] = c.power, n_filled[0] = -77;
        tol = d(1), tol[0] = c.tol;
        // The trace must hold max(max_iter, 3) entries; a case with a huge limit must stop
        // at the first test, and then exactly 3 entries are all the driver may touch.
        const size_t tl = c.max_iter > 3 && c.max_iter <= (1 << 16) ? size_t(c.max_iter) : 3;
        // A limit of 6 gives 6 entries, while -1, 3 and INT_MAX all give 3. Three is the least
        // possible because the host's own entries are stored next.
        trace = d(tl);
        trace[0] = c.t0, trace[1] = c.t1, trace[2] = c.t2;
        // Marks the entries the driver has not reached. The tests compare with this exact
        // constant, so the literal has to stay the same in all three places.
        for (size_t k = 3; k < tl; ++k) trace[k] = -12345.678;
        x = d(nn * pp);
        // Column-major storage, as R keeps a matrix: row r of column j is at j * n + r. Odd rows
        // are shifted by 3, which gives two groups, and the sine terms add a fixed spread, so
        // every run sees the same data.
        for (size_t r = 0; r < nn; ++r)
            for (size_t j = 0; j < pp; ++j)
                x[j * nn + r] = (r % 2 ? 3.0 : 0.0) + 0.7 * std::sin(1.3 * r + 0.7 * j + 0.11 * r * j);
        switch (c.data) {
        case Data::finite: break;
        // The size test keeps an empty matrix from being indexed. In the base case x has 16
        // entries and x[8] is replaced, which is row 0 of column 1; the other seven rows stay
        // finite.
        case Data::one_nan: if (x.size()) x[x.size() / 2] = kNaN; break;
        case Data::all_nan: for (size_t k = 0; k < x.size(); ++k) x[k] = kNaN; break;
        case Data::one_inf: if (x.size()) x[0] = kInf; break;
        case Data::minus_inf: for (size_t k = 0; k < x.size(); k += 3) x[k] = -kInf; break;
        case Data::constant: for (size_t k = 0; k < x.size(); ++k) x[k] = 2.5; break;
        // The entries stay finite, at most about 3.7e300, but their squares overflow a double.
        case Data::huge: for (size_t k = 0; k < x.size(); ++k) x[k] *= 1e300; break;
        }
        labels = i(nn);
        for (size_t r = 0; r < nn; ++r) {
            const int g = c.G;
            switch (c.labels) {
            case Labels::none: labels[r] = 0; break;
            case Labels::all_na: labels[r] = INT_MIN; break;
            case Labels::mixed: {
                // Runs through NA, a negative label, unlabelled, the first and last component, one
                // beyond the last, and the largest int. A case needs 7 rows to meet them all; with
                // n = 8, row 7 starts again at INT_MIN. g + 1 does not overflow because no case
                // sets G to INT_MAX.
                const int pick[] = {INT_MIN, -1, 0, 1, g, g + 1, INT_MAX};
                labels[r] = pick[r % 7];
                break;
            }
            case Labels::all_last: labels[r] = g; break;
            case Labels::all_beyond: labels[r] = g + 1; break;
            // Labels go round the components from 1, so G = 2 gives 1, 2, 1, 2. The test g > 0
            // comes first because a zero G would make the remainder a division by zero.
            case Labels::all_labelled: labels[r] = g > 0 ? int(r % size_t(g)) + 1 : 1; break;
            }
        }
        pi = d(GG);
        for (size_t g = 0; g < GG; ++g) pi[g] = 1.0 / double(GG);
        // These three families describe the scale by an orientation matrix gamma and one phi per
        // dimension, and they have an (omega, lambda) pair per dimension. The other two use a full
        // sigma and one pair per component.
        const bool rotated = f == Family::MS || f == Family::MSr || f == Family::Blended;
        mu = d(GG * pp), alpha = d(GG * pp);
        for (size_t g = 0; g < GG; ++g)
            for (size_t j = 0; j < pp; ++j) {
                // Odd components start at 3, the shift given to the odd rows of x, and even ones
                // near 0. The small term in g keeps components apart when there are many, as with
                // G = 40.
                mu[g * pp + j] = (g % 2 ? 3.0 : 0.0) + 0.05 * double(g);
                alpha[g * pp + j] = 0.1;
            }
        if (rotated) {
            phi = d(GG * pp), ol_ms = d(GG * 2 * pp), gamma = d(GG * pp * pp);
            for (size_t g = 0; g < GG; ++g)
                for (size_t j = 0; j < pp; ++j) {
                    phi[g * pp + j] = 1.0;
                    // Pairs are interleaved, omega at the even and lambda at the odd offsets, with
                    // 2 p entries per component. degrade() and target_entry() rely on this layout.
                    ol_ms[g * 2 * pp + 2 * j] = 1.0;
                    ol_ms[g * 2 * pp + 2 * j + 1] = 1.2;
                    for (size_t k = 0; k < pp; ++k) gamma[g * pp * pp + k * pp + j] = j == k;
                }
        }
        if (f == Family::Blended) {
            ol_gh = d(2 * GG), blend = d(2 * GG);
            for (size_t g = 0; g < GG; ++g) {
                ol_gh[2 * g] = 1.0, ol_gh[2 * g + 1] = 0.5;
                blend[2 * g] = 0.5, blend[2 * g + 1] = 0.5;
            }
        }
        if (f == Family::GH || f == Family::FA) {
            sigma = d(GG * pp * pp), ol = d(2 * GG);
            for (size_t g = 0; g < GG; ++g) {
                ol[2 * g] = 1.0, ol[2 * g + 1] = 0.5;
                // An identity matrix per component. For FA it is a first filling that the block
                // below replaces by the matrix belonging to its loadings.
                for (size_t j = 0; j < pp; ++j)
                    for (size_t k = 0; k < pp; ++k) sigma[g * pp * pp + k * pp + j] = j == k;
            }
        }
        if (f == Family::FA) {
            // Sigma = L L' + Psi with loadings entry (i, j) at i q + j and Psi = 0.5 I.
            loadings = d(GG * pp * qq), psi = d(GG * pp * pp);
            for (size_t g = 0; g < GG; ++g) {
                double *L = loadings.data() + g * pp * qq;
                for (size_t a = 0; a < pp; ++a)
                    for (size_t b = 0; b < qq; ++b) L[a * qq + b] = 0.3 + 0.1 * double((a + b) % 3);
                for (size_t a = 0; a < pp; ++a)
                    for (size_t b = 0; b < pp; ++b) {
                        double s = 0.0;
                        for (size_t k = 0; k < qq; ++k) s += L[a * qq + k] * L[b * qq + k];
                        psi[g * pp * pp + b * pp + a] = a == b ? 0.5 : 0.0;
                        // Builds the scale from the same loadings and variances the driver
                        // receives, so the start is consistent. With p = 2 and q = 1 the loadings
                        // are 0.3 and 0.4, and sigma has 0.59 and 0.66 on the diagonal and 0.12
                        // off it. With no factors it is 0.5 I.
                        sigma[g * pp * pp + b * pp + a] = s + (a == b ? 0.5 : 0.0);
                    }
            }
        }
        z = d(nn * GG);
        // Must come last, since it overwrites blocks that the code above fills with sensible
        // values.
        degrade(c.start);
    }

    void degrade(Start start) {
        // Sets every step-th entry from a given offset. On the interleaved pairs, (0, 2) reaches
        // the omegas and (1, 2) the lambdas. A vector the family does not take has size 0, so the
        // loop does nothing and no test of the family is needed.
        auto fill = [](DVec &v, size_t from, size_t step, double value) {
            for (size_t k = from; k < v.size(); k += step) v[k] = value;
        };
        switch (start) {
        case Start::plain: break;
        case Start::scale_zero:
            fill(sigma, 0, 1, 0.0), fill(psi, 0, 1, 0.0), fill(loadings, 0, 1, 0.0);
            fill(phi, 0, 1, 0.0), fill(gamma, 0, 1, 0.0);
            break;
        case Start::pi_zero:
            fill(pi, 0, 1, 0.0);
            // The weights still sum to 1, with all the mass on the last component; when G = 1 this
            // leaves the plain start.
            if (pi.size()) pi[pi.size() - 1] = 1.0;
            break;
        case Start::omega_negative:
            fill(ol, 0, 2, -1.0), fill(ol_ms, 0, 2, -1.0), fill(ol_gh, 0, 2, -1.0);
            break;
        case Start::params_nan:
            fill(mu, 0, 1, kNaN), fill(ol, 1, 2, kNaN), fill(ol_ms, 1, 2, kNaN),
                fill(blend, 0, 1, kNaN);
            break;
        case Start::order_huge:  // GIG indices near the largest order K_nu is evaluated at
            fill(ol, 1, 2, 0x1p29), fill(ol_ms, 1, 2, 0x1p29), fill(ol_gh, 1, 2, 0x1p29);
            break;
        }
    }

    std::vector<DVec *> doubles() {
        // The order is shared with double_names and with Snapshot::d, and the driver test picks
        // the trace as d[13]. Adding or moving a vector means changing all of these together.
        return {&mu, &alpha, &phi, &sigma, &ol, &ol_ms, &gamma, &ol_gh, &blend,
                &pi, &loadings, &psi, &x, &trace, &tol, &z};
    }
    std::vector<IVec *> ints() { return {&n, &p, &G, &q, &max_iter, &power, &labels, &n_filled}; }

    // All arguments are bare pointers, scalars included, as .C passes them. The order differs
    // between families (GH takes alpha second, MS takes phi there), and swapping two pointers of
    // the same type would still compile, so check each list against the declaration in korvat.h.
    void fit(Family f) {
        switch (f) {
        case Family::GH:
            EMstepGH(mu.data(), alpha.data(), sigma.data(), ol.data(), n.data(), p.data(),
                     G.data(), trace.data(), max_iter.data(), tol.data(), labels.data(),
                     pi.data(), power.data(), x.data(), n_filled.data());
            break;
        case Family::MS:
        case Family::MSr:
            (f == Family::MS ? EMstepMS : EMstepSr)(
                mu.data(), phi.data(), alpha.data(), ol_ms.data(), gamma.data(), x.data(),
                trace.data(), max_iter.data(), n.data(), p.data(), G.data(), tol.data(),
                labels.data(), pi.data(), power.data(), n_filled.data());
            break;
        case Family::Blended:
            EMstep(mu.data(), phi.data(), alpha.data(), ol_ms.data(), gamma.data(), ol_gh.data(),
                   blend.data(), x.data(), trace.data(), max_iter.data(), n.data(), p.data(),
                   G.data(), tol.data(), labels.data(), power.data(), pi.data(),
                   n_filled.data());
            break;
        case Family::FA:
            EMstepFA(mu.data(), alpha.data(), sigma.data(), ol.data(), n.data(), p.data(),
                     G.data(), trace.data(), max_iter.data(), tol.data(), labels.data(),
                     pi.data(), loadings.data(), psi.data(), q.data(), power.data(), x.data(),
                     n_filled.data());
            break;
        }
    }

    // Takes the parameters as they stand and passes z as the output vector. It needs no labels,
    // tolerance or trace, and for FA it passes sigma without the loadings or psi.
    void posterior_of(Family f) {
        switch (f) {
        case Family::GH:
            posteriorGH(mu.data(), alpha.data(), sigma.data(), ol.data(), n.data(), p.data(),
                        G.data(), pi.data(), x.data(), z.data());
            break;
        case Family::MS:
        case Family::MSr:
            posteriorMS(mu.data(), phi.data(), alpha.data(), ol_ms.data(), gamma.data(), n.data(),
                        p.data(), G.data(), pi.data(), x.data(), z.data());
            break;
        case Family::Blended:
            posterior(mu.data(), phi.data(), alpha.data(), ol_ms.data(), gamma.data(),
                      ol_gh.data(), blend.data(), n.data(), p.data(), G.data(), pi.data(),
                      x.data(), z.data());
            break;
        case Family::FA:
            posteriorFA(mu.data(), alpha.data(), sigma.data(), ol.data(), n.data(), p.data(),
                        G.data(), pi.data(), x.data(), z.data());
            break;
        }
    }
};

// Copies every vector, including those the family does not use, so that a later comparison covers
// inputs and outputs alike. It has to be taken after the last change to the host and before the
// call under test.
struct Snapshot {
    std::vector<std::vector<double>> d;
    std::vector<std::vector<int>> i;
    explicit Snapshot(Host &h) {
        for (DVec *v : h.doubles()) d.push_back(v->snapshot());
        for (IVec *v : h.ints()) i.push_back(v->snapshot());
    }
};

const char *double_names[] = {"mu", "alpha", "phi", "sigma", "ol", "ol_ms", "gamma", "ol_gh",
                              "blend", "pi", "loadings", "psi", "x", "trace", "tol", "z"};
const char *int_names[] = {"n", "p", "G", "q", "max_iter", "power", "labels", "n_filled"};

// Uses EXPECT rather than ASSERT so that one run reports each damaged vector by name. In the
// unguarded runs this passes trivially, and finding a stray access is left to the sanitizer.
void expect_guards(Host &h) {
    const auto ds = h.doubles();
    for (size_t k = 0; k < ds.size(); ++k)
        EXPECT_TRUE(ds[k]->guards_intact()) << "write outside " << double_names[k];
    const auto is = h.ints();
    for (size_t k = 0; k < is.size(); ++k)
        EXPECT_TRUE(is[k]->guards_intact()) << "write outside " << int_names[k];
}

// Every vector except those named in `changing` is bitwise as it was.
void expect_untouched(Host &h, const Snapshot &s, const std::vector<std::string> &changing) {
    auto skip = [&](const char *name) {
        return std::find(changing.begin(), changing.end(), name) != changing.end();
    };
    const auto ds = h.doubles();
    for (size_t k = 0; k < ds.size(); ++k)
        if (!skip(double_names[k])) {
            EXPECT_TRUE(ds[k]->same_as(s.d[k])) << double_names[k] << " changed";
        }
    const auto is = h.ints();
    for (size_t k = 0; k < is.size(); ++k)
        if (!skip(int_names[k])) {
            EXPECT_TRUE(is[k]->same_as(s.i[k])) << int_names[k] << " changed";
        }
}

bool sizes_valid(Family f, const Case &c) {
    const bool ok = c.n >= 1 && c.p >= 1 && c.G >= 1;
    // q counts for FA alone. The case q_above_p (q = 3, p = 2) is therefore invalid for FA, while
    // the other drivers, which do not take q, are expected to run it.
    return f == Family::FA ? ok && c.q >= 1 && c.q <= c.p : ok;
}

using Param = std::tuple<Family, Case, size_t>;

class Boundary : public ::testing::TestWithParam<Param> {};

TEST_P(Boundary, DriverStaysInsideItsVectorsAndEndsAsDefined) {
    const auto &[f, c, guard] = GetParam();
    Host h(f, c, guard);
    const Snapshot before(h);
    const double host_trace[3] = {c.t0, c.t1, c.t2};
    // Written as a negated "greater than" so that a NaN on either side counts as stopping, which
    // "<= tol" would not do. With max_iter <= 3 the host's three entries already fill the limit.
    const bool stops_at_once = c.max_iter <= 3 || !(aitken(host_trace, 2) > c.tol);
    if (c.max_iter > (1 << 16)) {
        // An assertion that ends the test before the driver is called: such a case has 3 trace
        // entries, and a loop that went on would write behind them.
        ASSERT_TRUE(stops_at_once) << "fixture: trace too short";
    }

    h.fit(f);

    expect_guards(h);
    if (!sizes_valid(f, c) || stops_at_once) {
        // No iteration: n_filled = 3 and every other vector as it was (blocks copied back).
        EXPECT_EQ(h.n_filled[0], 3);
        expect_untouched(h, before, {"n_filled"});
        return;
    }
    expect_untouched(h, before,
                     {"n_filled", "trace", "mu", "alpha", "phi", "sigma", "ol", "ol_ms", "gamma",
                      "ol_gh", "blend", "pi", "loadings", "psi"});
    const int filled = h.n_filled[0];
    // Both bounds are asserted before the count is used as an index. The untouched -77 would turn
    // into a huge size_t. From here on max_iter lies between 4 and 1 << 16, so the trace has
    // exactly max_iter entries.
    ASSERT_GE(filled, 3);
    ASSERT_LE(filled, c.max_iter);
    const size_t nf = size_t(filled);
    // Element 13 of the snapshot is the trace, by its place in doubles().
    EXPECT_EQ(std::memcmp(h.trace.data(), before.d[13].data(), 3 * sizeof(double)), 0)
        << "host trace entries overwritten";
    // Every entry the driver counts is a finite log-likelihood; a run that failed (a
    // parameter or log-likelihood that is not finite) leaves a NaN right after them.
    for (size_t k = 3; k < nf; ++k) EXPECT_TRUE(std::isfinite(h.trace[k])) << "entry " << k;
    // The bound is tested first because a run that fills the whole trace has no entry after the
    // last one. With 6 entries and filled = 5, a NaN in trace[5] means failure, and the loop below
    // then starts at 6 so that it does not take the marker for a stray write.
    const bool failed = nf < h.trace.size() && std::isnan(h.trace[nf]);
    for (size_t k = nf + (failed ? 1 : 0); k < h.trace.size(); ++k)
        EXPECT_EQ(h.trace[k], -12345.678) << "entry " << k << " beyond n_filled written";
    if (c.start == Start::params_nan) {
        EXPECT_TRUE(failed && filled == 3) << "a start that is not finite runs no iteration";
    }
    // A failed run ends for a reason of its own, so neither the iteration limit nor the stopping
    // rule need hold at its last entry.
    if (failed) return;
    ASSERT_GE(filled, 4) << "the first stopping test passes, so one iteration runs";
    // The loop ended either at the iteration limit or because the stopping rule held at
    // the last filled entry.
    if (filled < c.max_iter) {
        // Expecting "not greater" accepts a NaN quantity as a stop, in line with stops_at_once.
        // The index nf - 1 is at least 3, so the two earlier entries aitken() reads exist.
        EXPECT_FALSE(aitken(h.trace.data(), nf - 1) > c.tol);
    }
}

TEST_P(Boundary, PosteriorStaysInsideItsVectors) {
    const auto &[f, c, guard] = GetParam();
    Host h(f, c, guard);
    const Snapshot before(h);

    h.posterior_of(f);

    expect_guards(h);
    // Passing GH leaves out the test of q. An FA case with q = 0 is thus rejected by the driver
    // but still has its posterior computed here, from sigma = 0.5 I.
    if (!sizes_valid(Family::GH, c)) {  // the posterior takes no q
        expect_untouched(h, before, {});
        return;
    }
    expect_untouched(h, before, {"z"});
    const size_t nn = size_t(c.n), GG = size_t(c.G), pp = size_t(c.p);
    for (size_t r = 0; r < nn; ++r) {
        bool finite = true;
        for (size_t j = 0; j < pp; ++j) finite = finite && std::isfinite(h.x[j * nn + r]);
        // The checks on probabilities apply to rows with finite data under a plain start. One bad
        // row does not excuse the rest: with one_nan in the base case row 0 is skipped and rows 1
        // to 7 must still be proper. For the skipped rows the guards and the untouched inputs are
        // all that is checked.
        if (!finite || c.data == Data::huge || c.start != Start::plain) continue;
        double s = 0.0;
        for (size_t g = 0; g < GG; ++g) {
            const double w = h.z[g * nn + r];
            // z is stored by columns, one per component. A NaN fails both comparisons, so it is
            // reported here as well.
            EXPECT_TRUE(w >= 0.0 && w <= 1.0) << "z[" << r << ", " << g << "] = " << w;
            s += w;
        }
        EXPECT_NEAR(s, 1.0, 1e-12) << "row " << r;
    }
}

// Orders far above those of a sensible fit: K_nu(x) is 0.0 wherever it is not a normal
// double, and the values that are normal keep the recurrence
// K_(nu+1)(x) = K_(nu-1)(x) + (2 nu / x) K_nu(x).
TEST(LargeOrder, BesselOutsideTheDoubleRangeIsZeroAndInsideKeepsTheRecurrence) {
    auto k = [](double x, double nu, int scaled) {
        // Starts at -1, which K_nu cannot take, so a call that left the result unwritten fails
        // both the test for 0 and the one for a positive value.
        double out = -1.0, seq = 0.0;
        BesselK(x, 1, nu, scaled, 1, &out, &seq);
        return out;
    };
    // All these values overflow. The mildest pair, nu = 2000 and x = 50, has log K of about 6760,
    // while the largest double has a log of about 709.8; the factor e^x adds just 50 to that.
    for (double nu : {0x1p29, 1e8, 2e3})
        for (double x : {1e-3, 1.0, 50.0}) {
            EXPECT_EQ(k(x, nu, 0), 0.0) << nu << " " << x;
            EXPECT_EQ(k(x, nu, 1), 0.0) << nu << " " << x;
        }
    for (double nu : {1500.0, 2.5e4})
        for (int scaled : {0, 1}) {
            // where log K_nu(x) (near x = 0.66 nu) or log(e^x K_nu(x)) (about nu^2 / 2x) is moderate
            const double x = scaled ? nu * nu / 600.0 : 0.66 * nu;
            const double lo = k(x, nu - 1, scaled), mid = k(x, nu, scaled), hi = k(x, nu + 1, scaled);
            ASSERT_GT(mid, 0.0) << nu;
            // Dividing by the right-hand side makes 1e-12 a relative tolerance, which is needed
            // because the values differ by many orders of magnitude. The assertion before it rules
            // out a pass or a 0 / 0 based on values set to zero.
            EXPECT_NEAR(hi / (lo + (2.0 * nu / x) * mid), 1.0, 1e-12) << nu << " " << scaled;
        }
}

std::string param_name(const ::testing::TestParamInfo<Param> &info) {
    const auto &[f, c, guard] = info.param;
    // Joins family, case and guard mode, for example GH_plain_exact, so each combination gets a
    // name of its own.
    return std::string(family_name(f)) + "_" + c.name + (guard ? "_guarded" : "_exact");
}

// Every case runs for each family twice: with guard 0, where a sanitizer sees any access past the
// block, and with 16 sentinel elements on each side, which show nearby writes even without a
// sanitizer.
INSTANTIATE_TEST_SUITE_P(HostileInput, Boundary,
                         ::testing::Combine(::testing::Values(Family::GH, Family::MS, Family::MSr,
                                                              Family::Blended, Family::FA),
                                            ::testing::ValuesIn(cases()),
                                            ::testing::Values(size_t(0), size_t(16))),
                         param_name);


// A start with one value that is not finite, in a scale matrix (sigma; phi, one scale
// per dimension), an orientation, the error variances (psi, stored as a diagonal
// matrix) or an (omega, lambda) pair, for p = 3, 5 and 10: the driver runs no
// iteration, leaves the failure marker (n_filled = 3, trace[3] NaN) and changes
// nothing else; the blocks come back exactly as they went in.
enum class Target { scale_diagonal, scale_off_diagonal, orientation_diagonal,
                    orientation_off_diagonal, psi_diagonal, psi_off_diagonal, omega, lambda,
                    gh_part_omega, gh_part_lambda };

const char *target_name(Target t) {
    switch (t) {
    case Target::scale_diagonal: return "scale_diagonal";
    case Target::scale_off_diagonal: return "scale_off_diagonal";
    case Target::orientation_diagonal: return "orientation_diagonal";
    case Target::orientation_off_diagonal: return "orientation_off_diagonal";
    case Target::psi_diagonal: return "psi_diagonal";
    case Target::psi_off_diagonal: return "psi_off_diagonal";
    case Target::omega: return "omega";
    case Target::lambda: return "lambda";
    case Target::gh_part_omega: return "gh_part_omega";
    case Target::gh_part_lambda: return "gh_part_lambda";
    }
    return "?";
}

// One replacement of a single start value. The target must exist for the family, since
// target_entry() indexes the vector without testing its size; non_finite_starts() makes just such
// pairs.
struct NonFiniteStart {
    Family family;
    int p;
    Target target;
    double value;
};

std::vector<NonFiniteStart> non_finite_starts() {
    std::vector<NonFiniteStart> out;
    // Yields 4 targets for GH, 5 each for MS and MSr, 7 for Blended and 6 for FA, 27 in all; with
    // three sizes and three values that makes 243 cases.
    for (Family f : {Family::GH, Family::MS, Family::MSr, Family::Blended, Family::FA}) {
        const bool rotated = f == Family::MS || f == Family::MSr || f == Family::Blended;
        std::vector<Target> targets{Target::scale_diagonal, Target::omega, Target::lambda};
        if (!rotated) targets.push_back(Target::scale_off_diagonal);  // phi has no off-diagonal
        if (rotated) {
            targets.push_back(Target::orientation_diagonal);
            targets.push_back(Target::orientation_off_diagonal);
        }
        if (f == Family::FA) {
            targets.push_back(Target::psi_diagonal);
            targets.push_back(Target::psi_off_diagonal);
        }
        if (f == Family::Blended) {
            targets.push_back(Target::gh_part_omega);
            targets.push_back(Target::gh_part_lambda);
        }
        for (int p : {3, 5, 10})
            for (Target t : targets)
                for (double v : {kInf, -kInf, kNaN}) out.push_back({f, p, t, v});
    }
    return out;
}

// The entry of the host vectors that the case replaces (last component, last or first
// entry, so that a value past the first block is seen too).
double *target_entry(Host &h, Family f, Target t, size_t p, size_t G) {
    const size_t g = G - 1, last = p - 1;
    const bool rotated = f == Family::MS || f == Family::MSr || f == Family::Blended;
    switch (t) {
    case Target::scale_diagonal:
        // With p = 3 and G = 2 this is phi[5] or sigma[17], the very last entry of the vector.
        return rotated ? &h.phi[g * p + last] : &h.sigma[g * p * p + last * p + last];
    // One of the two mirrored entries is replaced and its partner (p - 1, 0) stays finite, so a
    // test of the lower triangle alone would miss it. The psi target takes the opposite corner.
    case Target::scale_off_diagonal: return &h.sigma[g * p * p + last * p];  // (0, p - 1)
    case Target::orientation_diagonal: return &h.gamma[g * p * p + last * p + last];
    case Target::orientation_off_diagonal: return &h.gamma[g * p * p + 1];  // (1, 0)
    case Target::psi_diagonal: return &h.psi[g * p * p];
    case Target::psi_off_diagonal: return &h.psi[g * p * p + last];  // (p - 1, 0)
    // Omega is replaced in the last dimension and lambda in the first, so between them both ends
    // of a component's pairs are covered. For p = 3 and G = 2 these are ol_ms[10] and ol_ms[7].
    case Target::omega: return rotated ? &h.ol_ms[g * 2 * p + 2 * last] : &h.ol[2 * g];
    case Target::lambda: return rotated ? &h.ol_ms[g * 2 * p + 1] : &h.ol[2 * g + 1];
    case Target::gh_part_omega: return &h.ol_gh[2 * g];
    case Target::gh_part_lambda: return &h.ol_gh[2 * g + 1];
    }
    return nullptr;
}

class NonFiniteStartTest : public ::testing::TestWithParam<NonFiniteStart> {};

TEST_P(NonFiniteStartTest, DriverEndsAtOnceWithTheFailureMarker) {
    const NonFiniteStart &s = GetParam();
    Case c = base("non_finite_start");
    // Chosen so that nothing but the bad value can end the run: the sizes are valid for FA too,
    // and with tol = -1 the base trace passes the first stopping test. The limit of 50 gives the
    // trace 50 entries, so trace[3] exists for the marker.
    c.n = 12, c.p = s.p, c.G = 2, c.q = 2, c.max_iter = 50, c.tol = -1.0;
    Host h(s.family, c, 16);
    *target_entry(h, s.family, s.target, size_t(s.p), size_t(c.G)) = s.value;
    // Taken after the replacement, so the comparison at the end expects the bad value itself to
    // come back bit for bit.
    const Snapshot before(h);

    h.fit(s.family);

    expect_guards(h);
    EXPECT_EQ(h.n_filled[0], 3);
    // This entry held -12345.678 before the call, so a NaN here was written by the driver.
    EXPECT_TRUE(std::isnan(h.trace[3])) << "no failure marker";
    for (size_t k = 4; k < h.trace.size(); ++k) EXPECT_EQ(h.trace[k], -12345.678) << k;
    // Stricter than the Boundary test, which lets the parameter blocks change once the loop is
    // entered: here even those must be returned unchanged.
    expect_untouched(h, before, {"n_filled", "trace"});
}

std::string non_finite_name(const ::testing::TestParamInfo<NonFiniteStart> &info) {
    const NonFiniteStart &s = info.param;
    // NaN is tested first because it compares false with 0 and would otherwise be named minus_inf,
    // clashing with the real one. A full name looks like FA_p5_psi_diagonal_nan.
    const char *v = std::isnan(s.value) ? "nan" : s.value > 0 ? "inf" : "minus_inf";
    return std::string(family_name(s.family)) + "_p" + std::to_string(s.p) + "_" +
           target_name(s.target) + "_" + v;
}

INSTANTIATE_TEST_SUITE_P(NonFiniteInput, NonFiniteStartTest,
                         ::testing::ValuesIn(non_finite_starts()), non_finite_name);

}  // namespace
