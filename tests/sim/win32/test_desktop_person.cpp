// The person at the desktop: hot keys held across processes, keys to the
// focused window, a tray click that pops a menu and the choice from it,
// file dialogs, held message boxes; and the timers a program's loop sees.
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "commdlg.h"
#include "control/file_dialogs.h"
#include "control/input.h"
#include "control/message_boxes.h"
#include "control/popup_menus.h"
#include "control/programs.h"
#include "control/time.h"
#include "control/tray.h"
#include "desktop_fixture.h"
#include "mmsystem.h"
#include "shellapi.h"

namespace {

using desktoptest::GuiThread;
using desktoptest::Log;
using desktoptest::Process;

// Filled by PanelProc on the GUI thread. The tests clear it before they start that thread and read
// it after WaitUntilIdle or Join, when the handlers have run.
Log g_log;
HWND g_main = nullptr;
HMENU g_menu = nullptr;

// Turns the messages it gets into log lines whose order the tests compare. The tray message is the
// exception that does work: it runs a whole menu inside the handler and logs the outcome.
LRESULT CALLBACK PanelProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    // wp is the id given to RegisterHotKey; lp carries the modifiers in its low word and the
    // virtual key in its high word.
    case WM_HOTKEY: g_log.Add("hotkey " + std::to_string(wp) + " " + std::to_string(lp)); return 0;
    case WM_KEYDOWN:
        // The high bit of GetKeyState means the key is down. Ctrl's own key-down already counts as
        // held, which is why the log shows "down 17 ctrl".
        g_log.Add("down " + std::to_string(wp) + ((GetKeyState(VK_CONTROL) & 0x8000) ? " ctrl" : ""));
        return 0;
    case WM_CHAR: g_log.Add("char " + std::string(1, char(wp))); return 0;
    case WM_COMMAND: g_log.Add("command " + std::to_string(LOWORD(wp))); return 0;
    case WM_LBUTTONDOWN:
        g_log.Add("click " + std::to_string(GET_X_LPARAM(lp)) + "," + std::to_string(GET_Y_LPARAM(lp)));
        return 0;
    // The callback message that SetUpPanel registers with the tray icon; lp says which mouse
    // message happened on the icon.
    case 0x466:
        if (lp == WM_RBUTTONDOWN || lp == WM_LBUTTONDOWN) {
            POINT at;
            GetCursorPos(&at);
            // A menu popped from a tray icon needs its owner in the foreground, or on Windows it
            // does not close when the user clicks elsewhere.
            SetForegroundWindow(hwnd);
            // TPM_RETURNCMD hands the chosen id back as the result instead of sending WM_COMMAND,
            // so a choice is logged as "chose" and not as "command". The call does not return
            // until the menu is closed.
            const UINT chosen = UINT(TrackPopupMenu(g_menu, TPM_RETURNCMD, at.x, at.y, 0, hwnd, nullptr));
            g_log.Add("chose " + std::to_string(chosen));
            // 99 is the id of the Exit item. The quit ends the message loop, which lets the test's
            // Join return.
            if (chosen == 99) PostQuitMessage(0);
        }
        return 1;
    default: return DefWindowProcW(hwnd, msg, wp, lp);
    }
}

