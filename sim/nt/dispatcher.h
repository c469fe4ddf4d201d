#pragma once
// Inside the stand-in: the dispatcher database. One lock guards the signal
// state and the wait list of every dispatcher object, as the NT dispatcher
// lock does. Wait lists live here, outside the objects, so objects stay
// plain memory (zeroed pool included) that KeInitialize* fills in.
//
// Contract for object kinds added by other parts (timers, threads):
// KeInitializeXxx sets Header.Type, a non-zero Header.Size (in LONGs, as on
// Windows) and Header.SignalState; the kind registers its WaitRules once;
// whoever changes SignalState does so under DispatcherLock() and then calls
// UnwaitLocked() so that waiters are satisfied in arrival order.
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "km/dispatcher.h"
#include "nt/exported.h"
#include "thread.h"
#include "time.h"

namespace sim::nt {

// DISPATCHER_HEADER.Type values, numbered as on Windows.
enum DispatcherObjectType : UCHAR {
    kEventNotificationObject = 0,
    kEventSynchronizationObject = 1,
    kMutantObject = 2,
    kThreadObject = 6,
    kTimerNotificationObject = 8,
    kTimerSynchronizationObject = 9,
};

// Exported: the time source's tests hold it around WaitOnDispatcher.
SIM_EXPORTED std::mutex& DispatcherLock();

// How a wait on one kind of object is satisfied; both run under the lock.
struct WaitRules {
    // Whether a wait by `waiter` would be satisfied now.
    bool (*signalled)(const DISPATCHER_HEADER& object, const _KTHREAD& waiter);
    // Consumes the signal for `waiter` (a synchronization object resets, a
    // mutex changes owner).
    void (*satisfy)(DISPATCHER_HEADER& object, _KTHREAD& waiter);
};

// Makes objects of `type` waitable. Events and mutexes are built in; a
// wait on a type nobody registered fails loudly as not modelled.
void RegisterWaitRules(UCHAR type, WaitRules rules);

// After a change of the object's SignalState, with the lock held: satisfies
// its waiters in arrival order while it stays signalled for them.
void UnwaitLocked(DISPATCHER_HEADER& object);

// A wait that checks its objects itself (user mode's alertable and
// multi-object waits) watches them: `wake` runs with the lock held each time
// a watched object's state is handed to its waiters, so the wait looks again
// at once instead of in slices. It must take no lock that is ever held while
// the dispatcher lock is taken.
struct SignalWatch {
    void (*wake)(void* context);
    void* context;
};
// Exported for the test that checks a watch hears each signal.
SIM_EXPORTED void AddWatchLocked(const DISPATCHER_HEADER& object, SignalWatch* watch);
SIM_EXPORTED void RemoveWatchLocked(const DISPATCHER_HEADER& object, SignalWatch* watch);

// KeWaitForSingleObject without the caller's IRQL rules, for the stand-in's
// own threads: STATUS_SUCCESS or STATUS_TIMEOUT.
NTSTATUS WaitForObject(DISPATCHER_HEADER& object, uint64_t deadline_ns, const char* routine,
                       ManualDeadline manual = ManualDeadline::kAdvanceClock);

// Threads waiting on the object now (for tests that must know a waiter is
// blocked before they signal).
size_t WaiterCount(const DISPATCHER_HEADER& object);

}  // namespace sim::nt
