// System threads. Each runs its start routine on a host thread of its own,
// in the System process at PASSIVE_LEVEL. Its thread object (the thread's
// _KTHREAD) is counted by the object manager: the running thread holds one
// reference and each handle one more. When the routine returns, or calls
// PsTerminateSystemThread, the object is signalled; the host thread then
// stays parked until the last reference is gone, because the object lives
// in its thread-local state, which must outlive every reference.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "background.h"
#include "bugcheck.h"
#include "control/pool.h"
#include "control/threads.h"
#include "dispatcher.h"
#include "handles.h"
#include "km/bugcheck.h"
#include "km/thread.h"
#include "ntstatus.h"
#include "object.h"
#include "pool_table.h"
#include "thread.h"

struct _OBJECT_TYPE {
    const char* Name;
};

namespace sim::nt {
namespace {

constexpr ULONG kThreadTag = sim::Tag("Thre");  // counted by failure injection as the thread object

_OBJECT_TYPE g_thread_type{"Thread"};
POBJECT_TYPE g_thread_type_pointer = &g_thread_type;

struct SystemThread {
    std::mutex lock;
    std::condition_variable changed;
    _KTHREAD* thread = nullptr;             // set once the host thread has its state
    bool released = false;                  // the object's last reference is gone
    NTSTATUS exit_status = STATUS_SUCCESS;  // what PsTerminateSystemThread was given
};

// How PsTerminateSystemThread leaves the start routine: unwound to the
// thread's entry, past the driver's frames (its guarded regions catch only
// raised statuses).
struct Termination {
    NTSTATUS status;
};

thread_local SystemThread* t_system_thread = nullptr;
std::atomic<size_t> g_live_threads{0};

// A thread object is signalled once its thread has ended, for every waiter:
// a wait consumes nothing.
bool Ended(const DISPATCHER_HEADER& object, const _KTHREAD&) { return object.SignalState != 0; }
void KeepEnded(DISPATCHER_HEADER&, _KTHREAD&) {}
[[maybe_unused]] const bool g_rules_registered = [] {
    RegisterWaitRules(kThreadObject, {Ended, KeepEnded});
    return true;
}();

class ThreadHandle : public HandleObject {
public:
    explicit ThreadHandle(_KTHREAD* thread) : thread_(thread) {}  // adopts a reference taken for it
    ~ThreadHandle() override { ObDereferenceObject(thread_); }
    ThreadHandle(const ThreadHandle&) = delete;
    ThreadHandle& operator=(const ThreadHandle&) = delete;
    const char* TypeName() const override { return "Thread"; }
    _KTHREAD* thread() const { return thread_; }

private:
    _KTHREAD* thread_;
};

std::string Address(const void* pointer) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", pointer);
    return text;
}

// A system thread leaves as it came in, as the platform requires.
void CheckExitState(const _KTHREAD& self) {
    if (self.Irql != PASSIVE_LEVEL)
        BugCheck(IRQL_NOT_LESS_OR_EQUAL, "SYSTEM_THREAD_EXIT_AT_RAISED_IRQL",
                 "system thread id " + std::to_string(self.Id) + " ended at IRQL " + std::to_string(self.Irql),
                 self.Irql);
    if (self.SpinLocksHeld != 0)
        BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "SYSTEM_THREAD_EXIT_HOLDING_SPIN_LOCK",
                 "system thread id " + std::to_string(self.Id) + " ended holding " +
                     std::to_string(self.SpinLocksHeld) + " spin lock(s)",
                 self.SpinLocksHeld);
    if (self.MutexesHeld != 0)
        BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "SYSTEM_THREAD_EXIT_HOLDING_MUTEX",
                 "system thread id " + std::to_string(self.Id) + " ended owning " + std::to_string(self.MutexesHeld) +
                     " kernel mutex(es)",
                 self.MutexesHeld);
}

void Run(const std::shared_ptr<SystemThread>& record, PKSTART_ROUTINE routine, PVOID context) {
    _KTHREAD& self = CurrentThread();
    self.Name = "system thread";
    {
        std::lock_guard guard(record->lock);
        ObRegisterObject(&self, "Thread", [record] {
            std::lock_guard released(record->lock);
            record->released = true;
            record->changed.notify_all();
        });
        ObReferenceObject(&self);  // for the creator's handle
        record->thread = &self;
        record->changed.notify_all();
    }
    t_system_thread = record.get();
    try {
        RunDriverCallback("system thread start routine", [&] { routine(context); });
    } catch (const Termination& termination) {
        record->exit_status = termination.status;
    }
    RunDriverCallback("system thread end", [&] { CheckExitState(self); });
    self.Irql = PASSIVE_LEVEL;  // after a kept bug check
    self.SpinLocksHeld = 0;

    // The running thread's own reference goes first, so whoever sees the end
    // sees only the references of others. Nobody can be waiting if it was
    // the last one (a waiter holds a reference), and the object's memory
    // lasts until this host thread ends.
    g_live_threads.fetch_sub(1);
    ObDereferenceObject(&self);
    {
        std::lock_guard guard(DispatcherLock());
        self.Header.SignalState = 1;
        UnwaitLocked(self.Header);
    }
    std::unique_lock lock(record->lock);
    record->changed.wait(lock, [&] { return record->released; });
}

}  // namespace
}  // namespace sim::nt

