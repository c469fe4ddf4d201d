// Deferred procedure calls. One DPC thread stands for the processors' DPC
// drain: it runs queued DPCs in the order they were queued, each at
// DISPATCH_LEVEL, and checks that the routine leaves as it came in (at
// DISPATCH_LEVEL, no spin lock held), as the verifier does. A thread that
// took an interrupt drains the DPCs its service routines queued itself, with
// the same checks (DpcsToThisThread). A DPC object runs on one thread at a
// time: a run queued while the previous one goes on waits for it.
#include "dpc.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "background.h"
#include "bugcheck.h"
#include "control/dpc.h"
#include "host_priority.h"
#include "km/bugcheck.h"
#include "thread.h"
#include "timer.h"

namespace sim::nt {
namespace {

constexpr UCHAR kDpcObject = 0x13;  // KOBJECTS value of a DPC

struct Queued {
    PKDPC dpc;
    uint64_t sequence;  // insertion order, so a flush knows what came before it
    ULONG owner;        // the thread that drains it; 0 for the DPC thread
};

thread_local bool t_dpcs_here = false;

struct DpcQueue {
    PriorityInheritingMutex lock;      // the DPC thread, in the host's real-time class, takes it
    std::condition_variable_any work;  // to the DPC thread
    std::condition_variable_any idle;  // to flushes
    std::deque<Queued> queue;
    uint64_t next_sequence = 1;
    std::vector<Queued> running;  // the DPCs running now, on any thread
    bool thread_started = false;

    bool Running(PKDPC dpc) const {
        for (const Queued& run : running)
            if (run.dpc == dpc) return true;
        return false;
    }
    // The first entry `owner` may run now, or end().
    std::deque<Queued>::iterator NextFor(ULONG owner) {
        for (auto it = queue.begin(); it != queue.end(); ++it)
            if (it->owner == owner && !Running(it->dpc)) return it;
        return queue.end();
    }
};

DpcQueue& TheQueue() {
    static DpcQueue* queue = new DpcQueue;  // the DPC thread outlives static teardown
    return *queue;
}

std::string Address(const void* pointer) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", pointer);
    return text;
}

void RunDpc(PKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context, PVOID argument1, PVOID argument2) {
    _KTHREAD& self = CurrentThread();
    const KIRQL previous_irql = self.Irql;
    const ULONG previous_locks = self.SpinLocksHeld;
    self.Irql = DISPATCH_LEVEL;
    RunDriverCallback("DPC routine", [&] {
        routine(dpc, context, argument1, argument2);
        if (self.Irql != DISPATCH_LEVEL)
            BugCheck(IRQL_UNEXPECTED_VALUE, "DPC_RETURNED_AT_WRONG_IRQL",
                     "the routine of DPC " + Address(dpc) + " returned at IRQL " + std::to_string(self.Irql) +
                         ", called at DISPATCH_LEVEL",
                     self.Irql, DISPATCH_LEVEL, reinterpret_cast<ULONG_PTR>(dpc));
        if (self.SpinLocksHeld != 0)
            BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "DPC_RETURNED_HOLDING_SPIN_LOCK",
                     "the routine of DPC " + Address(dpc) + " returned holding " + std::to_string(self.SpinLocksHeld) +
                         " spin lock(s)",
                     reinterpret_cast<ULONG_PTR>(dpc), self.SpinLocksHeld);
    });
    // After a kept bug check the routine may have left anything behind.
    self.Irql = previous_irql;
    self.SpinLocksHeld = previous_locks;
}

// Takes `it` off the queue and runs it; the lock is held before and after.
void RunQueued(std::unique_lock<PriorityInheritingMutex>& lock, DpcQueue& queue, std::deque<Queued>::iterator it) {
    const Queued next = *it;
    queue.queue.erase(it);
    PKDPC dpc = next.dpc;
    const PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
    const PVOID context = dpc->DeferredContext;
    const PVOID argument1 = dpc->SystemArgument1;
    const PVOID argument2 = dpc->SystemArgument2;
    dpc->DpcData = nullptr;  // from here on it may be queued again, by its own routine too
    queue.running.push_back(next);
    lock.unlock();
    RunDpc(dpc, routine, context, argument1, argument2);
    lock.lock();
    std::erase_if(queue.running, [&](const Queued& run) { return run.sequence == next.sequence; });
    queue.idle.notify_all();
    // A run of the same object queued meanwhile for the DPC thread may go
    // now; with none, the DPC thread sleeps on.
    if (next.owner != 0 && queue.NextFor(0) != queue.queue.end()) queue.work.notify_one();
}

void DpcThread() {
    CurrentThread().Name = "DPC";
    SetHostPriority(HostPriority::kDeferredProcedures);
    DpcQueue& queue = TheQueue();
    std::unique_lock lock(queue.lock);
    for (;;) {
        queue.work.wait(lock, [&] { return queue.NextFor(0) != queue.queue.end(); });
        RunQueued(lock, queue, queue.NextFor(0));
    }
}

bool Idle(const DpcQueue& queue) { return queue.queue.empty() && queue.running.empty(); }

void StartDpcThreadLocked(DpcQueue& queue) {
    if (queue.thread_started) return;
    std::thread(DpcThread).detach();
    queue.thread_started = true;
}

}  // namespace

