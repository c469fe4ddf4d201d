#pragma once
// Inside the stand-in: the per-thread state every subsystem reads.
#include <pthread.h>

#include <string>

#include "km/dispatcher.h"
#include "km/memory.h"

// A thread object begins with a dispatcher header, as on Windows, so that a
// later thread manager can make threads waitable (signalled when they end).
struct _KTHREAD {
    DISPATCHER_HEADER Header{};
    ULONG Id = 0;                    // simulated thread id, unique in the machine, never reused
    KIRQL Irql = PASSIVE_LEVEL;      // current IRQL of the thread (a number: it does not stop preemption)
    PEPROCESS OwnProcess = nullptr;  // the process the thread belongs to
    PEPROCESS Process = nullptr;     // the address space it runs in now (attached or own)
    KPRIORITY Priority = 8;
    ULONG SpinLocksHeld = 0;  // spin locks acquired and not yet released
    ULONG MutexesHeld = 0;    // kernel mutexes owned (a recursive acquisition counts once)
    std::string Name;
    // The host thread behind it, while that thread runs (both under
    // DispatcherLock): a priority in the real-time range puts it in the
    // host's real-time class.
    pthread_t HostThread{};
    bool HostThreadRunning = false;
};

namespace sim::nt {

// The calling thread's state, created on first use for any host thread
// (which then belongs to the System process, at PASSIVE_LEVEL). Every IRQL
// check and spin lock reads it, so the lookup after the first is one load
// of a plain thread-local pointer (no initialisation guard, no call into
// the dynamic loader: the library is loaded with the program).
namespace detail {
extern constinit thread_local _KTHREAD* t_current_thread __attribute__((tls_model("initial-exec")));
_KTHREAD& FirstUseOfThread();
}  // namespace detail
inline _KTHREAD& CurrentThread() {
    if (_KTHREAD* self = detail::t_current_thread) [[likely]]
        return *self;
    return detail::FirstUseOfThread();
}

// Sets the thread's priority and answers the one before. A thread raised
// into the real-time range (LOW_REALTIME_PRIORITY and up: only the kernel
// puts a thread there, as a driver raises a thread that must run the moment
// it is woken) runs in the host's real-time class, below the hardware-side
// threads; one in the dynamic range runs in the host's ordinary class.
KPRIORITY SetThreadPriorityLevel(_KTHREAD& thread, KPRIORITY priority);

// The value a spin lock holds while this thread owns it: never zero, never
// reused by another thread.
inline ULONG_PTR SpinLockOwnerValue(const _KTHREAD& thread) { return static_cast<ULONG_PTR>(thread.Id) + 1; }

}  // namespace sim::nt
