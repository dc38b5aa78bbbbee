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

// An interrupt taken at an interrupt point; caught by the driver loop that opened the
// scope.
struct UserInterrupt {};

// How often the interrupt points of a driver's iteration ask the host: often enough that
// control returns well within a second, rarely enough that the asking costs nothing.
inline constexpr std::chrono::milliseconds kInterruptPollEvery{50};

// While alive, the interrupt points of this thread ask `poll` at most once per `every`
// (the first time `every` after the scope opened).  Scopes nest; each thread has its own,
// so a worker thread of a parallel loop never asks, and outside every scope (the
// posterior and density routines, a call that is no fit) an interrupt point does nothing
// and a pending interrupt stays for the host to take after the call.
class InterruptScope {
public:
    using Poll = bool (*)() noexcept;
    explicit InterruptScope(Poll poll = host_interrupt_pending,
                            std::chrono::steady_clock::duration every = kInterruptPollEvery);
    ~InterruptScope();
    InterruptScope(const InterruptScope &) = delete;
    InterruptScope &operator=(const InterruptScope &) = delete;

    // The innermost scope's answer when its poll is due, false otherwise.
    static bool requested() noexcept;

private:
    Poll poll_;
    std::chrono::steady_clock::duration every_;
    std::chrono::steady_clock::time_point next_;
    InterruptScope *outer_;
};

// Throws UserInterrupt when InterruptScope::requested().
inline void interrupt_point() {
    if (InterruptScope::requested()) throw UserInterrupt{};
}

}  // namespace detail
}  // namespace korvat

#endif
