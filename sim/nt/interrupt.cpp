// Interrupts. Devices drive level-sensitive lines by vector
// (control/hw_bus.h). A line raised inside an InterruptRaisingScope is
// taken by the raising thread, as the processor that saw it, when the scope
// ends; it then drains the DPCs the routines queued. Every other asserted
// line, and one the raising thread cannot take (its IRQL is not below the
// interrupt's, or it holds the interrupt's lock), is served by the
// interrupt-delivery thread, standing for another processor. One thread at
// a time serves a line: it calls the service routines in connection order,
// each at the object's SynchronizeIrql holding its spin lock, until one
// claims the interrupt. A level-sensitive line still
// asserted after a claim is served again; a latched one waits for its next
// rising edge. A line nobody claims is counted and left alone until it
// changes or the connections do, so an interrupt nobody answers cannot
// storm the thread.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "background.h"
#include "bugcheck.h"
#include "control/hw_bus.h"
#include "control/interrupts.h"
#include "control/pool.h"
#include "dpc.h"
#include "host_priority.h"
#include "km/bugcheck.h"
#include "km/interrupt.h"
#include "ntstatus.h"
#include "pool_table.h"
#include "thread.h"

struct _KINTERRUPT {
    PKSERVICE_ROUTINE ServiceRoutine;
    PVOID ServiceContext;
    KSPIN_LOCK OwnLock;
    PKSPIN_LOCK ActualLock;  // the driver's lock, or OwnLock
    ULONG Vector;
    KIRQL Irql;
    KIRQL SynchronizeIrql;
    KINTERRUPT_MODE Mode;
    bool Shared;
};

namespace sim::nt {
namespace {

constexpr uint64_t kNever = UINT64_MAX;
constexpr ULONG kInterruptTag = sim::Tag("IntO");  // counted by failure injection as the object's allocation

struct Line {
    bool asserted = false;
    uint64_t changes = 0;             // every rise and fall
    uint64_t parked_at = kNever;      // `changes` when nobody claimed it; no service until it moves
    uint64_t edge_served = kNever;    // `changes` of the last rise a latched interrupt claimed
    std::vector<_KINTERRUPT*> chain;  // connection order
    uint64_t service_calls = 0;
    uint64_t claimed = 0;
    uint64_t unclaimed = 0;
    bool serving = false;                  // a thread is inside ServeLocked for the line
    bool held = false;                     // raised in a scope: the raising thread takes it at the scope's end
    const _KINTERRUPT* running = nullptr;  // the routine being called

    bool NeedsService() const {
        if (!asserted || chain.empty() || parked_at == changes) return false;
        return chain.front()->Mode == LevelSensitive || edge_served != changes;
    }
};

struct Controller {
    PriorityInheritingMutex lock;         // the delivery thread, in the host's real-time class, takes it
    std::condition_variable_any work;     // to the delivery thread
    std::condition_variable_any changed;  // to disconnects and idle waits
    std::map<ULONG, Line> lines;          // never erased: the delivery thread keeps references
    std::set<const _KINTERRUPT*> connected;
    bool thread_started = false;
};

Controller& TheController() {
    static Controller* controller = new Controller;  // the delivery thread outlives static teardown
    return *controller;
}

std::string Address(const void* pointer) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", pointer);
    return text;
}

// Lines raised inside the thread's InterruptRaisingScope, taken when its
// outermost scope ends.
thread_local unsigned t_raising_depth = 0;
thread_local std::vector<uint32_t> t_raised;

// One service routine, as the interrupt dispatcher calls it, on whichever
// thread took the interrupt; that thread's IRQL and locks are as before
// afterwards. True when it claimed the interrupt.
bool CallServiceRoutine(_KINTERRUPT* interrupt) {
    _KTHREAD& self = CurrentThread();
    const KIRQL previous_irql = self.Irql;
    const ULONG previous_locks = self.SpinLocksHeld;
    self.Irql = interrupt->SynchronizeIrql;
    self.SpinLocksHeld = 0;  // the routine's own count: only the interrupt's lock is expected
    bool claimed = false;
    const bool returned = RunDriverCallback("interrupt service routine", [&] {
        KeAcquireSpinLockAtDpcLevel(interrupt->ActualLock);
        claimed = interrupt->ServiceRoutine(interrupt, interrupt->ServiceContext) != FALSE;
        if (self.SpinLocksHeld != 1)
            BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "ISR_RETURNED_HOLDING_SPIN_LOCK",
                     "the service routine of interrupt " + Address(interrupt) + " returned with " +
                         std::to_string(self.SpinLocksHeld) + " spin lock(s) held, the interrupt's own only expected",
                     reinterpret_cast<ULONG_PTR>(interrupt), self.SpinLocksHeld);
        if (self.Irql != interrupt->SynchronizeIrql)
            BugCheck(IRQL_NOT_LESS_OR_EQUAL, "ISR_CHANGED_IRQL",
                     "the service routine of interrupt " + Address(interrupt) + " returned at IRQL " +
                         std::to_string(self.Irql) + ", entered at " + std::to_string(interrupt->SynchronizeIrql),
                     self.Irql, interrupt->SynchronizeIrql);
        KeReleaseSpinLockFromDpcLevel(interrupt->ActualLock);
    });
    if (!returned) {
        // A kept bug check left the routine half-way: drop what it held.
        if (*interrupt->ActualLock == SpinLockOwnerValue(self))
            std::atomic_ref<ULONG_PTR>(*interrupt->ActualLock).store(0);
        claimed = false;
    }
    self.Irql = previous_irql;
    self.SpinLocksHeld = previous_locks;
    return claimed;
}

