// Threads of user processes and the waits on threads and events.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "control/time.h"
#include "support/test_support.h"
#include "w32_fixture.h"
#include "win32/threads.h"
#include "control/process.h"
#include "windows.h"

namespace {

using w32test::UserProcess;

// Runs threads through the Win32 calls and checks their start, exit codes, priorities, termination
// and waits. The thread routines report back through their exit code or through g_runs, which a
// test that reads it first sets to 0. Where a thread must be under way before the test goes on,
// the test polls g_runs until it leaves 0. The last test puts a manual clock in place and measures
// each wait by how far that clock moved.
std::atomic<int> g_runs{0};

// The parameter is a number carried in the pointer, not an address: 1234 passed in comes back as
// exit code 1234.
DWORD WINAPI CountAndAnswer(LPVOID parameter) {
    ++g_runs;
    return DWORD(reinterpret_cast<uintptr_t>(parameter));
}

DWORD WINAPI AnswerProcessId(LPVOID) { return GetCurrentProcessId(); }

// The exit code tells the creator how the wait ended: 7 when the event was signalled, 8 for any
// other result.
DWORD WINAPI WaitForEventThenAnswer(LPVOID event) {
    return WaitForSingleObject(static_cast<HANDLE>(event), INFINITE) == WAIT_OBJECT_0 ? 7 : 8;
}

TEST_F(UserProcess, ASuspendedThreadRunsOnlyAfterResumeAndHandsBackItsExitCode) {
    test::Watchdog watchdog(std::chrono::seconds(10));
    g_runs = 0;
    DWORD id = 0;
    HANDLE thread =
        CreateThread(nullptr, 4096, CountAndAnswer, reinterpret_cast<LPVOID>(uintptr_t(1234)), CREATE_SUSPENDED, &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, GetCurrentThreadId());
    // The 50 ms give a thread that started in spite of the flag time to show itself in g_runs.
    EXPECT_EQ(WaitForSingleObject(thread, 50), DWORD(WAIT_TIMEOUT));
    EXPECT_EQ(g_runs.load(), 0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, DWORD(STILL_ACTIVE));

    // ResumeThread answers the suspend count from before the call: 1 for the thread created
    // suspended, and 0 below, once it has run and ended.
    EXPECT_EQ(ResumeThread(thread), 1u);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), DWORD(WAIT_OBJECT_0));
    EXPECT_EQ(g_runs.load(), 1);
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 1234u);
    EXPECT_EQ(ResumeThread(thread), 0u);
    EXPECT_TRUE(CloseHandle(thread));
}

// The number in the parameter picks the way to block: 0 a plain wait, 1 an alertable wait, 2 an
// endless sleep, and anything else a loop of zero sleeps. The event is never set, so the thread
// does not end by itself. It counts just before it blocks, so a creator that sees g_runs at 1
// knows the thread has started, not that it is already waiting.
DWORD WINAPI WaitForever(LPVOID how) {
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ++g_runs;
    switch (reinterpret_cast<uintptr_t>(how)) {
    case 0: WaitForSingleObject(never, INFINITE); break;
    case 1: WaitForSingleObjectEx(never, INFINITE, TRUE); break;
    case 2: Sleep(INFINITE); break;
    default:
        // Each of these sleeps has no time to wait out, so this case checks that termination also
        // reaches a thread that is not parked in one long wait.
        for (;;) Sleep(0);
    }
    return 1;
}