void RequireInitializedDpc(const KDPC* dpc, const char* routine) {
    RequireNonNull(dpc, routine, "Dpc");
    if (dpc->Type != kDpcObject || !dpc->DeferredRoutine)
        BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "DPC_NOT_INITIALIZED",
                 std::string(routine) + " of DPC " + Address(dpc) + ", which KeInitializeDpc did not prepare",
                 reinterpret_cast<ULONG_PTR>(dpc));
}

bool InsertQueueDpc(PKDPC dpc, PVOID argument1, PVOID argument2) {
    DpcQueue& queue = TheQueue();
    std::lock_guard lock(queue.lock);
    if (dpc->DpcData) return false;  // queued already: it keeps the arguments it was queued with
    dpc->SystemArgument1 = argument1;
    dpc->SystemArgument2 = argument2;
    dpc->DpcData = &queue;
    const ULONG owner = t_dpcs_here ? CurrentThread().Id : 0;
    queue.queue.push_back({dpc, queue.next_sequence++, owner});
    if (owner == 0) {
        StartDpcThreadLocked(queue);
        queue.work.notify_one();
    }
    return true;
}

DpcsToThisThread::DpcsToThisThread(bool here) : previous_(t_dpcs_here) { t_dpcs_here = previous_ || here; }

DpcsToThisThread::~DpcsToThisThread() { t_dpcs_here = previous_; }

void DrainThisThreadsDpcs() {
    DpcsToThisThread here(true);
    const ULONG self = CurrentThread().Id;
    DpcQueue& queue = TheQueue();
    std::unique_lock lock(queue.lock);
    for (;;) {
        auto next = queue.NextFor(self);
        if (next == queue.queue.end()) break;
        RunQueued(lock, queue, next);
    }
    // What is left of this thread's waits for a run of its object elsewhere.
    bool handed = false;
    for (Queued& queued : queue.queue)
        if (queued.owner == self) {
            queued.owner = 0;
            handed = true;
        }
    if (handed) {
        StartDpcThreadLocked(queue);
        queue.work.notify_one();
    }
}

bool WaitDpcQueueIdle(std::chrono::steady_clock::time_point deadline) {
    DpcQueue& queue = TheQueue();
    std::unique_lock lock(queue.lock);
    return queue.idle.wait_until(lock, deadline, [&] { return Idle(queue); });
}

}  // namespace sim::nt

namespace sim {

bool FlushDpcs(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (!nt::WaitDpcQueueIdle(deadline)) return false;
        // A DPC that ran may have set a timer due at once, and the timer
        // thread queues the DPCs of what it expires under the dispatcher
        // lock: once nothing is due, whatever expired has been queued.
        if (nt::ExpireDueTimers() == 0 && nt::WaitDpcQueueIdle(std::chrono::steady_clock::now())) return true;
    }
}

size_t QueuedDpcCount() {
    auto& queue = nt::TheQueue();
    std::lock_guard lock(queue.lock);
    return queue.queue.size();
}

}  // namespace sim

extern "C" {

VOID NTAPI KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
    sim::nt::RequireNonNull(Dpc, "KeInitializeDpc", "Dpc");
    Dpc->Type = sim::nt::kDpcObject;
    Dpc->Importance = MediumImportance;
    Dpc->Number = 0;
    Dpc->DpcListEntry.Flink = Dpc->DpcListEntry.Blink = nullptr;
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
    Dpc->SystemArgument1 = Dpc->SystemArgument2 = nullptr;
    Dpc->DpcData = nullptr;
}

// Any IRQL: interrupt service routines queue their DPCs.
BOOLEAN NTAPI KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
    sim::nt::RequireInitializedDpc(Dpc, "KeInsertQueueDpc");
    return sim::nt::InsertQueueDpc(Dpc, SystemArgument1, SystemArgument2) ? TRUE : FALSE;
}

BOOLEAN NTAPI KeRemoveQueueDpc(PRKDPC Dpc) {
    sim::nt::RequireNonNull(Dpc, "KeRemoveQueueDpc", "Dpc");
    auto& queue = sim::nt::TheQueue();
    std::lock_guard lock(queue.lock);
    if (!Dpc->DpcData) return FALSE;
    std::erase_if(queue.queue, [&](const sim::nt::Queued& queued) { return queued.dpc == Dpc; });
    Dpc->DpcData = nullptr;
    queue.idle.notify_all();
    return TRUE;
}

VOID NTAPI KeFlushQueuedDpcs(void) {
    sim::nt::RequireIrqlAtMost(PASSIVE_LEVEL, "KeFlushQueuedDpcs");
    auto& queue = sim::nt::TheQueue();
    std::unique_lock lock(queue.lock);
    const uint64_t last = queue.next_sequence - 1;
    // The queue is in insertion order: once its head came later than the
    // call, everything before the call has run (or was removed).
    queue.idle.wait(lock, [&] {
        const bool queued_before = !queue.queue.empty() && queue.queue.front().sequence <= last;
        bool running_before = false;
        for (const sim::nt::Queued& run : queue.running) running_before |= run.sequence <= last;
        return !queued_before && !running_before;
    });
}

}  // extern "C"
