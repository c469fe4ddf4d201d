#pragma once
// Inside the user-mode layer: threads of user processes and the user APCs
// queued to them.
//
// Contract: an APC is queued to a thread by its simulated id from any
// context (a request's completion included) and runs only on that thread,
// inside one of its alertable waits (waits.cpp), in the order queued.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include <pthread.h>

#include "km/dispatcher.h"
#include "nt/exported.h"
#include "nt/process_handles.h"
#include "windows.h"

namespace sim::win32 {

struct ApcQueue {
    std::mutex lock;
    std::condition_variable wake;  // notified when an APC arrives
    std::deque<std::function<void()>> apcs;
};

// The queue of a thread (created on first use by anyone).
std::shared_ptr<ApcQueue> ApcQueueOf(ULONG thread_id);
void QueueApc(ULONG thread_id, std::function<void()> apc);
// To a queue taken beforehand (ApcQueueOf): a thread that has ended since
// gets nothing, as its queue went with it.
void QueueApc(const std::shared_ptr<ApcQueue>& queue, std::function<void()> apc);
// Runs the calling thread's queued APCs; true when it ran any.
bool RunQueuedApcs();

struct ThreadObject : nt::ProcessObject {
    ThreadObject() { KeInitializeEvent(&ended, NotificationEvent, FALSE); }
    const char* TypeName() const override { return "Thread"; }

    KEVENT ended;  // signalled when the thread routine returns
    std::atomic<ULONG> id{0};
    std::atomic<DWORD> exit_code{STILL_ACTIVE};
    // Set by TerminateThread: the thread ends at its next wait or sleep.
    std::atomic<bool> terminating{false};
    std::atomic<DWORD> terminate_code{0};
    bool created = false;  // made by CreateThread (only such threads can be ended)
    std::atomic<int> priority{THREAD_PRIORITY_NORMAL};
    std::mutex gate_lock;
    std::condition_variable gate;
    DWORD suspend_count = 0;  // guarded by gate_lock
    // The kernel's thread while a CreateThread thread runs (guarded by
    // gate_lock), which takes the priority.
    PKTHREAD kernel_thread = nullptr;
};

// Thrown out of a wait or sleep of a thread that TerminateThread ended; the
// thread's start frame catches it and ends the thread with the code given.
// A thread ends only there: one that never waits cannot be ended.
struct ThreadTerminated {};
// Throws ThreadTerminated when the calling thread is being ended.
void CheckTermination();
bool TerminationRequested();
// The threads an ended process told to end: waits until each has returned
// from its routine (all but the caller), or only forgets them.
void WaitForEndedThreads(PEPROCESS process, bool wait);
// The calling thread was made by CreateThread.
bool CallerIsCreatedThread();

// The calling thread's object: the one CreateThread made for it, or one
// made on first use for any other thread (not in a handle table).
std::shared_ptr<ThreadObject> CurrentThreadObject();
// The thread behind a handle of the process (the pseudo handle included), or null.
// Exported: a test waits on the object of a thread its process left behind.
SIM_EXPORTED std::shared_ptr<ThreadObject> ThreadOf(PEPROCESS process, HANDLE handle);

}  // namespace sim::win32