namespace sim {

size_t LiveSystemThreads() { return nt::g_live_threads.load(); }

}  // namespace sim

extern "C" {

POBJECT_TYPE* PsThreadType = &sim::nt::g_thread_type_pointer;

// ObjectAttributes and DesiredAccess shape the handle on Windows; here the
// handle is a kernel handle with full access either way.
NTSTATUS NTAPI PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                                    HANDLE ProcessHandle, PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                                    PVOID StartContext) {
    (void)DesiredAccess;
    (void)ObjectAttributes;
    sim::nt::RequireIrqlAtMost(PASSIVE_LEVEL, "PsCreateSystemThread");
    sim::nt::RequireNonNull(ThreadHandle, "PsCreateSystemThread", "ThreadHandle");
    if (!StartRoutine) sim::nt::RequireNonNull(nullptr, "PsCreateSystemThread", "StartRoutine");
    if (ProcessHandle) sim::nt::NotModelled("PsCreateSystemThread in a process other than System");
    if (sim::nt::PoolInjectFailure(sim::nt::kThreadTag)) return STATUS_INSUFFICIENT_RESOURCES;

    auto record = std::make_shared<sim::nt::SystemThread>();
    sim::nt::g_live_threads.fetch_add(1);
    std::thread([record, StartRoutine, StartContext] { sim::nt::Run(record, StartRoutine, StartContext); }).detach();
    _KTHREAD* thread;
    {
        std::unique_lock lock(record->lock);
        record->changed.wait(lock, [&] { return record->thread != nullptr; });
        thread = record->thread;
    }
    if (ClientId) {
        ClientId->UniqueProcess = reinterpret_cast<HANDLE>(ULONG_PTR(4));  // the System process
        ClientId->UniqueThread = reinterpret_cast<HANDLE>(ULONG_PTR(thread->Id));
    }
    *ThreadHandle = sim::nt::InsertHandle(std::make_shared<sim::nt::ThreadHandle>(thread));
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI PsTerminateSystemThread(NTSTATUS ExitStatus) {
    sim::nt::RequireIrqlAtMost(PASSIVE_LEVEL, "PsTerminateSystemThread");
    if (!sim::nt::t_system_thread) return STATUS_INVALID_PARAMETER;
    throw sim::nt::Termination{ExitStatus};
}

// Kernel handles are not for user mode: with UserMode access they are
// invalid, as on Windows.
NTSTATUS NTAPI ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                         KPROCESSOR_MODE AccessMode, PVOID* Object,
                                         POBJECT_HANDLE_INFORMATION HandleInformation) {
    (void)DesiredAccess;  // kernel handles carry full access
    sim::nt::RequireIrqlAtMost(PASSIVE_LEVEL, "ObReferenceObjectByHandle");
    sim::nt::RequireNonNull(Object, "ObReferenceObjectByHandle", "Object");
    *Object = nullptr;
    if (AccessMode != KernelMode) return STATUS_INVALID_HANDLE;
    auto object = sim::nt::LookupHandle(Handle);
    if (!object) return STATUS_INVALID_HANDLE;
    auto thread = std::dynamic_pointer_cast<sim::nt::ThreadHandle>(object);
    if (!thread) {
        if (ObjectType) return STATUS_OBJECT_TYPE_MISMATCH;
        sim::nt::NotModelled(std::string("ObReferenceObjectByHandle of a ") + object->TypeName() + " handle");
    }
    if (ObjectType && ObjectType != *PsThreadType) return STATUS_OBJECT_TYPE_MISMATCH;
    ObReferenceObject(thread->thread());
    if (HandleInformation) {
        HandleInformation->HandleAttributes = OBJ_KERNEL_HANDLE;
        HandleInformation->GrantedAccess = THREAD_ALL_ACCESS;
    }
    *Object = thread->thread();
    return STATUS_SUCCESS;
}

// Priorities run from LOW_PRIORITY to HIGH_PRIORITY.
KPRIORITY NTAPI KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority) {
    sim::nt::RequireIrqlAtMost(DISPATCH_LEVEL, "KeSetPriorityThread");
    sim::nt::RequireNonNull(Thread, "KeSetPriorityThread", "Thread");
    if (Priority < LOW_PRIORITY || Priority > HIGH_PRIORITY)
        sim::nt::BugCheck(
            DRIVER_VERIFIER_DETECTED_VIOLATION, "THREAD_PRIORITY_OUT_OF_RANGE",
            "KeSetPriorityThread of thread " + sim::nt::Address(Thread) + " to " + std::to_string(Priority),
            reinterpret_cast<ULONG_PTR>(Thread), ULONG_PTR(LONG_PTR(Priority)));
    return sim::nt::SetThreadPriorityLevel(*Thread, Priority);
}

KPRIORITY NTAPI KeQueryPriorityThread(PKTHREAD Thread) {
    sim::nt::RequireNonNull(Thread, "KeQueryPriorityThread", "Thread");
    return std::atomic_ref<KPRIORITY>(Thread->Priority).load();
}

}  // extern "C"
