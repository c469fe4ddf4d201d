#pragma once
// Time: one clock behind the performance counter (10 MHz), the system time
// (100-ns units since 1601), the interrupt time and the tick count.
#include "../ntdef.h"

extern "C" {
LARGE_INTEGER NTAPI KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency);
VOID NTAPI KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
VOID NTAPI KeQueryTickCount(PLARGE_INTEGER TickCount);
ULONG NTAPI KeQueryTimeIncrement(void);
ULONGLONG NTAPI KeQueryInterruptTime(void);
}
