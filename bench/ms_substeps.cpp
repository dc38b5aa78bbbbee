// Sub-step analysis of the multiple-scaled EM iterations (MS, MSr, blended): the
// observed-data log-likelihood after every E-step and after each sub-step of every
// component's M-step, from the exported routines alone, so the same program runs against
// any build of the library.  The sweep below follows the library's own iteration; its
// trace is checked entry for entry against the library's driver on the same start.
//
// Sub-states of one component update (M-step outputs taken one group at a time):
//   MS, MSr: E (weights just computed), O (new orientation), L (new location, skewness,
//            scales), P (new pairs: the full update);
//   blended: E, L (location, skewness, scales), P (both kinds of pairs), O (orientation),
//            B (blending weights).
// The mixing proportions (step "pi") follow the sweep.  A fall is a drop of more than
// 1e-9 relative.  --guard keeps a component's previous parameters when its update lowers
// the log-likelihood, as the library's MS iteration does (for the last component of a
// sweep the comparison is made at the new proportions).
//
// Usage: ms_substeps <input file from bench/ms_substeps.R> <iterations> [--guard]
//        [--dump <file>]: the parameters after the last iteration, in the input format;
//        [--dump-fall <file>]: at the orientation update that lowers the log-likelihood
//        most, t, n, p, the data (observation-major), the weights and the
//        component's incoming parameters, one line each.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "korvat.h"

namespace {

using std::size_t;
using Vec = std::vector<double>;

// The full parameter state of a fit plus its data. The sweeps change it in place one component at
// a time, and loglik can be evaluated at any point between those changes.
struct Model {
    std::string family;
    int n = 0, p = 0, G = 0;
    // x is column-major (n values per dimension) and xo holds the same data observation by
    // observation, because the library routines differ in the layout they take. mu, phi and alpha
    // store p values per component end to end; ol_gh and blend store two per component and stay
    // empty unless the family is blended.
    Vec x, xo, pi, mu, phi, alpha, ol_gh, blend;
    std::vector<Vec> pairs, gammas;

    // Builds the table of block pointers the library expects. The pointers refer to the vectors
    // inside this model, so a table must not outlive the model or a reallocation of its blocks.
    std::vector<const double *> cpairs() const {
        std::vector<const double *> v;
        for (const Vec &b : pairs) v.push_back(b.data());
        return v;
    }
    std::vector<const double *> cgammas() const {
        std::vector<const double *> v;
        for (const Vec &b : gammas) v.push_back(b.data());
        return v;
    }
};

// Consumes exactly one line whatever k is, which keeps later reads aligned. Values beyond k are
// ignored, and a line that is too short leaves the remaining entries at zero.
Vec read_line(std::istream &in, size_t k) {
    std::string line;
    std::getline(in, line);
    std::istringstream s(line);
    Vec v(k);
    for (double &e : v) s >> e;
    return v;
}

// Reads strictly by position: the header, the data, the proportions, then for each component mu,
// phi, alpha, pairs and gamma, with two more lines for the blended family. dump_model writes the
// same order, so the two must change together.
Model read_model(const char *path) {
    std::ifstream in(path);
    Model m;
    std::string head;
    std::getline(in, head);
    std::istringstream h(head);
    h >> m.family >> m.n >> m.p >> m.G;
    const size_t n = m.n, p = m.p, G = m.G;
    m.x = read_line(in, n * p);
    m.xo.resize(n * p);
    // Transposes the data: with n = 3 and p = 2, observation 1 in dimension 1 moves from x[4] to
    // xo[3].
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < p; ++j) m.xo[i * p + j] = m.x[i + j * n];
    m.pi = read_line(in, G);
    for (size_t g = 0; g < G; ++g) {
        // Declarators in one declaration are initialised from left to right, so this order is the
        // order of the lines in the file.
        const Vec mu = read_line(in, p), phi = read_line(in, p), alpha = read_line(in, p);
        m.mu.insert(m.mu.end(), mu.begin(), mu.end());
        m.phi.insert(m.phi.end(), phi.begin(), phi.end());
        m.alpha.insert(m.alpha.end(), alpha.begin(), alpha.end());
        m.pairs.push_back(read_line(in, 2 * p));
        m.gammas.push_back(read_line(in, p * p));
        if (m.family == "blended") {
            const Vec gh = read_line(in, 2), bl = read_line(in, 2);
            m.ol_gh.insert(m.ol_gh.end(), gh.begin(), gh.end());
            m.blend.insert(m.blend.end(), bl.begin(), bl.end());
        }
    }
    return m;
}

