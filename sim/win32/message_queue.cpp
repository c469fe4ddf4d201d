// Message queues of the desktop's threads: posting, sending across threads
// and processes, retrieving (with filters, sent messages served first and
// WM_TIMER made when nothing else is there), translating and dispatching,
// quitting, the default window procedure and the modal loop.
#include <algorithm>

#include "desktop.h"
#include "keyboard_layout.h"
#include "nt/thread.h"
#include "nt/time.h"
#include "nt/process.h"
#include "user_mode.h"

namespace sim::win32 {
namespace {

// Carries messages between threads through each thread's ThreadQueue, whose state the desktop lock
// guards. Posted messages wait in one list and sent ones in another; retrieval runs the sent ones
// first, then looks for a posted message, then the quit flag, then a due timer. A thread about to
// sleep reads its queue's signal under the lock and hands that value to the wait, while a sender
// raises the signal under the lock and wakes the queue after releasing it. Window procedures run
// with the lock released, because they call back into these functions.
Desktop& D() { return TheDesktop(); }

const HWND kThreadMessagesOnly = reinterpret_cast<HWND>(LONG_PTR(-1));

// Climbs the parent links from hwnd until it meets ancestor. A handle that WindowOf doesn't find
// ends the walk with false, so a message left behind by a destroyed window matches no window
// filter.
bool IsSelfOrChildLocked(HWND hwnd, HWND ancestor) {
    for (auto window = WindowOf(D(), hwnd); window; window = WindowOf(D(), window->parent))
        if (window->hwnd == ancestor) return true;
    return false;
}

bool Matches(const MSG& msg, HWND filter, UINT min, UINT max) {
    if (filter == kThreadMessagesOnly) {
        if (msg.hwnd) return false;
    } else if (filter && !IsSelfOrChildLocked(msg.hwnd, filter)) {
        return false;
    }
    if (min == 0 && max == 0) return true;
    // Both ends are included: with 0x100 to 0x108, message 0x108 passes and 0x113 does not. Only
    // the pair 0, 0 means no range.
    return msg.message >= min && msg.message <= max;
}

// Serves the first message sent to the calling thread; false when none.
bool ServeOneSent(ThreadQueue& queue) {
    std::shared_ptr<SentMessage> sent;
    {
        std::lock_guard guard(D().lock);
        if (queue.incoming.empty()) return false;
        sent = queue.incoming.front();
        // Taken off before the call, so a procedure that itself retrieves or sends messages can't
        // serve this one a second time.
        queue.incoming.pop_front();
    }
    const LRESULT result = CallWindowOf(sent->hwnd, sent->message, sent->wparam, sent->lparam);
    // Messages from DeliverActivation carry no sender: nobody waits for their result.
    if (!sent->sender) return true;
    {
        std::lock_guard guard(D().lock);
        sent->result = result;
        // The result and done change under one lock, and SendAcrossThreads reads them under the
        // same lock, so it can't see done without the result.
        sent->done = true;
        ++sent->sender->signal;
    }
    WakeQueue(*sent->sender);
    return true;
}

enum class Retrieve { kNothing, kMessage, kQuit };

// With the desktop lock held: the next message to retrieve, and the
// deadline of the next matching timer when there is none.
Retrieve TakeLocked(ThreadQueue& queue, MSG* out, HWND filter, UINT min, UINT max, bool remove, uint64_t* next_due) {
    for (auto it = queue.posted.begin(); it != queue.posted.end(); ++it) {
        if (!Matches(it->msg, filter, min, max)) continue;
        *out = it->msg;
        if (remove) {
            // The key state advances with the messages removed, not with the keyboard.
            // TranslateMessage therefore sees the keys as they were recorded with this message,
            // even if Shift has been let go since. A peek that leaves the message leaves the state
            // too.
            if (it->input) queue.keys = it->keys;
            queue.posted.erase(it);
        }
        return Retrieve::kMessage;
    }
    // Quitting is a flag, not a list entry, so matching posted messages come out before it, and no
    // filter holds it back.
    if (queue.quit) {
        *out = MSG{nullptr, WM_QUIT, WPARAM(queue.quit_code), 0, DWORD(nt::ClockNs() / 1'000'000), D().cursor};
        if (remove) queue.quit = false;
        return Retrieve::kQuit;
    }
    const uint64_t now = nt::ClockNs();
    *next_due = nt::kNoDeadline;
    for (auto& timer : queue.timers) {
        MSG msg{timer.hwnd, WM_TIMER, timer.id, reinterpret_cast<LPARAM>(timer.proc), DWORD(now / 1'000'000),
                D().cursor};
        if (!Matches(msg, filter, min, max)) continue;
        if (timer.due_ns > now) {
            *next_due = std::min(*next_due, timer.due_ns);
            continue;
        }
        *out = msg;
        // Counted from now, not from the old deadline, so missed ticks merge into one: a 50 ms
        // timer due at 100 and retrieved at 130 is next due at 180.
        if (remove) timer.due_ns = now + timer.period_ns;
        return Retrieve::kMessage;
    }
    return Retrieve::kNothing;
}

// The engine of GetMessage and PeekMessage.
Retrieve RetrieveMessage(MSG* out, HWND filter, UINT min, UINT max, bool remove, bool wait) {
    auto queue = CurrentQueue();
    for (;;) {
        while (ServeOneSent(*queue)) {}
        // TakeLocked sets next_due only when it gets as far as the timers, which it has whenever
        // it returns kNothing. The wait below is reached only in that case.
        uint64_t seen, next_due;
        {
            std::lock_guard guard(D().lock);
            // A message may have been sent after the serving loop ended and before the lock was
            // taken. Going round again keeps sent messages ahead of posted ones.
            if (!queue->incoming.empty()) continue;
            const Retrieve got = TakeLocked(*queue, out, filter, min, max, remove, &next_due);
            if (got != Retrieve::kNothing || !wait) return got;
            // Read under the same lock that found the queue empty, so a signal raised between
            // releasing the lock and starting the wait differs from this value.
            seen = queue->signal;
            queue->waiting = true;
            Changed(D());
        }
        WaitForQueue(*queue, seen, next_due);
        std::lock_guard guard(D().lock);
        queue->waiting = false;
    }
}

LRESULT SendAcrossThreads(const std::shared_ptr<ThreadQueue>& target, HWND hwnd, UINT message, WPARAM wparam,
                          LPARAM lparam) {
    auto self = CurrentQueue();
    auto sent = std::make_shared<SentMessage>(SentMessage{hwnd, message, wparam, lparam, 0, false, self});
    {
        std::lock_guard guard(D().lock);
        if (target->ended) return 0;
        target->incoming.push_back(sent);
        ++target->signal;
        if (target->waiting) {
            // Cleared here by the sender, so the queue stops counting as waiting as soon as it has
            // work, before its thread has woken.
            target->waiting = false;
            Changed(D());
        }
    }
    WakeQueue(*target);
    // Messages sent to this thread meanwhile are served, so two threads
    // that send to each other both go on.
    for (;;) {
        while (ServeOneSent(*self)) {}
        uint64_t seen;
        {
            std::lock_guard guard(D().lock);
            // Checked before the incoming list, so a finished send returns even while other sent
            // messages wait. Posted messages and timers are not retrieved in this loop.
            if (sent->done) return sent->result;
            if (!self->incoming.empty()) continue;
            seen = self->signal;
        }
        WaitForQueue(*self, seen, nt::kNoDeadline);
    }
}

}  // namespace

// Delivers in order, but only the calling thread's messages have been handled on return. Those for
// other threads are queued without waiting, and are dropped if the thread has ended or the window
// is gone.
void DeliverActivation(const ActivationMessages& messages) {
    const ULONG self = nt::CurrentThread().Id;
    for (const ActivationMessage& m : messages) {
        if (m.thread_id == self) {
            CallWindowOf(m.hwnd, m.message, m.wparam, m.lparam);
            continue;
        }
        std::shared_ptr<ThreadQueue> target;
        {
            std::lock_guard guard(D().lock);
            target = QueueOfThread(D(), m.thread_id);
            if (!target || target->ended || !WindowOf(D(), m.hwnd)) continue;
            target->incoming.push_back(
                std::make_shared<SentMessage>(SentMessage{m.hwnd, m.message, m.wparam, m.lparam, 0, false, nullptr}));
            ++target->signal;
            if (target->waiting) {
                target->waiting = false;
                Changed(D());
            }
        }
        WakeQueue(*target);
    }
}

// Looks the window up at the time of the call, since it may have been destroyed after the message
// was sent. Only the thread that owns the window runs its procedure; otherwise the answer is 0.
LRESULT CallWindowOf(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    WNDPROC proc;
    {
        std::lock_guard guard(D().lock);
        auto window = WindowOf(D(), hwnd);
        if (!window || window->thread_id != nt::CurrentThread().Id) return 0;
        proc = window->proc;
    }
    return proc ? proc(hwnd, message, wparam, lparam) : 0;
}

// Returns true once closed() holds and false when the thread is quitting. closed() is called with
// the desktop lock held.
bool RunModalLoop(const std::function<bool()>& closed) {
    auto queue = CurrentQueue();
    for (;;) {
        uint64_t seen, next_due = nt::kNoDeadline;
        {
            std::lock_guard guard(D().lock);
            if (closed()) return true;
            // Read before the retrieval below, so a signal raised after that finds nothing still
            // differs from this value at the wait.
            seen = queue->signal;
        }
        MSG msg;
        const Retrieve got = RetrieveMessage(&msg, nullptr, 0, 0, true, false);
        if (got == Retrieve::kQuit || (got == Retrieve::kMessage && msg.message == WM_QUIT)) {
            // The retrieval consumed the quit, so it is raised again with the same code for the
            // loop outside this one to end as well.
            PostQuitMessage(int(msg.wParam));
            return false;
        }
        if (got == Retrieve::kMessage) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
            continue;
        }
        {
            std::lock_guard guard(D().lock);
            // Asked again because the retrieval may have served sent messages that closed the loop
            // without returning any message.
            if (closed()) return true;
            const uint64_t now = nt::ClockNs();
            // An overdue timer counts as due now: due at 100 with the clock at 130 gives 130, so
            // the wait doesn't outlast it.
            for (auto& timer : queue->timers) next_due = std::min(next_due, std::max(timer.due_ns, now));
            queue->waiting = true;
            Changed(D());
        }
        WaitForQueue(*queue, seen, next_due);
        std::lock_guard guard(D().lock);
        queue->waiting = false;
    }
}

}  // namespace sim::win32

