// Dispatcher objects: events, kernel mutexes and the waits on them.
#include "dispatcher.h"

#include <array>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "bugcheck.h"
#include "km/bugcheck.h"
#include "ntstatus.h"

namespace sim::nt {
namespace {

// One blocked thread's place in a wait list. It lives on the stack of WaitForObject, and the lists
// hold only its pointer. UnwaitLocked consumes the signal for the thread, sets `satisfied` and
// wakes this block's own condition variable, so a chosen waiter is woken without disturbing the
// others.
struct WaitBlock {
    explicit WaitBlock(_KTHREAD* waiter) : thread(waiter) {}
    _KTHREAD* thread;
    bool satisfied = false;
    std::condition_variable wake;
};

// Everything below is guarded by DispatcherLock().
std::unordered_map<const DISPATCHER_HEADER*, std::list<WaitBlock*>>& WaitLists() {
    // Leaked, as the lock: the stand-in's own threads outlive static teardown.
    static auto* lists = new std::unordered_map<const DISPATCHER_HEADER*, std::list<WaitBlock*>>;
    return *lists;
}

// Watches are held by raw pointer and called from UnwaitLocked, so a watch must be removed before
// its storage goes away.
std::unordered_map<const DISPATCHER_HEADER*, std::vector<SignalWatch*>>& Watches() {
    static auto* watches = new std::unordered_map<const DISPATCHER_HEADER*, std::vector<SignalWatch*>>;
    return *watches;
}

bool SignalStateSet(const DISPATCHER_HEADER& object, const _KTHREAD&) { return object.SignalState != 0; }
// The state stays set, so the loop in UnwaitLocked goes on to release all waiters of a
// notification event.
void KeepSignalled(DISPATCHER_HEADER&, _KTHREAD&) {}
// Clearing the state makes the test fail for the next waiter, so one signal releases one thread.
void ResetOnSatisfy(DISPATCHER_HEADER& object, _KTHREAD&) { object.SignalState = 0; }

// A mutex is free at SignalState 1 and goes one lower with each acquisition;
// its owner may acquire it again whatever the state.
bool MutexAvailable(const DISPATCHER_HEADER& object, const _KTHREAD& waiter) {
    // The cast relies on the header being at the start of KMUTANT, and on these rules being used
    // for kMutantObject alone.
    const auto& mutex = reinterpret_cast<const KMUTANT&>(object);
    return object.SignalState > 0 || mutex.OwnerThread == &waiter;
}
// The first acquisition takes the state from 1 to 0, a nested one from 0 to -1. MutexesHeld counts
// mutexes, not acquisitions, so it rises on the first one only.
void AcquireMutex(DISPATCHER_HEADER& object, _KTHREAD& waiter) {
    auto& mutex = reinterpret_cast<KMUTANT&>(object);
    if (mutex.OwnerThread != &waiter) {
        mutex.OwnerThread = &waiter;
        ++waiter.MutexesHeld;
    }
    --object.SignalState;
}

constexpr size_t kTypeCount = 32;

// Built-in kinds are filled in on first use. The other entries stay null, and a null `signalled`
// is how RulesForLocked recognises a type nobody registered.
std::array<WaitRules, kTypeCount>& RulesTable() {
    static std::array<WaitRules, kTypeCount> table = [] {
        std::array<WaitRules, kTypeCount> rules{};
        rules[kEventNotificationObject] = {SignalStateSet, KeepSignalled};
        rules[kEventSynchronizationObject] = {SignalStateSet, ResetOnSatisfy};
        rules[kMutantObject] = {MutexAvailable, AcquireMutex};
        return rules;
    }();
    return table;
}

std::string Address(const void* pointer) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", pointer);
    return text;
}

// With the lock held.
const WaitRules& RulesForLocked(const DISPATCHER_HEADER& object, const char* routine) {
    // Type 0 is a valid notification event, so zeroed memory would pass for one without this test.
    // A non-zero Size is the mark of an initialised object.
    if (object.Size == 0)
        BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "OBJECT_NOT_INITIALIZED",
                 std::string(routine) + ": dispatcher object " + Address(&object) + " was never initialised",
                 reinterpret_cast<ULONG_PTR>(&object));
    // The range test must come first, as it guards the table index after it.
    if (object.Type >= kTypeCount || !RulesTable()[object.Type].signalled)
        NotModelled(std::string(routine) + " on a dispatcher object of type " + std::to_string(object.Type));
    return RulesTable()[object.Type];
}

