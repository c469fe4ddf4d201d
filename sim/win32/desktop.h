#pragma once
// Inside the user-mode layer: the machine's one desktop. Its windows, the
// message queues of the threads, hot keys, tray icons, menus, the open
// popup menu and the open boxes all live under one lock (the desktop
// lock), so that no two of them need an order between their locks.
//
// Contract: a window procedure, a timer procedure or anything else of a
// program is never called with the desktop lock held. A thread waits for
// its queue through the dispatcher lock (WaitForQueue), so a waiter with a
// timer due follows the manual clock. Every change a person could see
// increments `changes` and wakes the person's waits (Changed()).
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "windows.h"

namespace sim::win32 {

struct ThreadQueue;

struct SentMessage {
    HWND hwnd;
    UINT message;
    WPARAM wparam;
    LPARAM lparam;
    LRESULT result = 0;
    bool done = false;
    std::shared_ptr<ThreadQueue> sender;  // null: nobody waits for the answer
};

using KeyState = std::array<BYTE, 256>;

struct QueuedMessage {
    MSG msg;
    bool input = false;  // a key or mouse message: retrieving it sets the thread's key state
    KeyState keys{};
};

struct WindowTimer {
    HWND hwnd;
    UINT_PTR id;
    uint64_t period_ns;
    uint64_t due_ns;
    TIMERPROC proc;
};

struct ThreadQueue {
    ULONG thread_id = 0;
    ULONG process_id = 0;  // at the queue's making (a test's thread may change process later)
    std::deque<QueuedMessage> posted;
    std::deque<std::shared_ptr<SentMessage>> incoming;
    std::vector<WindowTimer> timers;
    UINT_PTR next_timer_id = 1;
    bool quit = false;
    int quit_code = 0;
    HWND focus = nullptr;
    HWND active = nullptr;
    HWND capture = nullptr;
    KeyState keys{};
    bool ended = false;
    bool waiting = false;  // blocked in a message wait with nothing to retrieve
    // Incremented (desktop lock held) whenever something arrives for the
    // thread; a waiter sleeps until it moves (WaitForQueue).
    std::atomic<uint64_t> signal{0};
    std::condition_variable wake;  // waited with the dispatcher lock
};

struct Window {
    HWND hwnd = nullptr;
    std::u16string class_name;
    WNDPROC proc = nullptr;
    HINSTANCE instance = nullptr;
    std::u16string title;
    DWORD style = 0;
    DWORD ex_style = 0;
    HWND parent = nullptr;  // child windows only
    HWND owner = nullptr;   // top-level windows only
    LONG_PTR id = 0;
    LONG_PTR user_data = 0;
    std::vector<BYTE> extra;
    ULONG thread_id = 0;
    ULONG process_id = 0;
    RECT rect{};  // in the parent's client coordinates, or on the screen
    bool visible = false;
    bool enabled = true;
    bool topmost = false;
    bool message_only = false;
    bool destroying = false;
    std::vector<HWND> children;  // in creation order: the last is on top
};

struct WindowClass {
    std::u16string name;
    ULONG process_id = 0;
    WNDCLASSEXW info{};
    ATOM atom = 0;
};

struct HotKey {
    HWND hwnd;
    ULONG thread_id;
    ULONG process_id;
    int id;
    UINT modifiers;  // MOD_ALT | MOD_CONTROL | MOD_SHIFT | MOD_WIN
    UINT vk;
};

struct TrayIcon {
    HWND hwnd = nullptr;
    UINT id = 0;
    ULONG process_id = 0;
    UINT callback_message = 0;
    HICON icon = nullptr;
    std::string tip;  // 8-bit text as the program gave it
    UINT version = 0;
};

struct MenuItem {
    UINT type = MFT_STRING;
    UINT state = 0;
    UINT id = 0;
    HMENU submenu = nullptr;
    ULONG_PTR data = 0;
    std::u16string text;
    HBITMAP bitmap = nullptr;
};

struct Menu {
    ULONG process_id = 0;
    std::vector<MenuItem> items;
};

// The popup menu TrackPopupMenu shows while it waits for the person.
struct OpenMenu {
    OpenMenu(HMENU m, HWND o, ULONG t, POINT p) : menu(m), owner(o), thread_id(t), at(p) {}
    HMENU menu;
    HWND owner;
    ULONG thread_id;
    POINT at;
    bool closed = false;
    UINT chosen = 0;  // 0: cancelled
};

// A message box or file dialog while it is open.
struct OpenBox {
    OpenBox(HWND w, ULONG t) : window(w), thread_id(t) {}
    HWND window;
    ULONG thread_id;
    bool closed = false;
    int answer = 0;
    std::string path;  // a file dialog's answer
};

struct Desktop {
    std::mutex lock;
    std::map<HWND, std::shared_ptr<Window>> windows;
    std::vector<HWND> z_order;  // top-level windows, the top first; the topmost band first
    std::map<ULONG, std::shared_ptr<ThreadQueue>> queues;
    std::vector<WindowClass> classes;
    ATOM next_class_atom = 0xC000;
    std::vector<HotKey> hot_keys;
    std::vector<TrayIcon> tray;
    std::map<HMENU, std::shared_ptr<Menu>> menus;
    std::shared_ptr<OpenMenu> open_menu;
    std::vector<std::shared_ptr<OpenBox>> boxes;
    HWND foreground = nullptr;
    POINT cursor{960, 540};
    uintptr_t next_handle = 0x10010;
    uint64_t changes = 0;
    std::condition_variable changed;  // the person's waits, with `lock`
};

Desktop& TheDesktop();
// With the desktop lock held: a change the person may be waiting for.
void Changed(Desktop& desktop);

// With the desktop lock held.
std::shared_ptr<Window> WindowOf(Desktop& desktop, HWND hwnd);
HWND TopLevelOf(Desktop& desktop, HWND hwnd);
POINT ClientOriginOf(Desktop& desktop, const Window& window);
std::shared_ptr<ThreadQueue> QueueOfThread(Desktop& desktop, ULONG thread_id);
// Queues a message (desktop lock held); the caller wakes the queue after
// unlocking (WakeQueue).
void PostLocked(Desktop& desktop, ThreadQueue& queue, HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam,
                const KeyState* input_keys = nullptr, bool at_front = false);
// Removes a window and its children without messages (a thread or process
// that ends, a box that closes); its hot keys go too.
void RemoveWindowLocked(Desktop& desktop, HWND hwnd);
// A message of an activation change, for the window's own thread.
struct ActivationMessage {
    HWND hwnd;
    ULONG thread_id;
    UINT message;
    WPARAM wparam;
    LPARAM lparam;
};
using ActivationMessages = std::vector<ActivationMessage>;
// Makes a window the foreground window: the top of its band, its thread's
// active window, and that thread's focus when the focus is elsewhere. The
// messages of the change (`how` it came: WA_ACTIVE, WA_CLICKACTIVE) are
// added to `messages`, for DeliverActivation once the lock is released.
void BringToForegroundLocked(Desktop& desktop, Window& window, ActivationMessages* messages, WORD how = WA_ACTIVE);
// The foreground moves from `previous` to `next` (either may be null):
// WM_ACTIVATE with WA_INACTIVE and the window gaining activation to the
// one losing it, WM_ACTIVATE with `how` and the window losing it to the
// one gaining it, and when the two belong to different threads
// WM_ACTIVATEAPP to every top-level window of both threads (FALSE and the
// other thread's id to the losing thread's, TRUE to the gaining thread's).
void ActivationChangedLocked(Desktop& desktop, HWND previous, HWND next, WORD how, ActivationMessages* messages);
// Without the desktop lock: the calling thread's own windows get their
// messages at once; another thread's are queued to it as sent messages
// that nobody waits for (served before its posted messages), so an
// activation never waits for a thread that is busy.
void DeliverActivation(const ActivationMessages& messages);

// The calling thread's queue, made on first use; it ends with the thread
// (its windows are removed then).
std::shared_ptr<ThreadQueue> CurrentQueue();
void WakeQueue(ThreadQueue& queue);
// Sleeps until the queue's signal moves from `seen`, the deadline passes or
// the thread is being ended (then it throws out, CheckTermination).
void WaitForQueue(ThreadQueue& queue, uint64_t seen, uint64_t deadline_ns);
// threads.cpp: a thread being ended wakes from its message wait.
void WakeThreadQueue(ULONG thread_id);

// A window made by the system itself (a message box, a file dialog):
// class "#32770", shown, on top, owned by the calling thread; no messages.
HWND CreateSystemWindow(const std::u16string& title, HWND owner);

// Runs the calling thread's modal loop (message boxes, file dialogs, popup
// menus): serves sent messages and dispatches posted ones until `closed()`
// holds (tested with the desktop lock held). False when WM_QUIT ended it
// (the quit is posted again, as Windows does).
bool RunModalLoop(const std::function<bool()>& closed);

// Calls a window's procedure on the calling thread (which must own it).
LRESULT CallWindowOf(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

}  // namespace sim::win32
