#pragma once
// Test control of the deferred work of the kernel stand-in: the DPC queue,
// kernel timers, the timer resolution, and bug checks raised on the
// stand-in's own threads.
#include <chrono>
#include <cstddef>
#include <vector>

#include "control/bugcheck.h"
#include "ntdef.h"

namespace sim {

// Expires the timers due at the clock's present reading (queueing their
// DPCs), then waits until the DPC queue is empty and no DPC runs, again
// until no timer is due. False when that did not happen within `limit`
// (a timer that keeps re-arming itself at "now", a DPC that never returns).
bool FlushDpcs(std::chrono::milliseconds limit = std::chrono::seconds(5));
size_t QueuedDpcCount();
size_t SetTimerCount();  // kernel timers set now

// The resolution ExSetTimerResolution keeps in force (100-ns units) and the
// number of requests not yet withdrawn.
ULONG TimerResolution();
size_t TimerResolutionRequests();

// Bug checks thrown (under ThrowOnBugCheck) on the DPC, timer, interrupt
// delivery and system threads, oldest first; taking them clears the list.
// Without a scope such a bug check stops the machine, as any other does.
std::vector<BugCheckError> TakeBackgroundBugChecks();

}  // namespace sim
