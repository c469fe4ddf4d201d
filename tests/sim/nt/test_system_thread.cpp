// System threads: where they run, their thread objects (signalled at the
// end, valid while referenced), PsTerminateSystemThread, priorities and
// handle references.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "control/dpc.h"
#include "control/objects.h"
#include "control/pool.h"
#include "control/process.h"
#include "control/threads.h"
#include "nt/thread.h"
#include "wdm.h"

#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

// What the start routine does, and what it saw of itself.
struct Job {
    // Runs on the new thread after the three fields below are recorded. An empty function is
    // skipped, so a job needs no body.
    std::function<void()> body;
    // 0xFF is no real level, so a routine that never ran can't pass for one at PASSIVE_LEVEL,
    // which is 0.
    KIRQL irql = 0xFF;
    PEPROCESS process = nullptr;
    PETHREAD thread = nullptr;
    // Stays false when the body ends the thread itself, which tells an early end from a normal
    // return.
    std::atomic<bool> finished{false};  // the routine ran to its end
};

// The context is the caller's Job, used by address, so it must outlive the thread. The plain
// fields are written without a lock; tests read them only after a wait on the thread object has
// succeeded.
VOID NTAPI StartRoutine(PVOID context) {
    auto& job = *static_cast<Job*>(context);
    job.irql = KeGetCurrentIrql();
    job.process = PsGetCurrentProcess();
    job.thread = PsGetCurrentThread();
    if (job.body) job.body();
    job.finished = true;
}

// A negative due time is relative, in 100-ns units, so the sign is flipped here: 50,000,000
// becomes -50,000,000, five seconds from now. Zero stays zero and makes the wait a poll.
LARGE_INTEGER Timeout(LONGLONG units) {
    LARGE_INTEGER timeout;
    timeout.QuadPart = -units;
    return timeout;
}
constexpr LONGLONG kFiveSeconds = 50'000'000;

class SystemThreads : public ::testing::Test {
protected:
    // A test that provokes a bug check on a system thread must take it out of the list itself, or
    // this check fails the test at teardown.
    ~SystemThreads() override { EXPECT_TRUE(sim::TakeBackgroundBugChecks().empty()); }

    // Starts the job and returns its thread object, referenced; the handle is
    // closed at once, as drivers do.
    PETHREAD Start(Job& job) {
        HANDLE handle = nullptr;
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
        EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, nullptr, nullptr, StartRoutine, &job),
                  STATUS_SUCCESS);
        // The reference is taken while the handle is still open. Closing first would leave nothing
        // to look the object up by. The caller owns this reference and drops it with
        // ObDereferenceObject.
        PVOID object = nullptr;
        EXPECT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &object, nullptr),
                  STATUS_SUCCESS);
        EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
        return static_cast<PETHREAD>(object);
    }
    static NTSTATUS WaitFor(PETHREAD thread, LONGLONG units = kFiveSeconds) {
        LARGE_INTEGER timeout = Timeout(units);
        return KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &timeout);
    }

    // Covers the whole test body, including the waits and the polling loop that have no timeout of
    // their own.
    test::Watchdog watchdog_{30s};
};

TEST_F(SystemThreads, RunInTheSystemProcessAndSignalTheirEnd) {
    // Holds the thread inside its body until the test sets it, so the checks made before that see
    // a thread that is certainly still running.
    KEVENT go;
    KeInitializeEvent(&go, NotificationEvent, FALSE);
    Job job;
    job.body = [&] { KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, nullptr); };
    // Counts are compared with this baseline, not with a fixed number.
    const size_t live_before = sim::LiveSystemThreads();
    PETHREAD thread = Start(job);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(sim::LiveSystemThreads(), live_before + 1);
    // A zero timeout only polls. The thread is blocked on the event, so its object can't be
    // signalled yet.
    EXPECT_EQ(WaitFor(thread, 0), STATUS_TIMEOUT);

    KeSetEvent(&go, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(WaitFor(thread), STATUS_SUCCESS);
    EXPECT_TRUE(job.finished);
    EXPECT_EQ(job.irql, PASSIVE_LEVEL);
    EXPECT_EQ(job.process, sim::SystemProcess());
    EXPECT_EQ(job.thread, thread);
    EXPECT_NE(thread, PsGetCurrentThread());
    EXPECT_EQ(sim::LiveSystemThreads(), live_before);

    // Ended, handle closed: our reference alone keeps the object, and it
    // stays signalled for every later wait.
    EXPECT_EQ(sim::ObjectReferenceCount(thread), 1);
    EXPECT_EQ(WaitFor(thread, 0), STATUS_SUCCESS);
    EXPECT_NE(thread->Id, 0u);
    ObDereferenceObject(thread);
}

