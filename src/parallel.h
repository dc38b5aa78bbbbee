// Observation blocks on several threads.  A caller hands over work whose result for a
// block depends on that block's rows alone and writes only that block's entries; sums
// across observations stay with the caller, in observation order, so a result is the
// same bit for bit for every thread count.  The thread count is an explicit argument
// (an OpenMP num_threads clause): no OpenMP setting of the process is read or changed.
// Between blocks the calling thread passes an interrupt point (interrupt.h).
#ifndef KORVAT_PARALLEL_H
#define KORVAT_PARALLEL_H

#include <atomic>
#include <cstddef>
#include <exception>
#include <vector>

#include "interrupt.h"

#ifdef _OPENMP
#include <omp.h>
#endif

namespace korvat {
namespace detail {

// Rows per block of the parallel loops: large enough to amortise a thread's start,
// small enough that a block's scratch stays in cache.
inline constexpr std::size_t kParallelBlock = 1024;

// The number of the calling thread in its OpenMP team (0: the thread that began the
// parallel region; 0 outside every region).
inline int team_member() noexcept {
#ifdef _OPENMP
    return omp_get_thread_num();
#else
    return 0;
#endif
}

// f(begin, end) for the consecutive blocks [begin, end) of [0, n) of `block` rows each,
// on up to `threads` threads (1 or less: in order on the calling thread).  An exception
// from a block ends the call: on one thread at once, on several after the other blocks
// have run (the one of the lowest block is rethrown).  A user interrupt ends the call at
// once: taken on the calling thread between blocks (on several threads also before the
// first), it leaves out the blocks not yet begun and is rethrown before any failure.
template <class F>
void for_blocks(std::size_t n, std::size_t block, Workers threads, F &&f) {
    if (block == 0) block = 1;
    const std::size_t blocks = (n + block - 1) / block;
    if (threads <= 1 || blocks <= 1) {
        for (std::size_t b = 0; b < blocks; ++b) {
            if (b > 0) interrupt_point(threads);
            const std::size_t begin = b * block;
            f(begin, n - begin < block ? n : begin + block);
        }
        return;
    }
    // Blocks are handed out one at a time, so that a thread the system holds back does not
    // hold up the others (which block runs where changes no value).  One failure slot per
    // block: no lock, and the failure of the lowest block is the one rethrown.  Only the
    // calling thread (the team's first) asks the host.
    interrupt_point(threads);
    std::vector<std::exception_ptr> failures(blocks);
    std::atomic<bool> interrupted{false};
    const long long count = static_cast<long long>(blocks);
#ifdef _OPENMP
#pragma omp parallel for num_threads(threads.count) schedule(dynamic, 1)
#endif
    for (long long b = 0; b < count; ++b) {
        if (interrupted.load(std::memory_order_relaxed)) continue;
        const std::size_t begin = static_cast<std::size_t>(b) * block;
        try {
            if (team_member() == 0) interrupt_point(threads);
            f(begin, n - begin < block ? n : begin + block);
        } catch (const UserInterrupt &) {
            interrupted.store(true, std::memory_order_relaxed);
        } catch (...) {
            failures[static_cast<std::size_t>(b)] = std::current_exception();
        }
    }
    if (interrupted.load()) throw UserInterrupt{};
    for (const std::exception_ptr &e : failures)
        if (e) std::rethrow_exception(e);
}

// f(i) for every i < n, in blocks of kParallelBlock on up to `threads` threads.
template <class F>
void for_rows(std::size_t n, Workers threads, F &&f) {
    for_blocks(n, kParallelBlock, threads, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) f(i);
    });
}

// Rows per chunk of the loops that form per-observation values on the threads and then
// sum them in order on the calling thread (for_chunks): a few blocks per thread.  Results
// do not depend on it.
inline std::size_t chunk_rows(Workers threads) {
    const std::size_t t = threads > 1 ? static_cast<std::size_t>(threads) : 1;
    return (t < 4 ? 4 : 2 * t) * kParallelBlock;
}

// For the consecutive chunks [c0, c1) of [0, n) of `chunk` rows, in order: form(b0, b1, c0)
// for the blocks [b0, b1) of the chunk on up to `threads` threads (each writing only the
// entries of its rows), then sum(c0, c1) on the calling thread.  Sums taken in `sum` run
// over the observations in order whatever the thread count.  Between chunks (as between
// blocks) the calling thread passes an interrupt point.
template <class Form, class Sum>
void for_chunks(std::size_t n, std::size_t chunk, Workers threads, Form &&form, Sum &&sum) {
    if (chunk == 0) chunk = 1;
    for (std::size_t c0 = 0; c0 < n; c0 += chunk) {
        if (c0 > 0) interrupt_point(threads);
        const std::size_t c1 = n - c0 < chunk ? n : c0 + chunk;
        for_blocks(c1 - c0, kParallelBlock, threads, [&](std::size_t b0, std::size_t b1) {
            form(c0 + b0, c0 + b1, c0);
        });
        sum(c0, c1);
    }
}

}  // namespace detail
}  // namespace korvat

#endif
