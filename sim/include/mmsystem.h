#pragma once
// The multimedia timer services: the millisecond clock (the machine's one
// clock) and timer periods, which only count here (the clock has no
// coarser resolution to raise).
#include "windows.h"

typedef UINT MMRESULT;
#define TIMERR_NOERROR 0
#define TIMERR_NOCANDO 97

typedef struct timecaps_tag {
    UINT wPeriodMin;
    UINT wPeriodMax;
} TIMECAPS, *LPTIMECAPS;
static_assert(sizeof(TIMECAPS) == 8);

extern "C" {
DWORD WINAPI timeGetTime(void);
MMRESULT WINAPI timeGetDevCaps(LPTIMECAPS ptc, UINT cbtc);
// Periods from 1 ms up to wPeriodMax; each begin wants its end.
MMRESULT WINAPI timeBeginPeriod(UINT uPeriod);
MMRESULT WINAPI timeEndPeriod(UINT uPeriod);
}
