// The panel's system tools.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "Tools.h"
#include "control/process.h"
#include "control/registry.h"
#include "control/security.h"
#include "control/shutdown.h"
#include "control/system_info.h"
#include "control/version.h"

namespace {

// No tool is called first, so these values must already be in place when the test body starts.
TEST(Tools, PackageVersionTextsAndTheWindowsVersionAreSetAtStart) {
    EXPECT_EQ(PackageVersion, "4.3.3.3");
    EXPECT_EQ(PackageVersionDigits, "4333");
    EXPECT_EQ(WinVersion, 16);  // the machine's default is Windows 10
}

// Error positions count from 1, and a text that ends too early stops one past its last character:
// "" gives 1 and "1e" gives 3. A separator at the end is accepted, so "1," is 1. Blanks are
// skipped in front but not behind, so "1.5 " stops at 4.
TEST(Tools, StringToValueTakesPointOrCommaAndNamesWhereItStops) {
    struct Case {
        const char* text;
        double value;
        int error_position;  // 0: converts
    } cases
        [] =
            {
                {"1.5", 1.5, 0},    {"1,5", 1.5, 0}, {"  -0,25", -0.25, 0}, {"+3", 3, 0},
                {"2.5e3", 2500, 0}, {".5", 0.5, 0},  {"1,5,3", 0, 4},  // the second comma
                {"1.5,3", 0, 4},    {"12a", 0, 3},   {"1,", 1, 0},          {"", 0, 1},
                {",", 0, 2},  // the comma becomes a point, which is still no number
                {"1e", 0, 3},       {"1.5 ", 0, 4},
            };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // 0 can mark success because real positions start at 1.
        if (c.error_position == 0) {
            EXPECT_DOUBLE_EQ(StringToValue(c.text), c.value);
            continue;
        }
        try {
            // The result is kept only so that the failure text can show it.
            const double value = StringToValue(c.text);
            ADD_FAILURE() << "converted to " << value;
        } catch (const EConvertError& error) {
            EXPECT_EQ(error.Message, "StringToValue: Conversion Error at Position " + std::to_string(c.error_position));
        }
    }
}

TEST(Tools, IntToCode4GivesTheMostSignificantByteFirst) {
    // The word whose bytes in memory are A, B, C, D.
    const uint32_t word = 'A' | 'B' << 8 | 'C' << 16 | uint32_t('D') << 24;
    // The word is 0x44434241. Taken from the highest byte down it gives 44, 43, 42, 41, which
    // reads "DCBA".
    EXPECT_EQ(IntToCode4(word), "DCBA");
    // The length 4 is passed because the text begins with a zero byte, where a plain C string
    // would end. The literal is split before the 1, since "\01" would be read as a single octal
    // escape.
    EXPECT_EQ(IntToCode4(0x00FF0031), std::string("\0\xFF\0"
                                                  "1",
                                                  4));
}

TEST(Tools, IsValidHandleRefusesNullAndInvalidHandleValue) {
    EXPECT_FALSE(IsValidHandle(nullptr));
    EXPECT_FALSE(IsValidHandle(INVALID_HANDLE_VALUE));
    // Nothing here opened a handle 4, so the answer has to come from the value alone.
    EXPECT_TRUE(IsValidHandle(reinterpret_cast<HANDLE>(4)));
}

