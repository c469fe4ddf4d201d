// Requests that pend: overlapped reads completed later by the driver (at
// DISPATCH_LEVEL, as from a deferred procedure), synchronous callers that
// wait for them, CancelIo, and the close of a handle with a request in flight.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "w32_fixture.h"

namespace w32test {
namespace {

using Log = std::vector<std::string>;

// Completes the next queued request the way a deferred procedure would.
void CompleteFromDpc(Driver& driver, NTSTATUS status, ULONG bytes, UCHAR fill) {
    // A separate thread takes the raised level, so the caller's own level is untouched. The join
    // means the request is already completed when this returns, and callers can check the results
    // at once.
    std::thread dpc([&] {
        test::IrqlScope dispatch(DISPATCH_LEVEL);
        EXPECT_TRUE(driver.CompleteNext(status, bytes, fill));
    });
    dpc.join();
}

TEST_F(UserProcess, AnOverlappedReadPendsUntilTheDriverCompletesIt) {
    for (const char16_t* name : {u"\\\\.\\W32Buffered", u"\\\\.\\W32Direct"}) {
        SCOPED_TRACE(std::string(name, name + std::char_traits<char16_t>::length(name)).c_str());
        HANDLE handle = Open(name, FILE_FLAG_OVERLAPPED);
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
        HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);  // signalled: the read must reset it
        std::vector<UCHAR> buffer(32, 0);
        OVERLAPPED overlapped{};
        overlapped.hEvent = event;

        // No byte count is asked for here, because it is not known until completion; it arrives
        // through the OVERLAPPED.
        EXPECT_FALSE(ReadFile(handle, buffer.data(), 32, nullptr, &overlapped));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
        EXPECT_EQ(overlapped.Internal, ULONG_PTR(STATUS_PENDING));
        EXPECT_EQ(WaitForSingleObject(event, 0), DWORD(WAIT_TIMEOUT));
        DWORD bytes = 77;
        EXPECT_FALSE(GetOverlappedResult(handle, &overlapped, &bytes, FALSE));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_INCOMPLETE));
        EXPECT_EQ(driver_->Queued(), 1u);

        // Completes 24 of the 32 bytes asked for: bytes 0 to 23 carry the fill value, byte 24
        // keeps its zero, and InternalHigh reports 24.
        CompleteFromDpc(*driver_, STATUS_SUCCESS, 24, 0xA5);
        EXPECT_EQ(WaitForSingleObject(event, INFINITE), DWORD(WAIT_OBJECT_0));
        EXPECT_EQ(overlapped.Internal, 0u);
        EXPECT_EQ(overlapped.InternalHigh, 24u);
        EXPECT_EQ(buffer[0], 0xA5);
        EXPECT_EQ(buffer[23], 0xA5);
        EXPECT_EQ(buffer[24], 0) << "only the bytes the driver reported";
        EXPECT_TRUE(GetOverlappedResult(handle, &overlapped, &bytes, FALSE));
        EXPECT_EQ(bytes, 24u);
        EXPECT_TRUE(CloseHandle(event));
        EXPECT_TRUE(CloseHandle(handle));
    }
}

