// The control panel as a program of the machine: started from its
// installed path in its own process, it sits in the tray with its tip,
// lists the cards in its tray menu, keeps its settings in the user's
// registry branch, holds its hot keys, survives messages forged by another
// program, follows cards that go and come, reports cards that did not
// start or need firmware, and ends on its exit item with its windows, hot
// keys and tray icon gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "card_access_texts.h"
#include "control/card_model.h"
#include "control/pool.h"
#include "panel_program_fixture.h"
#include "shared/card_init_code.h"
#include "vcl/format.h"
#include "windows.h"

namespace {

using paneltest::kGeneral;
using paneltest::PanelProgram;
using paneltest::StoreStatusHotKey;
using Labels = std::vector<std::string>;

// One entry of the flattened tray menu: the card's submenu label, then its items. It holds nothing
// that tells two cards apart, so two cards give this same string twice.
const std::string kCardMenu = "Nixora K4 > Gorun Zelvan Routing States";

// Whether a program other than the panel can have the combination.
bool CombinationIsFree(PEPROCESS other, uint32_t modifiers, uint32_t vk) {
    // The scope makes the calls below come from `other`. A combination that the panel holds then
    // makes `RegisterHotKey` fail, which is the answer this probe is after.
    sim::ProcessScope scope(other);
    if (!RegisterHotKey(nullptr, 1, modifiers, vk)) return false;
    // The probe gives the combination back at once; otherwise the probe itself would hold it and a
    // later call would see it as taken.
    UnregisterHotKey(nullptr, 1);
    return true;
}

// Picks the desktop's windows by process id, not through the program, so it also answers for a
// panel that has ended: an empty list then means that its windows are gone.
std::vector<sim::WindowShown> WindowsOf(uint32_t process_id) {
    std::vector<sim::WindowShown> windows;
    for (const sim::WindowShown& w : sim::DesktopWindows())
        if (w.process_id == process_id) windows.push_back(w);
    return windows;
}

// Each row is a whole run of the panel, from start to exit. With two cards plugged the submenu
// entry stands twice, and `bDiag` "1" adds the "DA Roredod" item and one more separator, 11
// entries against 13. The rows also use different mouse buttons, so both open the menu.
TEST_F(PanelProgram, TheTrayMenuListsBothCardsAndShowsTheDiagnosticsItemsOnlyWithDiagnosticsOn) {
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    struct Row {
        const char* label;
        const char* diag;
        sim::MouseButton button;
        Labels menu;
    };
    const Row rows[] = {
        {"diagnostics off, right button",
         "0",
         sim::MouseButton::kRight,
         {kCardMenu, kCardMenu, "Settings", "-", "Always on Top", "Reset Window Positions", "Reopen Windows on Startup",
          "-", "About", "-", "Exit"}},
        {"diagnostics on, left button",
         "1",
         sim::MouseButton::kLeft,
         {kCardMenu, kCardMenu, "-", "DA Roredod", "-", "Settings", "-", "Always on Top", "Reset Window Positions",
          "Reopen Windows on Startup", "-", "About", "-", "Exit"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Written before the start, so that the new process finds it in the registry.
        sim::RegSetString(kGeneral, "bDiag", row.diag);
        ASSERT_NO_FATAL_FAILURE(Start());
        ASSERT_TRUE(WaitForTrayIcon()) << "the panel ended";
        EXPECT_EQ(PanelTrayIcons().size(), 1u);
        EXPECT_EQ(TrayMenu(row.button), row.menu);
        // Ends this run before the next row starts a panel, since a second start would close a
        // running one by itself.
        ASSERT_TRUE(ChooseFromTrayMenu({"Exit"}));
        EXPECT_EQ(Wait(), 0);
    }
}

TEST_F(PanelProgram, TheExitItemEndsItWithItsWindowsHotKeysAndTrayIconGoneAndItsSettingsKept) {
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    // Must be stored before the start: the panel is expected to have registered Ctrl+T by the time
    // its tray icon shows.
    StoreStatusHotKey('T', "MOD_CTRL");
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(WaitForTrayIcon()) << "the panel ended";
    // Kept in a variable because the windows are looked up by this id again after the process has
    // ended.
    const uint32_t panel = ProcessId();
    EXPECT_FALSE(WindowsOf(panel).empty());
    EXPECT_FALSE(CombinationIsFree(Other(), MOD_CONTROL, 'T')) << "the stored hot key is not registered";
    bool hot = false;
    sim::PressKey('T', MOD_CONTROL, &hot);
    EXPECT_TRUE(hot);

    ASSERT_TRUE(ChooseFromTrayMenu({"Exit"}));
    EXPECT_EQ(Wait(), 0);
    EXPECT_TRUE(WindowsOf(panel).empty());
    EXPECT_TRUE(PanelTrayIcons().empty());
    EXPECT_TRUE(CombinationIsFree(Other(), MOD_CONTROL, 'T'));
    // The general settings and the (empty) list of open windows, in the
    // user's branch as the machine's registry file shows them.
    EXPECT_EQ(sim::RegGetString(kGeneral, "bReOpenWindows"), "0");
    EXPECT_TRUE(sim::RegValueNames(kGeneral + "\\OpenWindows").empty());
    // The same setting once more, as exported text, which pins the spelling of the key's path and
    // of the value line.
    const std::string reg = sim::RegExportText();
    EXPECT_NE(reg.find("[HKEY_CURRENT_USER\\software\\quobix\\Nixora K4\\General]"), std::string::npos);
    EXPECT_NE(reg.find("\"bReOpenWindows\"=\"0\""), std::string::npos);
}

TEST_F(PanelProgram, ASecondStartClosesTheFirstAndTakesOver) {
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(WaitForTrayIcon()) << "the panel ended";
    // Keeps hold of the first panel, because after the next `Start()` the fixture's helpers speak
    // of the second.
    sim::ProgramRef first = program_;
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(sim::WaitProgram(first), 0);
    const uint32_t second = ProcessId();
    // The first panel's icon and the second's may overlap or both be absent for a moment, so this
    // waits for exactly one icon that belongs to the second process. `Ended()` also finishes the
    // wait, and the assertion below then reports it.
    sim::WaitForDesktop([&] {
        const std::vector<sim::TrayIconShown> icons = PanelTrayIcons();
        return Ended() || (icons.size() == 1 && icons[0].process_id == second);
    });
    ASSERT_FALSE(Ended());
    EXPECT_EQ(MainWindow().process_id, second);
    EXPECT_EQ(CardSubmenus(), (Labels{kCardMenu}));
}

TEST_F(PanelProgram, TheAlwaysOnTopCheckMarkIsKeptForTheNextStart) {
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    // Opens the tray menu, reads the check mark and cancels the menu, so that looking does not
    // choose an item. A menu without the item answers false.
    auto checked = [&] {
        const std::optional<sim::TrayIconShown> icon = WaitForTrayIcon();
        EXPECT_TRUE(icon && sim::ClickTrayIcon(icon->hwnd, icon->id));
        // The click only sets the menu going; its items are read once the popup is open.
        sim::WaitForDesktop([] { return sim::OpenPopupMenu().open; });
        bool on = false;
        for (const sim::MenuItemShown& item : sim::OpenPopupMenu().items)
            if (sim::MenuItemLabel(item.text) == "Always on Top") on = item.checked;
        sim::CancelPopupMenu();
        return on;
    };
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_FALSE(checked());
    ASSERT_TRUE(ChooseFromTrayMenu({"Always on Top"}));
    EXPECT_TRUE(checked());
    ASSERT_TRUE(ChooseFromTrayMenu({"Exit"}));
    EXPECT_EQ(Wait(), 0);
    EXPECT_EQ(sim::RegGetString(std::string(paneltest::kBranch) + "\\frmMain", "mnOnTop"), "1");
    ASSERT_NO_FATAL_FAILURE(Start());
    // This panel is a new process, so the mark can only come from what the first one stored.
    EXPECT_TRUE(checked());
}

TEST_F(PanelProgram, TheReopenItemIsStoredAtOnceAndTheEndOfTheSessionEndsThePanel) {
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(WaitForTrayIcon()) << "the panel ended";
    ASSERT_TRUE(ChooseFromTrayMenu({"Reopen Windows on Startup"}));
    // Waits while the panel still runs, which shows that the value is written when the item is
    // chosen and not at the exit.
    sim::WaitForDesktop([] { return sim::RegGetString(kGeneral, "bReOpenWindows") == "1"; });
    // Log-off asked and then cancelled: the panel stays; then carried out.
    const HWND main = MainWindow().hwnd;
    // For `WM_ENDSESSION` a zero wParam says that the session goes on after all, a nonzero one
    // that it is ending.
    EXPECT_TRUE(sim::PostFromProcess(Other(), main, WM_ENDSESSION, 0, 0));
    // Posting returns before the message is handled, so `Ended()` tells something only once the
    // panel's thread is idle again.
    sim::WaitUntilIdle(MainWindow().thread_id);
    EXPECT_FALSE(Ended());
    EXPECT_TRUE(sim::PostFromProcess(Other(), main, WM_ENDSESSION, 1, 0));
    EXPECT_EQ(Wait(), 0);
    EXPECT_TRUE(PanelTrayIcons().empty());
    EXPECT_EQ(sim::RegGetString(kGeneral, "bReOpenWindows"), "1");
}

TEST_F(PanelProgram, ATakenHotKeyCombinationGivesThePanelsErrorAndTheStartGoesOn) {
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    StoreStatusHotKey('K', "MOD_ALT");
    {
        // The other program takes Alt+K before the panel starts. It is not unregistered when the
        // scope closes, so it still stands in the panel's way.
        sim::ProcessScope scope(Other());
        ASSERT_TRUE(RegisterHotKey(nullptr, 7, MOD_ALT, 'K'));
    }
    // The answer has to be ready before the start, as the box comes up during it.
    sim::ScriptMessageBoxes({IDOK});
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(WaitForTrayIcon()) << "the panel ended";
    const std::vector<sim::MessageBoxShown> boxes = sim::MessageBoxesShown();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "Nixora K4 Error");
    // `rfind` with position 0 can match only at the very beginning, so this compares the start of
    // the text and leaves the rest open.
    EXPECT_EQ(boxes[0].text.rfind("Could not register system hotkey for \r\nNixora K4 Manager Alt+K\r\n", 0), 0u)
        << boxes[0].text;
}

TEST_F(PanelProgram, AReadOnlyDefaultSetupIsLoadedAtStartAndLeftAsItWas) {
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    // The default setup in the system folder, which a user may not write.
    const std::filesystem::path file = m.machine.CDrive() / "Windows/System32/nixorak4_default.kvx";
    const std::string text = "[Nixora K4 Setup\\Status]\r\nKEY=84\r\nMOD_01=MOD_CTRL\r\n";
    // Binary mode keeps the `\r\n` pairs as they stand. The unnamed stream closes at the end of
    // the statement, so the text is in the file before it is made read-only.
    std::ofstream(file, std::ios::binary) << text;
    {
        sim::ProcessScope scope(Other());
        ASSERT_TRUE(SetFileAttributesW(u"C:\\Windows\\System32\\nixorak4_default.kvx", FILE_ATTRIBUTE_READONLY));
    }
    sim::ScriptMessageBoxes({});
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(WaitForTrayIcon()) << "the panel ended";
    // The streamed text is evaluated only when the check fails, so indexing the first box is valid
    // there.
    EXPECT_TRUE(sim::MessageBoxesShown().empty()) << sim::MessageBoxesShown()[0].text;
    ASSERT_TRUE(ChooseFromTrayMenu({"Exit"}));
    EXPECT_EQ(Wait(), 0);
    // Read after the exit, so that a write during the panel's shutdown would show as well.
    std::ifstream in(file, std::ios::binary);
    std::stringstream after;
    after << in.rdbuf();
    EXPECT_EQ(after.str(), text);
}

TEST_F(PanelProgram, WithoutATrayIconAfterTwentyTriesThePanelEndsSilently) {
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    sim::RefuseTrayCalls(20);
    sim::ScriptMessageBoxes({});
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(Wait(), 0);
    // None left means that the panel made at least twenty calls; had it given up sooner, some
    // refusals would remain.
    EXPECT_EQ(sim::TrayRefusalsLeft(), 0u);
    EXPECT_TRUE(PanelTrayIcons().empty());
    EXPECT_TRUE(sim::MessageBoxesShown().empty());
}

TEST_F(PanelProgram, ACardRemovedAndPluggedAgainIsDroppedFromTheMenuAndListedAgain) {
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(WaitForTrayIcon()) << "the panel ended";
    EXPECT_EQ(WaitForCardSubmenus(2).size(), 2u);
    ASSERT_EQ(m.machine.RemoveCard(1), STATUS_SUCCESS);
    EXPECT_EQ(WaitForCardSubmenus(1).size(), 1u);
    ASSERT_EQ(m.machine.RemoveCard(0), STATUS_SUCCESS);
    EXPECT_EQ(WaitForCardSubmenus(0).size(), 0u);
    // Without a card the window items and their separator go too, which leaves these five entries.
    EXPECT_EQ(TrayMenu(), (Labels{"Settings", "-", "About", "-", "Exit"}));
    ASSERT_EQ(m.machine.AddAndStartCard(1), STATUS_SUCCESS);
    EXPECT_EQ(WaitForCardSubmenus(1), (Labels{kCardMenu}));
    // One card submenu and the nine fixed entries from "Settings" to "Exit", with diagnostics off.
    EXPECT_EQ(TrayMenu().size(), 10u);
    EXPECT_FALSE(Ended());
}

TEST_F(PanelProgram, PrivateMessagesForgedByAnotherProgramChangeNothing) {
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(WaitForTrayIcon()) << "the panel ended";
    const sim::WindowShown main = MainWindow();
    // The menu and the number of windows are noted before the first forged message and compared
    // after the last.
    const Labels menu = TrayMenu();
    const size_t windows = WindowsOf(ProcessId()).size();
    // Addresses that mean nothing in the panel, and one that is near its
    // own objects' (a program may guess them).
    const LPARAM forged[] = {LPARAM(0x10), LPARAM(0xDEADBEE0), LPARAM(uintptr_t(main.hwnd))};
    const UINT messages[] = {0x477, 0x46D, 0x46E, 0x475, 0x479};
    for (UINT message : messages)
        for (LPARAM lparam : forged) {
            SCOPED_TRACE(testing::Message() << std::hex << message << " " << lparam);
            ASSERT_TRUE(sim::PostFromProcess(Other(), main.hwnd, message, 0, lparam));
            // Lets the panel handle this message before the next is posted, so that an end of the
            // panel is traced to the right pair of message and lparam.
            sim::WaitUntilIdle(main.thread_id);
            ASSERT_FALSE(Ended());
        }
    EXPECT_EQ(WindowsOf(ProcessId()).size(), windows);
    EXPECT_EQ(PanelTrayIcons().size(), 1u);
    EXPECT_EQ(TrayMenu(), menu);
}

TEST_F(PanelProgram, EachCardThatFailedToStartShowsItsBoxAndWithoutAUsableCardThePanelEnds) {
    // One way to make a card's start fail, with the minor code the panel's box must then report.
    struct Row {
        const char* label;
        std::function<void(size_t card)> inject;
        int32_t minor;
        bool driver_box;  // the driver's text for its code; else the general one
    };
    const Row rows[] = {
        {"hardware errors", [&](size_t c) { m.machine.Card(c).SetFault(sim::hw::CardFault::kHardwareErrors); },
         ic_PciBusErrors, true},
        {"DMA never ready", [&](size_t c) { m.machine.Card(c).SetFault(sim::hw::CardFault::kDmaNeverReady); },
         ic_DmaNotReady, true},
        {"no card object", [&](size_t) { sim::PoolFailTag(sim::Tag("UNI1")); }, 1, false},
    };
    for (const Row& row : rows) {
        // The order matters: the fault is injected after the card is added and before it is
        // started, so that the device exists but its start fails and the panel has something to
        // report.
        const size_t card = m.machine.PlugCard();
        ASSERT_EQ(m.machine.AddCard(card), STATUS_SUCCESS) << row.label;
        sim::hw::CardFaultScope faults(m.machine.Card(card));
        row.inject(card);
        EXPECT_NE(m.machine.StartCard(card), STATUS_SUCCESS) << row.label;
    }
    sim::ScriptMessageBoxes({IDOK, IDOK, IDOK});
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(Wait(), 0);
    EXPECT_TRUE(PanelTrayIcons().empty());
    const std::vector<sim::MessageBoxShown> boxes = sim::MessageBoxesShown();
    ASSERT_EQ(boxes.size(), std::size(rows));
    // The boxes are expected in the order in which the cards were plugged, so box i belongs to row
    // i.
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].label);
        if (rows[i].driver_box) {
            // The expected text comes from the code shared with the driver, so panel and driver
            // are held to the same wording for the same code.
            const DriverInitErrorBox expected = DriverInitErrorBoxOf("Nixora K4", rows[i].minor);
            EXPECT_EQ(boxes[i].text, expected.text);
            EXPECT_EQ(boxes[i].caption, expected.caption);
        } else {
            EXPECT_EQ(boxes[i].text.rfind("Initialization of \"Nixora K4\" FAILED.\r\n", 0), 0u) << boxes[i].text;
            // The line breaks on both sides make the number match whole: for minor 1 the text must
            // hold "StateMinor: 1" as a line of its own, and 10 would not do.
            EXPECT_NE(boxes[i].text.find(Format("\r\nStateMinor: %d\r\n", rows[i].minor)), std::string::npos);
            EXPECT_EQ(boxes[i].caption, "Nixora K4 Manager Error");
        }
    }
}

