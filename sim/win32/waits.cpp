// Waits of user mode: on events and threads, one or many, alertable or
// not, and sleeps.
//
// A wait that is neither alertable nor on more than one object is the
// kernel's wait. The others check the objects under the dispatcher lock
// (so a wait-all takes every signal at once or none) and between checks
// sleep on the thread's APC queue, watching their objects: an APC, a
// termination or a signal of one of the objects wakes them at once.
#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "event_object.h"
#include "nt/dispatcher.h"
#include "nt/process_handles.h"
#include "nt/time.h"
#include "ntstatus.h"
#include "threads.h"
#include "user_mode.h"

namespace sim::win32 {
namespace {

constexpr uint64_t kTerminationSliceMs = 20;

// Keeps the objects alive during the wait.
struct Waitable {
    std::shared_ptr<nt::ProcessObject> owner;
    DISPATCHER_HEADER* header;
};

bool Resolve(PEPROCESS process, const HANDLE* handles, DWORD count, std::vector<Waitable>* out) {
    for (DWORD i = 0; i < count; ++i) {
        if (auto thread = ThreadOf(process, handles[i])) {
            out->push_back({thread, &thread->ended.Header});
            continue;
        }
        auto object = nt::LookupProcessHandle(process, handles[i]);
        if (auto event = std::dynamic_pointer_cast<EventObject>(object)) {
            out->push_back({event, &event->event.Header});
            continue;
        }
        // TODO: waits on files (signalled when their requests complete) come
        // with the whole user-mode I/O layer.
        SetLastError(object ? ERROR_NOT_SUPPORTED : ERROR_INVALID_HANDLE);
        return false;
    }
    return true;
}

void Consume(DISPATCHER_HEADER& header) {
    if (header.Type == nt::kEventSynchronizationObject) header.SignalState = 0;
}

// The index of the object that satisfied the wait, or -1; takes the signals.
int CheckLocked(std::vector<Waitable>& objects, bool all) {
    if (all) {
        for (auto& object : objects)
            if (!object.header->SignalState) return -1;
        for (auto& object : objects) Consume(*object.header);
        return 0;
    }
    for (size_t i = 0; i < objects.size(); ++i)
        if (objects[i].header->SignalState) {
            Consume(*objects[i].header);
            return int(i);
        }
    return -1;
}

int Check(std::vector<Waitable>& objects, bool all) {
    std::lock_guard guard(nt::DispatcherLock());
    return CheckLocked(objects, all);
}

uint64_t DeadlineAfter(DWORD milliseconds) {
    if (milliseconds == INFINITE) return nt::kNoDeadline;
    return nt::ClockNs() + uint64_t(milliseconds) * 1'000'000;
}

// The wait's watch on its objects: a signal marks it under the APC queue's
// lock (taken after the dispatcher lock, never before it), so a waiter
// between its check and its sleep sees the mark.
struct Watch {
    explicit Watch(std::vector<Waitable>& waited, std::shared_ptr<ApcQueue> apc_queue)
        : objects(waited), queue(std::move(apc_queue)) {
        std::lock_guard guard(nt::DispatcherLock());
        for (auto& object : objects) nt::AddWatchLocked(*object.header, &watch);
    }
    ~Watch() {
        std::lock_guard guard(nt::DispatcherLock());
        for (auto& object : objects) nt::RemoveWatchLocked(*object.header, &watch);
    }
    static void Wake(void* context) {
        auto* self = static_cast<Watch*>(context);
        {
            std::lock_guard guard(self->queue->lock);
            self->fired = true;
        }
        self->queue->wake.notify_all();
    }
    std::vector<Waitable>& objects;
    std::shared_ptr<ApcQueue> queue;
    bool fired = false;  // guarded by queue->lock
    nt::SignalWatch watch{&Watch::Wake, this};
};

// The engine of the waits and sleeps: WAIT_OBJECT_0 + index,
// WAIT_IO_COMPLETION or WAIT_TIMEOUT. No objects: a sleep.
DWORD Wait(std::vector<Waitable>& objects, bool all, DWORD milliseconds, bool alertable) {
    const uint64_t deadline = DeadlineAfter(milliseconds);
    auto queue = ApcQueueOf(nt::CurrentThread().Id);
    Watch watch(objects, queue);
    for (;;) {
        CheckTermination();
        {
            std::lock_guard guard(queue->lock);
            watch.fired = false;  // a signal after this line wakes the sleep below
        }
        if (alertable && RunQueuedApcs()) return WAIT_IO_COMPLETION;
        if (!objects.empty()) {
            const int index = Check(objects, all);
            if (index >= 0) return WAIT_OBJECT_0 + DWORD(index);
        }
        const uint64_t now = nt::ClockNs();
        if (now >= deadline) return WAIT_TIMEOUT;
        if (ManualClockInUse() && deadline != nt::kNoDeadline) {
            // As the kernel's waits: a waiter that nothing satisfies moves time.
            nt::DelayUntil(deadline);
            continue;
        }
        // At most an hour at a time, so a far deadline (or none) stays within
        // the host clock's range; the difference is taken unsigned, as a
        // wait without a deadline has one at UINT64_MAX.
        constexpr uint64_t kLongestSliceNs = uint64_t(3600) * 1'000'000'000;
        const auto slice = std::chrono::nanoseconds(std::min(deadline - now, kLongestSliceNs));
        std::unique_lock guard(queue->lock);
        queue->wake.wait_for(
            guard, slice, [&] { return watch.fired || (alertable && !queue->apcs.empty()) || TerminationRequested(); });
    }
}

DWORD WaitHandles(const char* routine, DWORD count, const HANDLE* handles, bool all, DWORD milliseconds,
                  bool alertable) {
    PEPROCESS process = CallingProcess(routine);
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::vector<Waitable> objects;
    if (!Resolve(process, handles, count, &objects)) return WAIT_FAILED;
    if (count == 1 && !alertable) {
        CheckTermination();
        // A thread that TerminateThread may end waits in slices, so that it
        // notices; under the manual clock a slice would move time, so there
        // the wait is one.
        const bool sliced = CallerIsCreatedThread() && !ManualClockInUse();
        const uint64_t deadline = DeadlineAfter(milliseconds);
        for (;;) {
            uint64_t wait_ms = milliseconds;
            if (sliced) {
                const uint64_t now = nt::ClockNs();
                const uint64_t left = deadline == nt::kNoDeadline ? kTerminationSliceMs
                                      : deadline > now            ? (deadline - now + 999'999) / 1'000'000
                                                                  : 0;
                wait_ms = std::min<uint64_t>(left, kTerminationSliceMs);
            }
            LARGE_INTEGER timeout;
            timeout.QuadPart = -LONGLONG(wait_ms) * 10000;
            const bool infinite = !sliced && milliseconds == INFINITE;
            const NTSTATUS status =
                KeWaitForSingleObject(objects[0].header, UserRequest, UserMode, FALSE, infinite ? nullptr : &timeout);
            if (status != STATUS_TIMEOUT) return WAIT_OBJECT_0;
            CheckTermination();
            if (!sliced || (deadline != nt::kNoDeadline && nt::ClockNs() >= deadline)) return WAIT_TIMEOUT;
        }
    }
    return Wait(objects, all, milliseconds, alertable);
}

}  // namespace
}  // namespace sim::win32

using namespace sim::win32;

extern "C" {

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    return WaitHandles("WaitForSingleObject", 1, &hHandle, false, dwMilliseconds, false);
}

DWORD WINAPI WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL bAlertable) {
    return WaitHandles("WaitForSingleObjectEx", 1, &hHandle, false, dwMilliseconds, bAlertable);
}

DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
    return WaitHandles("WaitForMultipleObjects", nCount, lpHandles, bWaitAll, dwMilliseconds, false);
}

DWORD WINAPI WaitForMultipleObjectsEx(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds,
                                      BOOL bAlertable) {
    return WaitHandles("WaitForMultipleObjectsEx", nCount, lpHandles, bWaitAll, dwMilliseconds, bAlertable);
}

VOID WINAPI Sleep(DWORD dwMilliseconds) { SleepEx(dwMilliseconds, FALSE); }

DWORD WINAPI SleepEx(DWORD dwMilliseconds, BOOL bAlertable) {
    CallingProcess("SleepEx");
    if (dwMilliseconds == 0 && !bAlertable) {
        CheckTermination();
        std::this_thread::yield();
        return 0;
    }
    std::vector<Waitable> none;
    return Wait(none, false, dwMilliseconds, bAlertable) == WAIT_IO_COMPLETION ? WAIT_IO_COMPLETION : 0;
}

}  // extern "C"