// One round of a line: its routines in order until one claims.
void ServeLocked(std::unique_lock<PriorityInheritingMutex>& lock, Controller& controller, Line& line) {
    const uint64_t changes = line.changes;
    const std::vector<_KINTERRUPT*> chain = line.chain;
    bool claimed = false;
    line.serving = true;
    for (_KINTERRUPT* interrupt : chain) {
        if (std::find(line.chain.begin(), line.chain.end(), interrupt) == line.chain.end())
            continue;  // disconnected meanwhile
        line.running = interrupt;
        ++line.service_calls;
        lock.unlock();
        claimed = CallServiceRoutine(interrupt);
        lock.lock();
        line.running = nullptr;
        controller.changed.notify_all();
        if (claimed) break;
    }
    line.serving = false;
    if (claimed) {
        ++line.claimed;
        line.edge_served = changes;
    } else {
        ++line.unclaimed;
        line.parked_at = changes;
    }
    controller.changed.notify_all();
}

void DeliveryThread() {
    CurrentThread().Name = "interrupt delivery";
    SetHostPriority(HostPriority::kInterruptDelivery);
    Controller& controller = TheController();
    std::unique_lock lock(controller.lock);
    for (;;) {
        controller.work.wait(lock, [&] {
            for (const auto& [vector, line] : controller.lines)
                if (line.NeedsService() && !line.serving && !line.held) return true;
            return false;
        });
        // A round over every line, so a storm on one vector does not starve another.
        for (auto& [vector, line] : controller.lines)
            if (line.NeedsService() && !line.serving && !line.held) ServeLocked(lock, controller, line);
    }
}

// Whether the calling thread may take the line's interrupt now: below the
// level of every routine on it and holding none of their locks, as a
// processor takes an interrupt only above its current IRQL.
bool CanTake(const _KTHREAD& self, const Line& line) {
    for (const _KINTERRUPT* interrupt : line.chain)
        if (self.Irql >= interrupt->Irql || *interrupt->ActualLock == SpinLockOwnerValue(self)) return false;
    return true;
}

// At the end of the raising thread's outermost scope: the line served here,
// rounds while it needs them, or handed to the delivery thread. True when a
// routine ran here.
bool TakeRaisedLine(Controller& controller, uint32_t vector) {
    _KTHREAD& self = CurrentThread();
    std::unique_lock lock(controller.lock);
    Line& line = controller.lines[vector];
    line.held = false;
    bool ran = false;
    while (line.NeedsService() && !line.serving) {
        if (!CanTake(self, line)) {
            controller.work.notify_one();
            break;
        }
        ServeLocked(lock, controller, line);
        ran = true;
    }
    return ran;
}

// With the lock held.
void StartDeliveryLocked(Controller& controller) {
    if (controller.thread_started) return;
    std::thread(DeliveryThread).detach();
    controller.thread_started = true;
}

