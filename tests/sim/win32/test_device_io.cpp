// Device files from user mode: opening a device through its DOS name,
// device controls with the caller's buffers or a system buffer, reads of
// each transfer kind, closing, and what an ending process leaves open.
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/objects.h"
#include "control/pool.h"
#include "control/user_handles.h"
#include "support/test_support.h"
#include "w32_fixture.h"

namespace w32test {
namespace {

using Log = std::vector<std::string>;

// Follows requests from user-mode Win32 calls down to a simulated driver and back. A test opens a
// device, issues a control, read or close, then compares the return value and last error with what
// driver_ logged and captured. That record builds up over a test, so it is cleared before a step
// whose requests must stand alone, and seen().at(0) then belongs to that step. Handles count per
// process and requests must run in the caller's process, up to the final test, which ends the
// process with a read still pending.
TEST_F(UserProcess, CreateFileOpensTheDeviceOfADosNameFromUserMode) {
    struct Row {
        const char* label;
        const char16_t* name;
        NTSTATUS create_status;  // what the driver answers
        DWORD error;             // 0: opened
        Log log;
    };
    const Row rows[] = {
        {"a DOS name", u"\\\\.\\W32Neither", STATUS_SUCCESS, 0, {"create"}},
        {"in other case", u"\\\\.\\w32neither", STATUS_SUCCESS, 0, {"create"}},
        {"the \\\\?\\ form", u"\\\\?\\W32Buffered", STATUS_SUCCESS, 0, {"create"}},
        {"no such device", u"\\\\.\\W32Nothing", STATUS_SUCCESS, ERROR_FILE_NOT_FOUND, {}},
        {"the driver refuses", u"\\\\.\\W32Direct", NTSTATUS(0xC0000043), ERROR_SHARING_VIOLATION, {"create"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        driver_->ClearLog();
        // The status matters only if the create reaches the driver. The unknown name also carries
        // STATUS_SUCCESS, yet expects an empty log and ERROR_FILE_NOT_FOUND, so its failure comes
        // from the name lookup.
        driver_->create_status = row.create_status;
        SetLastError(0);
        HANDLE handle = Open(row.name);
        EXPECT_EQ(driver_->log(), row.log);
        if (row.error) {
            EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), row.error);
            EXPECT_EQ(sim::ProcessHandleCount(process_), 0u) << "a failed open leaves no handle";
            continue;
        }
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
        const Seen create = driver_->seen().at(0);
        EXPECT_EQ(create.mode, UserMode);
        EXPECT_EQ(create.process, process_) << "the create runs in the caller's process";
        // Closing here keeps the handle count at zero for a later failing row, which expects to
        // find no handles at all.
        EXPECT_TRUE(CloseHandle(handle));
    }
}

TEST_F(UserProcess, AHandleMeansNothingInAnotherProcessOrOnceClosed) {
    HANDLE handle = Open(u"\\\\.\\W32Neither");
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    UCHAR in[4] = {1, 2, 3, 4}, out[4] = {};
    DWORD bytes = 0;
    {
        PEPROCESS other = sim::CreateProcess("other.exe");
        {
            // The same handle value is now looked up for the other process. The scope has to end
            // before that process is ended and before the owner uses the handle again.
            sim::ProcessScope scope(other);
            EXPECT_FALSE(DeviceIoControl(handle, kEchoNeither, in, 4, out, 4, &bytes, nullptr));
            EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
            EXPECT_FALSE(CloseHandle(handle));
        }
        sim::EndProcess(other);
    }
    // Success here also shows that the other process's refused CloseHandle did not close the
    // owner's handle.
    EXPECT_TRUE(CloseHandle(handle));
    EXPECT_FALSE(DeviceIoControl(handle, kEchoNeither, in, 4, out, 4, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(CloseHandle(handle));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

TEST_F(UserProcess, DeviceIoControlHandsTheDriverTheCallersBuffersOrASystemBuffer) {
    HANDLE handle = Open(u"\\\\.\\W32Neither");
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    // This pool block supplies a kernel address that a user-mode caller has no right to pass. It
    // is filled with 7 and the echo adds 1, so input that slipped through would show up as 8 in
    // out, where the failing rows expect 0.
    auto* kernel = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, 16, sim::Tag("W32k")));
    std::memset(kernel, 7, 16);
    struct Row {
        const char* label;
        ULONG code;
        bool kernel_input;
        DWORD error;  // 0: success
        // Separates the two places of refusal: with the neither method the driver itself probes
        // the address, so the request is logged even though it fails.
        bool reaches_driver;
    };
    const Row rows[] = {
        {"neither: the caller's own buffers", kEchoNeither, false, 0, true},
        {"neither: the driver's probe refuses a kernel address", kEchoNeither, true, ERROR_NOACCESS, true},
        {"buffered: through a system buffer", kEchoBuffered, false, 0, true},
        {"buffered: the I/O manager refuses a kernel address", kEchoBuffered, true, ERROR_NOACCESS, false},
        {"out-direct: input buffered, output in the caller's locked pages", kEchoOutDirect, false, 0, true},
        {"out-direct: the I/O manager refuses a kernel address", kEchoOutDirect, true, ERROR_NOACCESS, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        driver_->ClearLog();
        UCHAR in[8] = {10, 20, 30, 40, 50, 60, 70, 80}, out[8] = {};
        UCHAR* input = row.kernel_input ? kernel : in;
        // 99 differs from the expected 8, so a successful call must really have stored the count.
        DWORD bytes = 99;
        SetLastError(0);
        const BOOL ok = DeviceIoControl(handle, row.code, input, 8, out, 8, &bytes, nullptr);
        EXPECT_EQ(ok, row.error == 0);
        EXPECT_EQ(GetLastError(), row.error);
        EXPECT_EQ(driver_->log(), row.reaches_driver ? Log{"control"} : Log{});
        if (row.error == 0) {
            EXPECT_EQ(bytes, 8u);
            // The driver echoes each byte plus one: 10 comes back as 11 and 80 as 81. A plain copy
            // of the input would not pass.
            for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], in[i] + 1) << "byte " << i;
        } else {
            EXPECT_EQ(out[0], 0) << "nothing copied back after a failure";
        }
        // A request refused earlier leaves no captured record, so there is nothing at index 0 to
        // inspect.
        if (!row.reaches_driver) continue;
        const Seen seen = driver_->seen().at(0);
        EXPECT_EQ(seen.mode, UserMode);
        EXPECT_EQ(seen.process, process_);
        if (row.code == kEchoNeither) {
            // Compared with input rather than in, because the failing neither row also gets here
            // and its pointer is the pool block.
            EXPECT_EQ(seen.type3_input, input);
            EXPECT_EQ(seen.user_buffer, out);
        } else {
            EXPECT_NE(seen.system_buffer, nullptr);
            // The system buffer must be a separate copy, not the caller's array under another
            // name. An MDL is expected for the out-direct code and must be absent for the buffered
            // one.
            EXPECT_NE(seen.system_buffer, in);
            EXPECT_EQ(seen.mdl != nullptr, row.code == kEchoOutDirect);
        }
    }
    ExFreePoolWithTag(kernel, sim::Tag("W32k"));
    // Checked after all six rows, so it covers the refused calls as well as the completed ones.
    EXPECT_EQ(sim::PoolOutstandingBlocks(sim::Tag("IoSb")), 0u) << "system buffers are freed";
    EXPECT_TRUE(CloseHandle(handle));
}

TEST_F(UserProcess, ACodeNeedsTheAccessItNames) {
    HANDLE read_only = Open(u"\\\\.\\W32Neither", 0, GENERIC_READ);
    ASSERT_NE(read_only, INVALID_HANDLE_VALUE);
    // Drops the create from the log, so that the empty log below speaks for the control alone.
    driver_->ClearLog();
    DWORD bytes = 0;
    // Without buffers or lengths there is no address to refuse, which leaves the missing write
    // access as the cause of the error.
    EXPECT_FALSE(DeviceIoControl(read_only, kNeedsWrite, nullptr, 0, nullptr, 0, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_EQ(driver_->log(), Log{}) << "refused before the driver";
    EXPECT_TRUE(CloseHandle(read_only));
}

TEST_F(UserProcess, ReadFileTransfersAsTheDeviceSays) {
    // Lets the driver complete reads at once, as these calls pass no OVERLAPPED and expect their
    // data on return.
    driver_->pend_reads = false;
    auto* kernel = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, 64, sim::Tag("W32k")));
    struct Row {
        const char* label;
        const char16_t* name;
        bool system_buffer, mdl, caller_buffer;
        bool kernel_buffer_reaches_driver;  // else the I/O manager refuses it first
    };
    const Row rows[] = {
        {"buffered", u"\\\\.\\W32Buffered", true, false, false, false},
        {"direct", u"\\\\.\\W32Direct", false, true, false, false},
        {"neither", u"\\\\.\\W32Neither", false, false, true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        HANDLE handle = Open(row.name);
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
        driver_->ClearLog();
        // The buffer is 36 bytes longer than the read. Index 63 is the last byte to be filled and
        // index 64 must keep its zero.
        std::vector<UCHAR> buffer(100, 0);
        DWORD read = 0;
        EXPECT_TRUE(ReadFile(handle, buffer.data(), 64, &read, nullptr)) << GetLastError();
        EXPECT_EQ(read, 64u);
        EXPECT_EQ(buffer[0], 0x5A);
        EXPECT_EQ(buffer[63], 0x5A);
        EXPECT_EQ(buffer[64], 0) << "no more than the length";
        const Seen seen = driver_->seen().at(0);
        EXPECT_EQ(seen.system_buffer != nullptr, row.system_buffer);
        EXPECT_EQ(seen.mdl != nullptr, row.mdl);
        // Only the neither device sees the caller's own pointer; the buffered one gets a system
        // buffer and the direct one an MDL.
        EXPECT_EQ(seen.user_buffer == buffer.data(), row.caller_buffer);

        driver_->ClearLog();
        EXPECT_FALSE(ReadFile(handle, kernel, 64, &read, nullptr));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_NOACCESS));
        // The error is the same for all three devices; the log tells whether the driver or the I/O
        // manager refused the address.
        EXPECT_EQ(driver_->log(), row.kernel_buffer_reaches_driver ? Log{"read"} : Log{});
        EXPECT_TRUE(CloseHandle(handle));
    }
    ExFreePoolWithTag(kernel, sim::Tag("W32k"));
}

TEST_F(UserProcess, CloseHandleSendsCleanupThenCloseAndDropsTheFile) {
    HANDLE handle = Open(u"\\\\.\\W32Neither");
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    // Kept as a bare address with no reference taken, so it does not hold the object alive. After
    // CloseHandle it serves for comparison and lookup and must not be dereferenced.
    const PFILE_OBJECT file = driver_->seen().at(0).file;
    EXPECT_TRUE(sim::IsKernelObject(file));
    driver_->ClearLog();
    EXPECT_TRUE(CloseHandle(handle));
    EXPECT_EQ(driver_->log(), (Log{"cleanup", "close"}));
    for (const auto& seen : driver_->seen()) {
        EXPECT_EQ(seen.file, file);
        EXPECT_EQ(seen.process, process_) << seen.what << " runs in the closing process";
    }
    EXPECT_FALSE(sim::IsKernelObject(file)) << "the file object goes with its last handle";
    EXPECT_EQ(sim::ProcessHandleCount(process_), 0u);
}

TEST_F(UserProcess, EndingTheProcessCancelsItsRequestsAndClosesItsHandles) {
    test::Watchdog watchdog(std::chrono::seconds(30));
    driver_->flush_at_cleanup = false;  // what is still queued at cleanup must have been cancelled before
    HANDLE first = Open(u"\\\\.\\W32Buffered", FILE_FLAG_OVERLAPPED);
    HANDLE second = Open(u"\\\\.\\W32Neither");
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    ASSERT_NE(event, nullptr);
    // The buffer and the OVERLAPPED must outlive EndProcess, because cancelling the read still
    // writes its final status into overlapped.
    std::vector<UCHAR> buffer(16);
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    EXPECT_FALSE(ReadFile(first, buffer.data(), 16, nullptr, &overlapped));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    // Two files and the event; the pending read adds no handle of its own.
    EXPECT_EQ(sim::ProcessHandleCount(process_), 3u);
    driver_->ClearLog();

    const PEPROCESS ended = process_;
    ObReferenceObject(ended);  // to compare addresses after the end
    EndProcess();
    // The read is cancelled before any cleanup, then each of the two files gets its own cleanup
    // and close pair. The event adds nothing, as it does not belong to this driver.
    EXPECT_EQ(driver_->log(), (Log{"cancelled", "cleanup", "close", "cleanup", "close"}));
    for (const auto& seen : driver_->seen()) EXPECT_EQ(seen.process, ended) << seen.what;
    // The cast through ULONG stops the negative NTSTATUS from being sign-extended: Internal holds
    // 0xC0000120, not 0xFFFFFFFFC0000120.
    EXPECT_EQ(overlapped.Internal, ULONG_PTR(ULONG(STATUS_CANCELLED)));
    EXPECT_EQ(sim::ProcessHandleCount(ended), 0u);
    EXPECT_EQ(driver_->Queued(), 0u);
    ObDereferenceObject(ended);
}

}  // namespace
}  // namespace w32test
