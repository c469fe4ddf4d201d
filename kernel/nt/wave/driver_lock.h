#pragma once
// The driver mutex for the scope of a wave filter's or stream's work that
// reads or changes the pairs' clocks and channels. PASSIVE_LEVEL.
#include "nt/driver/driver_globals.h"

class DriverMutexScope {
public:
    DriverMutexScope() {
        if (g_DriverGlobals)
            KeWaitForSingleObject(&g_DriverGlobals->DriverMutex, Executive, KernelMode, FALSE, nullptr);
    }
    ~DriverMutexScope() {
        if (g_DriverGlobals) KeReleaseMutex(&g_DriverGlobals->DriverMutex, FALSE);
    }
    DriverMutexScope(const DriverMutexScope&) = delete;
    DriverMutexScope& operator=(const DriverMutexScope&) = delete;
};
