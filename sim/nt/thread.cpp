#include "thread.h"

#include <atomic>

#include "control/process.h"
#include "dispatcher.h"
#include "host_priority.h"
#include "km/thread.h"
#include "km/memory.h"
#include "object.h"

namespace sim::nt {
namespace {
std::atomic<ULONG> g_next_thread_id{8};

// A host thread's thread object. It is a counted kernel object from its
// first use: the running thread holds one reference, so a driver that
// references the thread (ObReferenceObject) keeps the object valid after
// the host thread is gone. At the thread's end the object is signalled and
// the running reference dropped. A system thread registers the same object
// again with its own bookkeeping and has dropped it by then; the object is
// then no longer registered and is freed here.
struct ThreadSlot {
    _KTHREAD* thread = nullptr;
    ~ThreadSlot() {
        _KTHREAD* self = thread;
        if (!self) return;
        {
            std::lock_guard guard(DispatcherLock());
            self->Header.SignalState = 1;
            self->HostThreadRunning = false;
            UnwaitLocked(self->Header);
        }
        detail::t_current_thread = nullptr;
        if (ObIsObject(self))
            ObDereferenceObject(self);
        else
            delete self;
        thread = nullptr;
    }
};
thread_local ThreadSlot t_slot;
}  // namespace

namespace detail {
constinit thread_local _KTHREAD* t_current_thread = nullptr;

_KTHREAD& FirstUseOfThread() {
    if (!t_slot.thread) {
        auto* self = new _KTHREAD;
        self->Header.Type = kThreadObject;
        self->Header.Size = sizeof(DISPATCHER_HEADER) / sizeof(LONG);
        self->Header.SignalState = 0;  // a running thread is not signalled
        self->Id = g_next_thread_id.fetch_add(4);
        self->OwnProcess = sim::SystemProcess();
        self->Process = self->OwnProcess;
        self->HostThread = pthread_self();
        self->HostThreadRunning = true;
        ObRegisterObject(self, "Thread", [self] { delete self; });
        t_slot.thread = self;
    }
    t_current_thread = t_slot.thread;
    return *t_slot.thread;
}
}  // namespace detail

KPRIORITY SetThreadPriorityLevel(_KTHREAD& thread, KPRIORITY priority) {
    std::lock_guard guard(DispatcherLock());  // the host thread cannot end meanwhile
    const KPRIORITY previous = std::atomic_ref<KPRIORITY>(thread.Priority).exchange(priority);
    const bool real_time = priority >= LOW_REALTIME_PRIORITY;
    if (real_time != (previous >= LOW_REALTIME_PRIORITY) && thread.HostThreadRunning)
        SetHostPriority(real_time ? HostPriority::kRealTimeRange : HostPriority::kOrdinary, thread.HostThread);
    return previous;
}

}  // namespace sim::nt

extern "C" {
PKTHREAD NTAPI KeGetCurrentThread(void) { return &sim::nt::CurrentThread(); }
PETHREAD NTAPI PsGetCurrentThread(void) { return &sim::nt::CurrentThread(); }
HANDLE NTAPI PsGetCurrentThreadId(void) {
    return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(sim::nt::CurrentThread().Id));
}
}
