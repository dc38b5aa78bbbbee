// Sums over the observations, each a running sum from 0.0 in observation order, split
// over their entries on several threads: every entry keeps its own sum, so a result is
// the same bit for bit for every thread count and for every way of grouping the entries.
#ifndef KORVAT_SUMS_H
#define KORVAT_SUMS_H

#include <algorithm>
#include <cstddef>
#include <vector>

#include "detail.h"
#include "parallel.h"

namespace korvat {
namespace detail {

// Entries per group of entry-split sums: all in one group on one thread (the most
// independent sums per pass over the rows), else about two groups per thread.
inline std::size_t entry_group(std::size_t entries, int threads) {
    if (threads <= 1) return entries;
    const std::size_t groups = 2 * static_cast<std::size_t>(threads);
    return std::max<std::size_t>(1, (entries + groups - 1) / groups);
}

// One term of observation_sums: sum_i v(i) * f_factor(i), v(i) = base[i * step] (step 0
// with base at a 1.0: the factor alone, exactly).
struct SumTerm {
    const double *base;
    std::size_t step;
    std::size_t factor;
};

// out[k] = sum_i terms[k].v(i) * f[terms[k].factor] for i < n, from 0.0 in observation
// order, where factors(i, f) fills the row's factors f[0..kMaxFactors).
inline constexpr std::size_t kMaxFactors = 4;
template <class Factors>
void observation_sums(const std::vector<SumTerm> &terms, std::size_t n, Factors &&factors,
                      double *out, int threads) {
    const std::size_t E = terms.size();
    for_blocks(E, entry_group(E, threads), threads, [&](std::size_t e0, std::size_t e1) {
        std::vector<double> acc(e1 - e0, 0.0);
        double f[kMaxFactors];
        for (std::size_t i = 0; i < n; ++i) {
            factors(i, f);
            for (std::size_t e = e0; e < e1; ++e) {
                const SumTerm &t = terms[e];
                acc[e - e0] += t.base[i * t.step] * f[t.factor];
            }
        }
        std::copy(acc.begin(), acc.end(), out + e0);
    });
}

// out[r + c p] = sum_l ((x_lr - m_r) * (w(l) / S)) * (x_lc - m_c), each entry from 0.0 over
// l in observation order.  On several threads the entries are split into tiles of one
// column c and a block of rows r (each tile reads only the columns it needs).
template <class Weight>
void weighted_scatter_of(std::size_t n, std::size_t p, const DataView &x, Weight &&w, double S,
                         const double *m, double *out, int threads) {
    std::fill(out, out + p * p, 0.0);
    if (p == 0) return;
    // row blocks per column: one on one thread, else enough for about two tiles per thread
    const std::size_t per_column =
        threads <= 1 ? 1 : std::min(p, (2 * static_cast<std::size_t>(threads) + p - 1) / p);
    const std::size_t height = (p + per_column - 1) / per_column;
    const std::size_t row_blocks = (p + height - 1) / height;
    const std::size_t tiles = threads <= 1 ? 1 : p * row_blocks;
    for_blocks(tiles, 1, threads, [&](std::size_t k, std::size_t) {
        // one thread: every column and row at once (each row centred once)
        const std::size_t c0 = threads <= 1 ? 0 : k / row_blocks;
        const std::size_t c1 = threads <= 1 ? p : c0 + 1;
        const std::size_t r0 = threads <= 1 ? 0 : (k % row_blocks) * height;
        const std::size_t r1 = threads <= 1 ? p : std::min(p, r0 + height);
        std::vector<double> centred(p), scaled(p), acc(p * (c1 - c0), 0.0);
        for (std::size_t l = 0; l < n; ++l) {
            const double wl = w(l) / S;
            for (std::size_t j = r0; j < r1; ++j) {
                centred[j] = x.at(l, j) - m[j];
                scaled[j] = centred[j] * wl;
            }
            for (std::size_t c = c0; c < c1; ++c) {
                const double d = (c >= r0 && c < r1) ? centred[c] : x.at(l, c) - m[c];
                for (std::size_t r = r0; r < r1; ++r) acc[r + (c - c0) * p] += scaled[r] * d;
            }
        }
        for (std::size_t c = c0; c < c1; ++c)
            for (std::size_t r = r0; r < r1; ++r) out[r + c * p] = acc[r + (c - c0) * p];
    });
}

}  // namespace detail
}  // namespace korvat

#endif
