#pragma once
// The card core's one polling wait: a deadline on the interrupt-time clock,
// made from a duration whose unit its maker names, and a loop that looks at
// a condition until it holds or the deadline passes. Interrupt time counts
// 100-ns units from boot and never runs backwards, whatever is done to the
// system time.
#include "wdm.h"

// A length of time, made only by the unit-named makers.
class OsDuration {
public:
    static constexpr OsDuration Microseconds(ULONGLONG us) { return OsDuration(us * 10); }
    static constexpr OsDuration Milliseconds(ULONGLONG ms) { return OsDuration(ms * 10000); }

    constexpr ULONGLONG Ticks() const { return ticks_; }  // 100-ns units

private:
    constexpr explicit OsDuration(ULONGLONG ticks) : ticks_(ticks) {}
    ULONGLONG ticks_;
};

// A moment on the interrupt-time clock.
class OsDeadline {
public:
    static OsDeadline After(OsDuration limit) { return OsDeadline(KeQueryInterruptTime() + limit.Ticks()); }

    bool Passed() const { return KeQueryInterruptTime() >= at_; }
    // This deadline or `limit` from now, whichever comes first.
    OsDeadline NoLaterThan(OsDuration limit) const {
        const OsDeadline other = After(limit);
        return other.at_ < at_ ? other : *this;
    }

private:
    explicit OsDeadline(ULONGLONG at) : at_(at) {}
    ULONGLONG at_;
};

// How a wait spends the time between two looks at its condition: a stall
// keeps the processor (any IRQL; for steps of microseconds), a sleep gives
// it up (below DISPATCH_LEVEL only).
enum class OsPause { Stall, Sleep };

inline void OsPauseFor(OsPause pause, OsDuration step) {
    if (pause == OsPause::Stall) {
        KeStallExecutionProcessor(ULONG(step.Ticks() / 10));
        return;
    }
    LARGE_INTEGER interval;
    interval.QuadPart = -LONGLONG(step.Ticks());  // relative
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// Looks at `done` until it answers true or `deadline` has passed, pausing
// `step` between looks; a look that follows the deadline's passing is the
// last. True when `done` answered true.
template <typename Done>
bool OsWaitUntil(OsDeadline deadline, OsPause pause, OsDuration step, Done&& done) {
    for (;;) {
        if (done()) return true;
        if (deadline.Passed()) return false;
        OsPauseFor(pause, step);
    }
}
