// Windows of the desktop: classes, creation and destruction, titles,
// visibility, position and z-order (with the topmost band), foreground,
// activation, focus and capture, window longs, and finding and listing
// windows across processes.
#include <algorithm>
#include <cstring>

#include "desktop.h"
#include "nt/thread.h"
#include "nt/process.h"
#include "user_mode.h"

namespace sim::win32 {
namespace {

// GetSystemMetrics reports this size and SetCursorPos keeps the cursor inside it.
constexpr int kScreenWidth = 1920;
constexpr int kScreenHeight = 1080;
// Class name of the windows made by CreateSystemWindow, which need no registered class.
const char16_t kSystemClass[] = u"#32770";

Desktop& D() { return TheDesktop(); }

ULONG ThisThread() { return nt::CurrentThread().Id; }

// Win32 passes an atom as a small integer in place of the name pointer, so a value such as 0xC001
// is an atom. Null also passes this test, so callers rule it out first.
bool IsAtom(LPCWSTR name) { return reinterpret_cast<uintptr_t>(name) < 0x10000; }

// Folds the case of ASCII letters only: "Edit" equals "EDIT", but two accented letters that differ
// in case stay different.
bool SameText(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        if (x >= u'a' && x <= u'z') x = char16_t(x - 32);
        if (y >= u'a' && y <= u'z') y = char16_t(y - 32);
        if (x != y) return false;
    }
    return true;
}

// The class a name or atom means for the process (desktop lock held).
WindowClass* FindClassLocked(LPCWSTR name, ULONG process_id) {
    for (auto& c : D().classes) {
        // Classes are private to a process, so two processes can register one name with different
        // procedures.
        if (c.process_id != process_id) continue;
        // The result points into the class list: use it only under the lock and before the list
        // changes.
        if (IsAtom(name) ? c.atom == ATOM(reinterpret_cast<uintptr_t>(name)) : SameText(c.name, name)) return &c;
    }
    return nullptr;
}

// Stores a copy of the class and answers its new atom, or 0 with the last error set. The caller
// holds the desktop lock. The class needs a real, non-empty name, not an atom, and a window
// procedure.
ATOM RegisterLocked(const WNDCLASSEXW& info, ULONG process_id) {
    if (!info.lpszClassName || IsAtom(info.lpszClassName) || !*info.lpszClassName || !info.lpfnWndProc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The lookup ignores ASCII case, so "MyClass" is refused if the process already has "MYCLASS".
    if (FindClassLocked(info.lpszClassName, process_id)) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    WindowClass c;
    c.name = info.lpszClassName;
    c.process_id = process_id;
    c.info = info;
    c.info.lpszClassName = nullptr;  // the caller's text may go; the name is kept
    c.info.lpszMenuName = nullptr;
    // The counter is shared by the processes, so one name registered in two of them gets two
    // atoms.
    c.atom = D().next_class_atom++;
    D().classes.push_back(c);
    return c.atom;
}

// Keeps topmost windows ahead of the others in z_order, whose front is the top. The partition is
// stable, so the order inside each band survives: A, T1, B, T2 becomes T1, T2, A, B. Handles in
// the list must still have a window, as the lookup is dereferenced.
void SortZOrderLocked() {
    std::stable_partition(D().z_order.begin(), D().z_order.end(),
                          [](HWND hwnd) { return WindowOf(D(), hwnd)->topmost; });
}

// The window for a call of the calling thread's own windows.
std::shared_ptr<Window> OwnWindowLocked(HWND hwnd) {
    auto window = WindowOf(D(), hwnd);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    // Ownership goes by thread: another thread of the same process is refused too.
    if (window->thread_id != ThisThread()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return window;
}

// A visible child of a hidden parent isn't visible. The recursion climbs until no parent is found.
bool IsVisibleLocked(const Window& window) {
    if (!window.visible) return false;
    auto parent = WindowOf(D(), window.parent);
    return !parent || IsVisibleLocked(*parent);
}

// Copies at most size - 1 characters and adds the terminator: "Hello" into a buffer of 4 gives
// "Hel" and returns 3. Without a buffer or a positive size nothing is written.
int CopyText(const std::u16string& text, LPWSTR buffer, int size) {
    if (!buffer || size <= 0) return 0;
    const int count = std::min<int>(int(text.size()), size - 1);
    std::memcpy(buffer, text.data(), size_t(count) * sizeof(WCHAR));
    buffer[count] = 0;
    return count;
}

// Destroys a window with its messages (the calling thread owns it).
void DestroyWithMessages(HWND hwnd) {
    // Gathered under the lock and used after its release, as the destroy messages run window
    // procedures that may change the desktop.
    std::vector<HWND> owned, children;
    {
        std::lock_guard guard(D().lock);
        auto window = WindowOf(D(), hwnd);
        // The flag stops a second round, for instance when a WM_DESTROY handler calls
        // DestroyWindow on its own window.
        if (!window || window->destroying) return;
        window->destroying = true;
        // Owned windows of other threads are left out, since DestroyWindow refuses a window that
        // the calling thread doesn't own.
        for (auto& [other, w] : D().windows)
            if (w->owner == hwnd && w->thread_id == window->thread_id) owned.push_back(other);
        children = window->children;
        window->visible = false;
        Changed(D());
    }
    // Owned windows go through their full destruction before this window gets its WM_DESTROY.
    for (HWND other : owned) DestroyWindow(other);
    // WM_DESTROY parent first, WM_NCDESTROY children first.
    std::function<void(HWND)> destroy_messages = [&](HWND h) {
        // For a parent P with a child C the order is WM_DESTROY to P, WM_DESTROY to C,
        // WM_NCDESTROY to C, WM_NCDESTROY to P.
        CallWindowOf(h, WM_DESTROY, 0, 0);
        // Read after WM_DESTROY, whose handler may have destroyed children itself, and copied so
        // that the lock isn't held while their messages run.
        std::vector<HWND> kids;
        {
            std::lock_guard guard(D().lock);
            if (auto w = WindowOf(D(), h)) kids = w->children;
        }
        for (HWND kid : kids) destroy_messages(kid);
        CallWindowOf(h, WM_NCDESTROY, 0, 0);
    };
    destroy_messages(hwnd);
    std::lock_guard guard(D().lock);
    // Removed last, so that the handle still finds the window during its messages.
    RemoveWindowLocked(D(), hwnd);
}

// Applies move, size, z-order, show or hide, and activation in that order under one hold of the
// lock, then reports the result by message. The after argument is a window or one of the special
// HWND_ values.
void ApplyPlacement(HWND hwnd, HWND after, int x, int y, int cx, int cy, UINT flags) {
    bool notify = false;
    WINDOWPOS pos{};
    {
        std::lock_guard guard(D().lock);
        auto window = WindowOf(D(), hwnd);
        if (!window) return;
        if (!(flags & SWP_NOMOVE)) {
            // A move keeps the size: {10, 10, 210, 110} moved to (50, 60) becomes {50, 60, 250,
            // 160}.
            const LONG w = window->rect.right - window->rect.left, h = window->rect.bottom - window->rect.top;
            window->rect = RECT{x, y, x + w, y + h};
        }
        if (!(flags & SWP_NOSIZE)) {
            // Measured from the corner as the move left it, so one call can do both. Negative
            // sizes become 0.
            window->rect.right = window->rect.left + std::max(cx, 0);
            window->rect.bottom = window->rect.top + std::max(cy, 0);
        }
        if (!(flags & SWP_NOZORDER)) {
            if (window->parent) {
                auto parent = WindowOf(D(), window->parent);
                // Children are stored bottom first, the reverse of z_order: the front of this list
                // is the bottom and its back the top.
                std::erase(parent->children, hwnd);
                if (after == HWND_BOTTOM)
                    parent->children.insert(parent->children.begin(), hwnd);
                else
                    parent->children.push_back(hwnd);
            } else if (!window->message_only) {
                // Taken out before the new place is sought, so the handle can't be listed twice.
                std::erase(D().z_order, hwnd);
                auto other = WindowOf(D(), after);
                if (after == HWND_TOPMOST) {
                    window->topmost = true;
                    D().z_order.insert(D().z_order.begin(), hwnd);
                } else if (after == HWND_NOTOPMOST || after == HWND_TOP || (!other && after != HWND_BOTTOM)) {
                    // HWND_TOP leaves the window in its band, while HWND_NOTOPMOST moves it out of
                    // the topmost one. An after handle that names no window is treated as
                    // HWND_TOP.
                    if (after == HWND_NOTOPMOST) window->topmost = false;
                    auto at = D().z_order.begin();
                    // A normal window goes to the front of its own band: with T1, T2, A, B in the
                    // list it lands between T2 and A. A topmost window goes to the very front.
                    if (!window->topmost)
                        at = std::find_if(D().z_order.begin(), D().z_order.end(),
                                          [](HWND o) { return !WindowOf(D(), o)->topmost; });
                    D().z_order.insert(at, hwnd);
                } else if (after == HWND_BOTTOM) {
                    // The flag must go as well, or the sort below would lift the window back above
                    // the normal ones.
                    window->topmost = false;
                    D().z_order.push_back(hwnd);
                } else {
                    // Taking over the other window's band lets the sort keep the two side by side.
                    window->topmost = other->topmost;
                    auto at = std::find(D().z_order.begin(), D().z_order.end(), after);
                    D().z_order.insert(at == D().z_order.end() ? at : at + 1, hwnd);
                }
                SortZOrderLocked();
                // The style bit mirrors the flag, because GetWindowLongPtrW reports ex_style as
                // stored.
                if (window->topmost)
                    window->ex_style |= WS_EX_TOPMOST;
                else
                    window->ex_style &= ~DWORD(WS_EX_TOPMOST);
            }
        }
        if (flags & SWP_SHOWWINDOW) window->visible = true;
        if (flags & SWP_HIDEWINDOW) window->visible = false;
        // Tested after the show and hide flags, so a window shown by this very call can be
        // activated and one hidden by it isn't.
        if (!(flags & SWP_NOACTIVATE) && !window->parent && !window->message_only && window->visible)
            BringToForegroundLocked(D(), *window);
        // False only when both flags are given, so a pure z-order or visibility change sends no
        // message.
        notify = (flags & (SWP_NOMOVE | SWP_NOSIZE)) != (SWP_NOMOVE | SWP_NOSIZE);
        // Filled from the stored rectangle and not from the arguments, which the flags may have
        // told us to ignore.
        pos = WINDOWPOS{hwnd,
                        after,
                        int(window->rect.left),
                        int(window->rect.top),
                        int(window->rect.right - window->rect.left),
                        int(window->rect.bottom - window->rect.top),
                        flags};
        Changed(D());
    }
    // Sent without the lock, as the procedure may run in another thread that needs the lock
    // itself.
    if (notify) SendMessageW(hwnd, WM_WINDOWPOSCHANGED, 0, reinterpret_cast<LPARAM>(&pos));
}

}  // namespace

// Makes a visible, topmost popup owned by the top-level window of owner. It bypasses class lookup
// and sends no WM_NCCREATE or WM_CREATE; DefWindowProcW handles its messages. The window belongs
// to the calling thread.
HWND CreateSystemWindow(const std::u16string& title, HWND owner) {
    auto queue = CurrentQueue();
    std::lock_guard guard(D().lock);
    auto window = std::make_shared<Window>();
    window->hwnd = reinterpret_cast<HWND>(D().next_handle);
    // The step of two keeps handles even, apart from the odd one that GetDesktopWindow returns.
    D().next_handle += 2;
    window->class_name = kSystemClass;
    window->proc = DefWindowProcW;
    window->title = title;
    window->style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE;
    window->owner = TopLevelOf(D(), owner);
    window->thread_id = queue->thread_id;
    window->process_id = CallingProcess("the desktop")->Id;
    // A 400 by 200 box in the middle of the screen: (1920 - 400) / 2 = 760 and (1080 - 200) / 2 =
    // 440. It doesn't follow the screen constants by itself, so change them together.
    window->rect = RECT{760, 440, 1160, 640};
    window->visible = true;
    window->topmost = true;
    D().windows[window->hwnd] = window;
    // A topmost window at the very front keeps the bands in order, so no sort is needed.
    D().z_order.insert(D().z_order.begin(), window->hwnd);
    BringToForegroundLocked(D(), *window);
    return window->hwnd;
}

}  // namespace sim::win32

using namespace sim::win32;

extern "C" {

ATOM WINAPI RegisterClassExW(const WNDCLASSEXW* lpWndClass) {
    PEPROCESS process = CallingProcess("RegisterClassExW");
    // The size must match exactly, which also catches a record whose cbSize was left unset.
    if (!lpWndClass || lpWndClass->cbSize != sizeof(WNDCLASSEXW)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::lock_guard guard(D().lock);
    return RegisterLocked(*lpWndClass, process->Id);
}

ATOM WINAPI RegisterClassW(const WNDCLASSW* lpWndClass) {
    PEPROCESS process = CallingProcess("RegisterClassW");
    if (!lpWndClass) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Converted to the extended record so that both forms share RegisterLocked. The small icon,
    // which WNDCLASSW lacks, is null.
    WNDCLASSEXW info{sizeof(WNDCLASSEXW),      lpWndClass->style,         lpWndClass->lpfnWndProc,
                     lpWndClass->cbClsExtra,   lpWndClass->cbWndExtra,    lpWndClass->hInstance,
                     lpWndClass->hIcon,        lpWndClass->hCursor,       lpWndClass->hbrBackground,
                     lpWndClass->lpszMenuName, lpWndClass->lpszClassName, nullptr};
    std::lock_guard guard(D().lock);
    return RegisterLocked(info, process->Id);
}

// Classes are told apart by process and name alone, so hInstance plays no part.
BOOL WINAPI UnregisterClassW(LPCWSTR lpClassName, HINSTANCE hInstance) {
    (void)hInstance;
    PEPROCESS process = CallingProcess("UnregisterClassW");
    if (!lpClassName) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard guard(D().lock);
    WindowClass* c = FindClassLocked(lpClassName, process->Id);
    if (!c) return Fail(ERROR_CLASS_DOES_NOT_EXIST);
    // A window copies the name as registered, so an exact comparison is enough even if its creator
    // used another case.
    for (auto& [hwnd, window] : D().windows)
        if (window->process_id == process->Id && window->class_name == c->name) return Fail(ERROR_CLASS_HAS_WINDOWS);
    // Matches the one element by its address. The pointer c must not be used after this.
    std::erase_if(D().classes, [&](const WindowClass& other) { return &other == c; });
    return TRUE;
}

BOOL WINAPI GetClassInfoW(HINSTANCE hInstance, LPCWSTR lpClassName, LPWNDCLASSW lpWndClass) {
    (void)hInstance;
    PEPROCESS process = CallingProcess("GetClassInfoW");
    if (!lpClassName || !lpWndClass) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard guard(D().lock);
    WindowClass* c = FindClassLocked(lpClassName, process->Id);
    if (!c) return Fail(ERROR_CLASS_DOES_NOT_EXIST);
    // The menu name comes back null because registration drops it, and the class name is the
    // pointer the caller passed in.
    const WNDCLASSEXW& i = c->info;
    *lpWndClass = WNDCLASSW{i.style, i.lpfnWndProc, i.cbClsExtra,    i.cbWndExtra, i.hInstance,
                            i.hIcon, i.hCursor,     i.hbrBackground, nullptr,      lpClassName};
    return TRUE;
}

// Works in two stages. Under the lock the window is filled in and linked into the desktop; then,
// without the lock, its procedure gets the creation messages. Other threads can therefore find the
// window before it has handled WM_CREATE.
HWND WINAPI CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X, int Y,
                            int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance,
                            LPVOID lpParam) {
    PEPROCESS process = CallingProcess("CreateWindowExW");
    auto queue = CurrentQueue();
    if (!lpClassName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto window = std::make_shared<Window>();
    {
        std::lock_guard guard(D().lock);
        WindowClass* c = FindClassLocked(lpClassName, process->Id);
        if (!c) {
            SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
            return nullptr;
        }
        const bool child = (dwStyle & WS_CHILD) != 0;
        // A child must have an existing parent. For other windows hWndParent is optional and names
        // the owner, or is HWND_MESSAGE for a message-only window.
        if (child && !WindowOf(D(), hWndParent)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        if (!child && hWndParent && hWndParent != HWND_MESSAGE && !WindowOf(D(), hWndParent)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        window->hwnd = reinterpret_cast<HWND>(D().next_handle);
        D().next_handle += 2;
        window->class_name = c->name;
        // The window has its own copy of the procedure, so a later GWLP_WNDPROC change affects
        // this window and not its class.
        window->proc = c->info.lpfnWndProc;
        window->instance = hInstance;
        window->title = lpWindowName ? lpWindowName : u"";
        // WS_VISIBLE is held back until the creation messages are done; ShowWindow sets it at the
        // end.
        window->style = dwStyle & ~DWORD(WS_VISIBLE);
        window->ex_style = dwExStyle;
        // Zeroed storage for the window longs with indexes from 0 up. A negative count gives none.
        window->extra.assign(size_t(std::max(c->info.cbWndExtra, 0)), 0);
        window->thread_id = queue->thread_id;
        window->process_id = process->Id;
        window->enabled = !(dwStyle & WS_DISABLED);
        window->topmost = (dwExStyle & WS_EX_TOPMOST) != 0;
        if (child) {
            window->parent = hWndParent;
            // For a child the menu argument carries its control id.
            window->id = LONG_PTR(reinterpret_cast<uintptr_t>(hMenu));
        } else if (hWndParent == HWND_MESSAGE) {
            window->message_only = true;
        } else {
            window->owner = TopLevelOf(D(), hWndParent);
        }
        // CW_USEDEFAULT in X puts a window that isn't a child at (100, 100) and makes Y
        // irrelevant; in nWidth it gives 640 by 480 whatever nHeight says. So a default X with a
        // size of 300 by 200 yields {100, 100, 400, 300}. A child gets 0 for a default coordinate.
        const bool defaults = !child && X == CW_USEDEFAULT;
        const int x = defaults ? 100 : (X == CW_USEDEFAULT ? 0 : X);
        const int y = defaults ? 100 : (Y == CW_USEDEFAULT ? 0 : Y);
        const int w = nWidth == CW_USEDEFAULT ? 640 : std::max(nWidth, 0);
        const int h = nWidth == CW_USEDEFAULT ? 480 : std::max(nHeight, 0);
        window->rect = RECT{x, y, x + w, y + h};
        D().windows[window->hwnd] = window;
        if (child) {
            // The back of the list is the top, so a new child starts above its siblings.
            WindowOf(D(), hWndParent)->children.push_back(window->hwnd);
        } else if (!window->message_only) {
            // Put in front of everything, then sorted: a normal window ends up just behind the
            // topmost ones.
            D().z_order.insert(D().z_order.begin(), window->hwnd);
            SortZOrderLocked();
        }
        Changed(D());
    }
    const HWND hwnd = window->hwnd;
    // CREATESTRUCTW lists height before width and y before x, hence the swapped order. The record
    // lives on this stack, so a procedure may use it only while it handles the creation messages.
    CREATESTRUCTW create{lpParam, hInstance, hMenu,         hWndParent,   nHeight,     nWidth,
                         Y,       X,         LONG(dwStyle), lpWindowName, lpClassName, dwExStyle};
    const LPARAM create_param = reinterpret_cast<LPARAM>(&create);
    // The procedure can refuse the window with FALSE to WM_NCCREATE, in which case WM_CREATE isn't
    // sent, or with -1 to WM_CREATE.
    if (!CallWindowOf(hwnd, WM_NCCREATE, 0, create_param) || CallWindowOf(hwnd, WM_CREATE, 0, create_param) == -1) {
        DestroyWindow(hwnd);
        // Set after DestroyWindow, whose handlers may change the last error.
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!IsWindow(hwnd)) return nullptr;  // destroyed while being created
    // A child is shown without activation, while SW_SHOW also brings a top-level window to the
    // foreground.
    if (dwStyle & WS_VISIBLE) ShowWindow(hwnd, (dwStyle & WS_CHILD) ? SW_SHOWNA : SW_SHOW);
    return hwnd;
}

BOOL WINAPI DestroyWindow(HWND hWnd) {
    CallingProcess("DestroyWindow");
    {
        // The ownership check needs the lock but the destroy messages must run without it.
        // DestroyWithMessages looks the window up again, in case it has gone in between.
        std::lock_guard guard(D().lock);
        if (!OwnWindowLocked(hWnd)) return FALSE;
    }
    DestroyWithMessages(hWnd);
    return TRUE;
}

BOOL WINAPI IsWindow(HWND hWnd) {
    std::lock_guard guard(D().lock);
    // True for the moment of the call only: once the lock is released another thread may destroy
    // the window.
    return WindowOf(D(), hWnd) != nullptr;
}

BOOL WINAPI IsWindowVisible(HWND hWnd) {
    std::lock_guard guard(D().lock);
    auto window = WindowOf(D(), hWnd);
    return window && IsVisibleLocked(*window);
}

BOOL WINAPI IsWindowEnabled(HWND hWnd) {
    std::lock_guard guard(D().lock);
    auto window = WindowOf(D(), hWnd);
    return window && window->enabled;
}

// Answers whether the window was disabled before, not whether the call worked, so FALSE is also
// the normal answer for a window that was enabled.
BOOL WINAPI EnableWindow(HWND hWnd, BOOL bEnable) {
    CallingProcess("EnableWindow");
    bool was_disabled;
    {
        std::lock_guard guard(D().lock);
        auto window = WindowOf(D(), hWnd);
        if (!window) return Fail(ERROR_INVALID_WINDOW_HANDLE);
        was_disabled = !window->enabled;
        // Nothing to change, so no message: enabling an enabled window compares 0 with !TRUE,
        // which is 0.
        if (was_disabled == !bEnable) return was_disabled;
        window->enabled = bEnable != FALSE;
        if (window->enabled)
            window->style &= ~DWORD(WS_DISABLED);
        else
            window->style |= WS_DISABLED;
        Changed(D());
    }
    SendMessageW(hWnd, WM_ENABLE, bEnable ? TRUE : FALSE, 0);
    return was_disabled;
}

// Answers the visibility before the call. SW_HIDE hides and other commands show.
BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow) {
    CallingProcess("ShowWindow");
    bool was_visible, show;
    {
        std::lock_guard guard(D().lock);
        auto window = WindowOf(D(), hWnd);
        if (!window) return Fail(ERROR_INVALID_WINDOW_HANDLE);
        was_visible = window->visible;
        show = nCmdShow != SW_HIDE;
        window->visible = show;
        if (show)
            window->style |= WS_VISIBLE;
        else
            window->style &= ~DWORD(WS_VISIBLE);
        // Other showing commands, such as SW_SHOWNA, leave the foreground alone.
        const bool activate =
            nCmdShow == SW_SHOWNORMAL || nCmdShow == SW_SHOW || nCmdShow == SW_RESTORE || nCmdShow == SW_SHOWMAXIMIZED;
        if (activate && !window->parent && !window->message_only) BringToForegroundLocked(D(), *window);
        // Hiding the foreground window leaves the desktop without one; no other window is promoted
        // here.
        if (!show && D().foreground == hWnd) D().foreground = nullptr;
        Changed(D());
    }
    // Sent only when the visibility really changed, and after the lock is released.
    if (was_visible != show) SendMessageW(hWnd, WM_SHOWWINDOW, show ? TRUE : FALSE, 0);
    return was_visible;
}

BOOL WINAPI SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int X, int Y, int cx, int cy, UINT uFlags) {
    CallingProcess("SetWindowPos");
    // Checked here because ApplyPlacement has no result and returns silently when the window is
    // missing.
    if (!IsWindow(hWnd)) return Fail(ERROR_INVALID_WINDOW_HANDLE);
    ApplyPlacement(hWnd, hWndInsertAfter, X, Y, cx, cy, uFlags);
    return TRUE;
}

BOOL WINAPI MoveWindow(HWND hWnd, int X, int Y, int nWidth, int nHeight, BOOL bRepaint) {
    (void)bRepaint;
    // A null insert-after handle means HWND_TOP, so SWP_NOZORDER is needed to keep the window from
    // being raised.
    return SetWindowPos(hWnd, nullptr, X, Y, nWidth, nHeight, SWP_NOZORDER | SWP_NOACTIVATE);
}

BOOL WINAPI GetWindowRect(HWND hWnd, LPRECT lpRect) {
    if (!lpRect) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard guard(D().lock);
    auto window = WindowOf(D(), hWnd);
    if (!window) return Fail(ERROR_INVALID_WINDOW_HANDLE);
    // The position comes from ClientOriginOf in screen coordinates, and the stored rectangle gives
    // just the size. An origin of (150, 120) with a stored {50, 20, 250, 120} yields {150, 120,
    // 350, 220}.
    const POINT origin = ClientOriginOf(D(), *window);
    *lpRect = RECT{origin.x, origin.y, origin.x + window->rect.right - window->rect.left,
                   origin.y + window->rect.bottom - window->rect.top};
    return TRUE;
}

// The client area has the full size of the window: borders and title bar take nothing off.
BOOL WINAPI GetClientRect(HWND hWnd, LPRECT lpRect) {
    if (!lpRect) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard guard(D().lock);
    auto window = WindowOf(D(), hWnd);
    if (!window) return Fail(ERROR_INVALID_WINDOW_HANDLE);
    *lpRect = RECT{0, 0, window->rect.right - window->rect.left, window->rect.bottom - window->rect.top};
    return TRUE;
}

BOOL WINAPI ClientToScreen(HWND hWnd, LPPOINT lpPoint) {
    if (!lpPoint) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard guard(D().lock);
    auto window = WindowOf(D(), hWnd);
    if (!window) return Fail(ERROR_INVALID_WINDOW_HANDLE);
    // With an origin of (150, 120) the client point (5, 5) becomes (155, 125). ScreenToClient
    // subtracts the same origin, so it undoes this as long as the window hasn't moved.
    const POINT origin = ClientOriginOf(D(), *window);
    lpPoint->x += origin.x;
    lpPoint->y += origin.y;
    return TRUE;
}

BOOL WINAPI ScreenToClient(HWND hWnd, LPPOINT lpPoint) {
    if (!lpPoint) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard guard(D().lock);
    auto window = WindowOf(D(), hWnd);
    if (!window) return Fail(ERROR_INVALID_WINDOW_HANDLE);
    const POINT origin = ClientOriginOf(D(), *window);
    lpPoint->x -= origin.x;
    lpPoint->y -= origin.y;
    return TRUE;
}

HWND WINAPI GetParent(HWND hWnd) {
    std::lock_guard guard(D().lock);
    auto window = WindowOf(D(), hWnd);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    // A child answers its parent and a top-level window its owner. Null without an error means
    // that it has neither.
    return window->parent ? window->parent : window->owner;
}

HWND WINAPI GetWindow(HWND hWnd, UINT uCmd) {
    std::lock_guard guard(D().lock);
    auto window = WindowOf(D(), hWnd);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    if (uCmd == GW_OWNER) return window->owner;
    if (uCmd == GW_CHILD) return window->children.empty() ? nullptr : window->children.back();
    // Siblings, the top first: top-level windows in z-order, children last made first.
    std::vector<HWND> siblings;
    // Without a parent the desktop's z_order is the sibling list. A message-only window isn't in
    // that list, so the search below may end without a match.
    if (auto parent = WindowOf(D(), window->parent))
        siblings.assign(parent->children.rbegin(), parent->children.rend());
    else
        siblings = D().z_order;
    auto at = std::find(siblings.begin(), siblings.end(), hWnd);
    switch (uCmd) {
    case GW_HWNDFIRST: return siblings.empty() ? nullptr : siblings.front();
    case GW_HWNDLAST: return siblings.empty() ? nullptr : siblings.back();
    case GW_HWNDNEXT: return at == siblings.end() || at + 1 == siblings.end() ? nullptr : *(at + 1);
    case GW_HWNDPREV: return at == siblings.end() || at == siblings.begin() ? nullptr : *(at - 1);
    default: SetLastError(ERROR_INVALID_PARAMETER); return nullptr;
    }
}

BOOL WINAPI SetForegroundWindow(HWND hWnd) {
    CallingProcess("SetForegroundWindow");
    std::lock_guard guard(D().lock);
    // A child stands for its top-level window. FALSE comes back without a last error.
    auto window = WindowOf(D(), TopLevelOf(D(), hWnd));
    if (!window || window->message_only) return FALSE;
    BringToForegroundLocked(D(), *window);
    return TRUE;
}

HWND WINAPI GetForegroundWindow(void) {
    std::lock_guard guard(D().lock);
    return D().foreground;
}

// Odd: no window of the desktop's table (even handles) is ever this one.
HWND WINAPI GetDesktopWindow(void) { return reinterpret_cast<HWND>(uintptr_t(0x10001)); }

HWND WINAPI SetActiveWindow(HWND hWnd) {
    CallingProcess("SetActiveWindow");
    auto queue = CurrentQueue();
    std::lock_guard guard(D().lock);
    auto window = OwnWindowLocked(TopLevelOf(D(), hWnd));
    if (!window) return nullptr;
    // Read before the switch, which may replace the queue's active window.
    const HWND previous = queue->active;
    BringToForegroundLocked(D(), *window);
    return previous;
}

HWND WINAPI GetActiveWindow(void) {
    auto queue = CurrentQueue();
    std::lock_guard guard(D().lock);
    // The active window is kept per queue, so a thread sees just its own.
    return queue->active;
}

// A null hWnd takes the focus away. Null is returned both for a refused window and when nothing
// had the focus before.
HWND WINAPI SetFocus(HWND hWnd) {
    CallingProcess("SetFocus");
    auto queue = CurrentQueue();
    HWND previous;
    {
        std::lock_guard guard(D().lock);
        if (hWnd && !OwnWindowLocked(hWnd)) return nullptr;
        previous = queue->focus;
        if (previous == hWnd) return previous;
        queue->focus = hWnd;
        if (hWnd) {
            // Focus in a child also activates its top-level window. The foreground follows only if
            // this thread already holds it, so a background thread can't take it by setting its
            // focus.
            auto top = WindowOf(D(), TopLevelOf(D(), hWnd));
            queue->active = top->hwnd;
            if (D().foreground && WindowOf(D(), D().foreground)->thread_id == queue->thread_id)
                D().foreground = top->hwnd;
        }
        Changed(D());
    }
    // The queue already holds the new focus, so GetFocus in either handler answers the new window.
    // The loser is told first, and each message names the other window.
    if (previous) CallWindowOf(previous, WM_KILLFOCUS, reinterpret_cast<WPARAM>(hWnd), 0);
    if (hWnd) CallWindowOf(hWnd, WM_SETFOCUS, reinterpret_cast<WPARAM>(previous), 0);
    return previous;
}

HWND WINAPI GetFocus(void) {
    auto queue = CurrentQueue();
    std::lock_guard guard(D().lock);
    return queue->focus;
}

HWND WINAPI SetCapture(HWND hWnd) {
    auto queue = CurrentQueue();
    std::lock_guard guard(D().lock);
    // The capture is kept per queue, so a thread can give it only to a window of its own.
    if (!OwnWindowLocked(hWnd)) return nullptr;
    const HWND previous = queue->capture;
    queue->capture = hWnd;
    return previous;
}

BOOL WINAPI ReleaseCapture(void) {
    auto queue = CurrentQueue();
    HWND previous;
    {
        std::lock_guard guard(D().lock);
        previous = queue->capture;
        // Cleared before the message goes out, so GetCapture in the handler no longer answers the
        // old window.
        queue->capture = nullptr;
    }
    if (previous) CallWindowOf(previous, WM_CAPTURECHANGED, 0, 0);
    return TRUE;
}

HWND WINAPI GetCapture(void) {
    auto queue = CurrentQueue();
    std::lock_guard guard(D().lock);
    return queue->capture;
}

LONG_PTR WINAPI GetWindowLongPtrW(HWND hWnd, int nIndex) {
    std::lock_guard guard(D().lock);
    auto window = WindowOf(D(), hWnd);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // Named fields have negative indexes; indexes from 0 up are byte offsets into the window's
    // extra storage.
    switch (nIndex) {
    case GWLP_WNDPROC: return reinterpret_cast<LONG_PTR>(window->proc);
    case GWLP_HINSTANCE: return reinterpret_cast<LONG_PTR>(window->instance);
    case GWLP_HWNDPARENT: return reinterpret_cast<LONG_PTR>(window->parent ? window->parent : window->owner);
    case GWLP_ID: return window->id;
    // The visible flag is merged in, as SWP_SHOWWINDOW sets the flag without touching the style
    // bit.
    case GWL_STYLE: return LONG_PTR(LONG(window->style | (window->visible ? WS_VISIBLE : 0)));
    case GWL_EXSTYLE: return LONG_PTR(LONG(window->ex_style));
    case GWLP_USERDATA: return window->user_data;
    default: break;
    }
    // The full LONG_PTR must fit: with 16 extra bytes and 8-byte values, index 8 is the last good
    // one. Negative indexes need their own test, because -1 as size_t plus 8 wraps round to 7 and
    // would pass.
    if (nIndex < 0 || size_t(nIndex) + sizeof(LONG_PTR) > window->extra.size()) {
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
    LONG_PTR value;
    // Copied by bytes, as the offset need not be aligned for a LONG_PTR.
    std::memcpy(&value, window->extra.data() + nIndex, sizeof value);
    return value;
}

// Answers the value before the change. A 0 may be that old value or a failure.
LONG_PTR WINAPI SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong) {
    CallingProcess("SetWindowLongPtrW");
    std::lock_guard guard(D().lock);
    auto window = WindowOf(D(), hWnd);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    LONG_PTR previous = 0;
    switch (nIndex) {
    case GWLP_WNDPROC:
        if (window->process_id != CallingProcess("SetWindowLongPtrW")->Id) {  // a procedure runs in its process
            SetLastError(ERROR_ACCESS_DENIED);
            return 0;
        }
        previous = reinterpret_cast<LONG_PTR>(window->proc);
        // The old procedure is handed back so that the new one can pass messages on to it.
        window->proc = reinterpret_cast<WNDPROC>(dwNewLong);
        return previous;
    case GWLP_HINSTANCE:
        previous = reinterpret_cast<LONG_PTR>(window->instance);
        window->instance = reinterpret_cast<HINSTANCE>(dwNewLong);
        return previous;
    case GWLP_HWNDPARENT:
        if (window->parent) return reinterpret_cast<LONG_PTR>(window->parent);  // not a reparenting
        previous = reinterpret_cast<LONG_PTR>(window->owner);
        // The new owner is taken through TopLevelOf, as at creation.
        window->owner = TopLevelOf(D(), reinterpret_cast<HWND>(dwNewLong));
        Changed(D());
        return previous;
    case GWLP_ID:
        previous = window->id;
        window->id = dwNewLong;
        return previous;
    case GWL_STYLE:
        previous = LONG_PTR(LONG(window->style | (window->visible ? WS_VISIBLE : 0)));
        // Visibility and the enabled state follow the new style bits, but without the
        // WM_SHOWWINDOW, WM_ENABLE or activation that ShowWindow and EnableWindow bring.
        window->style = DWORD(dwNewLong) & ~DWORD(WS_VISIBLE);
        window->visible = (DWORD(dwNewLong) & WS_VISIBLE) != 0;
        window->enabled = !(DWORD(dwNewLong) & WS_DISABLED);
        Changed(D());
        return previous;
    case GWL_EXSTYLE:
        // The topmost bit follows SetWindowPos only, as on Windows.
        previous = LONG_PTR(LONG(window->ex_style));
        // The caller's topmost bit is dropped and the current one kept, so this call can't set the
        // style at odds with the z-order band.
        window->ex_style = (DWORD(dwNewLong) & ~DWORD(WS_EX_TOPMOST)) | (window->ex_style & WS_EX_TOPMOST);
        return previous;
    case GWLP_USERDATA:
        previous = window->user_data;
        window->user_data = dwNewLong;
        return previous;
    default: break;
    }
    if (nIndex < 0 || size_t(nIndex) + sizeof(LONG_PTR) > window->extra.size()) {
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
    // The old bytes must be read before the next line overwrites them.
    std::memcpy(&previous, window->extra.data() + nIndex, sizeof previous);
    std::memcpy(window->extra.data() + nIndex, &dwNewLong, sizeof dwNewLong);
    return previous;
}

LONG WINAPI GetWindowLongW(HWND hWnd, int nIndex) { return LONG(GetWindowLongPtrW(hWnd, nIndex)); }

LONG WINAPI SetWindowLongW(HWND hWnd, int nIndex, LONG dwNewLong) {
    return LONG(SetWindowLongPtrW(hWnd, nIndex, dwNewLong));
}

BOOL WINAPI SetWindowTextW(HWND hWnd, LPCWSTR lpString) {
    CallingProcess("SetWindowTextW");
    if (!IsWindow(hWnd)) return Fail(ERROR_INVALID_WINDOW_HANDLE);
    // The new title travels as WM_SETTEXT, so the window's procedure sees it and its answer
    // decides the result. Null text is sent as an empty string.
    return SendMessageW(hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(lpString ? lpString : u"")) ? TRUE : FALSE;
}

int WINAPI GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount) {
    std::lock_guard guard(D().lock);
    auto window = WindowOf(D(), hWnd);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        // Leaves an empty string for callers that don't look at the result.
        if (lpString && nMaxCount > 0) lpString[0] = 0;
        return 0;
    }
    // Reads the stored title directly and sends no message, so the window's thread need not
    // respond.
    return CopyText(window->title, lpString, nMaxCount);
}

int WINAPI GetWindowTextLengthW(HWND hWnd) {
    std::lock_guard guard(D().lock);
    auto window = WindowOf(D(), hWnd);
    // A missing window and an empty title both give 0, and no last error is set.
    return window ? int(window->title.size()) : 0;
}

int WINAPI GetClassNameW(HWND hWnd, LPWSTR lpClassName, int nMaxCount) {
    std::lock_guard guard(D().lock);
    auto window = WindowOf(D(), hWnd);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // Gives the name as the class was registered, whatever case the creator used.
    return CopyText(window->class_name, lpClassName, nMaxCount);
}

DWORD WINAPI GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId) {
    std::lock_guard guard(D().lock);
    auto window = WindowOf(D(), hWnd);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // The process id is optional; the thread id is the result.
    if (lpdwProcessId) *lpdwProcessId = window->process_id;
    return window->thread_id;
}

HWND WINAPI FindWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName) {
    std::lock_guard guard(D().lock);
    // Goes from the top down, so the topmost of several matches wins. Children and message-only
    // windows aren't in z_order and can't be found here.
    for (HWND hwnd : D().z_order) {
        auto window = WindowOf(D(), hwnd);
        if (lpClassName) {
            if (IsAtom(lpClassName)) {
                bool match = false;
                // An atom belongs to one process's class, so it is looked up among the classes of
                // the window's own process.
                for (auto& c : D().classes)
                    if (c.process_id == window->process_id && c.name == window->class_name)
                        match = c.atom == ATOM(reinterpret_cast<uintptr_t>(lpClassName));
                if (!match) continue;
            } else if (!SameText(window->class_name, lpClassName)) {
                continue;
            }
        }
        // Titles must match exactly, case included, unlike class names. A null title or class
        // accepts whatever the window has.
        if (lpWindowName && window->title != lpWindowName) continue;
        return hwnd;
    }
    return nullptr;
}