TEST(Tools, WinVersionCodeFollowsTheVersionTable) {
    // 99 is no code of the table, so keeping it cannot be taken for a match. An unlisted minor
    // version of major 4, 5 or 6 keeps it, while major 3 or 11 gives 0 instead.
    constexpr uint8_t kBefore = 99;  // what an unchanged code keeps
    struct Case {
        // In the 4.0 rows the platform decides: the same version gives 1, 4 or, for platform 0, no
        // change.
        DWORD major, minor, platform;
        // The product type splits the 6.x codes: 6.1 gives 11 for a workstation and 10 for a
        // domain controller, which counts as a server. Under major 10 both kinds give 16.
        BYTE product;
        uint8_t code;
    } cases[] = {
        {4, 0, VER_PLATFORM_WIN32_WINDOWS, 0, 1},
        {4, 0, VER_PLATFORM_WIN32_NT, 0, 4},
        {4, 0, 0, 0, kBefore},
        {4, 10, VER_PLATFORM_WIN32_WINDOWS, 0, 2},
        {4, 90, VER_PLATFORM_WIN32_WINDOWS, 0, 3},
        {4, 1, VER_PLATFORM_WIN32_WINDOWS, 0, kBefore},
        {5, 0, VER_PLATFORM_WIN32_NT, VER_NT_WORKSTATION, 5},
        {5, 1, VER_PLATFORM_WIN32_NT, VER_NT_WORKSTATION, 6},
        {5, 2, VER_PLATFORM_WIN32_NT, VER_NT_SERVER, 7},
        {5, 3, VER_PLATFORM_WIN32_NT, VER_NT_SERVER, kBefore},
        {6, 0, VER_PLATFORM_WIN32_NT, VER_NT_WORKSTATION, 8},
        {6, 0, VER_PLATFORM_WIN32_NT, VER_NT_SERVER, 9},
        {6, 1, VER_PLATFORM_WIN32_NT, VER_NT_WORKSTATION, 11},
        {6, 1, VER_PLATFORM_WIN32_NT, VER_NT_DOMAIN_CONTROLLER, 10},
        {6, 2, VER_PLATFORM_WIN32_NT, VER_NT_WORKSTATION, 13},
        {6, 2, VER_PLATFORM_WIN32_NT, VER_NT_SERVER, 12},
        {6, 3, VER_PLATFORM_WIN32_NT, VER_NT_WORKSTATION, 15},
        {6, 3, VER_PLATFORM_WIN32_NT, VER_NT_SERVER, 14},
        {6, 4, VER_PLATFORM_WIN32_NT, VER_NT_WORKSTATION, kBefore},
        {10, 0, VER_PLATFORM_WIN32_NT, VER_NT_WORKSTATION, 16},
        {10, 7, VER_PLATFORM_WIN32_NT, VER_NT_SERVER, 16},
        {3, 51, VER_PLATFORM_WIN32_NT, 0, 0},
        {11, 0, VER_PLATFORM_WIN32_NT, VER_NT_WORKSTATION, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + " platform " +
                     std::to_string(c.platform) + " product " + std::to_string(c.product));
        OSVERSIONINFOEXW version{};
        version.dwMajorVersion = c.major;
        version.dwMinorVersion = c.minor;
        version.dwPlatformId = c.platform;
        version.wProductType = c.product;
        // The casts to int make a failure print numbers, as gtest shows a uint8_t as a character.
        EXPECT_EQ(int(WinVersionCodeOf(version, kBefore)), int(c.code));
    }
}

// The build number has no part in the code: 19045 and 22631 under 10.0 both give 16.
TEST(Tools, GetWinVersionReadsTheMachinesVersion) {
    struct Case {
        uint32_t major, minor, build;
        uint8_t product;
        uint8_t code;
    } cases[] = {
        {6, 1, 7601, VER_NT_WORKSTATION, 11},  // Windows 7
        {6, 1, 7601, VER_NT_SERVER, 10},       // Windows Server 2008 R2
        {10, 0, 19045, VER_NT_WORKSTATION, 16},
        {10, 0, 22631, VER_NT_WORKSTATION, 16},  // Windows 11 reports 10.0 too
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.build);
        sim::SetOsVersion(c.major, c.minor, c.build);
        sim::SetOsProductType(c.product);
        // Cleared in each round, because the last two rows expect the same code and a leftover 16
        // would otherwise pass.
        uint8_t code = 0;
        EXPECT_TRUE(GetWinVersion(code));
        EXPECT_EQ(int(code), int(c.code));
    }
    // The simulated version outlives this test, so the default machine is put back for whatever
    // runs next.
    sim::SetOsVersion(10, 0, 19045);
    sim::SetOsProductType(VER_NT_WORKSTATION);
}

