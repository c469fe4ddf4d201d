// The person's keyboard and mouse: hot keys first, then the focused
// window; mouse messages to the window under the point.
#include "control/input.h"

#include <algorithm>

#include "control/process.h"
#include "desktop.h"
#include "keyboard_layout.h"
#include "user_mode.h"

namespace sim {
namespace {

using win32::Desktop;
using win32::KeyState;

Desktop& D() { return win32::TheDesktop(); }

// Held mouse drag: the window that got the button down.
HWND g_drag_window = nullptr;  // guarded by the desktop lock

// Packs the lParam of a key message: repeat count 1 in the low word, scan code from bit 16, then
// the extended flag (24) and the Alt context flag (29). A release also sets bits 30 and 31, for a
// key that was down and is going up. Scan code 0x1E without Alt gives 0x001E0001 when pressed and
// 0xC01E0001 when released.
LPARAM KeyLParam(UINT vk, bool up, bool alt) {
    bool extended = false;
    const UINT scan = win32::ScanCodeOf(vk, &extended);
    DWORD value = 1 | (scan << 16) | (extended ? 1u << 24 : 0) | (alt ? 1u << 29 : 0);
    if (up) value |= (1u << 30) | (1u << 31);
    return LPARAM(value);
}

// The high bit, 0x80, marks a key as down. A generic modifier also sets its left-hand key, so code
// that asks for either VK_SHIFT or VK_LSHIFT gets the same answer.
void SetKey(KeyState& keys, UINT vk, bool down) {
    const BYTE value = down ? 0x80 : 0;
    keys[vk] = value;
    if (vk == VK_SHIFT) keys[VK_LSHIFT] = value;
    if (vk == VK_CONTROL) keys[VK_LCONTROL] = value;
    if (vk == VK_MENU) keys[VK_LMENU] = value;
    if (vk == VK_LWIN) keys[VK_LWIN] = value;
}

// The deepest visible window under a point, from a window whose rect holds it.
HWND DeepestLocked(HWND hwnd, POINT screen) {
    auto window = win32::WindowOf(D(), hwnd);
    // Children are tried from the last to the first, so where siblings overlap the later one in
    // the list wins.
    for (auto it = window->children.rbegin(); it != window->children.rend(); ++it) {
        auto child = win32::WindowOf(D(), *it);
        if (!child->visible) continue;
        // Only the child's width and height come from its rect; its place on the screen comes from
        // the client origin. The right and bottom edges are outside.
        const POINT origin = win32::ClientOriginOf(D(), *child);
        if (screen.x >= origin.x && screen.y >= origin.y &&
            screen.x < origin.x + child->rect.right - child->rect.left &&
            screen.y < origin.y + child->rect.bottom - child->rect.top)
            return DeepestLocked(*it, screen);
    }
    return hwnd;
}

// The first visible top-level window in z_order that holds the point decides the result. Windows
// after it are not tried, even when it yields nothing.
HWND WindowAtLocked(POINT screen) {
    for (HWND hwnd : D().z_order) {
        auto window = win32::WindowOf(D(), hwnd);
        if (!window->visible) continue;
        const RECT& r = window->rect;
        if (screen.x < r.left || screen.y < r.top || screen.x >= r.right || screen.y >= r.bottom) continue;
        HWND found = DeepestLocked(hwnd, screen);
        // A disabled window passes the mouse to its nearest enabled ancestor; if the whole chain
        // is disabled, there is no target.
        for (auto w = win32::WindowOf(D(), found); w; w = win32::WindowOf(D(), w->parent))
            if (w->enabled) return w->hwnd;
        return nullptr;
    }
    return nullptr;
}

// Posts a mouse message to a window in its client coordinates.
void PostMouseLocked(HWND hwnd, UINT message, WPARAM keys, POINT screen,
                     std::vector<std::shared_ptr<win32::ThreadQueue>>* woken) {
    // The target can be a window remembered since an earlier button press, so it may be gone by
    // now; the message is then dropped.
    auto window = win32::WindowOf(D(), hwnd);
    if (!window) return;
    auto queue = win32::QueueOfThread(D(), window->thread_id);
    if (!queue) return;
    // Each coordinate is cut to 16 bits, and a point left of or above the client area wraps as a
    // negative number. With the origin at (100, 50), the point (90, 70) gives x = -10, stored as
    // 0xFFF6, and y = 20.
    const POINT origin = win32::ClientOriginOf(D(), *window);
    KeyState state{};
    if (keys & MK_LBUTTON) state[0x01] = 0x80;
    if (keys & MK_RBUTTON) state[0x02] = 0x80;
    win32::PostLocked(D(), *queue, hwnd, message, keys, MAKELPARAM(screen.x - origin.x, screen.y - origin.y), &state);
    woken->push_back(queue);
}

// Call this after releasing the desktop lock. The shared pointers keep the queues alive until
// then, and a queue may be listed more than once.
void Wake(const std::vector<std::shared_ptr<win32::ThreadQueue>>& queues) {
    for (auto& queue : queues) win32::WakeQueue(*queue);
}

// Callers derive the related messages from this one: adding 1 gives the button's up message and
// adding 2 its double-click, as in 0x201, 0x202 and 0x203 for the left button.
UINT DownMessage(MouseButton button) { return button == MouseButton::kLeft ? WM_LBUTTONDOWN : WM_RBUTTONDOWN; }
WPARAM ButtonKey(MouseButton button) { return button == MouseButton::kLeft ? MK_LBUTTON : MK_RBUTTON; }

}  // namespace

// Returns the window that was sent the key messages, or null when a hot key took the press or no
// foreground window with a queue exists.
HWND PressKey(uint32_t vk, uint32_t modifiers, bool* hot_key) {
    if (hot_key) *hot_key = false;
    std::vector<std::shared_ptr<win32::ThreadQueue>> woken;
    HWND target = nullptr;
    {
        std::lock_guard guard(D().lock);
        const UINT mods = modifiers & (MOD_ALT | MOD_CONTROL | MOD_SHIFT | MOD_WIN);
        for (const auto& key : D().hot_keys) {
            if (key.modifiers != mods || key.vk != vk) continue;
            std::shared_ptr<win32::ThreadQueue> queue = win32::QueueOfThread(D(), key.thread_id);
            if (queue) {
                win32::PostLocked(D(), *queue, key.hwnd, WM_HOTKEY, WPARAM(key.id), MAKELPARAM(mods, vk));
                woken.push_back(queue);
            }
            // A match is reported even when the owning thread has no queue left, and the key
            // messages below are then withheld.
            if (hot_key) *hot_key = true;
            break;
        }
        if (woken.empty() && !(hot_key && *hot_key)) {
            auto foreground = win32::WindowOf(D(), D().foreground);
            if (foreground) {
                auto queue = win32::QueueOfThread(D(), foreground->thread_id);
                // The thread's focus window may be unset or no longer exist; the foreground window
                // itself then gets the keys.
                target = queue && win32::WindowOf(D(), queue->focus) ? queue->focus : foreground->hwnd;
                if (queue) {
                    KeyState keys{};
                    const bool alt = mods & MOD_ALT;
                    // Modifiers go down in this order and come up in reverse around the key
                    // itself: Ctrl+Shift+A posts Ctrl, Shift, A down, then A, Shift, Ctrl up.
                    std::vector<UINT> held;
                    if (mods & MOD_CONTROL) held.push_back(VK_CONTROL);
                    if (mods & MOD_SHIFT) held.push_back(VK_SHIFT);
                    if (mods & MOD_ALT) held.push_back(VK_MENU);
                    if (mods & MOD_WIN) held.push_back(VK_LWIN);
                    for (UINT key : held) {
                        // The state is updated before each post, so every message carries the
                        // keyboard as it stands just after its own key changed.
                        SetKey(keys, key, true);
                        // Ctrl and Shift are pressed before Alt, so they stay ordinary key
                        // messages; Alt and the Windows key after it become system ones.
                        const bool sys = alt && key != VK_CONTROL && key != VK_SHIFT;
                        win32::PostLocked(D(), *queue, target, sys ? WM_SYSKEYDOWN : WM_KEYDOWN, key,
                                          KeyLParam(key, false, alt && key == VK_MENU), &keys);
                    }
                    SetKey(keys, vk, true);
                    win32::PostLocked(D(), *queue, target, alt ? WM_SYSKEYDOWN : WM_KEYDOWN, vk,
                                      KeyLParam(vk, false, alt), &keys);
                    SetKey(keys, vk, false);
                    win32::PostLocked(D(), *queue, target, alt ? WM_SYSKEYUP : WM_KEYUP, vk, KeyLParam(vk, true, alt),
                                      &keys);
                    for (auto it = held.rbegin(); it != held.rend(); ++it) {
                        SetKey(keys, *it, false);
                        // Alt's own release is a plain WM_KEYUP with the context flag clear.
                        const bool still_alt = alt && *it != VK_MENU;
                        win32::PostLocked(D(), *queue, target, still_alt ? WM_SYSKEYUP : WM_KEYUP, *it,
                                          KeyLParam(*it, true, still_alt), &keys);
                    }
                    woken.push_back(queue);
                } else {
                    target = nullptr;
                }
            }
        }
    }
    Wake(woken);
    return target;
}

HWND WindowAtPoint(POINT screen) {
    std::lock_guard guard(D().lock);
    return WindowAtLocked(screen);
}

HWND MouseDown(POINT screen, MouseButton button) {
    std::vector<std::shared_ptr<win32::ThreadQueue>> woken;
    win32::ActivationMessages activation;
    HWND target;
    {
        std::lock_guard guard(D().lock);
        D().cursor = screen;
        target = WindowAtLocked(screen);
        // Remembered so that later moves and the release reach this window even when the pointer
        // has left it. A press on nothing clears it.
        g_drag_window = target;
        if (target) {
            // A press on a window that is not the foreground one activates it.
            auto top = win32::WindowOf(D(), win32::TopLevelOf(D(), target));
            if (top && top->hwnd != D().foreground && !top->message_only)
                win32::BringToForegroundLocked(D(), *top, &activation, WA_CLICKACTIVE);
            // The move comes first, so the window learns the position before the button goes down.
            PostMouseLocked(target, WM_MOUSEMOVE, 0, screen, &woken);
            PostMouseLocked(target, DownMessage(button), ButtonKey(button), screen, &woken);
        }
    }
    // Activation messages are gathered under the lock but delivered only once it is released, and
    // before the queues are woken.
    win32::DeliverActivation(activation);
    Wake(woken);
    return target;
}

void MoveMouse(POINT screen) {
    std::vector<std::shared_ptr<win32::ThreadQueue>> woken;
    {
        std::lock_guard guard(D().lock);
        D().cursor = screen;
        const HWND target = g_drag_window ? g_drag_window : WindowAtLocked(screen);
        if (target) PostMouseLocked(target, WM_MOUSEMOVE, g_drag_window ? MK_LBUTTON : 0, screen, &woken);
    }
    Wake(woken);
}

void MouseUp(POINT screen, MouseButton button) {
    std::vector<std::shared_ptr<win32::ThreadQueue>> woken;
    {
        std::lock_guard guard(D().lock);
        D().cursor = screen;
        // The target must be read before the drag window is cleared; afterwards, moves go by the
        // point under the cursor again.
        const HWND target = g_drag_window ? g_drag_window : WindowAtLocked(screen);
        g_drag_window = nullptr;
        if (target) PostMouseLocked(target, DownMessage(button) + 1, 0, screen, &woken);
    }
    Wake(woken);
}

HWND ClickAt(POINT screen, MouseButton button, bool double_click) {
    const HWND target = MouseDown(screen, button);
    if (!target) return nullptr;
    MouseUp(screen, button);
    // The full sequence is down, up, then double-click (or a second down) and up. The lock was
    // released in between, so the window is looked up afresh.
    if (double_click) {
        std::vector<std::shared_ptr<win32::ThreadQueue>> woken;
        {
            std::lock_guard guard(D().lock);
            auto window = win32::WindowOf(D(), target);
            bool dblclks = false;
            if (window)
                for (auto& c : D().classes)
                    if (c.process_id == window->process_id && c.name == window->class_name)
                        dblclks = c.info.style & CS_DBLCLKS;
            // Only a class with CS_DBLCLKS gets the double-click message; others see a second
            // ordinary press.
            PostMouseLocked(target, DownMessage(button) + (dblclks ? 2 : 0), ButtonKey(button), screen, &woken);
            PostMouseLocked(target, DownMessage(button) + 1, 0, screen, &woken);
        }
        Wake(woken);
    }
    return target;
}

HWND DragMouse(POINT from, POINT to, int steps) {
    const HWND target = MouseDown(from, MouseButton::kLeft);
    if (!target) return nullptr;
    // At least one step keeps the division below valid and makes sure a move to the end point is
    // posted.
    steps = std::max(steps, 1);
    // Multiplying before dividing makes the last step land exactly on the end point: from x = 10
    // to 20 in 4 steps gives 12, 15, 17, 20.
    for (int i = 1; i <= steps; ++i)
        MoveMouse(POINT{from.x + (to.x - from.x) * i / steps, from.y + (to.y - from.y) * i / steps});
    MouseUp(to, MouseButton::kLeft);
    return target;
}

bool PostFromProcess(PEPROCESS process, HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    // The scope has to stay alive across the post, so that PostMessageW runs as a call made by the
    // given process.
    ProcessScope scope(process);
    return PostMessageW(hwnd, message, wparam, lparam) != FALSE;
}

}  // namespace sim
