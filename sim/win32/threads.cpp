// Threads of user processes: creation (running or suspended), resumption,
// termination (also at the end of their process), priorities, exit codes,
// ids, and the user APC queues.
#include "threads.h"

#include <cstdio>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "km/memory.h"
#include "control/process.h"
#include "desktop.h"
#include "nt/host_priority.h"
#include "nt/process.h"
#include "nt/thread.h"
#include "user_mode.h"

namespace sim::win32 {
namespace {

const HANDLE kCurrentThreadPseudoHandle = reinterpret_cast<HANDLE>(LONG_PTR(-2));
const HANDLE kCurrentProcessPseudoHandle = reinterpret_cast<HANDLE>(LONG_PTR(-1));

std::mutex& QueuesLock() {
    static auto* lock = new std::mutex;  // APCs may be queued during static teardown
    return *lock;
}
std::unordered_map<ULONG, std::shared_ptr<ApcQueue>>& Queues() {
    static auto* queues = new std::unordered_map<ULONG, std::shared_ptr<ApcQueue>>;
    return *queues;
}

// Drops the thread's queue when the host thread ends, so APCs queued to an
// ended thread are dropped rather than kept.
struct QueueOwner {
    ULONG id = 0;
    ~QueueOwner() {
        if (!id) return;
        std::lock_guard guard(QueuesLock());
        Queues().erase(id);
    }
};
thread_local QueueOwner t_queue_owner;
// The calling thread's own queue once made: its waits and the APCs it runs
// find it without the lookup.
thread_local std::shared_ptr<ApcQueue> t_own_queue;
thread_local std::shared_ptr<ThreadObject> t_self;

// The threads CreateThread made, by process id, so that the end of their
// process ends them too.
std::mutex& ProcessThreadsLock() {
    static auto* lock = new std::mutex;
    return *lock;
}
std::unordered_map<ULONG, std::vector<std::weak_ptr<ThreadObject>>>& ProcessThreads() {
    static auto* threads = new std::unordered_map<ULONG, std::vector<std::weak_ptr<ThreadObject>>>;
    return *threads;
}

// The threads of ended processes told to end, until WaitForEndedThreads.
std::unordered_map<ULONG, std::vector<std::shared_ptr<ThreadObject>>>& EndingThreads() {
    static auto* threads = new std::unordered_map<ULONG, std::vector<std::shared_ptr<ThreadObject>>>;
    return *threads;
}

void RequestTermination(ThreadObject& thread, DWORD code);

// A process that ends ends its threads at their next wait or sleep (it
// does not wait for them here: a thread that never waits runs on).
void EndProcessThreads(PEPROCESS process) {
    std::vector<std::weak_ptr<ThreadObject>> threads;
    {
        std::lock_guard guard(ProcessThreadsLock());
        auto it = ProcessThreads().find(process->Id);
        if (it == ProcessThreads().end()) return;
        threads = std::move(it->second);
        ProcessThreads().erase(it);
    }
    std::vector<std::shared_ptr<ThreadObject>> ending;
    for (auto& weak : threads)
        if (auto thread = weak.lock())
            if (!KeReadStateEvent(&thread->ended)) {
                RequestTermination(*thread, 0);
                ending.push_back(std::move(thread));
            }
    std::lock_guard guard(ProcessThreadsLock());
    auto& list = EndingThreads()[process->Id];
    list.insert(list.end(), ending.begin(), ending.end());
}
[[maybe_unused]] const bool kEndHookAdded = nt::AddProcessEndHook(EndProcessThreads);

void RequestTermination(ThreadObject& thread, DWORD code) {
    thread.terminate_code = code;
    thread.terminating = true;
    {
        std::lock_guard gate(thread.gate_lock);  // a suspended thread ends before it starts
        thread.suspend_count = 0;
    }
    thread.gate.notify_all();
    auto queue = ApcQueueOf(thread.id);
    {
        std::lock_guard guard(queue->lock);  // a waiter between its check and its sleep sees the flag
    }
    queue->wake.notify_all();
    WakeThreadQueue(thread.id);  // a thread waiting for messages notices too
}

bool ValidPriority(int priority) {
    return (priority >= THREAD_PRIORITY_LOWEST && priority <= THREAD_PRIORITY_HIGHEST) ||
           priority == THREAD_PRIORITY_IDLE || priority == THREAD_PRIORITY_TIME_CRITICAL;
}

struct Start {
    std::shared_ptr<ThreadObject> thread;
    PEPROCESS process;  // referenced
    LPTHREAD_START_ROUTINE routine;
    LPVOID parameter;
    std::mutex lock;
    std::condition_variable started;
    bool has_id = false;
};

// A thread's priority as the kernel knows it, in a process of the normal
// class: 8 and the relative level, 1 for idle, 15 for time critical. All of
// it is the dynamic range, which runs in the host's ordinary class; only the
// kernel raises a thread into the real-time range.
KPRIORITY NormalClassPriority(int relative) {
    if (relative == THREAD_PRIORITY_IDLE) return 1;
    if (relative == THREAD_PRIORITY_TIME_CRITICAL) return 15;
    return KPRIORITY(8 + relative);
}

void HostThreadEnds(ThreadObject& thread) {
    std::lock_guard gate(thread.gate_lock);
    thread.kernel_thread = nullptr;
}

void RunThread(std::shared_ptr<Start> start) {
    std::shared_ptr<ThreadObject> self = start->thread;
    t_self = self;
    PEPROCESS process = start->process;
    {
        std::lock_guard guard(start->lock);
        self->id = nt::CurrentThread().Id;
        start->has_id = true;
    }
    start->started.notify_all();
    {
        std::unique_lock gate(self->gate_lock);
        self->kernel_thread = &nt::CurrentThread();
        sim::nt::SetHostPriority(sim::nt::HostPriority::kOrdinary);  // off the sample clock's processor
        sim::nt::SetThreadPriorityLevel(*self->kernel_thread, NormalClassPriority(self->priority));
        self->gate.wait(gate, [&] { return self->suspend_count == 0; });
    }
    if (self->terminating) {
        HostThreadEnds(*self);
        self->exit_code = self->terminate_code.load();
        start.reset();
        KeSetEvent(&self->ended, IO_NO_INCREMENT, FALSE);
        ObDereferenceObject(process);
        return;
    }
    DWORD code;
    {
        ProcessScope scope(process);
        (void)ApcQueueOf(self->id);
        try {
            code = start->routine(start->parameter);
        } catch (const ThreadTerminated&) {
            code = self->terminate_code;
        }
    }
    HostThreadEnds(*self);
    start.reset();
    self->exit_code = code;
    KeSetEvent(&self->ended, IO_NO_INCREMENT, FALSE);
    ObDereferenceObject(process);
}

}  // namespace

std::shared_ptr<ApcQueue> ApcQueueOf(ULONG thread_id) {
    const bool own = thread_id == nt::CurrentThread().Id;
    if (own && t_own_queue) return t_own_queue;
    std::lock_guard guard(QueuesLock());
    auto& queue = Queues()[thread_id];
    if (!queue) queue = std::make_shared<ApcQueue>();
    if (own) {
        t_queue_owner.id = thread_id;
        t_own_queue = queue;
    }
    return queue;
}

void QueueApc(ULONG thread_id, std::function<void()> apc) { QueueApc(ApcQueueOf(thread_id), std::move(apc)); }

void QueueApc(const std::shared_ptr<ApcQueue>& queue, std::function<void()> apc) {
    {
        std::lock_guard guard(queue->lock);
        queue->apcs.push_back(std::move(apc));
    }
    queue->wake.notify_all();
}

bool RunQueuedApcs() {
    auto queue = ApcQueueOf(nt::CurrentThread().Id);
    bool ran = false;
    for (;;) {
        std::function<void()> apc;
        {
            std::lock_guard guard(queue->lock);
            if (queue->apcs.empty()) return ran;
            apc = std::move(queue->apcs.front());
            queue->apcs.pop_front();
        }
        apc();
        ran = true;
    }
}

bool TerminationRequested() { return t_self && t_self->terminating.load(); }

void WaitForEndedThreads(PEPROCESS process, bool wait) {
    std::vector<std::shared_ptr<ThreadObject>> ending;
    {
        std::lock_guard guard(ProcessThreadsLock());
        auto it = EndingThreads().find(process->Id);
        if (it == EndingThreads().end()) return;
        ending = std::move(it->second);
        EndingThreads().erase(it);
    }
    if (!wait) return;
    for (const auto& thread : ending)
        if (thread != t_self) KeWaitForSingleObject(&thread->ended, Executive, KernelMode, FALSE, nullptr);
}

bool CallerIsCreatedThread() { return t_self && t_self->created; }

void CheckTermination() {
    if (TerminationRequested()) throw ThreadTerminated{};
}

std::shared_ptr<ThreadObject> CurrentThreadObject() {
    if (!t_self) {
        t_self = std::make_shared<ThreadObject>();
        t_self->id = nt::CurrentThread().Id;
    }
    return t_self;
}

std::shared_ptr<ThreadObject> ThreadOf(PEPROCESS process, HANDLE handle) {
    if (handle == kCurrentThreadPseudoHandle) return CurrentThreadObject();
    return nt::LookupProcessHandleAs<ThreadObject>(process, handle);
}

}  // namespace sim::win32