BOOL WINAPI EnumWindows(WNDENUMPROC lpEnumFunc, LPARAM lParam) {
    if (!lpEnumFunc) return Fail(ERROR_INVALID_PARAMETER);
    // The callback runs on a copy and without the lock, so it may create or destroy windows. Those
    // destroyed before their turn are skipped, and new ones aren't visited.
    std::vector<HWND> list;
    {
        std::lock_guard guard(D().lock);
        list = D().z_order;
    }
    for (HWND hwnd : list)
        if (IsWindow(hwnd) && !lpEnumFunc(hwnd, lParam)) break;
    return TRUE;
}

int WINAPI GetSystemMetrics(int nIndex) {
    switch (nIndex) {
    case SM_CXSCREEN: return kScreenWidth;
    case SM_CYSCREEN: return kScreenHeight;
    default: return 0;  // TODO: further metrics when a control needs them
    }
}

BOOL WINAPI GetCursorPos(LPPOINT lpPoint) {
    if (!lpPoint) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard guard(D().lock);
    *lpPoint = D().cursor;
    return TRUE;
}

BOOL WINAPI SetCursorPos(int X, int Y) {
    std::lock_guard guard(D().lock);
    // The last pixel is one less than the size: (2000, -5) becomes (1919, 0).
    D().cursor = POINT{std::clamp(X, 0, kScreenWidth - 1), std::clamp(Y, 0, kScreenHeight - 1)};
    return TRUE;
}

}  // extern "C"
