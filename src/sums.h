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
// independent sums per pass over the rows), else one group per thread.
inline std::size_t entry_group(std::size_t entries, Workers threads) {
    if (threads <= 1) return entries;
    const std::size_t groups = static_cast<std::size_t>(threads);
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
                      double *out, Workers threads) {
    const std::size_t E = terms.size();
    const double zero = 0.0;
    const SumTerm idle{&zero, 0, 0};  // fills a short last group of four (its sum unused)
    for_blocks(E, entry_group(E, threads), threads, [&](std::size_t e0, std::size_t e1) {
        // four running sums side by side, held in registers
        for (std::size_t e = e0; e < e1; e += 4) {
            const std::size_t k = e1 - e < 4 ? e1 - e : 4;
            const SumTerm &t0 = terms[e], &t1 = k > 1 ? terms[e + 1] : idle,
                          &t2 = k > 2 ? terms[e + 2] : idle, &t3 = k > 3 ? terms[e + 3] : idle;
            double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
            double f[kMaxFactors];
            for (std::size_t i = 0; i < n; ++i) {
                factors(i, f);
                a0 += t0.base[i * t0.step] * f[t0.factor];
                a1 += t1.base[i * t1.step] * f[t1.factor];
                a2 += t2.base[i * t2.step] * f[t2.factor];
                a3 += t3.base[i * t3.step] * f[t3.factor];
            }
            const double a[4] = {a0, a1, a2, a3};
            for (std::size_t q = 0; q < k; ++q) out[e + q] = a[q];
        }
    });
}

// out[r + c p] = sum_l ((x_lr - m_r) * (w(l) / S)) * (x_lc - m_c), each entry from 0.0 over
// l in observation order.  On one thread each row is centred once and every entry takes
// its term; on several the rows go in chunks: the chunk's centred and scaled values are
// formed over its rows on the threads, then each thread adds the chunk's terms to its
// group of entries (the same terms in the same order: the result does not change).
// Rows per chunk: at most kScatterChunk and about 2^19 values per table, the chunks of a
// call of equal length (so that no short chunk costs its own two passes).
inline constexpr std::size_t kScatterChunk = 65536;
inline std::size_t scatter_chunk(std::size_t n, std::size_t p) {
    std::size_t rows = (std::size_t{1} << 19) / (p == 0 ? 1 : p);
    rows = std::max<std::size_t>(kParallelBlock, std::min(kScatterChunk, rows));
    if (n <= rows) return n;
    const std::size_t chunks = (n + rows - 1) / rows;
    return (n + chunks - 1) / chunks;
}
// scratch, when given, holds the chunk tables from call to call (no fresh pages each time).
template <class Weight>
void weighted_scatter_of(std::size_t n, std::size_t p, const DataView &x, Weight &&w, double S,
                         const double *m, double *out, Workers threads,
                         std::vector<double> *scratch = nullptr) {
    std::fill(out, out + p * p, 0.0);
    if (p == 0) return;
    if (threads <= 1) {
        std::vector<double> centred(p), scaled(p);
        for (std::size_t l = 0; l < n; ++l) {
            const double wl = w(l) / S;
            for (std::size_t j = 0; j < p; ++j) {
                centred[j] = x.at(l, j) - m[j];
                scaled[j] = centred[j] * wl;
            }
            for (std::size_t c = 0; c < p; ++c)
                for (std::size_t r = 0; r < p; ++r) out[r + c * p] += scaled[r] * centred[c];
        }
        return;
    }
    const std::size_t E = p * p, chunk = scatter_chunk(n, p);
    // chunk tables, variable-major: centred[j * chunk + l], scaled[j * chunk + l]
    std::vector<double> local;
    std::vector<double> &tables = scratch != nullptr ? *scratch : local;
    if (tables.size() < 2 * chunk * p) tables.resize(2 * chunk * p);
    double *const centred = tables.data(), *const scaled = tables.data() + chunk * p;
    for (std::size_t l0 = 0; l0 < n; l0 += chunk) {
        const std::size_t len = n - l0 < chunk ? n - l0 : chunk;
        for_blocks(len, kParallelBlock, threads, [&](std::size_t b, std::size_t e) {
            for (std::size_t l = b; l < e; ++l) {
                const double wl = w(l0 + l) / S;
                for (std::size_t j = 0; j < p; ++j) {
                    const double d = x.at(l0 + l, j) - m[j];
                    centred[j * chunk + l] = d;
                    scaled[j * chunk + l] = d * wl;
                }
            }
        });
        for_blocks(E, entry_group(E, threads), threads, [&](std::size_t e0, std::size_t e1) {
            std::size_t e = e0;
            for (; e + 4 <= e1; e += 4) {  // four running sums side by side
                double a[4];
                const double *s[4], *d[4];
                for (std::size_t k = 0; k < 4; ++k) {
                    a[k] = out[e + k];
                    s[k] = scaled + ((e + k) % p) * chunk;
                    d[k] = centred + ((e + k) / p) * chunk;
                }
                for (std::size_t l = 0; l < len; ++l) {
                    a[0] += s[0][l] * d[0][l];
                    a[1] += s[1][l] * d[1][l];
                    a[2] += s[2][l] * d[2][l];
                    a[3] += s[3][l] * d[3][l];
                }
                for (std::size_t k = 0; k < 4; ++k) out[e + k] = a[k];
            }
            for (; e < e1; ++e) {
                double a = out[e];
                const double *s = scaled + (e % p) * chunk;
                const double *d = centred + (e / p) * chunk;
                for (std::size_t l = 0; l < len; ++l) a += s[l] * d[l];
                out[e] = a;
            }
        });
    }
}

}  // namespace detail
}  // namespace korvat

#endif