// The blended likelihood takes the observation-major data, the other one the column-major data.
// The pointer tables are rebuilt on each call, so they always match the blocks that put last
// stored.
double loglik(const Model &m) {
    const auto pr = m.cpairs(), gm = m.cgammas();
    if (m.family == "blended")
        return llik(m.xo.data(), m.mu.data(), m.alpha.data(), m.phi.data(), m.ol_gh.data(),
                    pr.data(), gm.data(), m.blend.data(), m.n, m.p, m.G, m.pi.data(), nullptr);
    return llikMS(m.x.data(), m.mu.data(), m.alpha.data(), pr.data(), gm.data(), m.phi.data(),
                  m.n, m.p, m.G, m.pi.data());
}

// What one component's parameters are, to copy whole or in groups.
struct Component {
    Vec mu, phi, alpha, pairs, gamma, ol_gh, blend;
};

// Copies component g out of the model by value, so the copy still holds the incoming parameters
// after put has overwritten them. ol_gh and blend stay empty outside the blended family.
Component take(const Model &m, size_t g) {
    const size_t p = m.p;
    Component c;
    c.mu.assign(m.mu.begin() + g * p, m.mu.begin() + (g + 1) * p);
    c.phi.assign(m.phi.begin() + g * p, m.phi.begin() + (g + 1) * p);
    c.alpha.assign(m.alpha.begin() + g * p, m.alpha.begin() + (g + 1) * p);
    c.pairs = m.pairs[g];
    c.gamma = m.gammas[g];
    if (m.family == "blended") {
        c.ol_gh.assign(m.ol_gh.begin() + 2 * g, m.ol_gh.begin() + 2 * g + 2);
        c.blend.assign(m.blend.begin() + 2 * g, m.blend.begin() + 2 * g + 2);
    }
    return c;
}

// Bit flags, so groups can be combined; kAll is 1 + 2 + 4 + 8.
enum Group { kOrientation = 1, kLocation = 2, kPairs = 4, kBlend = 8, kAll = 15 };

// Writes only the chosen groups of c into component g. Calling it group after group walks the
// model from the old parameters to the new ones, and calling it with kAll restores or installs a
// whole component.
void put(Model &m, size_t g, const Component &c, int groups) {
    const size_t p = m.p;
    if (groups & kOrientation) m.gammas[g] = c.gamma;
    if (groups & kLocation) {
        std::copy(c.mu.begin(), c.mu.end(), m.mu.begin() + g * p);
        std::copy(c.phi.begin(), c.phi.end(), m.phi.begin() + g * p);
        std::copy(c.alpha.begin(), c.alpha.end(), m.alpha.begin() + g * p);
    }
    if (groups & kPairs) {
        m.pairs[g] = c.pairs;
        // ol_gh counts as a kind of pair, so it moves together with the per-dimension pairs.
        if (m.family == "blended") std::copy(c.ol_gh.begin(), c.ol_gh.end(), m.ol_gh.begin() + 2 * g);
    }
    if ((groups & kBlend) && m.family == "blended")
        std::copy(c.blend.begin(), c.blend.end(), m.blend.begin() + 2 * g);
}

struct Tally {
    int falls = 0, steps = 0;
    double largest = 0.0;
};

bool falls(double before, double after) {
    // The tolerance scales with the value: from -5000, a drop of up to 5e-6 is not a fall. Going
    // from a number to NaN is a fall, but nothing is a fall when the starting value is already
    // NaN, because such comparisons are false.
    return after < before - 1e-9 * std::fabs(before) || (std::isnan(after) && !std::isnan(before));
}