TEST_F(SystemThreads, TerminateEndsTheThreadAtOnce) {
    // A local in the routine's frame whose destructor leaves a trace outside it, showing whether
    // the stack was unwound when the thread ended.
    struct Guard {
        std::atomic<bool>& unwound;
        ~Guard() { unwound = true; }
    };
    std::atomic<bool> unwound{false};
    Job job;
    job.body = [&] {
        Guard guard{unwound};
        PsTerminateSystemThread(STATUS_CANCELLED);
        ADD_FAILURE() << "PsTerminateSystemThread returned";
    };
    PETHREAD thread = Start(job);
    EXPECT_EQ(WaitFor(thread), STATUS_SUCCESS);
    // The statement after the body in StartRoutine was not reached, since termination left from
    // inside the body.
    EXPECT_FALSE(job.finished);
    EXPECT_TRUE(unwound);  // the routine's frames were unwound
    ObDereferenceObject(thread);

    // The caller here is the test's own thread, which PsCreateSystemThread did not start, so the
    // call returns an error and the test goes on.
    EXPECT_EQ(PsTerminateSystemThread(STATUS_SUCCESS), STATUS_INVALID_PARAMETER);  // not a system thread
}

TEST_F(SystemThreads, PriorityIsSetAndRead) {
    KEVENT go;
    KeInitializeEvent(&go, NotificationEvent, FALSE);
    KPRIORITY set_by_itself = 0;
    Job job;
    job.body = [&] {
        // The return value is the previous priority, which captures the one the thread started
        // with.
        set_by_itself = KeSetPriorityThread(KeGetCurrentThread(), LOW_REALTIME_PRIORITY);
        KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, nullptr);
    };
    // The loop below waits until the thread has set its own priority. Without it, the first set
    // from this side could come earlier, and both old values would be wrong.
    PETHREAD thread = Start(job);
    while (KeQueryPriorityThread(thread) != LOW_REALTIME_PRIORITY) std::this_thread::sleep_for(1ms);
    // Each set must return what the one before it stored: setting 31 returns 16, setting 1 returns
    // 31, setting 0 returns 1, and setting 12 returns 0.
    KPRIORITY expected_old = LOW_REALTIME_PRIORITY;
    for (KPRIORITY priority : {KPRIORITY(HIGH_PRIORITY), KPRIORITY(1), KPRIORITY(LOW_PRIORITY), KPRIORITY(12)}) {
        SCOPED_TRACE(priority);
        EXPECT_EQ(KeSetPriorityThread(thread, priority), expected_old);
        EXPECT_EQ(KeQueryPriorityThread(thread), priority);
        expected_old = priority;
    }
    // HIGH_PRIORITY is 31, so 32 is the first value past the range. The refused call must leave
    // the 12 from the loop in place.
    EXPECT_EQ(test::BugCheckRule([&] { KeSetPriorityThread(thread, HIGH_PRIORITY + 1); }),
              "THREAD_PRIORITY_OUT_OF_RANGE");
    EXPECT_EQ(KeQueryPriorityThread(thread), 12);
    KeSetEvent(&go, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(WaitFor(thread), STATUS_SUCCESS);
    EXPECT_EQ(set_by_itself, 8);  // system threads start at priority 8
    ObDereferenceObject(thread);
}

