// The device-setup steps: what each install function does, its answer and
// the boxes it shows; the handle quotas; the destroy-private-data step.
#include <gtest/gtest.h>

#include "coinst_fixture.h"
#include "control/programs.h"
#include "control/shutdown.h"
#include "panel_stand_in.h"
#include "quotas.h"

namespace {

using coinsttest::CoinstTest;
using coinsttest::FakeSetupCalls;
using coinsttest::kQuotaKey;
using coinsttest::PanelStandIn;

// Drives RunSetupStep with a fake of the setup calls and checks the answer, the registry, the
// panel window and the message boxes. The steps share state beyond their arguments: the flags in
// SetupProcessFlags, the quota values and the marker key GdiResPatched. A quota raise sets the
// restart flags, and the destroy-private-data step later reads them to ask for a restart or start
// the panel. Tests therefore reset this state before each round, and replace the step's sleep
// where a panel window is open.
constexpr char kDrivers32[] = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32";
// Stands for everything the removal deletes: if this key is still there after a step, nothing was
// removed.
constexpr char kServiceKey[] = "HKLM\\SYSTEM\\CurrentControlSet\\services\\nixorak4\\parameters\\card0";

class SetupSteps : public CoinstTest {
protected:
    // What a step may touch: low quotas, a duplicate legacy driver entry,
    // the package's service key, and an open panel window.
    void Prepare() {
        // 100 is below the 20000 that the step raises this quota to, while 18000 is enough for the
        // user quota, so just one of the two needs a raise.
        sim::RegSetDword(kQuotaKey, "GDIProcessHandleQuota", 100);
        sim::RegSetDword(kQuotaKey, "UserProcessHandleQuota", 18000);
        // The marker from an earlier round would make the step treat the raise as already done and
        // leave the value at 100, so it has to go.
        sim::RegDeleteTree(std::string(kQuotaKey) + "\\GdiResPatched");
        // Both values name the same driver once case is ignored. The finish-install step keeps the
        // first and deletes wave1.
        sim::RegSetString(kDrivers32, "wave", "a.drv");
        sim::RegSetString(kDrivers32, "wave1", "A.DRV");
        sim::RegSetDword(kServiceKey, "ClockMode", 0);
        sim::ScriptMessageBoxes({});
        // These flags outlive a single step, so without a reset one round's raise would be seen by
        // the next.
        coinst::SetupProcessFlags() = {};
    }
};

// Every row runs twice, loud and quiet. The quiet flag may change nothing but the box, so answer,
// quotas, windows and registry are held to the same values in both runs.
TEST_F(SetupSteps, EachFunctionRunsItsActionsAnswersAndShowsABoxOnlyWhenNotQuiet) {
    struct Case {
        const char* label;
        uint32_t function;
        std::optional<DWORD> state_change;
        bool quotas_checked;
        bool windows_closed;
        bool removed;
        bool drivers32_tidied;
        DWORD answer;
        const char* box;  // null: none when not quiet either
    } cases[] = {
        {"install device", DIF_INSTALLDEVICE, std::nullopt, false, false, false, false, 0, nullptr},
        {"install interfaces", DIF_INSTALLINTERFACES, std::nullopt, false, false, false, false, 0, nullptr},
        {"another function", DIF_ALLOW_INSTALL, std::nullopt, false, false, false, false, 0, nullptr},
        {"remove", DIF_REMOVE, std::nullopt, true, true, true, false, 0, nullptr},
        {"enable", DIF_PROPERTYCHANGE, DICS_ENABLE, true, true, false, false, 0, nullptr},
        {"disable", DIF_PROPERTYCHANGE, DICS_DISABLE, true, true, false, false, 0, nullptr},
        {"property change of another kind", DIF_PROPERTYCHANGE, DICS_PROPCHANGE, false, false, false, false, 0,
         nullptr},
        {"property change without its record", DIF_PROPERTYCHANGE, std::nullopt, false, false, false, false, 13,
         "Could not get Class Installation Parameters."},
        {"finish install", DIF_NEWDEVICEWIZARD_FINISHINSTALL, std::nullopt, true, false, false, true, 0, nullptr},
        {"destroy private data", DIF_DESTROYPRIVATEDATA, std::nullopt, false, false, false, false, 0, nullptr},
    };
    for (const auto& c : cases)
        for (bool quiet : {false, true}) {
            SCOPED_TRACE(std::string(c.label) + (quiet ? ", quiet" : ""));
            Prepare();
            PanelStandIn panel;
            FakeSetupCalls calls;
            calls.install_flags = quiet ? DI_QUIETINSTALL : 0;
            calls.parent_window = panel.window();  // any window of the desktop
            calls.state_change = c.state_change;
            // The step's waiting is replaced by the panel's own turn to work, so the window can
            // close while the step waits and no real time passes.
            coinst::SetStepSleep([&](DWORD) { panel.Settle(); });
            EXPECT_EQ(coinst::RunSetupStep(c.function, calls), c.answer);
            // Prepare left the value at 100, so 20000 can only come from the step.
            EXPECT_EQ(sim::RegGetDword(kQuotaKey, "GDIProcessHandleQuota") == 20000u, c.quotas_checked);
            // A raised quota asks for a restart through the parameters.
            EXPECT_EQ(calls.written_flags,
                      c.quotas_checked ? std::vector<DWORD>{calls.install_flags} : std::vector<DWORD>{});
            if (c.quotas_checked) {
                // Both bits have to be set, 0x80 and 0x100; the private-data cases below use them
                // singly as restart and reboot flags.
                EXPECT_EQ(calls.install_flags & 0x180u, 0x180u);
            }
            // The panel gets a last turn before it is judged, so the result does not hang on how
            // often the step slept.
            panel.Settle();
            EXPECT_EQ(!panel.Open(), c.windows_closed);
            EXPECT_EQ(!sim::RegKeyExists(kServiceKey), c.removed);
            EXPECT_EQ(!sim::RegGet(kDrivers32, "wave1").has_value(), c.drivers32_tidied);
            const auto boxes = sim::MessageBoxesShown();
            // The missing record is the one case with a box. Its answer of 13 is the same when
            // quiet, so the caller still learns of the failure.
            if (!c.box || quiet) {
                EXPECT_TRUE(boxes.empty());
            } else {
                ASSERT_EQ(boxes.size(), 1u);
                EXPECT_EQ(boxes[0].text, c.box);
                EXPECT_EQ(boxes[0].owner, calls.parent_window);
                // The caption ends in a space because no translation of Error is planted here;
                // with one, it reads as in the next test.
                EXPECT_EQ(boxes[0].caption, "Nixora K4 Setup ");
                EXPECT_EQ(boxes[0].type, uint32_t(MB_ICONERROR));
            }
        }
}

TEST_F(SetupSteps, APanelWindowThatStaysOpenFailsRemovalAndStateChangesWithCode5) {
    sim::RegSetString(coinsttest::kTranslaterKey, "ErrCloseSW", "Please close the panel.%sThen retry (100%d).");
    sim::RegSetString(coinsttest::kTranslaterKey, "Error", "Error");
    struct Case {
        const char* label;
        uint32_t function;
        std::optional<DWORD> state_change;
    } cases[] = {{"remove", DIF_REMOVE, std::nullopt},
                 {"enable", DIF_PROPERTYCHANGE, DICS_ENABLE},
                 {"disable", DIF_PROPERTYCHANGE, DICS_DISABLE}};
    for (const auto& c : cases)
        for (bool quiet : {false, true}) {
            SCOPED_TRACE(std::string(c.label) + (quiet ? ", quiet" : ""));
            Prepare();
            // This panel does not give way to the request to close, which forces the step through
            // all its waits.
            PanelStandIn panel(u"Nixora K4", /*holds_on=*/true);
            FakeSetupCalls calls;
            calls.install_flags = quiet ? DI_QUIETINSTALL : 0;
            calls.state_change = c.state_change;
            std::vector<DWORD> waits;
            // Sleeps are recorded and not carried out. Ten of them are expected before the step
            // gives up with 5.
            coinst::SetStepSleep([&](DWORD ms) { waits.push_back(ms); });
            EXPECT_EQ(coinst::RunSetupStep(c.function, calls), 5u);
            EXPECT_EQ(waits.size(), 10u);
            // Closing the windows comes before the removal, so a failure there must leave the
            // registry as it was.
            EXPECT_TRUE(sim::RegKeyExists(kServiceKey));  // nothing removed
            const auto boxes = sim::MessageBoxesShown();
            if (quiet) {
                EXPECT_TRUE(boxes.empty());
            } else {
                ASSERT_EQ(boxes.size(), 1u);
                // TranslatedCloseTextIsNoFormat: its placeholder becomes a
                // line break and every other '%' stays as it is.
                EXPECT_EQ(boxes[0].text, "Please close the panel.\r\nThen retry (100%d).");
                EXPECT_EQ(boxes[0].caption, "Nixora K4 Setup Error");
            }
        }
}

TEST_F(SetupSteps, UnreadableInstallParametersFailTheStepQuietly) {
    // 13 is passed on unchanged, whereas 0 would read as success and is replaced by 1450.
    for (DWORD error : {DWORD(13), DWORD(0)}) {
        SCOPED_TRACE(error);
        Prepare();
        FakeSetupCalls calls;
        calls.install_params_readable = false;
        calls.install_params_error = error;
        // Without an error of its own the step still fails: no system resources.
        EXPECT_EQ(coinst::RunSetupStep(DIF_REMOVE, calls), error ? error : 1450u);
        EXPECT_TRUE(sim::MessageBoxesShown().empty());  // neither quiet flag nor parent known
        // DIF_REMOVE would normally delete this key, so its presence shows that the step ended
        // before doing any work.
        EXPECT_TRUE(sim::RegKeyExists(kServiceKey));
    }
}

// Tidying the driver entries is optional to the step: with the key gone it still answers 0 and
// goes on to raise the quota from 100 to 20000.
TEST_F(SetupSteps, FinishInstallWithoutAnOpenableDrivers32KeyStillChecksTheQuotas) {
    Prepare();
    sim::RegDeleteTree(kDrivers32);
    FakeSetupCalls calls;
    EXPECT_EQ(coinst::RunSetupStep(DIF_NEWDEVICEWIZARD_FINISHINSTALL, calls), 0u);
    EXPECT_EQ(sim::RegGetDword(kQuotaKey, "GDIProcessHandleQuota"), 20000u);
    EXPECT_TRUE(sim::MessageBoxesShown().empty());
}

class Quotas : public CoinstTest {};

// PatchRegRes gives two results: it returns whether the quota already suffices, and sets restart
// when a raise waits for the next boot. Both are false when the key is missing or the write is
// refused. With the marker present the value is left alone, even at 100, and a restart is still
// asked for.
TEST_F(Quotas, EachQuotaIsRaisedOnceABootAndARaiseAsksForARestart) {
    const std::string marker = std::string(kQuotaKey) + "\\GdiResPatched";
    struct Case {
        const char* label;
        bool key;
        bool marked;
        std::optional<uint32_t> value;
        bool read_only;  // the user may only read the key: writing it fails
        bool sufficient;
        bool restart;
        std::optional<uint32_t> after;
    } cases[] = {
        {"key missing", false, false, std::nullopt, false, false, false, std::nullopt},
        {"marker present", true, true, 100, false, false, true, 100},
        {"value missing", true, false, std::nullopt, false, false, true, 20000},
        {"below", true, false, 19999, false, false, true, 20000},
        {"equal", true, false, 20000, false, true, false, 20000},
        {"above", true, false, 65536, false, true, false, 65536},
        {"write refused", true, false, 100, true, false, false, 100},  // not reported
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        sim::RegReset();
        if (c.key) sim::RegCreateKey(kQuotaKey);
        if (c.marked) sim::RegCreateKey(marker, true);
        if (c.value) sim::RegSetDword(kQuotaKey, "GDIProcessHandleQuota", *c.value);
        // The key is closed to writing only after its value is in place, so the attempt to raise
        // 100 to 20000 is what fails.
        if (c.read_only)
            sim::RegSetSecurity(kQuotaKey,
                                sim::RegKeySecurity{sim::kLocalSystemSid,
                                                    {{true, sim::kEveryoneSid, KEY_READ, CONTAINER_INHERIT_ACE}}});
        bool restart = false;
        EXPECT_EQ(coinst::PatchRegRes(coinst::ResourceQuotas[0], restart), c.sufficient);
        EXPECT_EQ(restart, c.restart);
        EXPECT_EQ(sim::RegGetDword(kQuotaKey, "GDIProcessHandleQuota"), c.after);
        // The mark of a raise vanishes at the next boot.
        EXPECT_EQ(sim::RegKeyExists(marker), c.restart);
        if (c.restart) {
            EXPECT_TRUE(sim::RegKeyIsVolatile(marker));
        }

        // Both records through the step (the other quota met): the restart
        // flags written back. The raise above now waits for its restart.
        coinst::SetupProcessFlags() = {};
        // Only for rounds that have the key; planting a value in the missing-key round would
        // defeat it.
        if (c.key) sim::RegSetDword(kQuotaKey, "UserProcessHandleQuota", 18000);
        FakeSetupCalls calls;
        calls.install_flags = 0x4;
        coinst::CheckResourceQuotas(calls, calls.install_flags);
        EXPECT_EQ(coinst::SetupProcessFlags().restart_needed, c.restart);
        // In the "below" row the value is 20000 by now, yet the quotas still do not count as
        // sufficient, because the marker left by the raise is honoured before the value.
        EXPECT_EQ(coinst::SetupProcessFlags().quotas_sufficient, c.sufficient);
        // The flags already set must survive: 0x4 with the two restart bits 0x80 and 0x100 gives
        // 0x184. Without a restart nothing is written back.
        EXPECT_EQ(calls.written_flags, c.restart ? std::vector<DWORD>{0x184} : std::vector<DWORD>{});
    }
}

class PrivateData : public CoinstTest {};

// The two outcomes exclude each other. A needed restart is asked for unless already signalled or
// quiet; the panel starts when the quotas suffice, neither restart bit is set and the step is not
// quiet. With nothing known, neither happens.
TEST_F(PrivateData, ARestartIsAskedOnceAndThePanelStartsOnlyWithoutOne) {
    constexpr char kTemp[] = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Windows\\Temp";
    struct Case {
        const char* label;
        bool restart_needed;
        bool sufficient;
        bool quiet;
        DWORD flags;
        bool signalled_before;
        bool asked;
        bool panel_started;
    } cases[] = {
        {"a raise: restart asked", true, false, false, 0, false, true, false},
        {"a raise, already asked", true, false, false, 0, true, false, false},
        {"a raise, quiet", true, false, true, 0, false, false, false},
        {"quotas sufficient", false, true, false, 0, false, false, true},
        {"quotas sufficient, restart flagged", false, true, false, 0x80, false, false, false},
        {"quotas sufficient, reboot flagged", false, true, false, 0x100, false, false, false},
        {"quotas sufficient, quiet", false, true, true, 0, false, false, false},
        {"nothing known", false, false, false, 0, false, false, false},
    };
    sim::RegSetString(coinsttest::kTranslaterKey, "ErrSysRes", "Resources raised.");
    sim::RegSetString(coinsttest::kTranslaterKey, "Restart", "A restart is needed.");
    sim::RegSetString(coinsttest::kTranslaterKey, "RestartQ", "Restart now?");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Deleting and recreating the key drops a RestartSignaled value left by the round before,
        // which would silence the question.
        sim::RegDeleteTree(kTemp);
        sim::RegCreateKey(kTemp);
        if (c.signalled_before) sim::RegSetDword(kTemp, "RestartSignaled", 1);
        // The order is restart_needed, then quotas_sufficient.
        coinst::SetupProcessFlags() = {c.restart_needed, c.sufficient};
        // Answering no keeps these rounds to the question itself; the yes answer has its own test
        // below.
        sim::ScriptMessageBoxes({IDNO});
        sim::ClearShellExecutions();
        FakeSetupCalls calls;
        calls.install_flags = c.flags | (c.quiet ? DI_QUIETINSTALL : 0);
        EXPECT_EQ(coinst::RunSetupStep(DIF_DESTROYPRIVATEDATA, calls), 0u);
        const auto boxes = sim::MessageBoxesShown();
        EXPECT_EQ(boxes.size(), c.asked ? 1u : 0u);
        // The size is tested again because EXPECT does not stop the test and boxes[0] must not be
        // read from an empty list.
        if (c.asked && boxes.size() == 1) {
            EXPECT_EQ(boxes[0].text, "Resources raised.\r\nA restart is needed.\r\nRestart now?");
            EXPECT_EQ(boxes[0].caption, "Nixora K4 Setup");
            EXPECT_EQ(boxes[0].type, uint32_t(MB_ICONINFORMATION | MB_YESNO));
            EXPECT_EQ(boxes[0].owner, GetDesktopWindow());
            // This value is how a second step knows that the question was put, even though the
            // answer was no.
            EXPECT_EQ(sim::RegGetDword(kTemp, "RestartSignaled"), 1u);
        }
        const auto started = sim::ShellExecutions();
        ASSERT_EQ(started.size(), c.panel_started ? 1u : 0u);
        if (c.panel_started) {
            EXPECT_EQ(started[0].verb, "open");
            EXPECT_EQ(started[0].file, "C:\\Windows\\SysWOW64\\nixorak4m.exe");
            EXPECT_EQ(started[0].directory, "C:\\Windows\\SysWOW64\\");
            EXPECT_EQ(started[0].parameters, "");
            EXPECT_EQ(started[0].show, SW_SHOW);
        }
    }
    // The record of started programs is shared by the simulation, so it is emptied for whatever
    // test runs next.
    sim::ClearShellExecutions();
}

TEST_F(PrivateData, WithoutTranslationsTheRestartQuestionIsTwoLineBreaksAndYesRestarts) {
    coinst::SetupProcessFlags() = {true, false};
    sim::ScriptMessageBoxes({IDYES});
    FakeSetupCalls calls;
    EXPECT_EQ(coinst::RunSetupStep(DIF_DESTROYPRIVATEDATA, calls), 0u);
    const auto boxes = sim::MessageBoxesShown();
    ASSERT_EQ(boxes.size(), 1u);
    // The three texts are joined by two line breaks; with each text empty only the breaks remain,
    // and the box is still shown.
    EXPECT_EQ(boxes[0].text, "\r\n\r\n");
    // Yes must lead to exactly one request to restart; it is recorded by the simulation and
    // cleared again below.
    ASSERT_EQ(sim::ExitWindowsRequests().size(), 1u);
    sim::ClearExitWindowsRequests();
}

}  // namespace