// Does nothing when UnwaitLocked has taken the block out already. Empty lists are erased, so the
// map keeps no key for an object that has no waiters.
void RemoveWaitBlockLocked(const DISPATCHER_HEADER& object, WaitBlock* block) {
    auto it = WaitLists().find(&object);
    if (it == WaitLists().end()) return;
    it->second.remove(block);
    if (it->second.empty()) WaitLists().erase(it);
}

void InitializeHeader(DISPATCHER_HEADER& header, UCHAR type, size_t object_size, LONG state) {
    header.Type = type;
    header.Signalling = 0;
    // Counted in LONGs: an object of 24 bytes stores 6.
    header.Size = static_cast<UCHAR>(object_size / sizeof(LONG));
    header.Reserved = 0;
    header.SignalState = state;
    // Left as an empty list that points to itself; waiters are queued in WaitLists() instead.
    header.WaitListHead.Flink = header.WaitListHead.Blink = &header.WaitListHead;
}

// Accepts either of two types, since events come in two kinds; a caller with one kind passes it
// twice. Callers run this before taking the dispatcher lock.
void RequireType(const DISPATCHER_HEADER* object, UCHAR type_a, UCHAR type_b, const char* routine, const char* what) {
    RequireNonNull(object, routine, what);
    if (object->Size == 0)
        BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "OBJECT_NOT_INITIALIZED",
                 std::string(routine) + ": " + what + " " + Address(object) + " was never initialised",
                 reinterpret_cast<ULONG_PTR>(object));
    if (object->Type != type_a && object->Type != type_b)
        BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "OBJECT_TYPE_MISMATCH",
                 std::string(routine) + ": " + Address(object) + " is a dispatcher object of type " +
                     std::to_string(object->Type) + ", not a " + what,
                 reinterpret_cast<ULONG_PTR>(object), object->Type);
}

void RequireEvent(const KEVENT* event, const char* routine) {
    // Null is passed on as null rather than as a member address, so that RequireNonNull can report
    // it.
    RequireType(event ? &event->Header : nullptr, kEventNotificationObject, kEventSynchronizationObject, routine,
                "event");
}

void RequireMutex(const KMUTEX* mutex, const char* routine) {
    RequireType(mutex ? &mutex->Header : nullptr, kMutantObject, kMutantObject, routine, "mutex");
}

}  // namespace

std::mutex& DispatcherLock() {
    static auto* lock = new std::mutex;  // the stand-in's own threads outlive static teardown
    return *lock;
}

void RegisterWaitRules(UCHAR type, WaitRules rules) {
    // Both functions are required because waits call `satisfy` without testing it. Registering a
    // type again replaces its rules.
    if (type >= kTypeCount || !rules.signalled || !rules.satisfy)
        throw std::logic_error("RegisterWaitRules: bad dispatcher object type or rules");
    std::lock_guard lock(DispatcherLock());
    RulesTable()[type] = rules;
}

void AddWatchLocked(const DISPATCHER_HEADER& object, SignalWatch* watch) { Watches()[&object].push_back(watch); }

void RemoveWatchLocked(const DISPATCHER_HEADER& object, SignalWatch* watch) {
    auto it = Watches().find(&object);
    if (it == Watches().end()) return;
    // Removes every entry for this watch on the object, should it have been added more than once.
    std::erase(it->second, watch);
    if (it->second.empty()) Watches().erase(it);
}

void UnwaitLocked(DISPATCHER_HEADER& object) {
    // Watches hear of the signal before queued waiters can consume it. The callback must not add
    // or remove watches on this object, as that would invalidate the vector being walked.
    if (auto watched = Watches().find(&object); watched != Watches().end())
        for (SignalWatch* watch : watched->second) watch->wake(watch->context);
    auto it = WaitLists().find(&object);
    if (it == WaitLists().end()) return;
    // Needs no type check: a list exists only after WaitForObject has passed the object through
    // RulesForLocked.
    const WaitRules& rules = RulesTable()[object.Type];
    auto& waiters = it->second;
    // The test is repeated for each waiter because `satisfy` may have used up the signal. With A
    // and B queued on a synchronization event, A resets the state to 0, so B fails the test and
    // stays queued.
    for (auto block = waiters.begin(); block != waiters.end();) {
        if (!rules.signalled(object, *(*block)->thread)) {
            ++block;
            continue;
        }
        // Consumed here on the waiter's behalf, so no other thread can take the signal before the
        // woken one runs.
        rules.satisfy(object, *(*block)->thread);
        (*block)->satisfied = true;
        (*block)->wake.notify_one();  // it runs once we drop the lock
        // The block belongs to the waiter's stack and may vanish once the lock is dropped, so it
        // must leave the list now.
        block = waiters.erase(block);
    }
    if (waiters.empty()) WaitLists().erase(it);
}

