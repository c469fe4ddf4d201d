// User APCs: QueueUserAPC and ReadFileEx completion routines run on the
// posting thread, only inside its alertable waits.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include "ntstatus.h"
#include "support/test_support.h"
#include "w32_fixture.h"
#include "windows.h"

namespace {

using w32test::UserProcess;

thread_local std::vector<ULONG_PTR>* t_ran = nullptr;
std::atomic<DWORD> g_apc_thread{0};

VOID WINAPI Record(ULONG_PTR value) {
    if (t_ran) t_ran->push_back(value);
    g_apc_thread = GetCurrentThreadId();
}

struct Completion {
    DWORD error;
    DWORD bytes;
    LPOVERLAPPED overlapped;
    DWORD thread;
};
std::vector<Completion> g_completions;

VOID WINAPI ReadDone(DWORD error, DWORD bytes, LPOVERLAPPED overlapped) {
    g_completions.push_back({error, bytes, overlapped, GetCurrentThreadId()});
}

TEST_F(UserProcess, AQueuedApcWaitsForAnAlertableWaitOfItsThread) {
    test::Watchdog watchdog(std::chrono::seconds(10));
    std::vector<ULONG_PTR> ran;
    t_ran = &ran;
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_TRUE(QueueUserAPC(Record, GetCurrentThread(), 1));
    ASSERT_TRUE(QueueUserAPC(Record, GetCurrentThread(), 2));

    // Not alertable: nothing runs.
    Sleep(0);
    SleepEx(5, FALSE);
    EXPECT_EQ(WaitForSingleObject(event, 5), DWORD(WAIT_TIMEOUT));
    EXPECT_EQ(WaitForSingleObjectEx(event, 5, FALSE), DWORD(WAIT_TIMEOUT));
    EXPECT_TRUE(ran.empty());

    // Alertable: all queued run, in order, and the wait ends for them.
    EXPECT_EQ(WaitForSingleObjectEx(event, INFINITE, TRUE), DWORD(WAIT_IO_COMPLETION));
    EXPECT_EQ(ran, (std::vector<ULONG_PTR>{1, 2}));
    ASSERT_TRUE(QueueUserAPC(Record, GetCurrentThread(), 3));
    EXPECT_EQ(SleepEx(INFINITE, TRUE), DWORD(WAIT_IO_COMPLETION));
    EXPECT_EQ(ran.back(), 3u);
    // Nothing queued: the object answers.
    SetEvent(event);
    EXPECT_EQ(WaitForSingleObjectEx(event, 1000, TRUE), DWORD(WAIT_OBJECT_0));
    t_ran = nullptr;
    CloseHandle(event);
}

DWORD WINAPI SleepAlertably(LPVOID) { return SleepEx(INFINITE, TRUE); }

TEST_F(UserProcess, AnApcQueuedToAnotherThreadRunsOnThatThread) {
    test::Watchdog watchdog(std::chrono::seconds(10));
    g_apc_thread = 0;
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, SleepAlertably, nullptr, 0, &id);
    ASSERT_TRUE(QueueUserAPC(Record, thread, 9));
    ASSERT_EQ(WaitForSingleObject(thread, INFINITE), DWORD(WAIT_OBJECT_0));
    DWORD code = 0;
    GetExitCodeThread(thread, &code);
    EXPECT_EQ(code, DWORD(WAIT_IO_COMPLETION));
    EXPECT_EQ(g_apc_thread.load(), id);
    // An ended thread takes no more APCs.
    EXPECT_FALSE(QueueUserAPC(Record, thread, 10));
    EXPECT_FALSE(QueueUserAPC(nullptr, GetCurrentThread(), 0));
    CloseHandle(thread);
}

struct AlertableWaiter {
    HANDLE event = nullptr;
    std::atomic<long> host_thread{0};  // the host's id of the waiting thread
};

DWORD WINAPI WaitAlertablyForever(LPVOID parameter) {
    auto* waiter = static_cast<AlertableWaiter*>(parameter);
    waiter->host_thread = syscall(SYS_gettid);
    return WaitForSingleObjectEx(waiter->event, INFINITE, TRUE);
}

// What the host says of one of its threads: the state letter and how often
// it left the processor.
std::string HostThreadState(long host_thread) {
    const std::string task = "/proc/self/task/" + std::to_string(host_thread);
    std::ifstream status(task + "/status");
    std::string line, state, switches;
    while (std::getline(status, line)) {
        if (line.rfind("State:", 0) == 0) state = line;
        if (line.find("ctxt_switches:") != std::string::npos) switches += line;
    }
    return state + switches;
}

// Asleep: in the host's sleeping state, and neither running nor switched
// between many looks in a row.
bool HostThreadAsleep(long host_thread) {
    const std::string first = HostThreadState(host_thread);
    if (first.find("(sleeping)") == std::string::npos) return false;
    for (int look = 0; look < 100; ++look)
        if (HostThreadState(host_thread) != first) return false;
    return true;
}