TEST_F(SystemThreads, HandleReferences) {
    KEVENT go;
    KeInitializeEvent(&go, NotificationEvent, FALSE);
    Job job;
    job.body = [&] { KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, nullptr); };
    HANDLE handle = nullptr;
    CLIENT_ID client{};
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, &client, StartRoutine, &job),
              STATUS_SUCCESS);
    // Its address serves twice: as an object type that is not the thread type, and as a non-null
    // start value for the output pointer.
    int not_a_type = 0;
    struct Row {
        const char* label;
        HANDLE handle;
        POBJECT_TYPE type;
        KPROCESSOR_MODE mode;
        NTSTATUS status;
    };
    // A null type skips the type check, while a wrong one fails it. The handle was created without
    // attributes, yet it still counts as a kernel handle and is refused for UserMode.
    const std::vector<Row> rows = {
        {"thread type", handle, *PsThreadType, KernelMode, STATUS_SUCCESS},
        {"no type given", handle, nullptr, KernelMode, STATUS_SUCCESS},
        {"another type", handle, reinterpret_cast<POBJECT_TYPE>(&not_a_type), KernelMode, STATUS_OBJECT_TYPE_MISMATCH},
        {"a kernel handle from user mode", handle, *PsThreadType, UserMode, STATUS_INVALID_HANDLE},
        {"a handle never opened", reinterpret_cast<HANDLE>(ULONG_PTR(0x7FFC)), nullptr, KernelMode,
         STATUS_INVALID_HANDLE},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // Starts non-null so that the null expected after a failure proves the call cleared it.
        PVOID object = reinterpret_cast<PVOID>(&not_a_type);
        OBJECT_HANDLE_INFORMATION information{};
        EXPECT_EQ(ObReferenceObjectByHandle(row.handle, SYNCHRONIZE, row.type, row.mode, &object, &information),
                  row.status);
        if (NT_SUCCESS(row.status)) {
            EXPECT_EQ(static_cast<PETHREAD>(object)->Id, ULONG(reinterpret_cast<ULONG_PTR>(client.UniqueThread)));
            EXPECT_EQ(information.GrantedAccess, ULONG(THREAD_ALL_ACCESS));
            // Each success added a reference. One left behind would spoil the exact count of 2
            // checked further down.
            ObDereferenceObject(object);
        } else {
            EXPECT_EQ(object, nullptr);
        }
    }
    EXPECT_EQ(client.UniqueProcess, PsGetProcessId(sim::SystemProcess()));

    // The handle keeps the object beyond the thread's end.
    PVOID thread = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr),
              STATUS_SUCCESS);
    KeSetEvent(&go, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(WaitFor(static_cast<PETHREAD>(thread)), STATUS_SUCCESS);
    // The ended thread holds no reference of its own any more, so only these two remain.
    EXPECT_EQ(sim::ObjectReferenceCount(thread), 2);  // the handle's and ours
    ObDereferenceObject(thread);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
}

TEST_F(SystemThreads, EndingInAnotherStateIsCaught) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    struct Row {
        const char* label;
        std::function<void()> body;
        const char* rule;
    };
    // Each body returns normally but leaves one piece of state behind, and each row names the rule
    // expected for it.
    const std::vector<Row> rows = {
        {"at DISPATCH_LEVEL", [] { KeRaiseIrqlToDpcLevel(); }, "SYSTEM_THREAD_EXIT_AT_RAISED_IRQL"},
        {"holding a spin lock",
         [&] {
             KIRQL old;
             KeAcquireSpinLock(&lock, &old);
             // Lowering the level directly, without releasing the lock, separates the two rules:
             // the thread ends at its old level, so only the held lock is left to report.
             KeLowerIrql(old);  // the count stays, the level goes back
         },
         "SYSTEM_THREAD_EXIT_HOLDING_SPIN_LOCK"},
    };
    sim::ThrowOnBugCheck keep_bug_checks;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        Job job;
        job.body = row.body;
        PETHREAD thread = Start(job);
        // The thread object is signalled even though the thread ended in a forbidden state.
        EXPECT_EQ(WaitFor(thread), STATUS_SUCCESS);
        ObDereferenceObject(thread);
        // Taking the list also empties it, so the next row sees just its own entry and the
        // fixture's destructor finds none.
        const auto kept = sim::TakeBackgroundBugChecks();
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept[0].rule, row.rule) << kept[0].what();
    }
}

TEST_F(SystemThreads, CreationFailsUnderPoolFaults) {
    sim::PoolFaultScope faults;
    // Makes allocations with this tag fail, which lets thread creation run into a pool failure.
    sim::PoolFailTag(sim::Tag("Thre"));
    Job job;
    HANDLE handle = nullptr;
    const size_t live_before = sim::LiveSystemThreads();
    EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, StartRoutine, &job),
              STATUS_INSUFFICIENT_RESOURCES);
    // A failed creation must leave no trace: no handle for the caller to close and no thread in
    // the live count.
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(sim::LiveSystemThreads(), live_before);
}

}  // namespace
