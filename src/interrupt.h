// User interrupts inside a native fit.  A driver's loop asks the host before every
// iteration and, through interrupt points in the long passes of an iteration (the block
// loops, the sweeps over components), while it runs; an interrupt taken inside an
// iteration unwinds it as an ordinary C++ exception, and the loop puts back the
// parameters of the last complete iteration.
#ifndef KORVAT_INTERRUPT_H
#define KORVAT_INTERRUPT_H

#include <chrono>

namespace korvat {
namespace detail {

// True when the host has a user interrupt pending (Ctrl-C).  The host's check runs
// inside its own top-level context, so the interrupt is taken there and never unwinds
// through the caller's frames; it is then consumed.  Call only from the host's thread.
// Outside a running host (no R session, as in standalone tests) always false.
bool host_interrupt_pending() noexcept;

// An interrupt taken at an interrupt point; caught by the driver loop whose poller was
// armed.
struct UserInterrupt {};

// How often the interrupt points of a driver's iteration ask the host: often enough that
// control returns well within a second, rarely enough that the asking costs nothing.
inline constexpr std::chrono::milliseconds kInterruptPollEvery{50};

// A driver's link to the host's interrupts.  Armed only while one iteration runs (the
// driver loop arms it after its own check and disarms it when the iteration is complete),
// it asks `poll` at most once per `every`, the first time `every` after it was armed.
// Disarmed (the posterior and density routines, the work around the loop) it never asks,
// and a pending interrupt stays for the host to take after the call.  Only the thread that
// runs the driver's loop may ask: the block loops ask on their calling thread alone.
class InterruptPoller {
public:
    using Poll = bool (*)() noexcept;
    explicit InterruptPoller(Poll poll = host_interrupt_pending,
                             std::chrono::steady_clock::duration every = kInterruptPollEvery)
        : poll_(poll), every_(every) {}
    InterruptPoller(const InterruptPoller &) = delete;
    InterruptPoller &operator=(const InterruptPoller &) = delete;

    void arm() noexcept {
        armed_ = true;
        next_ = std::chrono::steady_clock::now() + every_;
    }
    void disarm() noexcept { armed_ = false; }

    // The host's answer when the poller is armed and its poll is due, false otherwise.
    bool requested() noexcept {
        if (!armed_) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now < next_) return false;
        next_ = now + every_;
        return poll_();
    }

private:
    Poll poll_;
    std::chrono::steady_clock::duration every_;
    std::chrono::steady_clock::time_point next_{};
    bool armed_ = false;
};

// The threads a pass over the observations may use, and the poller of the driver that
// runs it (none: the pass is never interrupted).  Converts to and from the thread count,
// so a pass that only counts threads reads it as an int.
struct Workers {
    int count = 1;
    InterruptPoller *poller = nullptr;

    Workers(int threads = 1) noexcept : count(threads) {}  // NOLINT: a count is a Workers
    Workers(int threads, InterruptPoller *p) noexcept : count(threads), poller(p) {}
    operator int() const noexcept { return count; }  // NOLINT
};

// Throws UserInterrupt when the workers' poller asks and the host has an interrupt pending.
// Call on the thread that runs the driver's loop only.
inline void interrupt_point(const Workers &w) {
    if (w.poller != nullptr && w.poller->requested()) throw UserInterrupt{};
}

}  // namespace detail
}  // namespace korvat

#endif
