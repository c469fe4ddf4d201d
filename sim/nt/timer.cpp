// Kernel timers. The timer table sits under the dispatcher lock, as the
// timers are dispatcher objects whose expiry satisfies waits. One timer
// thread follows the machine's clock: under the real clock it sleeps until
// the earliest due time; under the manual clock it waits for the clock to
// be advanced past it (it never moves time itself). At expiry the timer is
// signalled, its DPC queued with the system time as arguments, and a
// periodic timer re-armed one period on, in phase with its first due time.
#include "timer.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "bugcheck.h"
#include "control/dpc.h"
#include "control/time.h"
#include "dispatcher.h"
#include "dpc.h"
#include "host_priority.h"
#include "km/bugcheck.h"
#include "km/timer.h"
#include "time.h"

namespace sim::nt {
namespace {

constexpr uint64_t kNsPerMs = 1'000'000;

// Guarded by DispatcherLock().
struct TimerTable {
    // Keyed by due time in nanoseconds; several timers may share one.
    std::multimap<uint64_t, PKTIMER> by_due;
    // Each set timer's place in by_due. The two containers change together: a timer is in both or
    // in neither, and at most once.
    std::unordered_map<PKTIMER, std::multimap<uint64_t, PKTIMER>::iterator> set;
    std::condition_variable changed;  // to the timer thread: the earliest due time may have moved
    bool change_pending = false;
    bool thread_started = false;
};

TimerTable& TheTable() {
    static TimerTable* table = new TimerTable;  // the timer thread outlives static teardown
    return *table;
}

std::string Address(const void* pointer) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", pointer);
    return text;
}

bool Signalled(const DISPATCHER_HEADER& object, const _KTHREAD&) { return object.SignalState != 0; }
void KeepSignalled(DISPATCHER_HEADER&, _KTHREAD&) {}
void ResetOnSatisfy(DISPATCHER_HEADER& object, _KTHREAD&) { object.SignalState = 0; }

// A notification timer stays signalled for every waiter; a synchronization
// timer releases one and resets.
[[maybe_unused]] const bool g_rules_registered = [] {
    RegisterWaitRules(kTimerNotificationObject, {Signalled, KeepSignalled});
    RegisterWaitRules(kTimerSynchronizationObject, {Signalled, ResetOnSatisfy});
    return true;
}();

void RequireTimer(const KTIMER* timer, const char* routine) {
    RequireNonNull(timer, routine, "Timer");
    // KeInitializeTimerEx writes a nonzero Size, so zero-filled memory is told apart here, before
    // its Type is judged.
    if (timer->Header.Size == 0)
        BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "OBJECT_NOT_INITIALIZED",
                 std::string(routine) + ": timer " + Address(timer) + " was never initialised",
                 reinterpret_cast<ULONG_PTR>(timer));
    if (timer->Header.Type != kTimerNotificationObject && timer->Header.Type != kTimerSynchronizationObject)
        BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "OBJECT_TYPE_MISMATCH",
                 std::string(routine) + ": " + Address(timer) + " is a dispatcher object of type " +
                     std::to_string(timer->Header.Type) + ", not a timer",
                 reinterpret_cast<ULONG_PTR>(timer), timer->Header.Type);
}

// With the lock held. True when the timer was set.
bool RemoveLocked(TimerTable& table, PKTIMER timer) {
    // Erasing through the stored iterator takes out this timer alone; erasing by due time would
    // also drop others due at the same moment. by_due goes first, since the iterator lives in the
    // set entry.
    auto it = table.set.find(timer);
    if (it == table.set.end()) return false;
    table.by_due.erase(it->second);
    table.set.erase(it);
    return true;
}

// With the lock held, and with the timer not in the table: a second insert would overwrite its
// iterator in set and leave the old by_due entry behind. KeSetTimerEx calls RemoveLocked first;
// ExpireLocked erases both entries itself.
void InsertLocked(TimerTable& table, PKTIMER timer, uint64_t due_ns) {
    timer->DueTime.QuadPart = due_ns / 100;
    table.set[timer] = table.by_due.emplace(due_ns, timer);
    table.change_pending = true;
    table.changed.notify_one();
}

// With the lock held. Takes timers off the front until the first one left is due after `now`. A
// periodic timer goes back in past `now`, so one call handles it once.
size_t ExpireLocked(TimerTable& table, uint64_t now) {
    size_t expired = 0;
    while (!table.by_due.empty() && table.by_due.begin()->first <= now) {
        // A copy, not a reference, as the next line destroys the element.
        const auto [due, timer] = *table.by_due.begin();
        table.by_due.erase(table.by_due.begin());
        table.set.erase(timer);
        ++expired;
        timer->Header.SignalState = 1;
        UnwaitLocked(timer->Header);
        if (timer->Period > 0) {
            const uint64_t period = uint64_t(timer->Period) * kNsPerMs;
            // Missed periods are skipped and the phase is kept. Due at 10 ms with a period of 4
            // ms, handled at 19 ms: 9 / 4 gives 2, plus 1 makes 3 periods, so the next due time is
            // 22 ms. The expiries at 14 and 18 ms are not made up for.
            InsertLocked(table, timer, due + ((now - due) / period + 1) * period);
        }
        if (timer->Dpc) {
            LARGE_INTEGER system_time;
            system_time.QuadPart = SystemTimeAt(now);
            // The 64-bit time goes out as two 32-bit halves, the low one first. HighPart is
            // signed, so the ULONG cast keeps a set top bit from spreading into the upper half of
            // a 64-bit argument.
            InsertQueueDpc(timer->Dpc, reinterpret_cast<PVOID>(ULONG_PTR(system_time.LowPart)),
                           reinterpret_cast<PVOID>(ULONG_PTR(ULONG(system_time.HighPart))));
        }
    }
    return expired;
}

