// The multimedia timer: each timer has a thread of its own in the caller's
// process that runs its callback once or periodically, following the
// machine's clock (under the manual clock it waits for the clock to move).
// Killing a timer waits for a callback that is running, so nothing of the
// callback runs after timeKillEvent returns.
#include <map>
#include <mutex>
#include <thread>

#include "control/process.h"
#include "km/object.h"
#include "mmsystem.h"
#include "nt/dispatcher.h"
#include "nt/process.h"
#include "nt/time.h"
#include "user_mode.h"

namespace {

struct MmTimer {
    UINT id;
    PEPROCESS process;  // referenced until the thread ends
    uint64_t period_ns;
    bool periodic;
    LPTIMECALLBACK callback;
    DWORD_PTR user;
    bool killed = false;  // guarded by the dispatcher lock
    std::condition_variable wake;
    std::thread thread;
};

std::mutex& TimersLock() {
    static auto* lock = new std::mutex;
    return *lock;
}
std::map<UINT, std::shared_ptr<MmTimer>>& Timers() {
    static auto* timers = new std::map<UINT, std::shared_ptr<MmTimer>>;
    return *timers;
}
UINT g_next_id = 1;

void Run(std::shared_ptr<MmTimer> timer) {
    uint64_t due = sim::nt::ClockNs() + timer->period_ns;
    for (;;) {
        {
            std::unique_lock guard(sim::nt::DispatcherLock());
            sim::nt::WaitOnDispatcher(
                guard, timer->wake, due, [&] { return timer->killed; }, sim::nt::ManualDeadline::kAwaitClock);
            if (timer->killed) break;
        }
        {
            sim::ProcessScope scope(timer->process);
            timer->callback(timer->id, 0, timer->user, 0, 0);
        }
        if (!timer->periodic) break;
        // A late callback is not made up for: the next one follows a period on.
        due = std::max(due + timer->period_ns, sim::nt::ClockNs());
    }
    ObDereferenceObject(timer->process);
}

// Stops the timer; joins its thread unless called on it.
void Kill(const std::shared_ptr<MmTimer>& timer) {
    {
        std::lock_guard guard(sim::nt::DispatcherLock());
        timer->killed = true;
        timer->wake.notify_all();
    }
    if (timer->thread.get_id() == std::this_thread::get_id())
        timer->thread.detach();
    else if (timer->thread.joinable())
        timer->thread.join();
}

void ProcessEnds(PEPROCESS process) {
    std::vector<std::shared_ptr<MmTimer>> ending;
    {
        std::lock_guard guard(TimersLock());
        for (auto it = Timers().begin(); it != Timers().end();) {
            if (it->second->process == process) {
                ending.push_back(it->second);
                it = Timers().erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& timer : ending) Kill(timer);
}
[[maybe_unused]] const bool kEndHookAdded = sim::nt::AddProcessEndHook(ProcessEnds);

}  // namespace

extern "C" {

MMRESULT WINAPI timeSetEvent(UINT uDelay, UINT uResolution, LPTIMECALLBACK lpTimeProc, DWORD_PTR dwUser, UINT fuEvent) {
    (void)uResolution;  // the machine's clock has no coarser resolution
    PEPROCESS process = sim::win32::CallingProcess("timeSetEvent");
    // TODO: the event forms (TIME_CALLBACK_EVENT_SET, _PULSE) when a program uses them.
    if (!lpTimeProc || uDelay == 0 || (fuEvent & (TIME_CALLBACK_EVENT_SET | TIME_CALLBACK_EVENT_PULSE)) ||
        (fuEvent & ~UINT(TIME_PERIODIC | TIME_KILL_SYNCHRONOUS)))
        return 0;
    auto timer = std::make_shared<MmTimer>();
    timer->process = process;
    timer->period_ns = uint64_t(uDelay) * 1'000'000;
    timer->periodic = (fuEvent & TIME_PERIODIC) != 0;
    timer->callback = lpTimeProc;
    timer->user = dwUser;
    ObReferenceObject(process);
    std::lock_guard guard(TimersLock());
    do timer->id = g_next_id++;
    while (timer->id == 0 || Timers().count(timer->id));
    Timers()[timer->id] = timer;
    timer->thread = std::thread(Run, timer);
    return timer->id;
}

MMRESULT WINAPI timeKillEvent(UINT uTimerID) {
    sim::win32::CallingProcess("timeKillEvent");
    std::shared_ptr<MmTimer> timer;
    {
        std::lock_guard guard(TimersLock());
        auto it = Timers().find(uTimerID);
        if (it == Timers().end()) return MMSYSERR_INVALPARAM;
        timer = it->second;
        Timers().erase(it);
    }
    Kill(timer);
    return TIMERR_NOERROR;
}

}  // extern "C"
