// Time of user mode: the performance counter, the multimedia millisecond
// clock and timer periods, all read from the machine's one clock.
#include <array>
#include <atomic>
#include <mutex>

#include "control/user_time.h"
#include "mmsystem.h"
#include "nt/time.h"
#include "user_mode.h"

namespace {

constexpr UINT kPeriodMin = 1;
constexpr UINT kPeriodMax = 1000000;

std::mutex g_periods_lock;
std::array<uint32_t, 17> g_period_counts{};  // periods 1..16 by value; longer ones in [0]
uint32_t g_periods_active = 0;
std::atomic<bool> g_counter_present{true};

uint32_t& CountOf(UINT period) { return g_period_counts[period < g_period_counts.size() ? period : 0]; }

}  // namespace

namespace sim {

uint32_t TimerPeriodsActive() {
    std::lock_guard guard(g_periods_lock);
    return g_periods_active;
}

uint32_t TimerPeriodFinest() {
    std::lock_guard guard(g_periods_lock);
    for (UINT period = 1; period < g_period_counts.size(); ++period)
        if (g_period_counts[period]) return period;
    return 0;
}

void ResetTimerPeriods() {
    std::lock_guard guard(g_periods_lock);
    g_period_counts = {};
    g_periods_active = 0;
}

void SetPerformanceCounterPresent(bool present) { g_counter_present = present; }

}  // namespace sim

extern "C" {

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount) {
    if (!lpPerformanceCount) return sim::win32::Fail(ERROR_NOACCESS);
    if (!g_counter_present) {
        lpPerformanceCount->QuadPart = 0;
        return sim::win32::Fail(ERROR_INVALID_FUNCTION);
    }
    lpPerformanceCount->QuadPart = LONGLONG(sim::NowNs() / 100);
    return TRUE;
}

BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency) {
    if (!lpFrequency) return sim::win32::Fail(ERROR_NOACCESS);
    if (!g_counter_present) {
        lpFrequency->QuadPart = 0;
        return sim::win32::Fail(ERROR_INVALID_FUNCTION);
    }
    lpFrequency->QuadPart = sim::nt::kPerformanceFrequency;
    return TRUE;
}

// Milliseconds since the machine's time began, wrapping at 2^32.
DWORD WINAPI timeGetTime(void) { return DWORD(sim::NowNs() / 1'000'000); }

MMRESULT WINAPI timeGetDevCaps(LPTIMECAPS ptc, UINT cbtc) {
    if (!ptc || cbtc < sizeof(TIMECAPS)) return TIMERR_NOCANDO;
    ptc->wPeriodMin = kPeriodMin;
    ptc->wPeriodMax = kPeriodMax;
    return TIMERR_NOERROR;
}

MMRESULT WINAPI timeBeginPeriod(UINT uPeriod) {
    if (uPeriod < kPeriodMin || uPeriod > kPeriodMax) return TIMERR_NOCANDO;
    std::lock_guard guard(g_periods_lock);
    ++CountOf(uPeriod);
    ++g_periods_active;
    return TIMERR_NOERROR;
}

// An end without its begin is refused, so the count never goes negative.
MMRESULT WINAPI timeEndPeriod(UINT uPeriod) {
    if (uPeriod < kPeriodMin || uPeriod > kPeriodMax) return TIMERR_NOCANDO;
    std::lock_guard guard(g_periods_lock);
    uint32_t& count = CountOf(uPeriod);
    if (count == 0) return TIMERR_NOCANDO;
    --count;
    --g_periods_active;
    return TIMERR_NOERROR;
}

}  // extern "C"