// A copy of a connected interrupt's fields (bug-checks for anything else).
_KINTERRUPT ConnectedInterrupt(PKINTERRUPT interrupt, const char* routine) {
    RequireNonNull(interrupt, routine, "Interrupt");
    Controller& controller = TheController();
    std::unique_lock lock(controller.lock);
    if (!controller.connected.count(interrupt)) {
        lock.unlock();
        BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "INTERRUPT_NOT_CONNECTED",
                 std::string(routine) + " of " + Address(interrupt) + ", which is not a connected interrupt",
                 reinterpret_cast<ULONG_PTR>(interrupt));
    }
    return *interrupt;
}

}  // namespace
}  // namespace sim::nt

namespace sim::hw {

void SetInterruptLine(uint32_t vector, bool asserted) {
    auto& controller = nt::TheController();
    std::lock_guard lock(controller.lock);
    nt::Line& line = controller.lines[vector];
    if (line.asserted == asserted) return;
    line.asserted = asserted;
    ++line.changes;
    if (asserted && nt::t_raising_depth > 0) {
        line.held = true;
        if (std::find(nt::t_raised.begin(), nt::t_raised.end(), vector) == nt::t_raised.end())
            nt::t_raised.push_back(vector);
    } else if (asserted) {
        controller.work.notify_one();
    }
    controller.changed.notify_all();
}

InterruptRaisingScope::InterruptRaisingScope() { ++nt::t_raising_depth; }

InterruptRaisingScope::~InterruptRaisingScope() {
    if (--nt::t_raising_depth > 0) return;
    auto& controller = nt::TheController();
    _KTHREAD& self = nt::CurrentThread();
    // The DPCs the routines queue run here afterwards when this thread is
    // below DISPATCH_LEVEL, as on the processor that took the interrupt.
    const bool drain = self.Irql < DISPATCH_LEVEL;
    bool ran = false;
    while (!nt::t_raised.empty()) {
        std::vector<uint32_t> raised;
        raised.swap(nt::t_raised);
        nt::DpcsToThisThread to_this_thread(drain);
        for (uint32_t vector : raised) ran |= nt::TakeRaisedLine(controller, vector);
    }
    if (ran && drain) nt::DrainThisThreadsDpcs();
}

bool InterruptLineAsserted(uint32_t vector) {
    auto& controller = nt::TheController();
    std::lock_guard lock(controller.lock);
    auto it = controller.lines.find(vector);
    return it != controller.lines.end() && it->second.asserted;
}

}  // namespace sim::hw

namespace sim {

InterruptVectorStats InterruptStats(uint32_t vector) {
    auto& controller = nt::TheController();
    std::lock_guard lock(controller.lock);
    auto it = controller.lines.find(vector);
    if (it == controller.lines.end()) return {};
    const nt::Line& line = it->second;
    return {line.service_calls, line.claimed, line.unclaimed, line.chain.size()};
}

bool WaitInterruptIdle(uint32_t vector, std::chrono::milliseconds limit) {
    auto& controller = nt::TheController();
    std::unique_lock lock(controller.lock);
    return controller.changed.wait_for(lock, limit, [&] {
        auto it = controller.lines.find(vector);
        if (it == controller.lines.end()) return true;
        return !it->second.serving && !it->second.NeedsService();
    });
}

}  // namespace sim

using sim::nt::TheController;

