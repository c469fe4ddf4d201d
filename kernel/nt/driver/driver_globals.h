#pragma once
// The driver-wide block and the driver's entry and unload
// (driver_entry.cpp).
#include "os/list.h"
#include "wdm.h"

struct CardInstance;

// The driver's limit: the settings table and every per-card table have
// eight entries.
constexpr ULONG MaxCardNumbers = 8;

struct DriverGlobals {
    ULONG OsMajor, OsMinor, OsBuild;
    UNICODE_STRING ParametersPath;  // the service key's "parameters" key, absolute
    PVOID DriverObject;
    PDEVICE_OBJECT AsioDevice;
    ULONG MinMappingSize;  // "WDMA_MINMAPPINGSIZE"
    KMUTEX DriverMutex;    // outermost lock
    KMUTEX PortMutex;
    KMUTEX StartMutex;
    CardInstance* CardInstances;  // sorted by card number
    ULONG TimerIntervalUs;        // "IRQ_TIMERINTERVAL"
    ListHead* TimerList;          // TimerListItem data: one per card with a connected interrupt

    // The periodic timer (nt/timer.h). The flags and counts are changed with
    // interlocked operations only.
    KTIMER Timer;
    KDPC TimerDpc;                // PeriodicTimerDpc, context: this block
    volatile LONG TimerBusy;      // 1 while a tick runs; 2 for good once unload began
    volatile LONG TimerSkips;     // ticks that found the timer busy
    volatile LONG TimerListLock;  // interlocked flag guarding walks and changes of TimerList
    volatile LONG TimerCards;     // cards keeping the timer running
};

extern DriverGlobals* g_DriverGlobals;

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);
NTSTATUS InitDriverGlobals(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);
void FreeDriverGlobals();
VOID NTAPI DriverUnloadHook(PDRIVER_OBJECT driver);
