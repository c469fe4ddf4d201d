#pragma once
// Inside the stand-in: the one clock behind every reading, wait, delay and
// (later) timer. Times are nanoseconds since the machine's time began; the
// platform's 100-ns units are derived from them.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "control/time.h"
#include "nt/exported.h"
#include "ntdef.h"

namespace sim::nt {

using sim::NowNs;  // a reading: under the manual clock it adds the auto-advance

constexpr uint64_t kNoDeadline = UINT64_MAX;
constexpr LONGLONG kPerformanceFrequency = 10'000'000;  // the counter counts 100-ns units

// The clock as the stand-in's own bookkeeping sees it: never auto-advances.
uint64_t ClockNs();

// System time (100-ns units since 1601) at a clock reading. The machine
// boots at the host's wall-clock time of the library's start.
LONGLONG SystemTimeAt(uint64_t clock_ns);

// The deadline of a kernel timeout or interval: null is none (kNoDeadline);
// negative is relative, in 100-ns units; positive is an absolute system
// time; zero is now. Far deadlines saturate just below kNoDeadline.
// Exported, as WaitOnDispatcher: the time source's tests call them directly.
SIM_EXPORTED uint64_t DeadlineOf(const LARGE_INTEGER* timeout);

// What a timed wait does under the manual clock when nothing satisfies it.
enum class ManualDeadline {
    kAdvanceClock,  // the waiter moves time: the clock jumps to the deadline (driver waits and delays)
    kAwaitClock,    // the waiter follows time: it sleeps until others advance the clock (timer machinery)
};

// Blocks until `done()` holds or the clock reaches `deadline_ns`; returns
// done(). `lock` holds the dispatcher lock (DispatcherLock()); whoever makes
// done() true notifies `wake` with that lock held. Advancing the clock and
// switching clock modes wake every timed waiter to re-evaluate, so a wait
// that spans a switch follows the clock now in use.
SIM_EXPORTED bool WaitOnDispatcher(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                                   uint64_t deadline_ns, const std::function<bool()>& done,
                                   ManualDeadline manual = ManualDeadline::kAdvanceClock);

// Sleeps until the deadline: under the manual clock, advances to it at once.
void DelayUntil(uint64_t deadline_ns);

}  // namespace sim::nt