NTSTATUS WaitForObject(DISPATCHER_HEADER& object, uint64_t deadline_ns, const char* routine, ManualDeadline manual) {
    _KTHREAD& self = CurrentThread();
    std::unique_lock lock(DispatcherLock());
    const WaitRules& rules = RulesForLocked(object, routine);
    // An object that is already signalled is taken at once, without queueing.
    if (rules.signalled(object, self)) {
        rules.satisfy(object, self);
        return STATUS_SUCCESS;
    }
    if (deadline_ns <= ClockNs()) return STATUS_TIMEOUT;  // a zero timeout polls

    WaitBlock block(&self);
    // Appending at the back is what gives arrival order.
    WaitLists()[&object].push_back(&block);
    // Declared after the lock and the block, so it is destroyed first: the block leaves the list
    // while its storage still exists and before the lock guard goes. This covers timeouts and
    // exceptions alike.
    struct Dequeue {
        const DISPATCHER_HEADER& object;
        WaitBlock* block;
        ~Dequeue() { RemoveWaitBlockLocked(object, block); }  // no-op once satisfied
    } dequeue{object, &block};
    // The predicate looks at the block, not the object: a synchronization event that released this
    // thread already reads 0 again.
    return WaitOnDispatcher(
               lock, block.wake, deadline_ns, [&] { return block.satisfied; }, manual)
               ? STATUS_SUCCESS
               : STATUS_TIMEOUT;
}

// Watches are not counted, and the number may be out of date as soon as the lock is dropped.
size_t WaiterCount(const DISPATCHER_HEADER& object) {
    std::lock_guard lock(DispatcherLock());
    auto it = WaitLists().find(&object);
    return it == WaitLists().end() ? 0 : it->second.size();
}

}  // namespace sim::nt

using sim::nt::DispatcherLock;

extern "C" {

VOID NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
    sim::nt::RequireNonNull(Event, "KeInitializeEvent", "Event");
    if (Type != NotificationEvent && Type != SynchronizationEvent)
        sim::nt::NotModelled("KeInitializeEvent of event type " + std::to_string(Type));
    std::lock_guard lock(DispatcherLock());
    // A non-zero State is stored as exactly 1.
    sim::nt::InitializeHeader(
        Event->Header,
        Type == NotificationEvent ? sim::nt::kEventNotificationObject : sim::nt::kEventSynchronizationObject,
        sizeof(KEVENT), State ? 1 : 0);
}

// `Wait` TRUE means the caller goes on to wait at once; here the two calls
// are simply made one after the other. The priority boost is not modelled
// (threads are host threads).
LONG NTAPI KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
    (void)Increment;
    (void)Wait;
    sim::nt::RequireIrqlAtMost(DISPATCH_LEVEL, "KeSetEvent");
    sim::nt::RequireEvent(Event, "KeSetEvent");
    std::lock_guard lock(DispatcherLock());
    const LONG previous = Event->Header.SignalState;
    // Signals do not add up: setting an event that is already set changes nothing and releases
    // nobody. With one waiter on a reset synchronization event, the state goes 0, 1, and back to 0
    // inside UnwaitLocked, and the call returns 0.
    if (previous == 0) {
        Event->Header.SignalState = 1;
        // A synchronization event releases one waiter and stays reset.
        sim::nt::UnwaitLocked(Event->Header);
    }
    return previous;
}

LONG NTAPI KeResetEvent(PRKEVENT Event) {
    sim::nt::RequireIrqlAtMost(DISPATCH_LEVEL, "KeResetEvent");
    sim::nt::RequireEvent(Event, "KeResetEvent");
    std::lock_guard lock(DispatcherLock());
    const LONG previous = Event->Header.SignalState;
    // No UnwaitLocked here, since clearing the state cannot satisfy a wait.
    Event->Header.SignalState = 0;
    return previous;
}

VOID NTAPI KeClearEvent(PRKEVENT Event) {
    sim::nt::RequireIrqlAtMost(DISPATCH_LEVEL, "KeClearEvent");
    sim::nt::RequireEvent(Event, "KeClearEvent");
    std::lock_guard lock(DispatcherLock());
    Event->Header.SignalState = 0;
}