struct Analysis {
    std::map<std::string, Tally> tally;  // "<step> <bound>" -> falls
    int guard_fired = 0;
    int pairs_unchanged = 0;  // (omega_j, lambda_j) that came back exactly as they went in
    const char *fall_file = nullptr;
    // Largest orientation drop written so far; only a bigger one replaces the file.
    double largest_dumped = 0.0;
    std::vector<std::string> notes;
    void record(const std::string &step, int t, double before, double after) {
        // Odd and even t are tallied separately, and an entry is created the first time its step
        // is recorded.
        Tally &k = tally[step + (t % 2 ? " odd" : " even")];
        ++k.steps;
        if (falls(before, after)) {
            ++k.falls;
            const double d = before - after;
            // The negated test also accepts a NaN difference, so a step that ended in NaN shows up
            // as the largest; the next fall then replaces it.
            if (!(d <= k.largest)) k.largest = d;
        }
    }
};

// The orientation objective of a candidate in the centred form, in long double:
// (1 / sum w) sum_i w_i sum_j [2 (y_ij - mu_j) alpha_j / phi_j - e_ij (y_ij - mu_j)^2 / phi_j].
long double centred_objective(const Vec &gamma, const Model &m, const Component &c, const Vec &w,
                              const Vec &E) {
    const size_t n = m.n, p = m.p;
    long double total = 0.0L, sw = 0.0L;
    for (size_t i = 0; i < n; ++i) {
        long double s = 0.0L;
        for (size_t j = 0; j < p; ++j) {
            long double y = 0.0L;
            // gamma is column-major, so this is row j of gamma times observation i. The cast makes
            // each product form in long double; without it the product would be rounded to double
            // before the sum.
            for (size_t k = 0; k < p; ++k) y += (long double)gamma[j + k * p] * m.xo[i * p + k];
            const long double d = y - c.mu[j];
            s += (2.0L * d * c.alpha[j] - E[i * p + j] * d * d) / c.phi[j];
        }
        total += w[i] * s;
        sw += w[i];
    }
    // Dividing by the weight sum gives a weighted mean per observation.
    return total / sw;
}

// The moments E[1/W_ij] of a component at its parameters, as its M-step forms them.
Vec reciprocal_moments(const Model &m, const Component &c) {
    // Rotates each observation, takes its squared distance to mu in units of phi in each
    // dimension, and passes these to gig2p. That call fills three moment tables, of which only the
    // reciprocal one is returned.
    const size_t n = m.n, p = m.p;
    Vec delta(n * p), EW(n * p), E1W(n * p), ElogW(n * p);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < p; ++j) {
            double y = 0.0;
            for (size_t k = 0; k < p; ++k) y += c.gamma[j + k * p] * m.xo[i * p + k];
            const double d = y - c.mu[j];
            delta[i * p + j] = d * d / c.phi[j];
        }
    gig2p(delta.data(), m.n, m.p, c.pairs.data(), c.phi.data(), c.alpha.data(), EW.data(),
          E1W.data(), ElogW.data());
    return E1W;
}

