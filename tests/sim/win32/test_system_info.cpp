// What user mode learns about the system.
#include <gtest/gtest.h>

#include "control/version.h"
#include "windows.h"

namespace {

// Sets a machine version in the simulator and reads it back through the ANSI query, whose record
// must hold its own size before the call; a size one byte short is refused.
TEST(SystemInfo, GetVersionExReportsTheMachinesVersionOnTheNtPlatform) {
    sim::SetOsVersion(6, 1, 7601);
    OSVERSIONINFOA info{};
    info.dwOSVersionInfoSize = sizeof info;
    ASSERT_TRUE(GetVersionExA(&info));
    EXPECT_EQ(info.dwMajorVersion, 6u);
    EXPECT_EQ(info.dwMinorVersion, 1u);
    EXPECT_EQ(info.dwBuildNumber, 7601u);
    EXPECT_EQ(info.dwPlatformId, DWORD(VER_PLATFORM_WIN32_NT));
    sim::SetOsVersion(10, 0, 19045);

    info.dwOSVersionInfoSize = sizeof info - 1;
    EXPECT_FALSE(GetVersionExA(&info));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
}

}  // namespace