extern "C" {

NTSTATUS NTAPI IoConnectInterrupt(PKINTERRUPT* InterruptObject, PKSERVICE_ROUTINE ServiceRoutine, PVOID ServiceContext,
                                  PKSPIN_LOCK SpinLock, ULONG Vector, KIRQL Irql, KIRQL SynchronizeIrql,
                                  KINTERRUPT_MODE InterruptMode, BOOLEAN ShareVector, KAFFINITY ProcessorEnableMask,
                                  BOOLEAN FloatingSave) {
    sim::nt::RequireIrqlAtMost(PASSIVE_LEVEL, "IoConnectInterrupt");
    sim::nt::RequireNonNull(InterruptObject, "IoConnectInterrupt", "InterruptObject");
    if (!ServiceRoutine) sim::nt::RequireNonNull(nullptr, "IoConnectInterrupt", "ServiceRoutine");
    if (FloatingSave) sim::nt::NotModelled("IoConnectInterrupt with FloatingSave");
    *InterruptObject = nullptr;
    if (Irql <= DISPATCH_LEVEL || Irql > HIGH_LEVEL || SynchronizeIrql < Irql || SynchronizeIrql > HIGH_LEVEL ||
        ProcessorEnableMask == 0 || (InterruptMode != LevelSensitive && InterruptMode != Latched))
        return STATUS_INVALID_PARAMETER;
    if (sim::nt::PoolInjectFailure(sim::nt::kInterruptTag)) return STATUS_INSUFFICIENT_RESOURCES;

    auto& controller = TheController();
    std::lock_guard lock(controller.lock);
    sim::nt::Line& line = controller.lines[Vector];
    // The vector is shared only among objects that all allow it, in one mode.
    if (!line.chain.empty() &&
        (!ShareVector || !line.chain.front()->Shared || line.chain.front()->Mode != InterruptMode))
        return STATUS_INVALID_PARAMETER;
    auto* interrupt = new _KINTERRUPT{};
    interrupt->ServiceRoutine = ServiceRoutine;
    interrupt->ServiceContext = ServiceContext;
    interrupt->ActualLock = SpinLock ? SpinLock : &interrupt->OwnLock;
    interrupt->Vector = Vector;
    interrupt->Irql = Irql;
    interrupt->SynchronizeIrql = SynchronizeIrql;
    interrupt->Mode = InterruptMode;
    interrupt->Shared = ShareVector != FALSE;
    line.chain.push_back(interrupt);
    line.parked_at = sim::nt::kNever;  // the new routine may claim what nobody did
    controller.connected.insert(interrupt);
    sim::nt::StartDeliveryLocked(controller);
    controller.work.notify_one();
    *InterruptObject = interrupt;
    return STATUS_SUCCESS;
}

VOID NTAPI IoDisconnectInterrupt(PKINTERRUPT InterruptObject) {
    sim::nt::RequireIrqlAtMost(PASSIVE_LEVEL, "IoDisconnectInterrupt");
    sim::nt::ConnectedInterrupt(InterruptObject, "IoDisconnectInterrupt");
    auto& controller = TheController();
    std::unique_lock lock(controller.lock);
    if (!controller.connected.erase(InterruptObject)) return;  // a concurrent disconnect won
    sim::nt::Line& line = controller.lines[InterruptObject->Vector];
    std::erase(line.chain, InterruptObject);
    controller.changed.wait(lock, [&] { return line.running != InterruptObject; });
    controller.changed.notify_all();
    lock.unlock();
    delete InterruptObject;
}

BOOLEAN NTAPI KeSynchronizeExecution(PKINTERRUPT Interrupt, PKSYNCHRONIZE_ROUTINE SynchronizeRoutine,
                                     PVOID SynchronizeContext) {
    if (!SynchronizeRoutine) sim::nt::RequireNonNull(nullptr, "KeSynchronizeExecution", "SynchronizeRoutine");
    const KIRQL old = KeAcquireInterruptSpinLock(Interrupt);
    const BOOLEAN result = SynchronizeRoutine(SynchronizeContext);
    KeReleaseInterruptSpinLock(Interrupt, old);
    return result;
}

KIRQL NTAPI KeAcquireInterruptSpinLock(PKINTERRUPT Interrupt) {
    const _KINTERRUPT fields = sim::nt::ConnectedInterrupt(Interrupt, "KeAcquireInterruptSpinLock");
    KIRQL old;
    KeRaiseIrql(fields.SynchronizeIrql, &old);
    KeAcquireSpinLockAtDpcLevel(fields.ActualLock);
    return old;
}

VOID NTAPI KeReleaseInterruptSpinLock(PKINTERRUPT Interrupt, KIRQL OldIrql) {
    const _KINTERRUPT fields = sim::nt::ConnectedInterrupt(Interrupt, "KeReleaseInterruptSpinLock");
    KeReleaseSpinLockFromDpcLevel(fields.ActualLock);
    KeLowerIrql(OldIrql);
}

}  // extern "C"