TEST_F(PanelProgram, ACardThatNeedsFirmwareAsksOnceAndTheUnfinishedUploadEndsThePanel) {
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    // The first card is usable, so it is this second one, with revision 0x0B, that brings up the
    // question and ends the panel.
    ASSERT_EQ(m.PlugAndStart(test::CardWithRevision(0x0B)), STATUS_SUCCESS);
    // Both answers lead to the same end: one box, exit code 0 and no tray icon. Only one answer is
    // scripted per round, and the count of boxes below confirms that the panel asks once.
    for (int answer : {IDNO, IDYES}) {
        SCOPED_TRACE(answer == IDYES ? "yes" : "no");
        sim::ScriptMessageBoxes({answer});
        ASSERT_NO_FATAL_FAILURE(Start());
        EXPECT_EQ(Wait(), 0);
        const std::vector<sim::MessageBoxShown> boxes = sim::MessageBoxesShown();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].caption, "Error");
        EXPECT_NE(boxes[0].text.find("is not compatible with the current driver version"), std::string::npos);
        // The type may carry other flags, such as an icon, so the button bits are masked out
        // before comparing.
        EXPECT_EQ(boxes[0].type & MB_YESNO, UINT(MB_YESNO));
        EXPECT_TRUE(PanelTrayIcons().empty());
    }
}

}  // namespace
