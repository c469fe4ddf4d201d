// Windows of the desktop across processes and threads: finding and posting
// to another program's window, sends between threads in both directions,
// the quit, the end of a thread or process taking its windows along, and
// the activation messages as the foreground moves.
#include <atomic>
#include <cstring>
#include <map>

#include "control/desktop.h"
#include "control/input.h"
#include "control/tray.h"
#include "desktop_fixture.h"
#include "shellapi.h"

namespace {

using desktoptest::GuiThread;
using desktoptest::Log;
using desktoptest::Process;

// Written by MainProc on the GUI thread and compared after that thread has been joined.
Log g_log;

// Logs the stages of a window's life. WM_CLOSE goes on to DefWindowProcW, which destroys the
// window; WM_DESTROY then posts the quit, and its 7 becomes the thread's exit code.
LRESULT CALLBACK MainProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_CREATE: g_log.Add("create"); return 0;
    case WM_CLOSE: g_log.Add("close"); break;
    case WM_DESTROY:
        g_log.Add("destroy");
        PostQuitMessage(7);
        return 0;
    case WM_NCDESTROY: g_log.Add("ncdestroy"); return 0;
    default: break;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

// The test's thread acts as the second program. It can find and query the panel's window but not
// destroy it, so it posts WM_CLOSE and lets the owning thread do the rest.
TEST(DesktopWindows, AnotherProcessFindsTheWindowByClassAndTitleAndClosesItByPosting) {
    test::Watchdog watchdog(std::chrono::seconds(30));
    g_log.Clear();
    Process panel("panel.exe"), second("second.exe");
    GuiThread gui(panel.get(), [] {
        ASSERT_NE(desktoptest::RegisterClass(u"TfrmMain", MainProc), 0);
        ASSERT_NE(CreateWindowExW(0, u"TfrmMain", u"Nixora K4", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr),
                  nullptr);
    });
    // Kept outside the scope because the stale handle is tried again after the window is gone.
    HWND found;
    {
        sim::ProcessScope scope(second.get());
        EXPECT_EQ(FindWindowW(u"TfrmMain", u"Other"), nullptr);
        EXPECT_EQ(FindWindowW(u"TFRMMAIN", nullptr), FindWindowW(nullptr, u"Nixora K4"));  // class without case
        found = FindWindowW(u"TfrmMain", u"Nixora K4");
        ASSERT_NE(found, nullptr);
        DWORD process_id = 0;
        EXPECT_EQ(GetWindowThreadProcessId(found, &process_id), gui.thread_id());
        EXPECT_EQ(process_id, panel.id());
        WCHAR text[32];
        EXPECT_EQ(GetWindowTextW(found, text, 32), 9);
        EXPECT_EQ(std::u16string(text), u"Nixora K4");
        EXPECT_EQ(GetClassNameW(found, text, 32), 8);
        EXPECT_FALSE(DestroyWindow(found));  // only its own thread destroys it
        EXPECT_TRUE(PostMessageW(found, WM_CLOSE, 0, 0));
    }
    // The thread ends by the chain from WM_CLOSE to the quit; after the join its log and exit code
    // are final.
    gui.Join();
    EXPECT_EQ(gui.exit_code(), 7);
    EXPECT_EQ(g_log.Entries(), (std::vector<std::string>{"create", "close", "destroy", "ncdestroy"}));
    EXPECT_FALSE(sim::FindDesktopWindow("Nixora K4", nullptr));
    sim::ProcessScope scope(second.get());
    // The window went with its thread, so the old handle is refused instead of the message being
    // queued.
    EXPECT_FALSE(PostMessageW(found, WM_CLOSE, 0, 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));
}

// Message 1 to A: A sends 2 to B; B's handler sends 3 back to A, which
// waits in its own send. Each answer adds to what it got.
HWND g_a = nullptr, g_b = nullptr;

// Message 1 comes from the test and message 3 from PongProc. The second arrives while this
// procedure is still inside its send for the first, so it is entered again on the same thread.
LRESULT CALLBACK PingProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_USER + 1) return SendMessageW(g_b, WM_USER + 2, wp + 10, 0) + 1;
    if (msg == WM_USER + 3) return LRESULT(wp) + 1000;
    return DefWindowProcW(hwnd, msg, wp, lp);
}

// Passes the value on to A with 100 added and adds 1 to the answer: for wp 11 it sends 111, gets
// 1111 and returns 1112.
LRESULT CALLBACK PongProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_USER + 2) return SendMessageW(g_a, WM_USER + 3, wp + 100, 0) + 1;
    return DefWindowProcW(hwnd, msg, wp, lp);
}