// Runs on the GUI thread, because a window's messages go to the thread that created it. The tests
// address the menu by position: 0 the submenu, 1 the separator, 2 the checked item, 3 Exit.
void SetUpPanel() {
    desktoptest::RegisterClass(u"TfrmMain", PanelProc);
    g_main = CreateWindowExW(0, u"TfrmMain", u"Nixora K4", 0, 0, 0, 100, 100, nullptr, nullptr, nullptr, nullptr);
    g_menu = CreatePopupMenu();
    HMENU card = CreatePopupMenu();
    AppendMenuW(card, MF_STRING, 11, u"&States");
    AppendMenuW(card, MF_STRING | MF_GRAYED, 12, u"Routing");
    // With MF_POPUP the id parameter holds the handle of the submenu, so this entry has no command
    // id of its own.
    AppendMenuW(g_menu, MF_POPUP, reinterpret_cast<UINT_PTR>(card), u"Card 1");
    AppendMenuW(g_menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(g_menu, MF_STRING | MF_CHECKED, 20, u"Always on &Top");
    AppendMenuW(g_menu, MF_STRING, 99, u"E&xit\tAlt+X");
    NOTIFYICONDATAA data{};
    data.cbSize = NOTIFYICONDATAA_V3_SIZE;
    data.hWnd = g_main;
    data.uFlags = NIF_MESSAGE | NIF_TIP;
    data.uCallbackMessage = 0x466;
    std::strcpy(data.szTip, "Settings for Nixora K4");
    ASSERT_TRUE(Shell_NotifyIconA(NIM_ADD, &data));
}

// The test's thread plays the person while the panel's thread sits in TrackPopupMenu. Both clicks
// go through the same handler, and the log must show one choice for each.
TEST(DesktopPerson, ATrayClickPopsTheMenuAndThePersonsChoiceReturns) {
    test::Watchdog watchdog(std::chrono::seconds(30));
    g_log.Clear();
    Process panel("panel.exe");
    GuiThread gui(panel.get(), SetUpPanel);
    const auto icons = sim::TrayIcons();
    ASSERT_EQ(icons.size(), 1u);
    EXPECT_EQ(icons[0].tip, "Settings for Nixora K4");
    EXPECT_EQ(icons[0].process_id, panel.id());
    ASSERT_TRUE(sim::ClickTrayIcon(g_main, 0, sim::MouseButton::kRight));
    // The menu opens on the panel's thread some time after the click, so its contents can be read
    // only once it is reported open.
    sim::WaitForDesktop([] { return sim::OpenPopupMenu().open; });
    const sim::MenuShown menu = sim::OpenPopupMenu();
    EXPECT_EQ(menu.owner, g_main);
    EXPECT_EQ(menu.at.x, sim::kTrayPoint.x);
    ASSERT_EQ(menu.items.size(), 4u);
    EXPECT_TRUE(menu.items[0].has_submenu);
    ASSERT_EQ(menu.items[0].submenu.size(), 2u);
    EXPECT_FALSE(menu.items[0].submenu[1].enabled);
    EXPECT_TRUE(menu.items[1].separator);
    EXPECT_TRUE(menu.items[2].checked);
    // The label drops the ampersand and everything from the tab on: "E&xit\tAlt+X" is matched as
    // "Exit".
    EXPECT_EQ(sim::MenuItemLabel(menu.items[3].text), "Exit");
    EXPECT_FALSE(sim::ChooseMenuItem({"Card 1", "Routing"}));  // disabled: the menu stays
    EXPECT_FALSE(sim::ChooseMenuItem({"Card 1"}));             // a submenu is no command
    ASSERT_TRUE(sim::ChooseMenuItem({"Card 1", "States"}));
    // The choice is only complete when the handler has returned from TrackPopupMenu; idle means
    // the menu is gone and "chose 11" is logged.
    sim::WaitUntilIdle(gui.thread_id());
    EXPECT_FALSE(sim::OpenPopupMenu().open);
    // The second click (left this time) pops it again; "Exit" ends the loop.
    ASSERT_TRUE(sim::ClickTrayIcon(g_main, 0, sim::MouseButton::kLeft));
    sim::WaitForDesktop([] { return sim::OpenPopupMenu().open; });
    ASSERT_TRUE(sim::ChooseMenuItem({"Exit"}));
    gui.Join();
    EXPECT_EQ(g_log.Entries(), (std::vector<std::string>{"chose 11", "chose 99"}));
}

// Covers the path of a key press: a registered combination goes to its owner as WM_HOTKEY, and
// other keys go to the focused window. That is why the setup also gives g_main the foreground and
// the focus.
TEST(DesktopPerson, AHotKeyHeldByOneProgramIsRefusedToAnotherAndItsPressPostsWmHotkey) {
    test::Watchdog watchdog(std::chrono::seconds(30));
    g_log.Clear();
    Process panel("panel.exe"), other("other.exe");
    GuiThread gui(panel.get(), [] {
        SetUpPanel();
        ASSERT_TRUE(RegisterHotKey(g_main, 0xC001, MOD_CONTROL | MOD_SHIFT, 'S'));
        SetForegroundWindow(g_main);
        SetFocus(g_main);
    });
    {
        sim::ProcessScope scope(other.get());
        // MOD_NOREPEAT is not part of the combination, so this still collides with the panel's
        // Ctrl+Shift+S.
        EXPECT_FALSE(RegisterHotKey(nullptr, 5, MOD_SHIFT | MOD_CONTROL | MOD_NOREPEAT, 'S'));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_HOTKEY_ALREADY_REGISTERED));
        // Alt+S is held by nobody, so the refusal can come only from the window.
        EXPECT_FALSE(RegisterHotKey(g_main, 6, MOD_ALT, 'S'));  // a window of another thread
        EXPECT_EQ(GetLastError(), DWORD(ERROR_WINDOW_OF_OTHER_THREAD));
    }
    bool hot = false;
    // A press taken as a hot key reaches no window, hence the null result. It leaves no key-down
    // in the log either, not even for Ctrl and Shift.
    EXPECT_EQ(sim::PressKey('S', MOD_CONTROL | MOD_SHIFT, &hot), nullptr);
    EXPECT_TRUE(hot);
    // Not a hot key: the focused window gets the keys, and the character.
    EXPECT_EQ(sim::PressKey('S', MOD_CONTROL), g_main);
    EXPECT_EQ(sim::PressKey('Q'), g_main);
    sim::WaitUntilIdle(gui.thread_id());
    // 49153 is 0xC001. Ctrl+S yields the control character 0x13, since S is the 19th letter, and Q
    // without Shift yields a lower-case q.
    const std::vector<std::string> expected{"hotkey 49153 " + std::to_string(MAKELPARAM(MOD_CONTROL | MOD_SHIFT, 'S')),
                                            "down 17 ctrl",
                                            "down 83 ctrl",
                                            "char \x13",
                                            "down 81",
                                            "char q"};
    EXPECT_EQ(g_log.Entries(), expected);
    // A click lands on the window under the point, in its client coordinates.
    {
        sim::ProcessScope scope(panel.get());
        // The window was created hidden; it must be visible, and topmost so that no other window
        // covers the point. With its corner at 300,200 the click at 310,225 arrives as 10,25.
        SetWindowPos(g_main, HWND_TOPMOST, 300, 200, 100, 100, SWP_SHOWWINDOW | SWP_NOACTIVATE);
    }
    EXPECT_EQ(sim::ClickAt(POINT{310, 225}), g_main);
    sim::WaitUntilIdle(gui.thread_id());
    EXPECT_EQ(g_log.Entries().back(), "click 10,25");
    // Nothing in this test makes the panel quit by itself, so without this message the Join below
    // would wait for ever.
    EXPECT_TRUE(sim::PostFromProcess(other.get(), g_main, WM_QUIT, 0, 0));
    gui.Join();
}

