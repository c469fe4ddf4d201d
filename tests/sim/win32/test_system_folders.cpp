// The installed system's folders and the extended version record.
#include <gtest/gtest.h>

#include <string>

#include "control/system_info.h"
#include "control/version.h"
#include "windows.h"

namespace {

// Checks the folder queries and the wide version query against a simulated system whose answers
// are set through the sim:: setters. Each folder query is called with room enough, with one
// character too few and with failure switched on. The setters change state that lies outside the
// test, so failure is switched off and the version is set again before a test ends.
TEST(SystemFolders, AnswerTheirPathOrTheSizeNeeded) {
    struct Case {
        UINT (*query)(LPWSTR, UINT);
        std::u16string folder;
    } cases[] = {
        {GetSystemDirectoryW, u"C:\\Windows\\System32"},
        {GetWindowsDirectoryW, u"C:\\Windows"},
    };
    for (const auto& c : cases) {
        WCHAR buffer[64];
        ASSERT_EQ(c.query(buffer, 64), c.folder.size());
        EXPECT_EQ(std::u16string(buffer), c.folder);
        // The marker shows that a short call leaves the buffer unwritten. The answer then counts
        // the null: 11 for the 10 characters of C:\Windows, where success answers 10.
        buffer[0] = u'x';
        EXPECT_EQ(c.query(buffer, UINT(c.folder.size())), c.folder.size() + 1);  // no room for the null
        EXPECT_EQ(buffer[0], u'x');

        sim::SetSystemFoldersFail(true);
        EXPECT_EQ(c.query(buffer, 64), 0u);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
        sim::SetSystemFoldersFail(false);
    }
}

// Both records pass through the same pointer type, so the size field, set before the call, is what
// tells them apart.
TEST(SystemFolders, GetVersionExWFillsTheRecordItsSizeNames) {
    sim::SetOsVersion(6, 1, 7601);
    sim::SetOsProductType(VER_NT_SERVER);
    OSVERSIONINFOEXW extended{};
    extended.dwOSVersionInfoSize = sizeof extended;
    ASSERT_TRUE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&extended)));
    EXPECT_EQ(extended.dwMajorVersion, 6u);
    EXPECT_EQ(extended.dwMinorVersion, 1u);
    EXPECT_EQ(extended.dwBuildNumber, 7601u);
    EXPECT_EQ(extended.dwPlatformId, DWORD(VER_PLATFORM_WIN32_NT));
    EXPECT_EQ(extended.wProductType, VER_NT_SERVER);

    OSVERSIONINFOW plain{};
    plain.dwOSVersionInfoSize = sizeof plain;
    EXPECT_TRUE(GetVersionExW(&plain));
    EXPECT_EQ(plain.dwMinorVersion, 1u);
    // One byte past the plain record matches neither size.
    plain.dwOSVersionInfoSize = sizeof plain + 1;
    EXPECT_FALSE(GetVersionExW(&plain));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));

    sim::SetOsProductType(VER_NT_WORKSTATION);
    sim::SetOsVersion(10, 0, 19045);
}

}  // namespace
