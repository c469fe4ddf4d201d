// The panel's tray icon: the record size from the shell library's
// version, adding and deleting with their retries, and the tip.
#include <gtest/gtest.h>
#include <dlfcn.h>

#include <string>

#include "DllVersion.h"
#include "control/time.h"
#include "control/tray.h"
#include "shellapi.h"
#include "sim/vcl/vcl_fixture.h"
#include "sim/win32/desktop_fixture.h"
#include "trayicon.h"

namespace {

// Handed to TrayIconAdd and expected back unchanged as the icon's callback message.
constexpr UINT kTrayMessage = 0x466;

// Both the tray module and the simulated shell keep state between tests, so the fixture puts both
// back to a known start before and after each test.
class TrayIcon : public vcltest::UserProcess {
protected:
    void SetUp() override {
        UserProcess::SetUp();
        // Drops the remembered record size, which would otherwise carry over from an earlier test.
        InitializeTrayIcon();
        sim::SetShellVersion(6, 0);
        sim::RefuseTrayCalls(0);
        // The class has to be registered before the window below can be created by its name.
        desktoptest::RegisterClass(u"TfrmMain", DefWindowProcW);
        main_ = CreateWindowExW(0, u"TfrmMain", u"Nixora K4", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    }
    void TearDown() override {
        // The icon goes while its window still exists, and before the module's state is reset.
        TrayIconDelete();
        InitializeTrayIcon();
        sim::SetShellVersion(6, 0);
        sim::RefuseTrayCalls(0);
        DestroyWindow(main_);
        UserProcess::TearDown();
    }
    // A made-up value that is only compared, not drawn.
    HICON Icon() const { return reinterpret_cast<HICON>(uintptr_t(0x1234)); }

    HWND main_ = nullptr;
};

// The version is major times 100 plus minor. Only exactly 600 takes the V3 record: 601 and 700
// fall back to V2, as do 500 to 599, and 499 or less takes V1.
TEST(TrayIconSize, TheRecordFollowsTheShellVersion) {
    // The 32-bit Windows sizes 504, 488 and 88 are the version-6, version-5
    // and first records; this platform's records are larger.
    struct Case {
        uint32_t version;
        uint32_t size;
    } cases[] = {
        {600, NOTIFYICONDATAA_V3_SIZE}, {601, NOTIFYICONDATAA_V2_SIZE}, {700, NOTIFYICONDATAA_V2_SIZE},
        {599, NOTIFYICONDATAA_V2_SIZE}, {500, NOTIFYICONDATAA_V2_SIZE}, {499, NOTIFYICONDATAA_V1_SIZE},
        {400, NOTIFYICONDATAA_V1_SIZE}, {0, NOTIFYICONDATAA_V1_SIZE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        EXPECT_EQ(NotifyIconDataSizeOf(c.version), c.size);
    }
}

TEST_F(TrayIcon, TheSizeIsDeterminedOnceFromTheShellLibrary) {
    struct Case {
        uint32_t major, minor;
        bool present;
        uint32_t size;
    } cases[] = {
        {6, 0, true, NOTIFYICONDATAA_V3_SIZE},
        {5, 80, true, NOTIFYICONDATAA_V2_SIZE},
        {4, 71, true, NOTIFYICONDATAA_V1_SIZE},
        {6, 0, false, NOTIFYICONDATAA_V1_SIZE},  // the version cannot be had: the oldest record
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + (c.present ? "" : " absent"));
        // Without this the size found for the row before would be returned again.
        InitializeTrayIcon();
        sim::SetShellVersion(c.major, c.minor, c.present);
        EXPECT_EQ(NotifyIconDataSize(), c.size);
        // Asked afresh, version 5.0 would give the V2 size, so the V3 and V1 rows show that the
        // first answer is kept.
        sim::SetShellVersion(5, 0);
        EXPECT_EQ(NotifyIconDataSize(), c.size);
    }
}

TEST_F(TrayIcon, TheLibrarysVersionOrWhichStepFailed) {
    sim::SetShellVersion(5, 82);
    // 5 times 100 plus 82 is 582.
    EXPECT_EQ(GetDllVersion("shell32.dll"), 582u);
    sim::SetShellVersion(6, 0);
    // The name is also accepted in capitals and without its extension.
    EXPECT_EQ(GetDllVersion("SHELL32"), 600u);
    // The platform library itself is a module without the entry.
    Dl_info platform{};
    // dladdr gives the path of the module that holds Shell_NotifyIconA, and returns 0 if it finds
    // none. Used as a library name below, that path loads but has no DllGetVersion, which reaches
    // the second error.
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&Shell_NotifyIconA), &platform), 0);
    struct Case {
        const char* label;
        String library;
        bool present;
        const char* message;
    } cases[] = {
        {"no such library", "nosuch.dll", true, "DllVersion: LoadLibrary nosuch.dll failed. "},
        {"no entry", platform.dli_fname, true, "DllVersion: GetProcAddress failed. "},
        {"the entry fails", "shell32.dll", false, "DllVersion: DllGetVersion failed. "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        sim::SetShellVersion(6, 0, c.present);
        try {
            const uint32_t version = GetDllVersion(c.library);
            ADD_FAILURE() << "version " << version;
        } catch (const EDllVersion& error) {
            // The texts are compared whole, including the blank at their end.
            EXPECT_EQ(error.Message, c.message);
        }
    }
}