LONG NTAPI KeReadStateEvent(PRKEVENT Event) {
    sim::nt::RequireEvent(Event, "KeReadStateEvent");
    std::lock_guard lock(DispatcherLock());
    return Event->Header.SignalState;
}

// The level is for the lock-order checks of the checked kernel; not modelled.
VOID NTAPI KeInitializeMutex(PRKMUTEX Mutex, ULONG Level) {
    (void)Level;
    sim::nt::RequireNonNull(Mutex, "KeInitializeMutex", "Mutex");
    std::lock_guard lock(DispatcherLock());
    // State 1 means free, so the first wait succeeds at once.
    sim::nt::InitializeHeader(Mutex->Header, sim::nt::kMutantObject, sizeof(KMUTEX), 1);
    Mutex->MutantListEntry.Flink = Mutex->MutantListEntry.Blink = &Mutex->MutantListEntry;
    Mutex->OwnerThread = nullptr;
    Mutex->Abandoned = FALSE;
    Mutex->ApcDisable = 1;
}

// Returns the state before the release; the mutex is free again once its
// owner has released every acquisition. A thread that ends while owning a
// mutex (abandonment) is not modelled.
LONG NTAPI KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait) {
    (void)Wait;
    sim::nt::RequireIrqlAtMost(DISPATCH_LEVEL, "KeReleaseMutex");
    sim::nt::RequireMutex(Mutex, "KeReleaseMutex");
    _KTHREAD& self = sim::nt::CurrentThread();
    std::unique_lock lock(DispatcherLock());
    if (Mutex->OwnerThread != &self) {
        // The owner is described while the lock is held, since it may change afterwards; the lock
        // is then dropped before the bug check.
        const std::string owner =
            Mutex->OwnerThread ? "thread id " + std::to_string(Mutex->OwnerThread->Id) : std::string("no thread");
        lock.unlock();
        sim::nt::BugCheck(THREAD_NOT_MUTEX_OWNER, "MUTEX_NOT_OWNED",
                          "KeReleaseMutex by thread id " + std::to_string(self.Id) + " of mutex " +
                              sim::nt::Address(Mutex) + " owned by " + owner,
                          reinterpret_cast<ULONG_PTR>(Mutex), reinterpret_cast<ULONG_PTR>(&self));
    }
    const LONG previous = Mutex->Header.SignalState;
    // After two acquisitions the state is -1: the first release makes it 0 and the thread still
    // owns the mutex, the second makes it 1 and frees it. The owner and count must be cleared
    // before UnwaitLocked, which may install a new owner through AcquireMutex.
    if (++Mutex->Header.SignalState == 1) {
        Mutex->OwnerThread = nullptr;
        --self.MutexesHeld;
        sim::nt::UnwaitLocked(Mutex->Header);  // ownership passes straight to the first waiter
    }
    return previous;
}

LONG NTAPI KeReadStateMutex(PRKMUTEX Mutex) {
    sim::nt::RequireMutex(Mutex, "KeReadStateMutex");
    std::lock_guard lock(DispatcherLock());
    // 1 means free, 0 held once, and lower values nested acquisitions.
    return Mutex->Header.SignalState;
}

// The wait reason and mode are bookkeeping of the real scheduler. Alertable
// waits are accepted; the user APCs that would end one early arrive with the
// Win32 layer.
NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                     PLARGE_INTEGER Timeout) {
    (void)WaitReason;
    (void)WaitMode;
    (void)Alertable;
    const KIRQL irql = KeGetCurrentIrql();
    // At DISPATCH_LEVEL a thread may only poll (a zero timeout).
    if (irql > DISPATCH_LEVEL || (irql == DISPATCH_LEVEL && (!Timeout || Timeout->QuadPart != 0)))
        sim::nt::BugCheck(
            IRQL_NOT_LESS_OR_EQUAL, "WAIT_AT_DISPATCH",
            "KeWaitForSingleObject at IRQL " + std::to_string(irql) +
                (Timeout ? " with timeout " + std::to_string(Timeout->QuadPart) : std::string(" without a timeout")),
            irql, reinterpret_cast<ULONG_PTR>(Object));
    sim::nt::RequireNonNull(Object, "KeWaitForSingleObject", "Object");
    // The cast relies on a waitable object starting with its DISPATCHER_HEADER.
    return sim::nt::WaitForObject(*static_cast<DISPATCHER_HEADER*>(Object), sim::nt::DeadlineOf(Timeout),
                                  "KeWaitForSingleObject");
}

}  // extern "C"