using namespace sim::win32;

extern "C" {

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                           LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                           LPDWORD lpThreadId) {
    (void)lpThreadAttributes;
    (void)dwStackSize;  // host threads keep the host's stack size
    PEPROCESS process = CallingProcess("CreateThread");
    if (!lpStartAddress || (dwCreationFlags & ~DWORD(CREATE_SUSPENDED))) {
        Fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto thread = std::make_shared<ThreadObject>();
    thread->created = true;
    thread->suspend_count = (dwCreationFlags & CREATE_SUSPENDED) ? 1 : 0;
    HANDLE handle = sim::nt::InsertProcessHandle(process, thread);
    if (!handle) {
        Fail(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    {
        std::lock_guard guard(ProcessThreadsLock());
        auto& list = ProcessThreads()[process->Id];
        std::erase_if(list, [](const std::weak_ptr<ThreadObject>& weak) { return weak.expired(); });
        list.push_back(thread);
    }
    auto start = std::make_shared<Start>();
    start->thread = thread;
    start->process = process;
    start->routine = lpStartAddress;
    start->parameter = lpParameter;
    ObReferenceObject(process);
    std::thread(RunThread, start).detach();
    {
        std::unique_lock guard(start->lock);
        start->started.wait(guard, [&] { return start->has_id; });
    }
    if (lpThreadId) *lpThreadId = thread->id;
    return handle;
}

DWORD WINAPI ResumeThread(HANDLE hThread) {
    auto thread = ThreadOf(CallingProcess("ResumeThread"), hThread);
    if (!thread) {
        Fail(ERROR_INVALID_HANDLE);
        return DWORD(-1);
    }
    DWORD previous;
    {
        std::lock_guard gate(thread->gate_lock);
        previous = thread->suspend_count;
        if (thread->suspend_count) --thread->suspend_count;
    }
    thread->gate.notify_all();
    return previous;
}

BOOL WINAPI TerminateThread(HANDLE hThread, DWORD dwExitCode) {
    auto thread = ThreadOf(CallingProcess("TerminateThread"), hThread);
    if (!thread) return Fail(ERROR_INVALID_HANDLE);
    // Only threads of CreateThread end this way, at their next wait or sleep.
    if (thread == CurrentThreadObject() || !thread->created) return Fail(ERROR_NOT_SUPPORTED);
    if (KeReadStateEvent(&thread->ended)) return TRUE;
    RequestTermination(*thread, dwExitCode);
    return TRUE;
}

BOOL WINAPI SetThreadPriority(HANDLE hThread, int nPriority) {
    auto thread = ThreadOf(CallingProcess("SetThreadPriority"), hThread);
    if (!thread) return Fail(ERROR_INVALID_HANDLE);
    if (!ValidPriority(nPriority)) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard gate(thread->gate_lock);
    thread->priority = nPriority;
    if (thread == CurrentThreadObject())
        sim::nt::SetThreadPriorityLevel(sim::nt::CurrentThread(), NormalClassPriority(nPriority));
    else if (thread->kernel_thread)
        sim::nt::SetThreadPriorityLevel(*thread->kernel_thread, NormalClassPriority(nPriority));
    return TRUE;
}

int WINAPI GetThreadPriority(HANDLE hThread) {
    auto thread = ThreadOf(CallingProcess("GetThreadPriority"), hThread);
    if (!thread) {
        Fail(ERROR_INVALID_HANDLE);
        return THREAD_PRIORITY_ERROR_RETURN;
    }
    return thread->priority;
}

BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
    auto thread = ThreadOf(CallingProcess("GetExitCodeThread"), hThread);
    if (!thread) return Fail(ERROR_INVALID_HANDLE);
    if (!lpExitCode) return Fail(ERROR_INVALID_PARAMETER);
    *lpExitCode = thread->exit_code;
    return TRUE;
}

HANDLE WINAPI GetCurrentThread(void) { return kCurrentThreadPseudoHandle; }

DWORD WINAPI GetCurrentThreadId(void) { return sim::nt::CurrentThread().Id; }

HANDLE WINAPI GetCurrentProcess(void) { return kCurrentProcessPseudoHandle; }

DWORD WINAPI GetCurrentProcessId(void) { return CallingProcess("GetCurrentProcessId")->Id; }

DWORD WINAPI QueueUserAPC(PAPCFUNC pfnAPC, HANDLE hThread, ULONG_PTR dwData) {
    auto thread = ThreadOf(CallingProcess("QueueUserAPC"), hThread);
    if (!thread) return Fail(ERROR_INVALID_HANDLE);
    if (!pfnAPC) return Fail(ERROR_INVALID_PARAMETER);
    if (KeReadStateEvent(&thread->ended)) return Fail(ERROR_GEN_FAILURE);
    QueueApc(thread->id, [pfnAPC, dwData] { pfnAPC(dwData); });
    return TRUE;
}

}  // extern "C"