TEST(Tools, GetWindowsSystemFolderRaisesWhenWindowsCannotGiveIt) {
    EXPECT_EQ(GetWindowsSystemFolder(), u"C:\\Windows\\System32");
    sim::SetSystemFoldersFail(true);
    try {
        GetWindowsSystemFolder();
        ADD_FAILURE() << "no exception";
    } catch (const Exception& error) {
        EXPECT_EQ(error.Message, "Could not retrieve Windows System Folder");
    }
    // The failure switch stays on until it is cleared. ADD_FAILURE only records and does not
    // return, so this line is reached even when no exception came.
    sim::SetSystemFoldersFail(false);
}

// Runs each test inside a simulated process of its own, with the registry and the recorded
// shutdown requests reset before and after, so that no test sees another's traces.
class ToolsInProcess : public ::testing::Test {
protected:
    void SetUp() override {
        sim::RegReset();
        sim::ClearExitWindowsRequests();
        process_ = sim::CreateProcess("nixorak4m.exe");
        scope_ = std::make_unique<sim::ProcessScope>(process_);
    }
    void TearDown() override {
        // A test may end with a token fault still set, as the last one here does, so it is cleared
        // for the tests that follow.
        sim::SetTokenFault(sim::TokenFault::kNone);
        // The scope was made from the process, so it is left before the process is ended. Waiting
        // for the fixture's destructor would reverse that order.
        scope_.reset();
        sim::EndProcess(process_);
        sim::ClearExitWindowsRequests();
        sim::RegReset();
    }
    PEPROCESS process_ = nullptr;
    std::unique_ptr<sim::ProcessScope> scope_;
};

TEST_F(ToolsInProcess, IsUserAdminOpensTheSystemKeyForFullAccess) {
    EXPECT_TRUE(IsUserAdmin());
    EXPECT_TRUE(sim::RegKeyExists("HKLM\\SYSTEM"));
}

TEST_F(ToolsInProcess, RebootAsksForAForcedRestartWithThePrivilegeEnabled) {
    ASSERT_TRUE(RebootWindows());
    EXPECT_TRUE(sim::PrivilegeEnabled(process_, SE_SHUTDOWN_NAME));
    // The flags given here must arrive unchanged, while RebootWindows chooses its own.
    ASSERT_TRUE(ExitWindowsWithPrivilege(EWX_SHUTDOWN | EWX_FORCE));
    const auto requests = sim::ExitWindowsRequests();
    // An assertion, because the indexing below needs both entries. They stand in the order of the
    // calls.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].flags, DWORD(EWX_REBOOT | EWX_FORCE));
    EXPECT_EQ(requests[1].flags, DWORD(EWX_SHUTDOWN | EWX_FORCE));

    // The privilege is still enabled after both requests, so switching it off is a separate call.
    EXPECT_TRUE(SetPrivilege(SE_SHUTDOWN_NAME, false));
    EXPECT_FALSE(sim::PrivilegeEnabled(process_, SE_SHUTDOWN_NAME));
    EXPECT_FALSE(SetPrivilege(u"SeNoSuchPrivilege", true));
}

// A privilege that cannot be enabled is no success, and nothing is asked
// of Windows then: regression for the token answering TRUE with
// ERROR_NOT_ALL_ASSIGNED.
TEST_F(ToolsInProcess, NoRebootIsAskedWhenThePrivilegeCannotBeEnabled) {
    for (auto fault :
         {sim::TokenFault::kOpenTokenDenied, sim::TokenFault::kPrivilegeNotHeld, sim::TokenFault::kAdjustDenied}) {
        SCOPED_TRACE(int(fault));
        sim::SetTokenFault(fault);
        EXPECT_FALSE(SetPrivilege(SE_SHUTDOWN_NAME, true));
        EXPECT_FALSE(RebootWindows());
        // The requests are cleared in SetUp and not between rounds, so one recorded under any
        // fault would fail the later rounds too.
        EXPECT_TRUE(sim::ExitWindowsRequests().empty());
    }
}

}  // namespace