// Goes from virtual key to scan code to name, the way a program labels a shortcut.
TEST(DesktopPerson, KeyNamesFollowTheUsEnglishLayout) {
    struct Case {
        UINT vk;
        const char16_t* name;
    } cases[] = {{VK_CONTROL, u"Ctrl"}, {VK_SHIFT, u"Shift"},  {VK_MENU, u"Alt"},    {'S', u"S"},
                 {'7', u"7"},           {VK_F1 + 4, u"F5"},    {VK_F1 + 11, u"F12"}, {VK_OEM_1, u";"},
                 {VK_SPACE, u"Space"},  {VK_RETURN, u"Enter"}, {VK_LEFT, u"Num 4"},  {VK_NUMPAD0 + 5, u"Num 5"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vk);
        const UINT scan = MapVirtualKeyW(c.vk, MAPVK_VK_TO_VSC);
        ASSERT_NE(scan, 0u);
        WCHAR name[32];
        // GetKeyNameTextW takes an lParam as in a key message: the scan code in bits 16 to 23, the
        // extended flag in bit 24.
        ASSERT_GT(GetKeyNameTextW(LONG(scan << 16), name, 32), 0);
        EXPECT_EQ(std::u16string(name), c.name);
    }
    WCHAR name[32];
    GetKeyNameTextW(LONG(0x4B << 16 | 1 << 24), name, 32);
    EXPECT_EQ(std::u16string(name), u"Left");  // extended: the arrow key
    EXPECT_EQ(MapVirtualKeyW(0x1F, MAPVK_VSC_TO_VK), UINT('S'));
}

