// The process token's privileges and shutdown requests.
#include <gtest/gtest.h>

#include <memory>

#include "control/process.h"
#include "control/security.h"
#include "control/shutdown.h"
#include "windows.h"

namespace {

// Checks that privileges enabled through a process token are kept for that process, and that a
// shutdown request is accepted and recorded only once the shutdown privilege is enabled. Tests
// open a token, change a privilege with Adjust, and compare the call's answer with what
// sim::PrivilegeEnabled reports. The injected token fault and the list of shutdown requests live
// outside the process, so the fixture clears them itself.
class Tokens : public ::testing::Test {
protected:
    void SetUp() override {
        sim::ClearExitWindowsRequests();
        process_ = sim::CreateProcess("tokentest.exe");
        scope_ = std::make_unique<sim::ProcessScope>(process_);
    }
    void TearDown() override {
        // A fault stays set until it is replaced, and the table of faults ends with one in force;
        // left alone it would break the tests that follow.
        sim::SetTokenFault(sim::TokenFault::kNone);
        scope_.reset();
        sim::EndProcess(process_);
        sim::ClearExitWindowsRequests();
    }
    // One privilege enabled or disabled; the call's answer and last error.
    std::pair<BOOL, DWORD> Adjust(HANDLE token, const char16_t* name, bool enable) {
        TOKEN_PRIVILEGES privileges{};
        privileges.PrivilegeCount = 1;
        // A name that cannot be looked up is reported here, but the adjustment is still attempted.
        EXPECT_TRUE(LookupPrivilegeValueW(nullptr, name, &privileges.Privileges[0].Luid));
        privileges.Privileges[0].Attributes = enable ? SE_PRIVILEGE_ENABLED : 0;
        const BOOL ok = AdjustTokenPrivileges(token, FALSE, &privileges, sizeof privileges, nullptr, nullptr);
        // The last error is read straight after the call because TRUE alone does not prove that
        // the privilege was assigned.
        return {ok, GetLastError()};
    }
    // The caller closes the token. The default access allows adjusting; passing TOKEN_QUERY alone
    // gives a handle that Adjust is refused on.
    HANDLE OpenToken(DWORD access = TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY) {
        HANDLE token = nullptr;
        EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), access, &token));
        return token;
    }

    PEPROCESS process_ = nullptr;
    std::unique_ptr<sim::ProcessScope> scope_;
};

TEST_F(Tokens, AnEnabledPrivilegeIsRecordedForItsProcessOnly) {
    HANDLE token = OpenToken();
    EXPECT_EQ(Adjust(token, SE_SHUTDOWN_NAME, true), std::make_pair(TRUE, DWORD(ERROR_SUCCESS)));
    // Asked in lower case to show that privilege names are compared without case.
    EXPECT_TRUE(sim::PrivilegeEnabled(process_, u"seshutdownprivilege"));
    EXPECT_FALSE(sim::PrivilegeEnabled(process_, u"SeDebugPrivilege"));
    {
        // Created after the privilege was enabled, and without a scope of its own, so the test
        // keeps running as process_.
        PEPROCESS other = sim::CreateProcess("other.exe");
        EXPECT_FALSE(sim::PrivilegeEnabled(other, SE_SHUTDOWN_NAME));
        sim::EndProcess(other);
    }
    EXPECT_EQ(Adjust(token, SE_SHUTDOWN_NAME, false).first, TRUE);
    EXPECT_FALSE(sim::PrivilegeEnabled(process_, SE_SHUTDOWN_NAME));
    EXPECT_TRUE(CloseHandle(token));

    LUID luid{};
    EXPECT_FALSE(LookupPrivilegeValueW(nullptr, u"SeMadeUpPrivilege", &luid));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_SUCH_PRIVILEGE));
}

TEST_F(Tokens, FaultsAndMissingAccessFailAsWindowsDoes) {
    // A token opened for querying only cannot adjust.
    HANDLE query_only = OpenToken(TOKEN_QUERY);
    EXPECT_EQ(Adjust(query_only, SE_SHUTDOWN_NAME, true), std::make_pair(FALSE, DWORD(ERROR_ACCESS_DENIED)));
    CloseHandle(query_only);

    struct Case {
        sim::TokenFault fault;
        // When false, the row ends at the failed open: error is then the error of
        // OpenProcessToken, and adjusted is not looked at.
        bool opens;
        BOOL adjusted;
        DWORD error;
    } cases[] = {
        {sim::TokenFault::kOpenTokenDenied, false, FALSE, ERROR_ACCESS_DENIED},
        // Windows answers TRUE here: only the last error tells.
        {sim::TokenFault::kPrivilegeNotHeld, true, TRUE, ERROR_NOT_ALL_ASSIGNED},
        {sim::TokenFault::kAdjustDenied, true, FALSE, ERROR_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.fault));
        // Set before the token is opened, since the first fault strikes the opening itself.
        sim::SetTokenFault(c.fault);
        HANDLE token = nullptr;
        // Called directly because OpenToken would report the expected refusal as a test failure.
        const BOOL opened = OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token);
        EXPECT_EQ(opened != FALSE, c.opens);
        if (!opened) {
            EXPECT_EQ(GetLastError(), c.error);
            continue;
        }
        EXPECT_EQ(Adjust(token, SE_SHUTDOWN_NAME, true), std::make_pair(c.adjusted, c.error));
        // Holds for the row that answers TRUE as well: with ERROR_NOT_ALL_ASSIGNED the privilege
        // stays disabled.
        EXPECT_FALSE(sim::PrivilegeEnabled(process_, SE_SHUTDOWN_NAME));
        CloseHandle(token);
    }
}

TEST_F(Tokens, ExitWindowsNeedsTheShutdownPrivilegeAndIsRecorded) {
    EXPECT_FALSE(ExitWindowsEx(EWX_REBOOT | EWX_FORCE, 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PRIVILEGE_NOT_HELD));
    EXPECT_TRUE(sim::ExitWindowsRequests().empty());

    HANDLE token = OpenToken();
    Adjust(token, SE_SHUTDOWN_NAME, true);
    // The privilege belongs to the process, so it outlasts the handle and the shutdown below is
    // still allowed.
    CloseHandle(token);
    ASSERT_TRUE(ExitWindowsEx(EWX_SHUTDOWN | EWX_FORCE, 7));
    const auto requests = sim::ExitWindowsRequests();
    // One entry, not two: the refused reboot above left no record.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].process_id, GetCurrentProcessId());
    EXPECT_EQ(requests[0].flags, DWORD(EWX_SHUTDOWN | EWX_FORCE));
    EXPECT_EQ(requests[0].reason, 7u);
}

}  // namespace
