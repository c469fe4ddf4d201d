// The desktop as a person sees it, and the waits for changes of it.
#include "control/desktop.h"

#include "desktop.h"
#include "user_mode.h"

namespace sim {
namespace {

// The caller holds the desktop lock, since the parent walk and the foreground test read shared
// state.
WindowShown ShownLocked(win32::Desktop& desktop, const win32::Window& window) {
    const POINT origin = win32::ClientOriginOf(desktop, window);
    // Keeps the window's size but moves it to the screen origin: left 10, right 110 with origin.x
    // 200 gives 200 to 300.
    const RECT rect{origin.x, origin.y, origin.x + window.rect.right - window.rect.left,
                    origin.y + window.rect.bottom - window.rect.top};
    bool visible = window.visible;
    // A child counts as visible only if every ancestor is too; the walk stops at the first hidden
    // one. Owners are not followed.
    for (auto parent = win32::WindowOf(desktop, window.parent); parent && visible;
         parent = win32::WindowOf(desktop, parent->parent))
        visible = parent->visible;
    return WindowShown{window.hwnd,
                       win32::Utf16ToUtf8(window.class_name),
                       win32::Utf16ToUtf8(window.title),
                       window.process_id,
                       window.thread_id,
                       window.owner,
                       visible,
                       window.enabled,
                       rect,
                       window.topmost,
                       desktop.foreground == window.hwnd};
}

}  // namespace

std::vector<WindowShown> DesktopWindows() {
    auto& desktop = win32::TheDesktop();
    std::lock_guard guard(desktop.lock);
    std::vector<WindowShown> list;
    // Every handle in `z_order` must still be in `windows`, because the lookup is dereferenced
    // unchecked.
    for (HWND hwnd : desktop.z_order) list.push_back(ShownLocked(desktop, *win32::WindowOf(desktop, hwnd)));
    return list;
}

// Searches a snapshot, topmost first, so the highest of several matches wins. An empty
// `class_name` matches any class; `found` is untouched on failure.
bool FindDesktopWindow(const std::string& caption, WindowShown* found, const std::string& class_name) {
    for (const auto& window : DesktopWindows())
        if (window.caption == caption && (class_name.empty() || window.class_name == class_name)) {
            if (found) *found = window;
            return true;
        }
    return false;
}

std::vector<WindowShown> ChildWindows(HWND parent) {
    auto& desktop = win32::TheDesktop();
    std::lock_guard guard(desktop.lock);
    std::vector<WindowShown> list;
    auto window = win32::WindowOf(desktop, parent);
    if (!window) return list;
    // Reversed because the last child is on top, giving the same top-first order as
    // DesktopWindows.
    for (auto it = window->children.rbegin(); it != window->children.rend(); ++it)
        list.push_back(ShownLocked(desktop, *win32::WindowOf(desktop, *it)));
    return list;
}

void WaitForDesktop(const std::function<bool()>& condition) {
    auto& desktop = win32::TheDesktop();
    for (;;) {
        uint64_t seen;
        {
            std::lock_guard guard(desktop.lock);
            // Read before the condition is tested: if `changes` goes from 7 to 8 during the test,
            // the wait below returns at once instead of missing it.
            seen = desktop.changes;
        }
        // Called unlocked, as conditions such as ThreadIsIdle take the lock themselves.
        if (condition()) return;
        std::unique_lock guard(desktop.lock);
        desktop.changed.wait(guard, [&] { return desktop.changes != seen; });
    }
}

bool ThreadIsIdle(uint32_t thread_id) {
    auto& desktop = win32::TheDesktop();
    std::lock_guard guard(desktop.lock);
    auto queue = win32::QueueOfThread(desktop, thread_id);
    // `waiting` alone is not enough: a message may have arrived before the thread woke. A thread
    // without a queue is not idle.
    return queue && queue->waiting && queue->posted.empty() && queue->incoming.empty();
}

void WaitUntilIdle(uint32_t thread_id) {
    // Retested only when `changes` moves, so becoming idle must count as a change.
    WaitForDesktop([&] { return ThreadIsIdle(thread_id); });
}

}  // namespace sim