// The dialogs block their caller, so a second thread opens three in a row (load, load, save) while
// the test answers the first, cancels the second and answers the third.
TEST(DesktopPerson, FileDialogsTakeThePersonsPathOrCancelAndRefuseAMissingFile) {
    test::Watchdog watchdog(std::chrono::seconds(30));
    const auto root = std::filesystem::temp_directory_path() / ("desktop_c_" + std::to_string(getpid()));
    std::filesystem::create_directories(root / "Setups");
    std::ofstream(root / "Setups" / "live.kvx") << "[x]\n";
    // Maps C: to the temporary directory, so C:\Setups\live.kvx is the file written just above.
    sim::SetCDrive(root.string());
    Process panel("panel.exe");
    struct Result {
        BOOL ok;
        std::u16string file;
        WORD offset, extension;
    };
    // Written by the GUI thread without a lock; the test reads it only after the join.
    std::vector<Result> results;
    std::thread gui([&] {
        sim::ProcessScope scope(panel.get());
        for (bool save : {false, false, true}) {
            WCHAR file[260] = u"";
            OPENFILENAMEW ofn{};
            ofn.lStructSize = sizeof ofn;
            // Pairs of name and pattern, each part ended by a null and the list by a second one,
            // which the literal's own terminator supplies. Two pairs give the two filters checked
            // below.
            ofn.lpstrFilter = u"Nixora K4 Setup Files (*.kvx)\0*.kvx\0All files (*.*)\0*.*\0";
            ofn.lpstrFile = file;
            ofn.nMaxFile = 260;
            ofn.lpstrTitle = save ? u"Save Nixora K4 Setup" : u"Load Nixora K4 Setup";
            ofn.lpstrDefExt = u"kvx";
            ofn.Flags = save ? OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY : OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST;
            const BOOL ok = save ? GetSaveFileNameW(&ofn) : GetOpenFileNameW(&ofn);
            results.push_back(Result{ok, file, ofn.nFileOffset, ofn.nFileExtension});
        }
    });
    // Waits for the newest open dialog to bear this title; the GUI thread needs time to get from
    // one dialog to the next.
    auto next = [](const char* title) {
        sim::WaitForDesktop([&] {
            auto open = sim::OpenFileDialogs();
            return !open.empty() && open.back().title == title;
        });
    };
    next("Load Nixora K4 Setup");
    EXPECT_TRUE(sim::FindDesktopWindow("Load Nixora K4 Setup", nullptr, "#32770"));
    EXPECT_EQ(sim::OpenFileDialogs().back().filters.size(), 2u);
    std::string why;
    // A refused answer leaves the dialog open, so the next answer goes to the same one.
    EXPECT_FALSE(sim::AnswerFileDialog("C:\\Setups\\missing.kvx", &why));
    EXPECT_EQ(why, "the file does not exist");
    EXPECT_TRUE(sim::AnswerFileDialog("C:\\Setups\\live.kvx"));
    next("Load Nixora K4 Setup");
    EXPECT_TRUE(sim::CancelFileDialog());
    next("Save Nixora K4 Setup");
    EXPECT_TRUE(sim::AnswerFileDialog("C:\\Setups\\new"));
    gui.join();
    ASSERT_EQ(results.size(), 3u);
    EXPECT_TRUE(results[0].ok);
    EXPECT_EQ(results[0].file, u"C:\\Setups\\live.kvx");
    // "C:\Setups\" is 10 characters, so the name starts at 10; "live." adds 5, so the extension
    // starts at 15.
    EXPECT_EQ(results[0].offset, 10);
    EXPECT_EQ(results[0].extension, 15);
    EXPECT_FALSE(results[1].ok);
    EXPECT_TRUE(results[2].ok);
    EXPECT_EQ(results[2].file, u"C:\\Setups\\new.kvx");  // the default extension added
    sim::SetCDrive("");
    std::filesystem::remove_all(root);
}

// MessageBoxA blocks its thread while boxes are held, so it runs on a second thread and the test
// supplies the answer from outside.
TEST(DesktopPerson, AHeldMessageBoxIsAWindowUntilThePersonAnswersIt) {
    test::Watchdog watchdog(std::chrono::seconds(30));
    Process panel("panel.exe");
    sim::ScriptMessageBoxes({});
    sim::HoldMessageBoxes(true);
    std::atomic<int> answer{0};
    std::thread gui([&] {
        sim::ProcessScope scope(panel.get());
        answer = MessageBoxA(nullptr, "Upload firmware?", "Nixora K4", MB_YESNO);
    });
    sim::WaitForDesktop([] { return !sim::OpenMessageBoxes().empty(); });
    sim::WindowShown box{};
    EXPECT_TRUE(sim::FindDesktopWindow("Nixora K4", &box, "#32770"));
    EXPECT_EQ(sim::OpenMessageBoxes()[0].text, "Upload firmware?");
    EXPECT_TRUE(sim::AnswerMessageBox(IDNO));
    gui.join();
    sim::HoldMessageBoxes(false);
    EXPECT_EQ(answer, IDNO);
    // The answered box is no longer a window, but it stays in the record of shown boxes together
    // with its answer.
    EXPECT_FALSE(sim::FindDesktopWindow("Nixora K4", nullptr, "#32770"));
    ASSERT_EQ(sim::MessageBoxesShown().size(), 1u);
    EXPECT_EQ(sim::MessageBoxesShown()[0].answer, IDNO);
}