void note_orientation_fall(Analysis &an, const Model &m, const Component &before,
                           const Component &after, const Vec &w, int t, size_t g, double lE,
                           double lO) {
    // This block comes before the limit on notes, so a larger fall is still dumped once the notes
    // are full. A NaN in either likelihood makes the test false and writes nothing.
    if (an.fall_file && lE - lO > an.largest_dumped) {
        an.largest_dumped = lE - lO;
        // Opening with "w" discards the earlier dump, so the file ends up holding one case, the
        // largest.
        if (FILE *f = std::fopen(an.fall_file, "w")) {
            auto line = [&](const Vec &v) {
                // Seventeen significant digits are enough for a double to be read back exactly.
                for (size_t i = 0; i < v.size(); ++i) std::fprintf(f, i ? " %.17g" : "%.17g", v[i]);
                std::fprintf(f, "\n");
            };
            std::fprintf(f, "%d %d %d\n", t, m.n, m.p);
            line(m.xo);
            line(w);
            line(before.gamma);
            line(before.mu);
            line(before.phi);
            line(before.alpha);
            line(before.pairs);
            std::fclose(f);
        }
    }
    // At most six notes are kept, which also bounds the extra work of the objectives below.
    if (an.notes.size() >= 6) return;
    // The moments, and mu, phi and alpha in all four evaluations below, come from the incoming
    // component. Only gamma differs between old and new, so a change in the objective is due to
    // the orientation alone.
    const Vec E = reciprocal_moments(m, before);
    const double e_old = objgamMS(before.gamma.data(), m.xo.data(), before.phi.data(),
                                  before.alpha.data(), before.mu.data(), w.data(), E.data(), m.n, m.p);
    const double e_new = objgamMS(after.gamma.data(), m.xo.data(), before.phi.data(),
                                  before.alpha.data(), before.mu.data(), w.data(), E.data(), m.n, m.p);
    // The same two orientations in the centred long double form. Reading them beside the expanded
    // values shows whether the two forms agree on the direction of the change.
    const long double c_old = centred_objective(before.gamma, m, before, w, E);
    const long double c_new = centred_objective(after.gamma, m, before, w, E);
    double phimin = before.phi[0], emax = 0.0;
    for (double v : before.phi) phimin = std::min(phimin, v);
    for (double v : E) emax = std::max(emax, v);
    char buf[400];
    std::snprintf(buf, sizeof buf,
                  "  t=%d g=%zu: loglik %.6g -> %.6g; expanded objective %.17g -> %.17g; "
                  "centred %.6Lg -> %.6Lg; min phi %.3g, max E[1/W] %.3g",
                  t, g, lE, lO, e_old, e_new, c_old, c_new, phimin, emax);
    an.notes.push_back(buf);
}

// W is stored observation by observation with G entries each, so component g is every G-th value
// starting at g.
Vec column(const Vec &W, size_t n, size_t G, size_t g) {
    Vec z(n);
    for (size_t i = 0; i < n; ++i) z[i] = W[i * G + g];
    return z;
}

// Each proportion is the mean of one column of W; they sum to 1 when each row of W does.
Vec proportions(const Vec &W, size_t n, size_t G) {
    Vec pi(G);
    for (size_t g = 0; g < G; ++g) {
        double s = 0.0;
        for (size_t i = 0; i < n; ++i) s += W[i * G + g];
        pi[g] = s / static_cast<double>(n);
    }
    return pi;
}

// The guard: keep the component's previous parameters when the update lowers the
// log-likelihood; for the last component of an MS sweep both sides use the new proportions.
bool guard_keeps_old(Model &m, size_t g, const Component &old, double before, double after) {
    // A NaN before the update gives nothing to compare with, so the update stays. A NaN after it
    // fails the >= test, so the old parameters return.
    if (std::isnan(before) || after >= before) return false;
    put(m, g, old, kAll);
    return true;
}

