// Hot keys of the desktop: a combination of modifiers and key is held by
// one window (or thread) of any process at a time.
#include <algorithm>

#include "desktop.h"
#include "nt/process.h"
#include "user_mode.h"

using namespace sim::win32;

extern "C" {

// The window check, the search for a rival and the insertion all happen under one hold of the
// desktop lock, so two threads cannot both claim the same combination.
BOOL WINAPI RegisterHotKey(HWND hWnd, int id, UINT fsModifiers, UINT vk) {
    CallingProcess("RegisterHotKey");
    auto queue = CurrentQueue();
    Desktop& desktop = TheDesktop();
    std::lock_guard guard(desktop.lock);
    if (hWnd) {
        auto window = WindowOf(desktop, hWnd);
        if (!window) return Fail(ERROR_INVALID_WINDOW_HANDLE);
        if (window->thread_id != queue->thread_id) return Fail(ERROR_WINDOW_OF_OTHER_THREAD);
    }
    // MOD_NOREPEAT is accepted but not stored, so it does not make a combination distinct:
    // MOD_CONTROL with it (0x4002) is kept as 0x0002 and collides with plain MOD_CONTROL. PressKey
    // masks its modifiers the same way before comparing.
    const UINT modifiers = fsModifiers & (MOD_ALT | MOD_CONTROL | MOD_SHIFT | MOD_WIN);
    if (vk == 0 || vk > 0xFE || (fsModifiers & ~UINT(MOD_ALT | MOD_CONTROL | MOD_SHIFT | MOD_WIN | MOD_NOREPEAT)))
        return Fail(ERROR_INVALID_PARAMETER);
    for (const HotKey& key : desktop.hot_keys)
        if (key.modifiers == modifiers && key.vk == vk) return Fail(ERROR_HOTKEY_ALREADY_REGISTERED);
    desktop.hot_keys.push_back(HotKey{hWnd, queue->thread_id, CallingProcess("RegisterHotKey")->Id, id, modifiers, vk});
    Changed(desktop);
    return TRUE;
}

BOOL WINAPI UnregisterHotKey(HWND hWnd, int id) {
    CallingProcess("UnregisterHotKey");
    auto queue = CurrentQueue();
    Desktop& desktop = TheDesktop();
    std::lock_guard guard(desktop.lock);
    auto it = std::find_if(desktop.hot_keys.begin(), desktop.hot_keys.end(), [&](const HotKey& key) {
        // With a null window the id alone is ambiguous between threads, so the thread must match
        // too. With a window, another thread's entry is found here and refused below with its own
        // error.
        return key.hwnd == hWnd && key.id == id && (hWnd || key.thread_id == queue->thread_id);
    });
    if (it == desktop.hot_keys.end()) return Fail(ERROR_HOTKEY_NOT_REGISTERED);
    if (it->thread_id != queue->thread_id) return Fail(ERROR_WINDOW_OF_OTHER_THREAD);
    desktop.hot_keys.erase(it);
    Changed(desktop);
    return TRUE;
}

}  // extern "C"
