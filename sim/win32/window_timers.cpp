// Window timers of a thread: WM_TIMER for a window (or the thread, with a
// timer procedure) made by the thread's queue when nothing else is there.
#include <algorithm>

#include "desktop.h"
#include "nt/time.h"
#include "nt/process.h"
#include "user_mode.h"

using namespace sim::win32;

extern "C" {

UINT_PTR WINAPI SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc) {
    CallingProcess("SetTimer");
    auto queue = CurrentQueue();
    Desktop& desktop = TheDesktop();
    std::lock_guard guard(desktop.lock);
    if (hWnd) {
        auto window = WindowOf(desktop, hWnd);
        if (!window) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        if (window->thread_id != queue->thread_id) {  // timers run in the window's own thread
            SetLastError(ERROR_ACCESS_DENIED);
            return 0;
        }
    }
    const uint64_t period = uint64_t(std::max<UINT>(uElapse, USER_TIMER_MINIMUM)) * 1'000'000;
    const uint64_t due = sim::nt::ClockNs() + period;
    // The same window and id (or, for the thread, the same id) replaces the timer.
    UINT_PTR id = nIDEvent;
    if (!hWnd) {
        auto same = std::find_if(queue->timers.begin(), queue->timers.end(),
                                 [&](const WindowTimer& t) { return !t.hwnd && t.id == nIDEvent; });
        if (!nIDEvent || same == queue->timers.end()) id = queue->next_timer_id++;
    }
    auto it = std::find_if(queue->timers.begin(), queue->timers.end(),
                           [&](const WindowTimer& t) { return t.hwnd == hWnd && t.id == id; });
    if (it != queue->timers.end())
        *it = WindowTimer{hWnd, id, period, due, lpTimerFunc};
    else
        queue->timers.push_back(WindowTimer{hWnd, id, period, due, lpTimerFunc});
    ++queue->signal;
    return hWnd && id == 0 ? 1 : id;
}

BOOL WINAPI KillTimer(HWND hWnd, UINT_PTR uIDEvent) {
    CallingProcess("KillTimer");
    auto queue = CurrentQueue();
    Desktop& desktop = TheDesktop();
    std::lock_guard guard(desktop.lock);
    const size_t removed =
        std::erase_if(queue->timers, [&](const WindowTimer& t) { return t.hwnd == hWnd && t.id == uIDEvent; });
    return removed ? TRUE : sim::win32::Fail(ERROR_INVALID_PARAMETER);
}

}  // extern "C"