using namespace sim::win32;

extern "C" {

BOOL WINAPI PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    CallingProcess("PostMessageW");
    if (!hWnd) return PostThreadMessageW(GetCurrentThreadId(), Msg, wParam, lParam);
    std::shared_ptr<ThreadQueue> queue;
    {
        std::lock_guard guard(D().lock);
        auto window = WindowOf(D(), hWnd);
        if (!window) return Fail(ERROR_INVALID_WINDOW_HANDLE);
        queue = QueueOfThread(D(), window->thread_id);
        if (!queue) return Fail(ERROR_INVALID_WINDOW_HANDLE);
        PostLocked(D(), *queue, hWnd, Msg, wParam, lParam);
    }
    // The shared pointer keeps the queue alive after the lock is released.
    WakeQueue(*queue);
    return TRUE;
}

BOOL WINAPI PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
    CallingProcess("PostThreadMessageW");
    // Called only for its effect: the calling thread gets a queue if it had none, so posting to
    // itself works before its first retrieval.
    if (idThread == GetCurrentThreadId()) CurrentQueue();
    std::shared_ptr<ThreadQueue> queue;
    {
        std::lock_guard guard(D().lock);
        queue = QueueOfThread(D(), idThread);
        if (!queue) return Fail(ERROR_INVALID_THREAD_ID);  // a thread without a queue, or no thread
        PostLocked(D(), *queue, nullptr, Msg, wParam, lParam);
    }
    WakeQueue(*queue);
    return TRUE;
}

