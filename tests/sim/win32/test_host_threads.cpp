// Threads of a host program as a driver sees them: a driver that keeps the
// calling thread (referenced, with a raised priority) keeps a valid thread
// object after the thread is gone, signalled as ended.
#include <thread>

#include <gtest/gtest.h>

#include "control/objects.h"
#include "control/thread_state.h"
#include "km/thread.h"
#include "w32_fixture.h"

namespace w32test {
namespace {

TEST_F(UserProcess, AThreadTheDriverReferencedOutlivesItsHostThread) {
    HANDLE handle = Open(u"\\\\.\\W32Neither");
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    PETHREAD caller = nullptr;
    KPRIORITY before = 0;
    std::thread host([&] {
        sim::ProcessScope scope(process_);
        caller = PsGetCurrentThread();
        before = sim::ThreadPriority(caller);
        DWORD bytes = 0;
        EXPECT_TRUE(DeviceIoControl(handle, kRememberThread, nullptr, 0, nullptr, 0, &bytes, nullptr));
    });
    host.join();

    ASSERT_EQ(driver_->remembered, caller);
    EXPECT_EQ(before, 8) << "a new thread runs at the normal priority";
    EXPECT_EQ(sim::ObjectReferenceCount(caller), 1) << "only the driver's reference is left";
    EXPECT_EQ(sim::ThreadPriority(caller), kRememberedPriority);
    LARGE_INTEGER no_wait{};
    EXPECT_EQ(KeWaitForSingleObject(caller, Executive, KernelMode, FALSE, &no_wait), STATUS_SUCCESS)
        << "an ended thread is signalled";
    ObDereferenceObject(caller);
    EXPECT_FALSE(sim::IsKernelObject(caller));
    EXPECT_TRUE(CloseHandle(handle));
}

}  // namespace
}  // namespace w32test