// Runs one iteration of MS or MSr. For each component the full update is computed first into a
// separate copy; then its groups are put into the model one by one, with the likelihood taken
// after each. The proportions change only after the last component.
void ms_sweep(Model &m, int t, bool guard, Analysis &an) {
    const size_t n = m.n, G = m.G;
    const bool per_component = m.family == "MS";
    Vec W(n * G);
    Vec pi_next;
    for (size_t g = 0; g < G; ++g) {
        // MS recomputes the weights before each component, so they reflect the components already
        // updated in this sweep. MSr computes them once and uses the same W throughout.
        if (g == 0 || per_component) {
            const auto pr = m.cpairs(), gm = m.cgammas();
            weightsMS(m.x.data(), m.mu.data(), m.alpha.data(), pr.data(), gm.data(), m.phi.data(),
                      m.n, m.G, m.p, 1, m.pi.data(), W.data());
        }
        const Vec w = column(W, n, G, g);
        const Component old = take(m, g);
        // Starting from a copy gives the output buffers their sizes. It also supplies the input
        // for the MSr routine, which reads and writes the same arrays, while the MS routine reads
        // old and writes neu.
        Component neu = old;
        if (per_component) {
            updatemaScplpMS(m.x.data(), old.gamma.data(), old.mu.data(), old.phi.data(),
                            old.alpha.data(), old.pairs.data(), w.data(), m.n, m.p, neu.mu.data(),
                            neu.alpha.data(), neu.phi.data(), neu.gamma.data(), neu.pairs.data(), 1,
                            t);
        } else {
            updatemaScplpMSr(m.x.data(), neu.gamma.data(), neu.mu.data(), neu.phi.data(),
                             neu.alpha.data(), neu.pairs.data(), w.data(), m.n, m.p, 1, t);
        }
        // Counts a pair only when both of its values are exactly equal before and after; the
        // stride of 2 steps over (omega, lambda).
        for (size_t j = 0; j < old.pairs.size(); j += 2)
            an.pairs_unchanged += old.pairs[j] == neu.pairs[j] && old.pairs[j + 1] == neu.pairs[j + 1];
        // The model still holds the old component here, so this is the value right after the
        // E-step and the base for both the first sub-step and the net change.
        const double lE = loglik(m);
        put(m, g, neu, kOrientation);
        const double lO = loglik(m);
        put(m, g, neu, kLocation);
        const double lL = loglik(m);
        put(m, g, neu, kPairs);
        const double lP = loglik(m);
        an.record("orientation", t, lE, lO);
        an.record("location/skewness/scales", t, lO, lL);
        an.record("(omega, lambda)", t, lL, lP);
        // Recorded before the guard acts, so a fall is tallied even when the guard then undoes the
        // update.
        an.record("component net", t, lE, lP);
        if (falls(lE, lO)) note_orientation_fall(an, m, old, neu, w, t, g, lE, lO);
        if (!guard || !per_component) continue;
        if (g + 1 < G) {
            an.guard_fired += guard_keeps_old(m, g, old, lE, lP);
        } else {
            // For the last component the comparison is made at the proportions that end the sweep.
            // Old and new parameters are put in turn under those proportions, then the guard
            // chooses between them.
            pi_next = proportions(W, n, G);
            const Vec pi_old = m.pi;
            m.pi = pi_next;
            const double after = loglik(m);
            put(m, g, old, kAll);
            const double base = loglik(m);
            put(m, g, neu, kAll);
            an.guard_fired += guard_keeps_old(m, g, old, base, after);
            // Puts the old proportions back, so that the change of proportions is still measured
            // as a step of its own below.
            m.pi = pi_old;
        }
    }
    const double before = loglik(m);
    // For MS, W dates from the E-step before the last component, and for MSr from the start of the
    // sweep.
    m.pi = proportions(W, n, G);
    an.record("pi", t, before, loglik(m));
}

