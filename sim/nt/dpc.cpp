// Deferred procedure calls. One DPC thread stands for the processor's DPC
// drain: it runs queued DPCs in the order they were queued, each at
// DISPATCH_LEVEL, and checks that the routine leaves as it came in (at
// DISPATCH_LEVEL, no spin lock held), as the verifier does.
#include "dpc.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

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
constexpr ULONG kIrqlUnexpectedValue = 0xC8;

struct Queued {
    PKDPC dpc;
    uint64_t sequence;  // insertion order, so a flush knows what came before it
};

struct DpcQueue {
    PriorityInheritingMutex lock;     // the DPC thread, in the host's real-time class, takes it
    std::condition_variable_any work;  // to the DPC thread
    std::condition_variable_any idle;  // to flushes
    std::deque<Queued> queue;
    uint64_t next_sequence = 1;
    uint64_t running = 0;  // sequence of the DPC running now, 0 when none
    bool thread_started = false;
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
    self.Irql = DISPATCH_LEVEL;
    RunDriverCallback("DPC routine", [&] {
        routine(dpc, context, argument1, argument2);
        if (self.Irql != DISPATCH_LEVEL)
            BugCheck(kIrqlUnexpectedValue, "DPC_RETURNED_AT_WRONG_IRQL",
                     "the routine of DPC " + Address(dpc) + " returned at IRQL " + std::to_string(self.Irql) +
                         ", called at DISPATCH_LEVEL",
                     self.Irql, DISPATCH_LEVEL, reinterpret_cast<ULONG_PTR>(dpc));
        if (self.SpinLocksHeld != 0)
            BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "DPC_RETURNED_HOLDING_SPIN_LOCK",
                     "the routine of DPC " + Address(dpc) + " returned holding " +
                         std::to_string(self.SpinLocksHeld) + " spin lock(s)",
                     reinterpret_cast<ULONG_PTR>(dpc), self.SpinLocksHeld);
    });
    // After a kept bug check the routine may have left anything behind.
    self.Irql = PASSIVE_LEVEL;
    self.SpinLocksHeld = 0;
}

void DpcThread() {
    CurrentThread().Name = "DPC";
    SetHostPriority(HostPriority::kDeferredProcedures);
    DpcQueue& queue = TheQueue();
    std::unique_lock lock(queue.lock);
    for (;;) {
        queue.work.wait(lock, [&] { return !queue.queue.empty(); });
        const Queued next = queue.queue.front();
        queue.queue.pop_front();
        PKDPC dpc = next.dpc;
        const PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
        const PVOID context = dpc->DeferredContext;
        const PVOID argument1 = dpc->SystemArgument1;
        const PVOID argument2 = dpc->SystemArgument2;
        dpc->DpcData = nullptr;  // from here on it may be queued again, by its own routine too
        queue.running = next.sequence;
        lock.unlock();
        RunDpc(dpc, routine, context, argument1, argument2);
        lock.lock();
        queue.running = 0;
        queue.idle.notify_all();
    }
}

bool Idle(const DpcQueue& queue) { return queue.queue.empty() && queue.running == 0; }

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
    queue.queue.push_back({dpc, queue.next_sequence++});
    if (!queue.thread_started) {
        std::thread(DpcThread).detach();
        queue.thread_started = true;
    }
    queue.work.notify_one();
    return true;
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
        const bool running_before = queue.running != 0 && queue.running <= last;
        return !queued_before && !running_before;
    });
}

}  // extern "C"