// A terminated thread ends at its wait or sleep with the code given; a
// suspended one ends without running.
TEST_F(UserProcess, TerminateThreadEndsAThreadAtItsWait) {
    test::Watchdog watchdog(std::chrono::seconds(20));
    for (uintptr_t how : {0, 1, 2, 3}) {
        SCOPED_TRACE(how);
        g_runs = 0;
        HANDLE thread = CreateThread(nullptr, 0, WaitForever, reinterpret_cast<LPVOID>(how), 0, nullptr);
        ASSERT_NE(thread, nullptr);
        while (g_runs.load() == 0) Sleep(1);
        // Shows that the thread stays alive untouched, and gives it time to get from its count to
        // its wait.
        EXPECT_EQ(WaitForSingleObject(thread, 30), DWORD(WAIT_TIMEOUT));
        ASSERT_TRUE(TerminateThread(thread, 99));
        EXPECT_EQ(WaitForSingleObject(thread, 5000), DWORD(WAIT_OBJECT_0));
        DWORD code = 0;
        ASSERT_TRUE(GetExitCodeThread(thread, &code));
        EXPECT_EQ(code, 99u);
        EXPECT_TRUE(TerminateThread(thread, 5)) << "an ended thread";
        CloseHandle(thread);
    }
    // Had this thread run, g_runs would be 1 and its own exit code 0, from the null parameter. The
    // 42 and the count of 0 together show that the routine was never entered.
    g_runs = 0;
    HANDLE suspended = CreateThread(nullptr, 0, CountAndAnswer, nullptr, CREATE_SUSPENDED, nullptr);
    ASSERT_TRUE(TerminateThread(suspended, 42));
    EXPECT_EQ(WaitForSingleObject(suspended, 5000), DWORD(WAIT_OBJECT_0));
    DWORD code = 0;
    GetExitCodeThread(suspended, &code);
    EXPECT_EQ(code, 42u);
    EXPECT_EQ(g_runs.load(), 0);
    CloseHandle(suspended);
    EXPECT_FALSE(TerminateThread(GetCurrentThread(), 1)) << "a thread cannot end itself this way";
}