TEST_F(UserProcess, CallersThatDoNotGoOverlappedWaitForAPendedRequest) {
    test::Watchdog watchdog(std::chrono::seconds(30));
    struct Row {
        const char* label;
        DWORD open_flags;
        bool read;                      // else a device control on an overlapped handle without an OVERLAPPED
        bool overlapped_without_event;  // GetOverlappedResult waits for the request itself
    };
    const Row rows[] = {
        {"a read on a synchronous handle", 0, true, false},
        {"a device control without an OVERLAPPED", FILE_FLAG_OVERLAPPED, false, false},
        {"GetOverlappedResult waiting without an event", FILE_FLAG_OVERLAPPED, true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        HANDLE handle = Open(u"\\\\.\\W32Buffered", row.open_flags);
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
        // The calls below block this thread, so the completion must come from another one. It is
        // started before the request exists and therefore polls until the driver has queued it.
        std::thread dpc([&] {
            ASSERT_TRUE(test::Eventually([&] { return driver_->Queued() == 1; }));
            // Raised only after the polling, which thus runs at the thread's ordinary level.
            test::IrqlScope dispatch(DISPATCH_LEVEL);
            driver_->CompleteNext(STATUS_SUCCESS, 8, 0x11);
        });
        std::vector<UCHAR> buffer(8, 0);
        DWORD bytes = 0;
        if (row.overlapped_without_event) {
            OVERLAPPED overlapped{};
            EXPECT_FALSE(ReadFile(handle, buffer.data(), 8, nullptr, &overlapped));
            EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
            EXPECT_TRUE(GetOverlappedResult(handle, &overlapped, &bytes, TRUE));
        } else if (row.read) {
            EXPECT_TRUE(ReadFile(handle, buffer.data(), 8, &bytes, nullptr));
        } else {
            // The control has no output buffer, so only the count of 8 can be checked for this
            // row, not the data.
            EXPECT_TRUE(DeviceIoControl(handle, kPendControl, nullptr, 0, nullptr, 0, &bytes, nullptr));
        }
        dpc.join();
        EXPECT_EQ(bytes, 8u);
        if (row.read) {
            EXPECT_EQ(buffer[7], 0x11);
        }
        EXPECT_TRUE(CloseHandle(handle));
    }
}

// Four requests are queued: two by this thread on the handle, one by this thread on another
// handle, and one by another thread on the first handle. Only the first two match both thread and
// handle, so CancelIo must take exactly those.
TEST_F(UserProcess, CancelIoCancelsTheRequestsThisThreadIssuedOnTheHandle) {
    HANDLE handle = Open(u"\\\\.\\W32Buffered", FILE_FLAG_OVERLAPPED);
    HANDLE other_handle = Open(u"\\\\.\\W32Buffered", FILE_FLAG_OVERLAPPED);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    ASSERT_NE(other_handle, INVALID_HANDLE_VALUE);
    std::vector<UCHAR> buffer(4 * 8);
    OVERLAPPED mine[2]{}, on_other_handle{}, from_other_thread{};
    for (auto& overlapped : mine) {
        overlapped.hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        EXPECT_FALSE(ReadFile(handle, buffer.data(), 8, nullptr, &overlapped));
    }
    EXPECT_FALSE(ReadFile(other_handle, buffer.data() + 16, 8, nullptr, &on_other_handle));
    std::thread([&] {
        // The new thread enters the process itself, since the fixture's scope was entered on the
        // test's thread.
        sim::ProcessScope scope(process_);
        EXPECT_FALSE(ReadFile(handle, buffer.data() + 24, 8, nullptr, &from_other_thread));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    }).join();
    // The other thread has already ended here, yet its request still counts among the four.
    ASSERT_EQ(driver_->Queued(), 4u);
    // Drops the entries made so far, so that the next comparison sees only what CancelIo causes.
    driver_->ClearLog();

    EXPECT_TRUE(CancelIo(handle));
    EXPECT_EQ(driver_->log(), (Log{"cancelled", "cancelled"}));
    for (auto& overlapped : mine) {
        DWORD bytes = 5;
        // The cancelled status comes back as ERROR_OPERATION_ABORTED, and the count is overwritten
        // from 5 to 0.
        EXPECT_FALSE(GetOverlappedResult(handle, &overlapped, &bytes, TRUE));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
        EXPECT_EQ(bytes, 0u);
        EXPECT_TRUE(CloseHandle(overlapped.hEvent));
    }
    EXPECT_EQ(driver_->Queued(), 2u) << "another thread's request and another handle's stay";
    EXPECT_EQ(from_other_thread.Internal, ULONG_PTR(STATUS_PENDING));

    driver_->ClearLog();
    EXPECT_TRUE(CloseHandle(handle));
    // Closing the handle flushes the other thread's request between cleanup and close; the request
    // on the other handle belongs to a different open and stays pending until that handle is
    // closed.
    EXPECT_EQ(driver_->log(), (Log{"cleanup", "flushed", "close"}));
    // The cast through ULONG matters because STATUS_CANCELLED is negative: widened directly to 64
    // bits, it would become FFFFFFFFC0000120 instead of C0000120. STATUS_PENDING is positive and
    // needs no such step.
    EXPECT_EQ(from_other_thread.Internal, ULONG_PTR(ULONG(STATUS_CANCELLED)));
    EXPECT_EQ(on_other_handle.Internal, ULONG_PTR(STATUS_PENDING));
    EXPECT_TRUE(CloseHandle(other_handle));
    EXPECT_EQ(on_other_handle.Internal, ULONG_PTR(ULONG(STATUS_CANCELLED)));
}

// The file object is the requests' as much as the handle's: the close
// comes once the last request in flight is done.
TEST_F(UserProcess, CloseComesAfterTheLastRequestInFlight) {
    test::Watchdog watchdog(std::chrono::seconds(30));
    // With the flush on, cleanup would cancel the read and nothing would be left to hold back the
    // close.
    driver_->flush_at_cleanup = false;
    HANDLE handle = Open(u"\\\\.\\W32Buffered", FILE_FLAG_OVERLAPPED);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    std::vector<UCHAR> buffer(8);
    OVERLAPPED overlapped{};
    EXPECT_FALSE(ReadFile(handle, buffer.data(), 8, nullptr, &overlapped));
    driver_->ClearLog();

    // Closing runs on its own thread so that this one stays free to complete the request should
    // CloseHandle wait for it.
    std::thread closer([&] {
        sim::ProcessScope scope(process_);
        EXPECT_TRUE(CloseHandle(handle));
    });
    // Waits until the closer has reached the driver; checking the log earlier could find it empty.
    ASSERT_TRUE(test::Eventually([&] { return !driver_->log().empty(); }));
    EXPECT_EQ(driver_->log(), Log{"cleanup"}) << "no close while a request holds the file";
    CompleteFromDpc(*driver_, STATUS_SUCCESS, 8, 0x42);
    // After the join CloseHandle has returned, so the close entry must be in the log by now.
    closer.join();
    EXPECT_EQ(driver_->log(), (Log{"cleanup", "close"}));
    EXPECT_EQ(overlapped.Internal, 0u);
    EXPECT_EQ(buffer[0], 0x42);
}

}  // namespace
}  // namespace w32test