// Runs one blended iteration. W is computed once for all components, while the inner weights V are
// computed for each component from its incoming parameters. The order of the sub-steps differs
// from ms_sweep: the orientation comes after the pairs, and the blending weights come last.
void blended_sweep(Model &m, int t, Analysis &an) {
    const size_t n = m.n, G = m.G;
    Vec W(n * G), V(2 * n);
    {
        const auto pr = m.cpairs(), gm = m.cgammas();
        weights(m.xo.data(), m.mu.data(), m.alpha.data(), pr.data(), m.ol_gh.data(), gm.data(),
                m.blend.data(), m.phi.data(), m.n, m.G, m.p, 1, m.pi.data(), W.data());
    }
    for (size_t g = 0; g < G; ++g) {
        const Component old = take(m, g);
        Component neu = old;
        iweights(m.xo.data(), old.mu.data(), old.alpha.data(), old.phi.data(), old.pairs.data(),
                 old.ol_gh.data(), old.gamma.data(), old.blend.data(), m.n, m.p, 1, V.data());
        const Vec z = column(W, n, G, g);
        updatemaScplp(m.xo.data(), neu.mu.data(), neu.gamma.data(), neu.phi.data(),
                      neu.alpha.data(), m.n, m.p, z.data(), neu.pairs.data(), neu.ol_gh.data(),
                      V.data(), t);
        double bw[2];
        // Averages the two columns of V with the component's weights z. V was formed before the
        // update, so the blending weights do not depend on the new parameters.
        weightedmean(V.data(), m.n, 2, z.data(), bw);
        // Keeps the second blending weight at 0.01 or more and resets both so they still sum to 1:
        // (0.996, 0.004) becomes (0.99, 0.01).
        if (0.01 > bw[1]) {
            bw[0] = 0.99;
            bw[1] = 0.01;
        }
        neu.blend = {bw[0], bw[1]};
        const double lE = loglik(m);
        put(m, g, neu, kLocation);
        const double lL = loglik(m);
        put(m, g, neu, kPairs);
        const double lP = loglik(m);
        put(m, g, neu, kOrientation);
        const double lO = loglik(m);
        put(m, g, neu, kBlend);
        const double lB = loglik(m);
        an.record("location/skewness/scales", t, lE, lL);
        an.record("(omega, lambda)", t, lL, lP);
        an.record("orientation", t, lP, lO);
        an.record("blending weights", t, lO, lB);
        an.record("component net", t, lE, lB);
    }
    const double before = loglik(m);
    m.pi = proportions(W, n, G);
    an.record("pi", t, before, loglik(m));
}

// The library's driver on the same start, for the entry-by-entry check of the trace.
Vec driver_trace(Model m, int iterations) {
    // The first three trace entries are seeds, not iterations. For 10 iterations the trace has 13
    // entries, and entries 3 to 12 are returned, lining up with entries 0 to 9 of the trace built
    // in main.
    const int max_iter = iterations + 3;
    Vec trace(max_iter, 0.0);
    trace[0] = 0.0;
    trace[1] = 1.0;
    trace[2] = 3.0;
    // No finite change in the likelihood can lie below minus infinity.
    const double tol = -std::numeric_limits<double>::infinity();
    std::vector<int> labels(m.n, 0);
    const int power = 1;
    int filled = 0;
    Vec ol, gamma;
    // The driver takes pairs and orientations as one contiguous array each, so the per-component
    // blocks are joined in component order.
    for (size_t g = 0; g < (size_t)m.G; ++g) {
        ol.insert(ol.end(), m.pairs[g].begin(), m.pairs[g].end());
        gamma.insert(gamma.end(), m.gammas[g].begin(), m.gammas[g].end());
    }
    if (m.family == "MS")
        EMstepMS(m.mu.data(), m.phi.data(), m.alpha.data(), ol.data(), gamma.data(), m.x.data(),
                 trace.data(), &max_iter, &m.n, &m.p, &m.G, &tol, labels.data(), m.pi.data(),
                 &power, &filled);
    else if (m.family == "MSr")
        EMstepSr(m.mu.data(), m.phi.data(), m.alpha.data(), ol.data(), gamma.data(), m.x.data(),
                 trace.data(), &max_iter, &m.n, &m.p, &m.G, &tol, labels.data(), m.pi.data(),
                 &power, &filled);
    else
        EMstep(m.mu.data(), m.phi.data(), m.alpha.data(), ol.data(), gamma.data(), m.ol_gh.data(),
               m.blend.data(), m.x.data(), trace.data(), &max_iter, &m.n, &m.p, &m.G, &tol,
               labels.data(), &power, m.pi.data(), &filled);
    // Cuts the trace to the length the driver reports before the seeds are dropped.
    trace.resize(filled);
    return Vec(trace.begin() + 3, trace.end());
}

