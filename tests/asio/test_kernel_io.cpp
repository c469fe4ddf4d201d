// The ASIO driver's kernel I/O layer against the ASIO kernel device: the
// codes it sends and the notification reads it keeps pending.
#include <gtest/gtest.h>

#include <atomic>

#include "asio_driver_fixture.h"
#include "kernel_io.h"

namespace {

using test::AsioDriverTest;

TEST(KernelIoctlCode, AccessBitsFollowTheLengths) {
    struct Case {
        uint32_t function;
        DWORD input, output;
        DWORD code;
    };
    const Case cases[] = {
        {IOCTL_ASIO_GET_BUFFER_SIZE_LIST, 0, 20, 0xC216605F},
        {IOCTL_ASIO_GET_BUFFER_SIZE_LIST, 4, 20, 0xC216A05F},
        {IOCTL_ASIO_START, 0, 0, 0xC2162047},
        {IOCTL_ASIO_START, 8, 0, 0xC216A047},
    };
    for (const Case& c : cases) EXPECT_EQ(KernelIoctlCode(c.function, c.input, c.output), c.code) << c.function;
}

std::atomic<int> g_callbacks{0};
void CountingCallback(const NotificationStamps*, const AsioNotificationHeader*, const void*, DWORD) { ++g_callbacks; }

// Reads that come back failed (cancelled by the poster, or by the handle's
// close) free their requests without reaching the callback.
TEST_F(AsioDriverTest, FailedReadsFreeTheirRequestsWithoutACallback) {
    for (bool close_handle : {false, true}) {
        SCOPED_TRACE(close_handle ? "handle closed" : "cancelled");
        g_callbacks = 0;
        HANDLE device = INVALID_HANDLE_VALUE;
        ASSERT_EQ(OpenKernelDevice("\\\\.\\nixorak4Asio000", &device), DWORD(ERROR_SUCCESS));
        std::atomic<LONG> outstanding{0};
        ASSERT_EQ(PostNotificationReads(device, kNotificationPayloadBytes, CountingCallback, &outstanding, nullptr),
                  DWORD(ERROR_SUCCESS));
        EXPECT_EQ(outstanding.load(), kNotificationReads);
        if (close_handle) {
            ASSERT_EQ(CloseKernelDevice(&device), DWORD(ERROR_SUCCESS));
            EXPECT_EQ(device, INVALID_HANDLE_VALUE);
        } else {
            ASSERT_TRUE(CancelIo(device));
        }
        for (int i = 0; i < 100 && outstanding.load() > 0; ++i) SleepEx(10, TRUE);
        EXPECT_EQ(outstanding.load(), 0);
        EXPECT_EQ(g_callbacks.load(), 0);
        if (!close_handle) CloseKernelDevice(&device);
    }
}

TEST_F(AsioDriverTest, OpenOfAMissingDeviceReportsTheError) {
    HANDLE device = nullptr;
    EXPECT_NE(OpenKernelDevice("\\\\.\\nixorak4Asio007", &device), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(device, INVALID_HANDLE_VALUE);
}

}  // namespace