// The end of a process ends the threads it left waiting.
TEST(ProcessEnd, EndsTheThreadsOfTheProcess) {
    test::Watchdog watchdog(std::chrono::seconds(20));
    PEPROCESS process = sim::CreateProcess("left.exe");
    // Declared outside the scope so that the thread object, and the `ended` member waited on
    // below, stay alive after the process has ended.
    std::shared_ptr<sim::win32::ThreadObject> object;
    {
        // The thread is created inside this scope so that it belongs to `process`, the one that is
        // ended below.
        sim::ProcessScope scope(process);
        g_runs = 0;
        HANDLE thread = CreateThread(nullptr, 0, WaitForever, reinterpret_cast<LPVOID>(uintptr_t(1)), 0, nullptr);
        ASSERT_NE(thread, nullptr);
        while (g_runs.load() == 0) Sleep(1);
        object = sim::win32::ThreadOf(process, thread);
        ASSERT_TRUE(object);
    }
    sim::EndProcess(process);
    // A negative value is a time from now in units of 100 ns, so 50,000,000 units make 5 s; a
    // positive one would name an absolute time.
    LARGE_INTEGER timeout;
    timeout.QuadPart = -50'000'000;  // 5 s
    EXPECT_EQ(KeWaitForSingleObject(&object->ended, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
}

// The thread reads the process id itself, so its exit code matches the creator's id only if both
// run in the same process.
TEST_F(UserProcess, AThreadRunsInTheProcessThatCreatedIt) {
    test::Watchdog watchdog(std::chrono::seconds(10));
    HANDLE thread = CreateThread(nullptr, 0, AnswerProcessId, nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(WaitForSingleObject(thread, INFINITE), DWORD(WAIT_OBJECT_0));
    DWORD code = 0;
    GetExitCodeThread(thread, &code);
    EXPECT_EQ(code, GetCurrentProcessId());
    CloseHandle(thread);
}

// A thread that answers, each time it is asked, the host scheduling class
// it runs in; it ends when asked with `stop` set.
struct SchedulingProbe {
    // Both events reset themselves, so one SetEvent lets exactly one wait through and each
    // question gets one answer.
    HANDLE ask = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE answered = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::atomic<int> policy{-1};
    std::atomic<bool> stop{false};

    static DWORD WINAPI Run(LPVOID parameter) {
        auto* probe = static_cast<SchedulingProbe*>(parameter);
        for (;;) {
            WaitForSingleObject(probe->ask, INFINITE);
            // `stop` is looked at only after a wake, so whoever sets it must set it first and
            // signal `ask` second.
            if (probe->stop) return 0;
            // Zero asks about the calling thread, which is why the probed thread has to make this
            // call itself.
            probe->policy = sched_getscheduler(0);
            SetEvent(probe->answered);
        }
    }
    // Blocks without a limit until the thread answers, so the thread must be resumed first and not
    // yet stopped.
    int Policy() {
        SetEvent(ask);
        WaitForSingleObject(answered, INFINITE);
        return policy;
    }
};

// User threads run in the host's ordinary class at every priority, time
// critical too: only the hardware-side threads run in its real-time class.
TEST_F(UserProcess, UserThreadsRunInTheHostsOrdinaryClassAtEveryPriority) {
    test::Watchdog watchdog(std::chrono::seconds(60));
    const int time_critical = SCHED_OTHER;
    SchedulingProbe probe;
    HANDLE thread = CreateThread(nullptr, 0, SchedulingProbe::Run, &probe, CREATE_SUSPENDED, nullptr);
    ASSERT_NE(thread, nullptr);
    // The thread is still suspended, so the first step below sees a priority that was in place
    // before the routine began.
    ASSERT_TRUE(SetThreadPriority(thread, THREAD_PRIORITY_TIME_CRITICAL));  // before it runs
    ResumeThread(thread);
    const struct {
        const char* label;
        int level;  // -1: as it is
        int policy;
    } steps[] = {
        {"set before it ran", -1, time_critical},
        {"back to normal while it runs", THREAD_PRIORITY_NORMAL, SCHED_OTHER},
        {"highest is not time-critical", THREAD_PRIORITY_HIGHEST, SCHED_OTHER},
        {"time-critical while it runs", THREAD_PRIORITY_TIME_CRITICAL, time_critical},
        {"idle", THREAD_PRIORITY_IDLE, SCHED_OTHER},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.label);
        // The value -1 is also THREAD_PRIORITY_BELOW_NORMAL, so this table cannot hold that level
        // without a different marker.
        if (step.level != -1) {
            ASSERT_TRUE(SetThreadPriority(thread, step.level));
        }
        EXPECT_EQ(probe.Policy(), step.policy);
    }
    // The probe lives on this function's stack and the thread uses its events, so the thread has
    // to end before the handles are closed and the function returns.
    probe.stop = true;
    SetEvent(probe.ask);
    ASSERT_EQ(WaitForSingleObject(thread, INFINITE), DWORD(WAIT_OBJECT_0));
    CloseHandle(thread);
    CloseHandle(probe.ask);
    CloseHandle(probe.answered);
}

// The refused levels lie one step outside the accepted ones: 3 above highest (2), -3 below lowest
// (-2), 16 above time critical (15) and -16 below idle (-15).
TEST_F(UserProcess, ThreadPrioritiesTakeTheWin32LevelsOnly) {
    struct Case {
        int level;
        bool accepted;
    } cases[] = {
        {THREAD_PRIORITY_TIME_CRITICAL, true},
        {THREAD_PRIORITY_IDLE, true},
        {THREAD_PRIORITY_HIGHEST, true},
        {THREAD_PRIORITY_LOWEST, true},
        {THREAD_PRIORITY_NORMAL, true},
        {3, false},
        {-3, false},
        {16, false},
        {-16, false},
    };
    HANDLE thread = CreateThread(nullptr, 0, CountAndAnswer, nullptr, CREATE_SUSPENDED, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_NORMAL);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        for (HANDLE target : {thread, GetCurrentThread()}) {
            // Starting each case from normal makes a refused level visible: the priority must
            // still read normal afterwards, not a value left by the case before.
            ASSERT_TRUE(SetThreadPriority(target, THREAD_PRIORITY_NORMAL));
            EXPECT_EQ(SetThreadPriority(target, c.level), c.accepted ? TRUE : FALSE);
            if (!c.accepted) {
                EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
            }
            EXPECT_EQ(GetThreadPriority(target), c.accepted ? c.level : THREAD_PRIORITY_NORMAL);
        }
    }
    // The error value is far outside the range of levels, so it cannot be mistaken for a priority.
    EXPECT_EQ(GetThreadPriority(reinterpret_cast<HANDLE>(uintptr_t(0x9990))), THREAD_PRIORITY_ERROR_RETURN);
    ResumeThread(thread);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
}

// A wait for any answers WAIT_OBJECT_0 plus the index of the signalled handle, so with only
// `manual` set, at index 1, the answer is WAIT_OBJECT_0 + 1. A wait for all that succeeds answers
// plain WAIT_OBJECT_0 here.
TEST_F(UserProcess, WaitForMultipleObjectsAnyAnswersTheFirstSignalledAndAllTakesEverySignalAtOnce) {
    test::Watchdog watchdog(std::chrono::seconds(10));
    HANDLE automatic = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE manual = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE both[] = {automatic, manual};

    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), DWORD(WAIT_TIMEOUT));
    SetEvent(manual);
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);
    // Wait-all with one signalled takes nothing.
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 20), DWORD(WAIT_TIMEOUT));
    SetEvent(automatic);
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_OBJECT_0);
    // The auto-reset event was taken, the manual one stays signalled.
    EXPECT_EQ(WaitForSingleObject(automatic, 0), DWORD(WAIT_TIMEOUT));
    EXPECT_EQ(WaitForSingleObject(manual, 0), DWORD(WAIT_OBJECT_0));

    // A thread handle among events: signalled when the thread ends.
    ResetEvent(manual);
    HANDLE thread = CreateThread(nullptr, 0, WaitForEventThenAnswer, manual, 0, nullptr);
    HANDLE mixed[] = {automatic, thread};
    EXPECT_EQ(WaitForMultipleObjects(2, mixed, FALSE, 20), DWORD(WAIT_TIMEOUT));
    SetEvent(manual);
    // `automatic` was used up by the wait for all and not set again, so index 1 can only come from
    // the thread's end.
    EXPECT_EQ(WaitForMultipleObjects(2, mixed, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
    DWORD code = 0;
    GetExitCodeThread(thread, &code);
    EXPECT_EQ(code, 7u);

    struct Bad {
        const char* label;
        DWORD count;
        HANDLE handle;
        DWORD error;
    } bad[] = {
        {"no handles", 0, automatic, ERROR_INVALID_PARAMETER},
        {"too many", MAXIMUM_WAIT_OBJECTS + 1, automatic, ERROR_INVALID_PARAMETER},
        {"not a handle", 1, reinterpret_cast<HANDLE>(uintptr_t(0x7770)), ERROR_INVALID_HANDLE},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.label);
        // Holds at least one element, so that with a count of 0 the pointer is still valid and the
        // count alone is at fault.
        std::vector<HANDLE> handles(std::max<DWORD>(b.count, 1), b.handle);
        EXPECT_EQ(WaitForMultipleObjects(b.count, handles.data(), FALSE, 0), DWORD(WAIT_FAILED));
        EXPECT_EQ(GetLastError(), b.error);
    }
    for (HANDLE handle : {automatic, manual, thread}) CloseHandle(handle);
}

// Nothing signals the event, so each wait runs to its deadline and the clock must have moved by
// exactly that time: 30 ms is 30,000,000 ns.
TEST_F(UserProcess, TimedWaitsAndSleepsUnderTheManualClockMoveTimeToTheirDeadline) {
    test::Watchdog watchdog(std::chrono::seconds(10));
    sim::ManualClockScope clock(1'000'000'000);
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE two[] = {event, event};
    struct Case {
        const char* label;
        std::function<DWORD()> wait;
        DWORD answer;
        uint64_t ms;
    } cases[] = {
        {"Sleep",
         [] {
             Sleep(30);
             return DWORD(0);
         },
         0, 30},
        {"SleepEx alertable", [] { return SleepEx(40, TRUE); }, 0, 40},
        {"single alertable", [&] { return WaitForSingleObjectEx(event, 50, TRUE); }, WAIT_TIMEOUT, 50},
        {"multiple", [&] { return WaitForMultipleObjects(2, two, FALSE, 60); }, WAIT_TIMEOUT, 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const uint64_t before = sim::NowNs();
        EXPECT_EQ(c.wait(), c.answer);
        EXPECT_EQ(sim::NowNs() - before, c.ms * 1'000'000);
    }
    CloseHandle(event);
}

}  // namespace