LRESULT WINAPI SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    CallingProcess("SendMessageW");
    std::shared_ptr<ThreadQueue> target;
    {
        std::lock_guard guard(D().lock);
        auto window = WindowOf(D(), hWnd);
        if (!window) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        if (window->thread_id != sim::nt::CurrentThread().Id) {
            target = QueueOfThread(D(), window->thread_id);
            if (!target) return 0;
        }
    }
    // No target means the window belongs to this thread: the procedure is called directly, ahead
    // of anything queued.
    if (!target) return CallWindowOf(hWnd, Msg, wParam, lParam);
    return SendAcrossThreads(target, hWnd, Msg, wParam, lParam);
}

BOOL WINAPI GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
    CallingProcess("GetMessageW");
    if (!lpMsg) return Fail(ERROR_INVALID_PARAMETER);
    if (hWnd && hWnd != kThreadMessagesOnly && !IsWindow(hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        // The third answer of GetMessage: it is nonzero, so a caller's loop that tests only for
        // zero would run on.
        return -1;
    }
    RetrieveMessage(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, true, true);
    return lpMsg->message == WM_QUIT ? FALSE : TRUE;  // PostQuitMessage's, or one posted
}

BOOL WINAPI PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
    CallingProcess("PeekMessageW");
    if (!lpMsg) return Fail(ERROR_INVALID_PARAMETER);
    const bool remove = (wRemoveMsg & PM_REMOVE) != 0;
    return RetrieveMessage(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, remove, false) != Retrieve::kNothing;
}

