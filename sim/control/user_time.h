#pragma once
// Test view of the multimedia timer periods programs asked for.
#include <cstdint>

namespace sim {

// timeBeginPeriod calls not yet ended, over all periods.
uint32_t TimerPeriodsActive();
// The finest period (1..16 ms) with a begin outstanding, 0 for none.
uint32_t TimerPeriodFinest();
void ResetTimerPeriods();
// A machine without a high-resolution counter: QueryPerformanceCounter and
// QueryPerformanceFrequency fail while this is false (default true).
void SetPerformanceCounterPresent(bool present);

}  // namespace sim