TEST_F(TrayIcon, AddedOnceWithItsMessageIconAndTipAndDeletedAgain) {
    ASSERT_TRUE(TrayIconAdd(Icon(), main_, kTrayMessage, "Settings for Nixora K4"));
    // The second call reports success but changes nothing: the check below still finds the first
    // tip.
    EXPECT_TRUE(TrayIconAdd(Icon(), main_, kTrayMessage, "another tip"));  // there already
    auto icons = sim::TrayIcons();
    ASSERT_EQ(icons.size(), 1u);
    EXPECT_EQ(icons[0].hwnd, main_);
    EXPECT_EQ(icons[0].id, 0u);
    EXPECT_EQ(icons[0].callback_message, kTrayMessage);
    EXPECT_EQ(icons[0].icon, Icon());
    EXPECT_EQ(icons[0].tip, "Settings for Nixora K4");
    EXPECT_TRUE(TrayIconDelete());
    EXPECT_TRUE(sim::TrayIcons().empty());
    EXPECT_TRUE(TrayIconDelete());  // not there: nothing to do
}

TEST_F(TrayIcon, ATipLongerThan127CharactersIsCut) {
    struct Case {
        const char* label;
        String tip;
        String shown;
    } cases[] = {
        {"127", String(127, 'x'), String(127, 'x')},
        {"128", String(128, 'x'), String(127, 'x')},
        {"300", String(300, 'y'), String(127, 'y')},
        // Two bytes each in the system's code page here: cut whole.
        {"two-byte characters",
         [] {
             String s;
             for (int i = 0; i < 100; ++i) s += "\xC3\xBC";
             return s;
         }(),
         [] {
             String s;
             // 63 characters of two bytes take 126 bytes. A 64th would need 128, one more than the
             // 127 allowed, so the cut leaves a byte unused rather than half a character.
             for (int i = 0; i < 63; ++i) s += "\xC3\xBC";
             return s;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(TrayIconAdd(Icon(), main_, kTrayMessage, c.tip));
        const auto icons = sim::TrayIcons();
        ASSERT_EQ(icons.size(), 1u);
        EXPECT_EQ(icons[0].tip, c.shown);
        // The icon must be gone before the next round, because adding it again would keep the old
        // tip.
        ASSERT_TRUE(TrayIconDelete());
    }
}

TEST_F(TrayIcon, TheShellIsAskedUpTo20Times100MsApart) {
    // Time is simulated, so the waits can be measured exactly and cost no real seconds.
    sim::ManualClockScope clock(1'000'000'000);
    struct Case {
        const char* label;
        uint32_t refusals;
        bool added;
        uint32_t left;   // refusals no call took
        // A wait follows each refused call, the last one included: 25 refusals use up 20 calls,
        // leave 5 and take 20 waits, or 2 seconds. With 19 refusals the 20th call succeeds after
        // 1.9 seconds.
        uint32_t waits;  // 100 ms each
    } cases[] = {
        {"at once", 0, true, 0, 0},
        {"the 20th call", 19, true, 0, 19},
        {"never", 25, false, 5, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        InitializeTrayIcon();
        // Asked before the refusals and the clock reading are set up, so that finding the size
        // cannot affect either count.
        NotifyIconDataSize();  // the version query is no call of the tray
        sim::RefuseTrayCalls(c.refusals);
        const uint64_t before = sim::NowNs();
        EXPECT_EQ(TrayIconAdd(Icon(), main_, kTrayMessage, "Settings for Nixora K4"), c.added);
        EXPECT_EQ(sim::NowNs() - before, uint64_t(c.waits) * 100'000'000);
        EXPECT_EQ(sim::TrayRefusalsLeft(), c.left);
        EXPECT_EQ(sim::TrayIcons().size(), c.added ? 1u : 0u);
        // The refusals left over, 5 in the last row, would otherwise hit the clean-up call below
        // and make it wait.
        sim::RefuseTrayCalls(0);
        TrayIconDelete();
    }
    // Deleting: as often, then the icon is left to the shell.
    ASSERT_TRUE(TrayIconAdd(Icon(), main_, kTrayMessage, "Settings for Nixora K4"));
    // Set only after the icon was added, so that all the refusals fall on the deletion.
    sim::RefuseTrayCalls(25);
    const uint64_t before = sim::NowNs();
    EXPECT_FALSE(TrayIconDelete());
    EXPECT_EQ(sim::NowNs() - before, uint64_t(20) * 100'000'000);
    EXPECT_EQ(sim::TrayRefusalsLeft(), 5u);
    EXPECT_EQ(sim::TrayIcons().size(), 1u);
    // Replaces the 5 refusals left over. The module must still count the icon as present after the
    // failed deletion, or this call would return true without asking the shell and the icon would
    // stay in the list.
    sim::RefuseTrayCalls(2);
    EXPECT_TRUE(TrayIconDelete());
    EXPECT_TRUE(sim::TrayIcons().empty());
}

}  // namespace