// Timers ---------------------------------------------------------------

std::atomic<int> g_ticks{0};
// The handshake with SlowTick: the callback raises g_in_callback when it has started, and stays
// inside until the test sets g_release.
std::atomic<bool> g_in_callback{false};
std::atomic<bool> g_release{false};

// Clearing the flag is the last thing it does, so a false g_in_callback after the kill shows that
// the callback has run to its end.
void CALLBACK SlowTick(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {
    g_in_callback = true;
    ++g_ticks;
    while (!g_release) std::this_thread::yield();
    g_in_callback = false;
}

// Holds a callback open, kills the timer from another thread, and checks that the kill returns
// only after the callback has.
TEST(DesktopTimers, KillingAMultimediaTimerWaitsForItsRunningCallback) {
    test::Watchdog watchdog(std::chrono::seconds(30));
    Process panel("panel.exe");
    sim::ProcessScope scope(panel.get());
    g_release = false;
    const MMRESULT id = timeSetEvent(40, 40, SlowTick, 0, TIME_PERIODIC);
    ASSERT_NE(id, 0u);
    while (!g_in_callback) std::this_thread::yield();  // the callback is running now
    std::atomic<bool> killed{false};
    std::thread killer([&] {
        sim::ProcessScope inner(panel.get());
        EXPECT_EQ(timeKillEvent(id), MMRESULT(TIMERR_NOERROR));
        killed = true;
        EXPECT_FALSE(g_in_callback);  // nothing of the callback runs after the kill
    });
    // The callback is still spinning, so a kill that waits for it cannot have returned.
    EXPECT_FALSE(killed);
    // Must come before the join: the killer waits for the callback, and the callback waits for
    // this flag.
    g_release = true;
    killer.join();
    const int ticks = g_ticks;
    // The id died with the first kill, so a second one is refused, and the tick count no longer
    // moves.
    EXPECT_EQ(timeKillEvent(id), MMRESULT(MMSYSERR_INVALPARAM));
    EXPECT_EQ(g_ticks, ticks);
}

// The clock moves only when the test advances it, so the timer falls due at one known point and
// the order of messages does not depend on real time.
TEST(DesktopTimers, WmTimerComesOnlyWhenNothingElseIsQueuedAndQuitAfterPostedMessages) {
    test::Watchdog watchdog(std::chrono::seconds(30));
    sim::ManualClockScope clock(1'000'000'000);
    Process program("timers.exe");
    sim::ProcessScope scope(program.get());
    desktoptest::RegisterClass(u"Timed", [](HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcW(h, m, w, l); });
    HWND hwnd = CreateWindowExW(0, u"Timed", u"t", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(SetTimer(hwnd, 7, 100, nullptr), UINT_PTR(7));
    MSG msg;
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));  // not due yet
    // 100 million nanoseconds are the timer's 100 ms, so the timer is due before anything is
    // posted and still has to wait.
    sim::AdvanceClock(100'000'000);
    PostMessageW(hwnd, WM_USER, 1, 0);
    PostQuitMessage(5);
    PostMessageW(hwnd, WM_USER, 2, 0);
    // PM_NOREMOVE leaves the message in the queue, so the loop below gets it again as its first
    // one.
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE));
    EXPECT_EQ(msg.wParam, 1u);
    std::vector<std::pair<UINT, WPARAM>> got;
    while (GetMessageW(&msg, nullptr, 0, 0)) got.emplace_back(msg.message, msg.wParam);
    // GetMessageW returns 0 for WM_QUIT and so ends the loop, but it has filled in msg; the quit
    // is added here by hand.
    got.emplace_back(msg.message, msg.wParam);
    const std::vector<std::pair<UINT, WPARAM>> expected{{WM_USER, 1}, {WM_USER, 2}, {WM_QUIT, 5}};
    EXPECT_EQ(got, expected);  // the quit after what was posted; the due timer waits behind the quit
    ASSERT_TRUE(GetMessageW(&msg, nullptr, 0, 0));
    EXPECT_EQ(msg.message, UINT(WM_TIMER));
    EXPECT_EQ(msg.wParam, 7u);
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));  // the next one is a period away
    EXPECT_TRUE(KillTimer(hwnd, 7));
    DestroyWindow(hwnd);
}

}  // namespace
