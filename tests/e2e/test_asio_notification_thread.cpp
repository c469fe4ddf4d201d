// The thread that opened a device context may end before the context: the
// driver holds it until the close.
#include <gtest/gtest.h>

#include <thread>

#include "asio_device_requests.h"
#include "control/thread_state.h"

namespace {

TEST(AsioNotificationThread, OutlivesItsHostThreadUntilTheContextCloses) {
    test::DriverMachine m;
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    test::AsioHandle handle;
    PETHREAD opener = nullptr;
    std::thread host([&] {
        opener = PsGetCurrentThread();
        EXPECT_EQ(handle.OpenContext({test::AsioId(0, 0, 0), test::AsioId(0, 1, 0)}), AsioOk);
    });
    host.join();
    ASSERT_TRUE(handle.Client());
    EXPECT_EQ(handle.Client()->NotificationThread, opener);
    // The ended thread's object is still the driver's to use.
    EXPECT_GE(sim::ThreadPriority(opener), 0);
    EXPECT_EQ(handle.CallHandle(IOCTL_ASIO_CLOSE_CONTEXT), AsioOk);
    EXPECT_FALSE(handle.Client()->NotificationThread);
}

}  // namespace