BOOL WINAPI WaitMessage(void) {
    CallingProcess("WaitMessage");
    MSG msg;
    // Nothing is removed, so the message or due timer that ended the wait is still there for the
    // next retrieval.
    RetrieveMessage(&msg, nullptr, 0, 0, false, true);
    return TRUE;
}

BOOL WINAPI TranslateMessage(const MSG* lpMsg) {
    if (!lpMsg || (lpMsg->message != WM_KEYDOWN && lpMsg->message != WM_SYSKEYDOWN)) return FALSE;
    auto queue = CurrentQueue();
    const WCHAR character = CharacterOf(UINT(lpMsg->wParam), queue->keys);
    if (!character) return FALSE;
    {
        std::lock_guard guard(D().lock);
        // The character comes next, before anything posted after the key.
        PostLocked(D(), *queue, lpMsg->hwnd, lpMsg->message == WM_KEYDOWN ? WM_CHAR : WM_SYSCHAR, character,
                   lpMsg->lParam, &queue->keys, true);
    }
    return TRUE;
}

LRESULT WINAPI DispatchMessageW(const MSG* lpMsg) {
    if (!lpMsg || !lpMsg->hwnd) return 0;
    // TakeLocked put the timer's procedure in lParam; it is called in place of the window's.
    if (lpMsg->message == WM_TIMER && lpMsg->lParam) {
        reinterpret_cast<TIMERPROC>(lpMsg->lParam)(lpMsg->hwnd, WM_TIMER, lpMsg->wParam, lpMsg->time);
        return 0;
    }
    return CallWindowOf(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

VOID WINAPI PostQuitMessage(int nExitCode) {
    auto queue = CurrentQueue();
    std::lock_guard guard(D().lock);
    // No wake is needed, as the queue is the caller's own. A second call replaces the exit code.
    queue->quit = true;
    queue->quit_code = nExitCode;
    ++queue->signal;
}

LRESULT WINAPI DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    switch (Msg) {
    case WM_NCCREATE: return TRUE;
    case WM_CLOSE: DestroyWindow(hWnd); return 0;
    case WM_QUERYENDSESSION: return TRUE;
    case WM_ERASEBKGND: return 1;
    case WM_SYSCOMMAND:
        // The low four bits are not part of the command: 0xF063 masks to 0xF060, SC_CLOSE.
        if ((wParam & 0xFFF0) == SC_CLOSE) SendMessageW(hWnd, WM_CLOSE, 0, 0);
        return 0;
    case WM_SETTEXT: {
        std::lock_guard guard(D().lock);
        auto window = WindowOf(D(), hWnd);
        if (!window) return FALSE;
        const auto* text = reinterpret_cast<LPCWSTR>(lParam);
        window->title = text ? text : u"";
        Changed(D());
        return TRUE;
    }
    case WM_GETTEXT: return GetWindowTextW(hWnd, reinterpret_cast<LPWSTR>(lParam), int(wParam));
    case WM_GETTEXTLENGTH: return GetWindowTextLengthW(hWnd);
    case WM_WINDOWPOSCHANGED: {
        const auto* pos = reinterpret_cast<const WINDOWPOS*>(lParam);
        if (!pos) return 0;
        // WM_MOVE and WM_SIZE come from here, so a procedure that keeps WM_WINDOWPOSCHANGED to
        // itself gets neither from this path. With SWP_NOMOVE and 640 by 480, only WM_SIZE is
        // sent, with lParam 0x01E00280.
        if (!(pos->flags & SWP_NOMOVE)) SendMessageW(hWnd, WM_MOVE, 0, MAKELPARAM(pos->x, pos->y));
        if (!(pos->flags & SWP_NOSIZE)) SendMessageW(hWnd, WM_SIZE, SIZE_RESTORED, MAKELPARAM(pos->cx, pos->cy));
        return 0;
    }
    default: return 0;
    }
}

// Calls the given procedure directly, without the window lookup or thread check of CallWindowOf.
LRESULT WINAPI CallWindowProcW(WNDPROC lpPrevWndFunc, HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    return lpPrevWndFunc ? lpPrevWndFunc(hWnd, Msg, wParam, lParam) : 0;
}

}  // extern "C"
