// The desktop's state and its bookkeeping: windows by handle, the threads'
// queues and their waits, removal of windows when their thread or process
// ends, and the foreground.
#include "desktop.h"

#include <algorithm>

#include "control/process.h"
#include "nt/dispatcher.h"
#include "nt/process.h"
#include "nt/thread.h"
#include "nt/time.h"
#include "threads.h"
#include "user_mode.h"

namespace sim::win32 {
namespace {

// Ends the thread's queue when its host thread ends: its windows go, the
// messages sent to it answer 0.
void ThreadEnds(const std::shared_ptr<ThreadQueue>& queue) {
    Desktop& desktop = TheDesktop();
    // Collected under the lock and woken after it, so WakeQueue takes the dispatcher lock without
    // desktop.lock being held.
    std::vector<std::shared_ptr<ThreadQueue>> senders;
    {
        std::lock_guard guard(desktop.lock);
        // From here on QueueOfThread reports no queue for this thread, so removing its windows
        // skips the per-queue cleanup.
        queue->ended = true;
        // Handles are gathered first because RemoveWindowLocked erases from the map being walked.
        // Children are left out, as they go with their parent.
        std::vector<HWND> own;
        for (auto& [hwnd, window] : desktop.windows)
            if (window->thread_id == queue->thread_id && !window->parent) own.push_back(hwnd);
        for (HWND hwnd : own) RemoveWindowLocked(desktop, hwnd);
        std::erase_if(desktop.hot_keys, [&](const HotKey& key) { return key.thread_id == queue->thread_id; });
        // Senders blocked on this thread would otherwise wait for an answer that cannot come. The
        // result is set and the signal raised before the wake, so a woken sender finds both.
        for (auto& sent : queue->incoming) {
            sent->done = true;
            sent->result = 0;
            if (!sent->sender) continue;
            ++sent->sender->signal;
            senders.push_back(sent->sender);
        }
        queue->incoming.clear();
        if (desktop.open_menu && desktop.open_menu->thread_id == queue->thread_id) desktop.open_menu = nullptr;
        std::erase_if(desktop.boxes, [&](const auto& box) { return box->thread_id == queue->thread_id; });
        desktop.queues.erase(queue->thread_id);
        Changed(desktop);
    }
    for (auto& sender : senders) WakeQueue(*sender);
}

// The destructor of the thread-local instance runs as the host thread exits, which is what
// triggers the cleanup. A thread that never asked for a queue has nothing to clean up.
struct QueueHolder {
    std::shared_ptr<ThreadQueue> queue;
    ~QueueHolder() {
        if (queue) ThreadEnds(queue);
    }
};
thread_local QueueHolder t_queue;

// A process that ends takes its windows, tray icons, hot keys, classes and
// menus with it, without messages to its (ending) threads.
void ProcessEnds(PEPROCESS process) {
    Desktop& desktop = TheDesktop();
    std::lock_guard guard(desktop.lock);
    const ULONG id = process->Id;
    std::vector<HWND> own;
    for (auto& [hwnd, window] : desktop.windows)
        if (window->process_id == id && !window->parent) own.push_back(hwnd);
    // An entry may already be gone, removed as an owned window of an earlier one; the call then
    // does nothing.
    for (HWND hwnd : own) RemoveWindowLocked(desktop, hwnd);
    std::erase_if(desktop.hot_keys, [&](const HotKey& key) { return key.process_id == id; });
    std::erase_if(desktop.tray, [&](const TrayIcon& icon) { return icon.process_id == id; });
    std::erase_if(desktop.classes, [&](const WindowClass& c) { return c.process_id == id; });
    std::erase_if(desktop.menus, [&](const auto& entry) { return entry.second->process_id == id; });
    Changed(desktop);
}
// The initializer installs the hook during static initialization; the value itself is not read.
[[maybe_unused]] const bool kEndHookAdded = nt::AddProcessEndHook(ProcessEnds);

}  // namespace

Desktop& TheDesktop() {
    static auto* desktop = new Desktop;  // threads may end during static teardown
    return *desktop;
}

// Expects desktop.lock to be held. The counter lets a waiter tell that something changed even if
// it missed the notification.
void Changed(Desktop& desktop) {
    ++desktop.changes;
    desktop.changed.notify_all();
}

// The shared pointer keeps the window object alive for the caller even if the handle is removed
// meanwhile.
std::shared_ptr<Window> WindowOf(Desktop& desktop, HWND hwnd) {
    auto it = desktop.windows.find(hwnd);
    return it == desktop.windows.end() ? nullptr : it->second;
}

// Gives null if the handle, or any parent on the way up, no longer exists.
HWND TopLevelOf(Desktop& desktop, HWND hwnd) {
    auto window = WindowOf(desktop, hwnd);
    while (window && window->parent) {
        hwnd = window->parent;
        window = WindowOf(desktop, hwnd);
    }
    return window ? hwnd : nullptr;
}

// Rectangles are relative to the parent, so offsets add up: a child at (10, 20) in a top-level
// window at (100, 50) starts at (110, 70).
POINT ClientOriginOf(Desktop& desktop, const Window& window) {
    POINT origin{window.rect.left, window.rect.top};
    for (auto parent = WindowOf(desktop, window.parent); parent; parent = WindowOf(desktop, parent->parent)) {
        origin.x += parent->rect.left;
        origin.y += parent->rect.top;
    }
    return origin;
}

std::shared_ptr<ThreadQueue> QueueOfThread(Desktop& desktop, ULONG thread_id) {
    auto it = desktop.queues.find(thread_id);
    return it == desktop.queues.end() || it->second->ended ? nullptr : it->second;
}

// Expects desktop.lock to be held. It raises the signal but does not notify `queue.wake`, so a
// thread asleep in WaitForQueue also needs WakeQueue, called after the lock is released.
void PostLocked(Desktop& desktop, ThreadQueue& queue, HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam,
                const KeyState* input_keys, bool at_front) {
    QueuedMessage queued;
    // The time is in milliseconds and wraps after 2^32 of them, about 49.7 days.
    queued.msg = MSG{hwnd, message, wparam, lparam, DWORD(nt::ClockNs() / 1'000'000), desktop.cursor};
    if (input_keys) {
        // The key state is copied as it was when the input happened, since it may differ by the
        // time the message is read.
        queued.input = true;
        queued.keys = *input_keys;
    }
    if (at_front)
        queue.posted.push_front(queued);
    else
        queue.posted.push_back(queued);
    ++queue.signal;
    // Clearing the flag means a burst of posts announces the end of the wait just once.
    if (queue.waiting) {
        queue.waiting = false;
        Changed(desktop);
    }
}

// Removes the window with its children and same-thread owned windows, depth first, then every
// mention of its handle in the desktop and its thread's queue. It sends no messages, and an
// unknown handle is ignored.
void RemoveWindowLocked(Desktop& desktop, HWND hwnd) {
    auto window = WindowOf(desktop, hwnd);
    if (!window) return;
    // A copy, because each child's removal erases it from the parent's own list.
    const std::vector<HWND> children = window->children;
    for (HWND child : children) RemoveWindowLocked(desktop, child);
    // Owned windows of the same thread go with their owner.
    std::vector<HWND> owned;
    for (auto& [other, w] : desktop.windows)
        if (w->owner == hwnd) {
            // An owned window of another thread stays and merely loses its owner.
            if (w->thread_id == window->thread_id)
                owned.push_back(other);
            else
                w->owner = nullptr;
        }
    for (HWND other : owned) RemoveWindowLocked(desktop, other);
    if (auto parent = WindowOf(desktop, window->parent)) std::erase(parent->children, hwnd);
    std::erase(desktop.z_order, hwnd);
    // No successor is chosen; the desktop has no foreground window until one is brought forward.
    if (desktop.foreground == hwnd) desktop.foreground = nullptr;
    if (auto queue = QueueOfThread(desktop, window->thread_id)) {
        if (queue->focus == hwnd) queue->focus = nullptr;
        if (queue->active == hwnd) queue->active = nullptr;
        if (queue->capture == hwnd) queue->capture = nullptr;
        std::erase_if(queue->posted, [&](const QueuedMessage& m) { return m.msg.hwnd == hwnd; });
        std::erase_if(queue->timers, [&](const WindowTimer& t) { return t.hwnd == hwnd; });
    }
    std::erase_if(desktop.hot_keys, [&](const HotKey& key) { return key.hwnd == hwnd; });
    if (desktop.open_menu && desktop.open_menu->owner == hwnd) {
        desktop.open_menu->closed = true;
        if (auto queue = QueueOfThread(desktop, desktop.open_menu->thread_id)) ++queue->signal;
    }
    desktop.windows.erase(hwnd);
    Changed(desktop);
}

// Only appends to the list and sends nothing itself. The order is loss before gain: WM_ACTIVATE to
// the old window, WM_ACTIVATEAPP to the old thread's windows, then to the new thread's, and
// WM_ACTIVATE to the new window last. From a thread with two windows to one with a single window
// that makes 1 + 2 + 1 + 1 = 5 messages; within one thread it is 2.
void ActivationChangedLocked(Desktop& desktop, HWND previous, HWND next, WORD how, ActivationMessages* messages) {
    if (previous == next) return;
    auto lost = WindowOf(desktop, previous);
    auto gained = WindowOf(desktop, next);
    const ULONG lost_thread = lost ? lost->thread_id : 0, gained_thread = gained ? gained->thread_id : 0;
    auto to_thread_windows = [&](ULONG thread, WPARAM active, ULONG other_thread) {
        for (HWND hwnd : desktop.z_order)
            if (auto w = WindowOf(desktop, hwnd); w && w->thread_id == thread)
                messages->push_back({hwnd, thread, WM_ACTIVATEAPP, active, LPARAM(other_thread)});
    };
    if (lost) {
        messages->push_back(
            {previous, lost_thread, WM_ACTIVATE, MAKEWPARAM(WA_INACTIVE, 0), reinterpret_cast<LPARAM>(next)});
        if (lost_thread != gained_thread) to_thread_windows(lost_thread, FALSE, gained_thread);
    }
    if (gained) {
        if (lost_thread != gained_thread) to_thread_windows(gained_thread, TRUE, lost_thread);
        messages->push_back({next, gained_thread, WM_ACTIVATE, MAKEWPARAM(how, 0), reinterpret_cast<LPARAM>(previous)});
    }
}

void BringToForegroundLocked(Desktop& desktop, Window& window, ActivationMessages* messages, WORD how) {
    // Must come before the assignment below, as it needs the previous foreground window.
    ActivationChangedLocked(desktop, desktop.foreground, window.hwnd, how, messages);
    desktop.foreground = window.hwnd;
    // Taken out before the search, so the window cannot be found as its own insertion point.
    std::erase(desktop.z_order, window.hwnd);
    auto at = desktop.z_order.begin();
    // A normal window goes just below the topmost ones: raising B in T, A, B gives T, B, A. The
    // lookup relies on each handle in the z-order having a window, which RemoveWindowLocked keeps
    // true.
    if (!window.topmost)
        at = std::find_if(desktop.z_order.begin(), desktop.z_order.end(),
                          [&](HWND other) { return !WindowOf(desktop, other)->topmost; });
    desktop.z_order.insert(at, window.hwnd);
    if (auto queue = QueueOfThread(desktop, window.thread_id)) {
        queue->active = window.hwnd;
        // Focus on a child of this window is kept; focus elsewhere, or none, moves to the window
        // itself.
        if (TopLevelOf(desktop, queue->focus) != window.hwnd) queue->focus = window.hwnd;
    }
    Changed(desktop);
}

// Creates the calling thread's queue on first use. Later calls read only the thread-local copy and
// need no lock.
std::shared_ptr<ThreadQueue> CurrentQueue() {
    if (!t_queue.queue) {
        auto queue = std::make_shared<ThreadQueue>();
        queue->thread_id = nt::CurrentThread().Id;
        queue->process_id = CallingProcess("the desktop")->Id;
        Desktop& desktop = TheDesktop();
        std::lock_guard guard(desktop.lock);
        desktop.queues[queue->thread_id] = queue;
        t_queue.queue = queue;
    }
    return t_queue.queue;
}

// Raise the signal before calling this. Taking the lock the sleeper tests its condition under
// means it either sees the new signal or is already waiting when the notification comes.
void WakeQueue(ThreadQueue& queue) {
    std::lock_guard guard(nt::DispatcherLock());
    queue.wake.notify_all();
}

// `seen` has to be read before the caller examines its queue: if it was 7 and a post makes it 8 in
// between, the wait ends at once. The return does not say whether a signal or the deadline ended
// it.
void WaitForQueue(ThreadQueue& queue, uint64_t seen, uint64_t deadline_ns) {
    {
        std::unique_lock guard(nt::DispatcherLock());
        // Timers of the desktop follow the manual clock rather than move it.
        nt::WaitOnDispatcher(
            guard, queue.wake, deadline_ns, [&] { return queue.signal.load() != seen || TerminationRequested(); },
            nt::ManualDeadline::kAwaitClock);
    }
    // Termination also ends the wait; it is acted on only after the dispatcher lock is released.
    CheckTermination();
}

void WakeThreadQueue(ULONG thread_id) {
    // Holds the queue alive after desktop.lock is released, in case its thread ends before the
    // wake. A thread without a queue is ignored.
    std::shared_ptr<ThreadQueue> queue;
    {
        Desktop& desktop = TheDesktop();
        std::lock_guard guard(desktop.lock);
        queue = QueueOfThread(desktop, thread_id);
        if (queue) ++queue->signal;
    }
    if (queue) WakeQueue(*queue);
}

}  // namespace sim::win32
