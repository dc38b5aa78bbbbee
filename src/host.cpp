// Host boundary: Aitken stopping rule, label clamp, and the
// driver machinery (block tables, loop, copy-back) that all five EM drivers share;
// also the E-step normalisation and mixture log-likelihood sum of the families.
#include <algorithm>
#include <chrono>

#include <R_ext/Utils.h>
#define R_NO_REMAP
#include <Rinternals.h>

#include "detail.h"
#include "parallel.h"

namespace korvat {
namespace detail {

std::vector<double> observation_major(const double *x, size_t n, size_t p) {
    std::vector<double> out(n * p);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < p; ++j) out[i * p + j] = x[j * n + i];
    return out;
}

BlockTable::BlockTable(const double *host, size_t G, size_t block)
    : block_(block), blocks_(G), ptrs_(G) {
    for (size_t g = 0; g < G; ++g) {
        blocks_[g].assign(host + g * block, host + (g + 1) * block);
        ptrs_[g] = blocks_[g].data();
    }
}

void BlockTable::copy_out(double *host) const {
    for (size_t g = 0; g < blocks_.size(); ++g)
        for (size_t k = 0; k < block_; ++k) host[g * block_ + k] = blocks_[g][k];
}

void BlockTable::append_to(std::vector<double> &out) const {
    for (const auto &b : blocks_) out.insert(out.end(), b.begin(), b.end());
}

const double *BlockTable::read_from(const double *in) {
    for (auto &b : blocks_) {
        std::copy(in, in + b.size(), b.begin());
        in += b.size();
    }
    return in;
}

bool BlockTable::finite() const {
    for (const auto &b : blocks_)
        if (!all_finite(b.data(), b.size())) return false;
    return true;
}

BlockTable &Driver::blocks(double *host, size_t G, size_t block) {
    tables_.emplace_back(host, BlockTable(host, G, block));
    return tables_.back().second;
}

bool Driver::parameters_finite() const {
    for (const auto &w : watched_)
        if (!all_finite(w.first, w.second)) return false;
    for (const auto &t : tables_)
        if (!t.second.finite()) return false;
    return true;
}

void Driver::save_parameters() {
    saved_.clear();  // keeps its capacity: no allocation after the first iteration
    for (const auto &w : watched_) saved_.insert(saved_.end(), w.first, w.first + w.second);
    for (const auto &t : tables_) t.second.append_to(saved_);
}

void Driver::restore_parameters() noexcept {
    const double *in = saved_.data();
    for (const auto &w : watched_) {
        std::copy(in, in + w.second, w.first);
        in += w.second;
    }
    for (auto &t : tables_) in = t.second.read_from(in);
}

namespace {
void check_user_interrupt(void *) { R_CheckUserInterrupt(); }

}  // namespace

bool host_interrupt_pending() noexcept {
    if (R_NilValue == nullptr) return false;  // no host session to ask
    return R_ToplevelExec(check_user_interrupt, nullptr) == FALSE;
}

void Driver::finish(bool cut_short) noexcept {
    const int length = max_iter_ > 3 ? max_iter_ : 3;
    if (cut_short && i_ + 1 < length) trace_[i_ + 1] = nan_value();
    else if (interrupted_ && i_ + 1 < length) trace_[i_ + 1] = HUGE_VAL;
    *n_filled_ = i_ + 1;
    for (const auto &t : tables_) t.second.copy_out(t.first);
}

namespace {

// A plain sum of exponentials that can be used as it is: finite, normal and positive.
bool usable_sum(double s) { return std::isnormal(s) && s > 0.0; }

// The shifted form of one row: s_g = (l_g + log pi_g) e, m the largest s_g (from s_0,
// replaced only by a strictly larger one), w_g = exp((log pi_g + l_g) e - m); returns
// sum_g w_g from 0.0 (NaN when m is not finite: exp(inf - inf)).
double shifted_row(const double *l, const double *logpi, double e, size_t G, double *w) {
    double m = (l[0] + logpi[0]) * e;
    for (size_t g = 1; g < G; ++g) {
        const double s = (l[g] + logpi[g]) * e;
        if (s > m) m = s;
    }
    double total = 0.0;
    for (size_t g = 0; g < G; ++g) w[g] = std::exp((logpi[g] + l[g]) * e - m);
    for (size_t g = 0; g < G; ++g) total += w[g];
    return total;
}

std::vector<double> log_proportions(const double *pi, size_t G) {
    std::vector<double> logpi(G);
    for (size_t g = 0; g < G; ++g) logpi[g] = std::log(pi[g]);
    return logpi;
}

// log of a row's mixture density from its plain sum s, or, when s is not a finite
// normal number, from the log terms t_g = logf(g) + log pi_g with the largest shifted out.
template <class LogDensity>
double row_loglik(double s, size_t G, const double *logpi, LogDensity &&logf) {
    if (usable_sum(s) || G == 0) return std::log(s);
    double m = logf(0) + logpi[0];
    for (size_t g = 1; g < G; ++g) {
        const double t = logf(g) + logpi[g];
        if (t > m) m = t;
    }
    if (!std::isfinite(m)) return std::log(s);
    double q = 0.0;
    for (size_t g = 0; g < G; ++g) q += std::exp((logf(g) + logpi[g]) - m);
    return m + std::log(q);
}

}  // namespace

void normalise_rows(const double *L, size_t n, size_t G, const double *pi, int power,
                    Normalise mode, double *W, const double *logL, Workers threads) {
    if (G < 1) return;
    if (G == 1) {
        for (size_t i = 0; i < n; ++i) W[i] = 1.0;
        return;
    }
    const double e = static_cast<double>(power);
    const std::vector<double> logpi = log_proportions(pi, G);
    for_blocks(n, kParallelBlock, threads, [&](size_t begin, size_t end) {
        std::vector<double> shifted(G);
        for (size_t i = begin; i < end; ++i) {
            const double *l = L + i * G;
            double *w = W + i * G;
            double total = 0.0;
            switch (mode) {
            case Normalise::shifted:
                shifted_row(l, logpi.data(), e, G, w);
                break;
            case Normalise::unshifted:
            case Normalise::unshifted_inf1:
                for (size_t g = 0; g < G; ++g) {
                    double v = std::exp((l[g] + logpi[g]) * e);
                    if (mode == Normalise::unshifted_inf1 && v == HUGE_VAL) v = 1.0;
                    w[g] = v;
                }
                break;
            case Normalise::plain:
                for (size_t g = 0; g < G; ++g) w[g] = std::pow(l[g] * pi[g], e);
                break;
            }
            for (size_t g = 0; g < G; ++g) total += w[g];
            const double *logs = mode == Normalise::plain ? (logL ? logL + i * G : nullptr) : l;
            if (mode != Normalise::shifted && !usable_sum(total) && logs != nullptr) {
                const double t = shifted_row(logs, logpi.data(), e, G, shifted.data());
                if (usable_sum(t)) {
                    for (size_t g = 0; g < G; ++g) w[g] = shifted[g];
                    total = t;
                }
            }
            for (size_t g = 0; g < G; ++g) w[g] /= total;
            if (total == 0.0)
                for (size_t g = 0; g < G; ++g) w[g] = 1.0 / static_cast<double>(G);
        }
    });
}

namespace {

// sum_i row(i) from 0.0 in observation order; on several threads the rows are evaluated
// into a table first and then summed in the same order.
template <class Row>
double sum_rows(size_t n, Workers threads, Row &&row) {
    double sum = 0.0;
    if (threads <= 1 || n <= kParallelBlock) {
        for (size_t i = 0; i < n; ++i) sum += row(i);
        return sum;
    }
    std::vector<double> r(n);
    for_rows(n, threads, [&](size_t i) { r[i] = row(i); });
    for (size_t i = 0; i < n; ++i) sum += r[i];
    return sum;
}

}  // namespace

double mixture_loglik(const double *L, size_t n, size_t G, const double *pi, Workers threads) {
    const std::vector<double> logpi = log_proportions(pi, G);
    return sum_rows(n, threads, [&](size_t i) {
        const double *l = L + i * G;
        double s = 0.0;
        for (size_t g = 0; g < G; ++g) s = std::exp(l[g]) * pi[g] + s;
        return row_loglik(s, G, logpi.data(), [&](size_t g) { return l[g]; });
    });
}

double mixture_loglik_plain(const double *F, const double *logF, size_t n, size_t G,
                            const double *pi, Workers threads) {
    const std::vector<double> logpi = log_proportions(pi, G);
    return sum_rows(n, threads, [&](size_t i) {
        const double *f = F + i * G, *lf = logF + i * G;
        double s = 0.0;
        for (size_t g = 0; g < G; ++g) s = f[g] * pi[g] + s;
        return row_loglik(s, G, logpi.data(), [&](size_t g) { return lf[g]; });
    });
}

double log_add(double log_a, double log_b) {
    const double m = log_a > log_b ? log_a : log_b;
    if (!std::isfinite(m)) return std::isnan(log_a) || std::isnan(log_b) ? nan_value() : m;
    return m + std::log(std::exp(log_a - m) + std::exp(log_b - m));
}

void map_rows(const double *W, size_t n, size_t G, int *out) {
    for (size_t i = 0; i < n; ++i) {
        size_t best = 0;
        for (size_t g = 1; g < G; ++g)
            if (W[i * G + g] > W[i * G + best]) best = g;
        out[i] = static_cast<int>(best);
    }
}

}  // namespace detail
}  // namespace korvat

using korvat::detail::size_t;

namespace korvat {
namespace detail {

double getall(const double *trace, int i) {
    const double d = trace[i] - trace[i - 1];
    const double a = d / (trace[i - 1] - trace[i - 2]);
    const double r = (d / (1.0 - a) + trace[i - 1]) - trace[i - 1];
    if (r < 0.0) return 1.0;
    return r;
}

void combinewk1(double *W, int n, int G, const int *labels) {
    if (labels == nullptr || G < 1) return;
    const size_t nn = korvat::detail::usize(n), GG = static_cast<size_t>(G);
    for (size_t i = 0; i < nn; ++i) {
        const int L = labels[i];
        if (L <= 0) continue;  // 0 = unlabelled; negative (R's NA) counts as unlabelled
        for (size_t g = 0; g < GG; ++g) W[i * GG + g] = 0.0;
        if (L <= G) W[i * GG + static_cast<size_t>(L - 1)] = 1.0;
    }
}

}  // namespace detail
}  // namespace korvat
