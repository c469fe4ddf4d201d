#pragma once
// The clock part's copies of the settings and its measurement state (kept in
// the card object). CardApplyClockSettings copies the settings from the
// card's TCardConfig; SyncBusClock is bounded to a source id there.
#include "shared/card_config.h"
#include "wdm.h"

// One measurement of a clock source with the card's counters.
struct ClockMeasureRecord {
    ULONG Value;        // measured frequency, Hz; 0 when the counter showed no signal
    LONGLONG Deadline;  // system time (100 ns) after which a missing result means no signal
};

// The supervision work item's place in its round over the six sources.
struct ClockSupervisionIndex {
    ULONG Source;  // index of the source under measurement, 0..5
    ULONG Phase;
    ULONG Ticks;
};

struct CardClock {
    TBool32 SyncBusMaster;
    ULONG SyncBusClock;  // id of the source that drives the sync bus, always below kClockSourceCount
    TClockMode ClockMode;
    ULONG RestrictedRateMin;
    ULONG RestrictedRateMax;
    ULONG DefaultRate;
    TBool32 KeepLastRate;
    TBool32 AllowRateConflict;
    ULONG LastEvaluation;  // what ClockReportStatus answered at the last ClockEvaluateSources
    ULONG CurrentRate;     // the last rate the domain was switched to, Hz
    ULONG SerialBusReady;  // what the last bus start-up (ClockWaitStable) answered
    // The ASIO device context that owns the card's synchronous start (a card
    // in _Synchron mode that one context has wholly), or none.
    PVOID SyncStartOwner;

    ClockMeasureRecord Measured[kClockSourceCount];
    ClockSupervisionIndex Supervision;
};