// A wait without a time-out computed its sleep from a deadline at the end
// of the clock's range, which came out negative: the thread never slept and
// polled its queue and its objects at full speed, taking the locks that the
// interrupt's path takes. It sleeps until its APC comes.
TEST_F(UserProcess, AnAlertableWaitWithoutATimeOutSleepsUntilItsApcComes) {
    test::Watchdog watchdog(std::chrono::seconds(20));
    g_apc_thread = 0;
    AlertableWaiter waiter;
    waiter.event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, WaitAlertablyForever, &waiter, 0, &id);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(test::Eventually([&] { return waiter.host_thread.load() != 0; }));
    EXPECT_TRUE(test::Eventually([&] { return HostThreadAsleep(waiter.host_thread); }))
        << "the waiting thread keeps running: " << HostThreadState(waiter.host_thread);
    ASSERT_TRUE(QueueUserAPC(Record, thread, 11));
    ASSERT_EQ(WaitForSingleObject(thread, INFINITE), DWORD(WAIT_OBJECT_0));
    DWORD code = 0;
    GetExitCodeThread(thread, &code);
    EXPECT_EQ(code, DWORD(WAIT_IO_COMPLETION));
    EXPECT_EQ(g_apc_thread.load(), id);
    CloseHandle(thread);
    CloseHandle(waiter.event);
}

TEST_F(UserProcess, ReadFileExCompletionsRunInTheAlertableWaitWithTheirResult) {
    test::Watchdog watchdog(std::chrono::seconds(10));
    g_completions.clear();
    HANDLE file = Open(u"\\\\.\\W32Buffered", FILE_FLAG_OVERLAPPED);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    uint8_t buffers[3][16] = {};
    OVERLAPPED overlapped[3] = {};
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(ReadFileEx(file, buffers[i], 16, &overlapped[i], ReadDone)) << i;
    ASSERT_EQ(driver_->Queued(), 3u);

    // Completed by the driver, the routines wait for the alertable wait.
    ASSERT_TRUE(driver_->CompleteNext(STATUS_SUCCESS, 12, 0x11));
    ASSERT_TRUE(driver_->CompleteNext(STATUS_CANCELLED, 0, 0));
    SleepEx(5, FALSE);
    EXPECT_TRUE(g_completions.empty());
    EXPECT_EQ(SleepEx(1000, TRUE), DWORD(WAIT_IO_COMPLETION));
    ASSERT_EQ(g_completions.size(), 2u);
    EXPECT_EQ(g_completions[0].error, DWORD(ERROR_SUCCESS));
    EXPECT_EQ(g_completions[0].bytes, 12u);
    EXPECT_EQ(g_completions[0].overlapped, &overlapped[0]);
    EXPECT_EQ(g_completions[0].thread, GetCurrentThreadId());
    EXPECT_EQ(buffers[0][11], 0x11);
    EXPECT_EQ(g_completions[1].error, DWORD(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(g_completions[1].overlapped, &overlapped[1]);

    // The handle's cleanup flushes the last read: its routine still runs here.
    CloseHandle(file);
    EXPECT_EQ(SleepEx(1000, TRUE), DWORD(WAIT_IO_COMPLETION));
    ASSERT_EQ(g_completions.size(), 3u);
    EXPECT_NE(g_completions[2].error, DWORD(ERROR_SUCCESS));
}

TEST_F(UserProcess, ReadFileExRefusesWhatCannotCompleteAsAnApc) {
    HANDLE synchronous = Open(u"\\\\.\\W32Buffered");
    HANDLE overlapped_file = Open(u"\\\\.\\W32Buffered", FILE_FLAG_OVERLAPPED);
    uint8_t buffer[16];
    OVERLAPPED overlapped = {};
    struct Case {
        const char* label;
        HANDLE file;
        LPOVERLAPPED overlapped;
        LPOVERLAPPED_COMPLETION_ROUTINE routine;
        DWORD error;
    } cases[] = {
        {"handle not overlapped", synchronous, &overlapped, ReadDone, ERROR_INVALID_PARAMETER},
        {"no OVERLAPPED", overlapped_file, nullptr, ReadDone, ERROR_INVALID_PARAMETER},
        {"no routine", overlapped_file, &overlapped, nullptr, ERROR_INVALID_PARAMETER},
        {"not a handle", reinterpret_cast<HANDLE>(uintptr_t(0x5550)), &overlapped, ReadDone, ERROR_INVALID_HANDLE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_FALSE(ReadFileEx(c.file, buffer, sizeof buffer, c.overlapped, c.routine));
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_EQ(driver_->Queued(), 0u);
    CloseHandle(synchronous);
    CloseHandle(overlapped_file);
}

}  // namespace