void dump_model(const Model &m, const char *path) {
    FILE *f = std::fopen(path, "w");
    if (!f) return;
    const size_t p = m.p;
    auto line = [&](const double *v, size_t k) {
        for (size_t i = 0; i < k; ++i) std::fprintf(f, i ? " %.17g" : "%.17g", v[i]);
        std::fprintf(f, "\n");
    };
    std::fprintf(f, "%s %d %d %d\n", m.family.c_str(), m.n, m.p, m.G);
    // Writes the column-major x, which is the layout read_model expects; xo is rebuilt on reading.
    line(m.x.data(), m.x.size());
    line(m.pi.data(), m.pi.size());
    for (size_t g = 0; g < (size_t)m.G; ++g) {
        line(m.mu.data() + g * p, p);
        line(m.phi.data() + g * p, p);
        line(m.alpha.data() + g * p, p);
        line(m.pairs[g].data(), 2 * p);
        line(m.gammas[g].data(), p * p);
        if (m.family == "blended") {
            line(m.ol_gh.data() + 2 * g, 2);
            line(m.blend.data() + 2 * g, 2);
        }
    }
    std::fclose(f);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <input> <iterations> [--guard]\n", argv[0]);
        return 2;
    }
    Model m = read_model(argv[1]);
    const int iterations = std::atoi(argv[2]);
    bool guard = false;
    const char *dump = nullptr, *fall = nullptr;
    for (int k = 3; k < argc; ++k) {
        if (std::strcmp(argv[k], "--guard") == 0) guard = true;
        // A file option needs a following argument, which ++k consumes so that it is not read as a
        // flag; as the last word on the command line it is ignored.
        if (std::strcmp(argv[k], "--dump") == 0 && k + 1 < argc) dump = argv[++k];
        if (std::strcmp(argv[k], "--dump-fall") == 0 && k + 1 < argc) fall = argv[++k];
    }
    // Must run before the sweeps, which change m in place; both then begin at the same parameters.
    const Vec reference = driver_trace(m, iterations);
    Analysis an;
    an.fall_file = fall;
    const double initial = loglik(m);
    Vec trace;
    for (int k = 0; k < iterations; ++k) {
        // Starts at 4, after the three seed entries of the driver's trace, so the first iteration
        // is tallied as even.
        const int t = k + 4;
        if (m.family == "blended")
            blended_sweep(m, t, an);
        else
            ms_sweep(m, t, guard, an);
        trace.push_back(loglik(m));
    }
    if (dump) dump_model(m, dump);
    int iter_falls = 0, first = 0, same = 0;
    double largest = 0.0, best = initial;
    for (size_t k = 0; k < trace.size(); ++k) {
        // The first iteration is compared with the likelihood of the start, which is not itself in
        // the trace.
        const double prev = k ? trace[k - 1] : initial;
        if (falls(prev, trace[k])) {
            ++iter_falls;
            // Counted from 1, so 0 in the report means there was no fall.
            if (!first) first = static_cast<int>(k) + 1;
            // std::max keeps its first argument when the second is NaN, so a fall to NaN is
            // counted without changing the largest drop.
            largest = std::max(largest, prev - trace[k]);
        }
        best = std::max(best, trace[k]);
    }
    for (size_t k = 0; k < trace.size() && k < reference.size(); ++k)
        same += std::memcmp(&trace[k], &reference[k], sizeof(double)) == 0;
    double phimin = m.phi[0];
    for (double v : m.phi) phimin = std::min(phimin, v);
    std::printf("%s %s%s: %d iterations, loglik %.4f -> %.4f (max %.4f), falls %d (largest %.4g, first at "
                "%d), guard fired %d, pairs unchanged %d, min phi %.3g, driver trace equal %d/%zu\n",
                argv[1], m.family.c_str(), guard ? " guard" : "", iterations, initial, trace.back(),
                best,
                iter_falls, largest, first, an.guard_fired, an.pairs_unchanged, phimin, same,
                reference.size());
    // The map is ordered by key, so steps print alphabetically, with the even line of each step
    // before the odd one.
    for (const auto &kv : an.tally)
        std::printf("  %-34s falls %4d of %5d, largest %.4g\n", kv.first.c_str(), kv.second.falls,
                    kv.second.steps, kv.second.largest);
    for (const std::string &s : an.notes) std::printf("%s\n", s.c_str());
    return 0;
}