// Window A lives on the GUI thread and B on the test's own thread. The test's send to A must
// therefore serve message 2 for B while it waits, or both threads would block each other for good.
TEST(DesktopWindows, ThreadsThatSendToEachOtherServeTheSendsWhileTheyWait) {
    test::Watchdog watchdog(std::chrono::seconds(30));
    Process first("first.exe"), second("second.exe");
    GuiThread a(first.get(), [] {
        desktoptest::RegisterClass(u"Ping", PingProc);
        g_a = CreateWindowExW(0, u"Ping", u"A", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    });
    sim::ProcessScope scope(second.get());
    desktoptest::RegisterClass(u"Pong", PongProc);
    g_b = CreateWindowExW(0, u"Pong", u"B", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(g_a && g_b);
    // 1 -> A (wp 1) -> B (11) -> A (111 + 1000) -> +1 -> +1
    EXPECT_EQ(SendMessageW(g_a, WM_USER + 1, 1, 0), 1113);
    EXPECT_TRUE(PostMessageW(g_a, WM_CLOSE, 0, 0));  // DefWindowProc destroys; no quit: end by thread message
    sim::WaitForDesktop([] { return !IsWindow(g_a); });
    // The window is gone by now, so the quit has to go to the thread's own queue; its 3 comes back
    // as the exit code.
    EXPECT_TRUE(PostThreadMessageW(a.thread_id(), WM_QUIT, 3, 0));
    a.Join();
    EXPECT_EQ(a.exit_code(), 3);
    // A send to a window whose thread has ended answers 0 at once.
    EXPECT_EQ(SendMessageW(g_a, WM_USER + 1, 1, 0), 0);
    DestroyWindow(g_b);
}

LRESULT CALLBACK PlainProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) { return DefWindowProcW(hwnd, msg, wp, lp); }

// Separates two endings. First a thread ends while its process goes on, then the process ends
// while the thread that made the window, the test's own, goes on.
TEST(DesktopWindows, TheEndOfAThreadOrAProcessTakesItsWindowsTrayIconsAndHotKeys) {
    test::Watchdog watchdog(std::chrono::seconds(30));
    Process program("program.exe");
    // Carries the handle out of the short-lived thread, to show that the window did exist before
    // the thread ended.
    std::atomic<HWND> thread_window{nullptr};
    std::thread([&] {
        sim::ProcessScope scope(program.get());
        desktoptest::RegisterClass(u"Short", PlainProc);
        thread_window =
            CreateWindowExW(0, u"Short", u"short-lived", WS_VISIBLE, 0, 0, 5, 5, nullptr, nullptr, nullptr, nullptr);
    }).join();
    ASSERT_NE(thread_window.load(), nullptr);
    EXPECT_FALSE(sim::FindDesktopWindow("short-lived", nullptr));  // its thread has ended

    {
        // The test's thread works in the program's process for a while.
        sim::ProcessScope scope(program.get());
        // Needs no new registration: the class made by the ended thread belongs to the process,
        // which is still there.
        HWND hwnd = CreateWindowExW(0, u"Short", u"main", 0, 0, 0, 5, 5, nullptr, nullptr, nullptr, nullptr);
        NOTIFYICONDATAA data{};
        data.cbSize = NOTIFYICONDATAA_V3_SIZE;
        data.hWnd = hwnd;
        data.uFlags = NIF_MESSAGE | NIF_TIP;
        data.uCallbackMessage = 0x466;
        std::strcpy(data.szTip, "Settings");
        ASSERT_TRUE(Shell_NotifyIconA(NIM_ADD, &data));
        ASSERT_TRUE(RegisterHotKey(hwnd, 1, MOD_CONTROL, 'S'));
    }
    // Leaving the ProcessScope takes nothing away; the window and the icon are still there until
    // the process ends.
    ASSERT_TRUE(sim::FindDesktopWindow("main", nullptr));
    ASSERT_EQ(sim::TrayIcons().size(), 1u);
    // Removes the window, the tray icon and the hot key in one go, though none of them was
    // released by the program.
    program.End();
    EXPECT_FALSE(sim::FindDesktopWindow("main", nullptr));
    EXPECT_TRUE(sim::TrayIcons().empty());
    // The combination is free again for another program.
    Process other("other.exe");
    sim::ProcessScope scope(other.get());
    HWND hwnd = CreateWindowExW(0, u"Short", u"x", 0, 0, 0, 5, 5, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(hwnd, nullptr);  // classes belong to their process: this one has none
    desktoptest::RegisterClass(u"Short", PlainProc);
    hwnd = CreateWindowExW(0, u"Short", u"x", 0, 0, 0, 5, 5, nullptr, nullptr, nullptr, nullptr);
    // The same Ctrl+S that the ended program held; success here shows that its claim was dropped.
    EXPECT_TRUE(RegisterHotKey(hwnd, 1, MOD_CONTROL, 'S'));
    EXPECT_TRUE(UnregisterHotKey(hwnd, 1));
    DestroyWindow(hwnd);
}

// The desktop keeps two bands, topmost windows above ordinary ones. The steps build on each other,
// each starting from the order the last one left.
TEST(DesktopWindows, TopmostWindowsStayAboveOthersAndTheForegroundComesToTheTopOfItsBand) {
    test::Watchdog watchdog(std::chrono::seconds(30));
    Process program("place.exe");
    sim::ProcessScope scope(program.get());
    desktoptest::RegisterClass(u"Place", PlainProc);
    auto make = [](const char16_t* title) {
        return CreateWindowExW(0, u"Place", title, 0, 10, 20, 300, 200, nullptr, nullptr, nullptr, nullptr);
    };
    HWND a = make(u"zA"), b = make(u"zB"), c = make(u"zC");
    // Spells the stacking order from top to bottom. Only two-letter captions starting with z
    // count, so other windows on the desktop do not disturb the result.
    auto order = [] {
        std::string titles;
        for (const auto& w : sim::DesktopWindows())
            if (w.caption.size() == 2 && w.caption[0] == 'z') titles += w.caption[1];
        return titles;
    };
    // A new window goes on top of the earlier ones, so the last created comes first.
    EXPECT_EQ(order(), "CBA");
    // The flags keep position and size, so the zeros are ignored, and NOACTIVATE leaves the
    // foreground alone: only the band changes.
    ASSERT_TRUE(SetWindowPos(a, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE));
    EXPECT_EQ(order(), "ACB");
    EXPECT_TRUE(GetWindowLongW(a, GWL_EXSTYLE) & WS_EX_TOPMOST);
    EXPECT_TRUE(SetForegroundWindow(b));
    EXPECT_EQ(order(), "ABC");  // the foreground rises to the top of the ordinary band only
    EXPECT_EQ(GetForegroundWindow(), b);
    // Losing topmost puts A at the top of the ordinary band, above the foreground window B, so the
    // order stays the same while the style bit goes.
    ASSERT_TRUE(SetWindowPos(a, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE));
    EXPECT_EQ(order(), "ABC");
    EXPECT_FALSE(GetWindowLongW(a, GWL_EXSTYLE) & WS_EX_TOPMOST);
    ASSERT_TRUE(MoveWindow(c, 50, 60, 70, 80, FALSE));
    RECT r{};
    ASSERT_TRUE(GetWindowRect(c, &r));
    EXPECT_EQ(r.left, 50);
    // MoveWindow takes a width and a height, the rectangle holds edges: bottom is 60 + 80.
    EXPECT_EQ(r.bottom, 140);
    EXPECT_FALSE(IsWindowVisible(c));
    // SW_SHOWNA shows the window without activating it, hence visible but not foreground below.
    ShowWindow(c, SW_SHOWNA);
    sim::WindowShown shown{};
    ASSERT_TRUE(sim::FindDesktopWindow("zC", &shown, "Place"));
    EXPECT_TRUE(shown.visible);
    EXPECT_FALSE(shown.foreground);
    EXPECT_EQ(shown.process_id, program.id());
    SetWindowLongPtrW(c, GWLP_USERDATA, 0x1234);
    EXPECT_EQ(GetWindowLongPtrW(c, GWLP_USERDATA), 0x1234);
    for (HWND w : {a, b, c}) DestroyWindow(w);
}

// Window names by handle, and what each thread's windows were told of
// activation changes (the threads' orders interleave; each thread's is fixed).
std::mutex g_names_lock;
// Filled by make on both GUI threads and read in their window procedures, so it is used under
// g_names_lock.
std::map<HWND, std::string> g_names;
// Index 0 is for the windows of the first process, index 1 for those of the second, chosen by the
// first letter of the window's name.
Log g_activation[2];

// Gives "-" for a null handle, as when no window takes over, and for a window whose name is not
// stored yet.
std::string NameOf(HWND hwnd) {
    std::lock_guard guard(g_names_lock);
    auto it = g_names.find(hwnd);
    return it == g_names.end() ? "-" : it->second;
}

// Logs the activation messages and passes them on. The low word of WM_ACTIVATE's wp is 0 for
// losing, 1 for gaining and 2 for gaining by a click; lp is the other window involved.
LRESULT CALLBACK ActivationProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    const std::string name = NameOf(hwnd);
    Log& log = g_activation[name[0] == 'b'];
    if (msg == WM_ACTIVATE) log.Add(name + " activate " + std::to_string(LOWORD(wp)) + " " + NameOf(HWND(lp)));
    if (msg == WM_ACTIVATEAPP) log.Add(name + " activateapp " + std::to_string(wp));
    return DefWindowProcW(hwnd, msg, wp, lp);
}

// The foreground goes from b1 to a1, to a2, back to b1 and then to none. Each step checks what
// both threads' windows were told, in order.
TEST(DesktopWindows, TheWindowsLosingAndGainingTheForegroundAreToldAndSoAreTheirThreadsWindows) {
    test::Watchdog watchdog(std::chrono::seconds(30));
    Process first("first.exe"), second("second.exe");
    std::atomic<HWND> a1{nullptr}, a2{nullptr}, b1{nullptr};
    auto make = [](const char* name, int x) {
        HWND hwnd = CreateWindowExW(0, u"Activation", u"", WS_POPUP | WS_VISIBLE, x, 100, 200, 100, nullptr, nullptr,
                                    nullptr, nullptr);
        // Locked only after the window exists: creation can call ActivationProc on this same
        // thread, which takes the lock in NameOf, and a std::mutex cannot be locked twice by one
        // thread.
        std::lock_guard guard(g_names_lock);
        g_names[hwnd] = name;
        return hwnd;
    };
    GuiThread thread_a(first.get(), [&] {
        desktoptest::RegisterClass(u"Activation", ActivationProc);
        a1 = make("a1", 0);
        a2 = make("a2", 300);
    });
    GuiThread thread_b(second.get(), [&] {
        desktoptest::RegisterClass(u"Activation", ActivationProc);
        b1 = make("b1", 600);
    });
    // Lets the activation messages from the setup run out before the first step clears the logs.
    sim::WaitUntilIdle(thread_a.thread_id());
    sim::WaitUntilIdle(thread_b.thread_id());
    ASSERT_EQ(GetForegroundWindow(), b1.load());  // shown last
    using Lines = std::vector<std::string>;
    // The foreground handles are copied when the table is built, so it must come after both
    // threads have stored their windows. The actions run later, one per step.
    struct Step {
        const char* label;
        std::function<void()> act;
        HWND foreground;
        Lines first, second;
    } steps[] = {
        {"a window of another process comes to the front",
         [&] { SetForegroundWindow(a1); },
         a1,
         {"a2 activateapp 1", "a1 activateapp 1", "a1 activate 1 b1"},  // the thread's windows top first
         {"b1 activate 0 a1", "b1 activateapp 0"}},
        {"a window of the same thread",
         [&] { SetForegroundWindow(a2); },
         a2,
         {"a1 activate 0 a2", "a2 activate 1 a1"},
         {}},
        {"a click on another process's window",
         [&] {
             // b1 covers x 600 to 800 and y 100 to 200, so the point lies inside it.
             sim::ClickAt(POINT{700, 150});
         },
         b1,
         {"a2 activate 0 b1", "a2 activateapp 0", "a1 activateapp 0"},
         {"b1 activateapp 1", "b1 activate 2 a2"}},
        {"the foreground window hidden, none gains it",
         [&] {
             // The loop runs the actions as the first process; this nested scope switches to the
             // second, which owns b1.
             sim::ProcessScope scope(second.get());
             ShowWindow(b1, SW_HIDE);
         },
         nullptr,
         {},
         {"b1 activate 0 -", "b1 activateapp 0"}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.label);
        // Clears both logs so that a step sees its own messages alone; an empty list then means
        // that thread was told nothing.
        for (Log& log : g_activation) log.Clear();
        {
            sim::ProcessScope scope(first.get());
            step.act();
        }
        // Messages are handled on the windows' own threads, so both must be idle before the logs
        // are compared.
        sim::WaitUntilIdle(thread_a.thread_id());
        sim::WaitUntilIdle(thread_b.thread_id());
        EXPECT_EQ(GetForegroundWindow(), step.foreground);
        EXPECT_EQ(g_activation[0].Entries(), step.first);
        EXPECT_EQ(g_activation[1].Entries(), step.second);
    }
    sim::ProcessScope scope(first.get());
    // No window here posts a quit, so each loop is ended through its thread's queue.
    PostThreadMessageW(thread_a.thread_id(), WM_QUIT, 0, 0);
    PostThreadMessageW(thread_b.thread_id(), WM_QUIT, 0, 0);
}

}  // namespace
