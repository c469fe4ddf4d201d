#pragma once
// Kernel timers: dispatcher objects signalled at their due time, which
// queue their DPC when they expire; periodic timers re-arm themselves.
#include "../ntdef.h"
#include "dispatcher.h"
#include "dpc.h"

typedef enum _TIMER_TYPE { NotificationTimer = 0, SynchronizationTimer = 1 } TIMER_TYPE;

typedef struct _KTIMER {
    DISPATCHER_HEADER Header;
    ULARGE_INTEGER DueTime;  // interrupt time (100-ns units) of the next expiry while set
    LIST_ENTRY TimerListEntry;
    struct _KDPC* Dpc;
    LONG Period;  // milliseconds; 0 for a one-shot timer
} KTIMER, *PKTIMER, *PRKTIMER;

extern "C" {
VOID NTAPI KeInitializeTimer(PKTIMER Timer);  // a notification timer
VOID NTAPI KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type);
// DueTime: negative is relative, positive an absolute system time, both in
// 100-ns units. Setting a set timer moves it; the result tells whether it
// was set. Setting clears the timer's signal state. At most DISPATCH_LEVEL.
BOOLEAN NTAPI KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc);
BOOLEAN NTAPI KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc);
// TRUE when the timer was set. A DPC it queued already stays queued.
BOOLEAN NTAPI KeCancelTimer(PKTIMER Timer);
BOOLEAN NTAPI KeReadStateTimer(PKTIMER Timer);

// Requests (SetResolution TRUE) or withdraws a request for a finer system
// timer resolution, in 100-ns units; returns the resolution now in force.
ULONG NTAPI ExSetTimerResolution(ULONG DesiredTime, BOOLEAN SetResolution);
}