void TimerThread() {
    CurrentThread().Name = "timer";
    KeepOffSampleClockProcessor();
    TimerTable& table = TheTable();
    std::unique_lock lock(DispatcherLock());
    for (;;) {
        ExpireLocked(table, ClockNs());
        const uint64_t next = table.by_due.empty() ? kNoDeadline : table.by_due.begin()->first;
        // Cleared after the expiry pass, since re-arming a periodic timer raises it too and `next`
        // already takes that into account. The lock is held from that pass up to the wait, so no
        // KeSetTimerEx can slip in between.
        table.change_pending = false;
        WaitOnDispatcher(
            lock, table.changed, next, [&] { return table.change_pending; }, ManualDeadline::kAwaitClock);
    }
}

}  // namespace

size_t ExpireDueTimers() {
    std::lock_guard lock(DispatcherLock());
    return ExpireLocked(TheTable(), ClockNs());
}

}  // namespace sim::nt

namespace sim {

size_t SetTimerCount() {
    std::lock_guard lock(nt::DispatcherLock());
    return nt::TheTable().set.size();
}

}  // namespace sim

using sim::nt::DispatcherLock;
using sim::nt::TheTable;

extern "C" {

VOID NTAPI KeInitializeTimer(PKTIMER Timer) { KeInitializeTimerEx(Timer, NotificationTimer); }

VOID NTAPI KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type) {
    sim::nt::RequireNonNull(Timer, "KeInitializeTimerEx", "Timer");
    if (Type != NotificationTimer && Type != SynchronizationTimer)
        sim::nt::NotModelled("KeInitializeTimerEx of timer type " + std::to_string(Type));
    std::unique_lock lock(DispatcherLock());
    if (TheTable().set.count(Timer)) {
        // Released first so that BugCheck does not run with the dispatcher lock held.
        lock.unlock();
        sim::nt::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "TIMER_REINITIALIZED_WHILE_SET",
                          "KeInitializeTimerEx of timer " + sim::nt::Address(Timer) + ", which is set",
                          reinterpret_cast<ULONG_PTR>(Timer));
    }
    Timer->Header.Type =
        Type == NotificationTimer ? sim::nt::kTimerNotificationObject : sim::nt::kTimerSynchronizationObject;
    Timer->Header.Signalling = 0;
    Timer->Header.Size = static_cast<UCHAR>(sizeof(KTIMER) / sizeof(LONG));
    Timer->Header.Reserved = 0;
    Timer->Header.SignalState = 0;
    Timer->Header.WaitListHead.Flink = Timer->Header.WaitListHead.Blink = &Timer->Header.WaitListHead;
    Timer->DueTime.QuadPart = 0;
    Timer->TimerListEntry.Flink = Timer->TimerListEntry.Blink = &Timer->TimerListEntry;
    Timer->Dpc = nullptr;
    Timer->Period = 0;
}

BOOLEAN NTAPI KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) {
    return KeSetTimerEx(Timer, DueTime, 0, Dpc);
}

// The result tells whether the timer was still in the table: TRUE for one awaiting its due time,
// which includes a periodic one re-armed at expiry; FALSE for a one-shot timer that has already
// expired.
BOOLEAN NTAPI KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc) {
    sim::nt::RequireIrqlAtMost(DISPATCH_LEVEL, "KeSetTimerEx");
    sim::nt::RequireTimer(Timer, "KeSetTimerEx");
    if (Period < 0)
        sim::nt::BugCheck(
            DRIVER_VERIFIER_DETECTED_VIOLATION, "TIMER_NEGATIVE_PERIOD",
            "KeSetTimerEx of timer " + sim::nt::Address(Timer) + " with period " + std::to_string(Period) + " ms",
            reinterpret_cast<ULONG_PTR>(Timer), ULONG_PTR(LONG_PTR(Period)));
    if (Dpc) sim::nt::RequireInitializedDpc(Dpc, "KeSetTimerEx");
    const uint64_t due = sim::nt::DeadlineOf(&DueTime);
    auto& table = TheTable();
    std::lock_guard lock(DispatcherLock());
    const bool was_set = sim::nt::RemoveLocked(table, Timer);
    Timer->Header.SignalState = 0;
    Timer->Dpc = Dpc;
    Timer->Period = Period;
    sim::nt::InsertLocked(table, Timer, due);
    // The first timer set starts the thread. It blocks on the dispatcher lock until this call lets
    // go, so it finds the timer already in the table.
    if (!table.thread_started) {
        std::thread(sim::nt::TimerThread).detach();
        table.thread_started = true;
    }
    return was_set ? TRUE : FALSE;
}

// Taking the timer out of the table also ends a periodic one. SignalState is left as it is, and a
// DPC already queued is not withdrawn here. The timer thread is not notified: at the old due time
// it finds nothing due and waits again.
BOOLEAN NTAPI KeCancelTimer(PKTIMER Timer) {
    sim::nt::RequireIrqlAtMost(DISPATCH_LEVEL, "KeCancelTimer");
    sim::nt::RequireTimer(Timer, "KeCancelTimer");
    std::lock_guard lock(DispatcherLock());
    return sim::nt::RemoveLocked(TheTable(), Timer) ? TRUE : FALSE;
}

BOOLEAN NTAPI KeReadStateTimer(PKTIMER Timer) {
    sim::nt::RequireTimer(Timer, "KeReadStateTimer");
    std::lock_guard lock(DispatcherLock());
    return Timer->Header.SignalState != 0 ? TRUE : FALSE;
}

}  // extern "C"
