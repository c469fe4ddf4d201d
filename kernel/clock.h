#pragma once
// Clock sources and the clock domain of a card.
// TODO: completed with the clock part (names, rate lists and limits, lock
// state, measurement, set-rate and poll routines); this holds what the
// settings record sets so far.
#include "card.h"

enum ClockSourceId : ULONG {
    ClockInternal = 0,
    ClockWordClock = 1,
    ClockMadi1 = 2,
    ClockMadi2 = 3,
    ClockSyncBus = 4,
    ClockTdmBus = 5,
};

// Words of a source's detail block with a meaning of their own.
enum : ULONG {
    DetailWcTerm = 2,  // word-clock source: input terminated
    DetailWcMode = 3,  // word-clock source: TWcMode of the output
    ClockDetailWords = 11,
};

struct ClockSource {
    ULONG Kind;  // KindClockSource
    ULONG Id;
    CardObject* Card;
    ULONG FollowsDefault;  // the source takes the default rate when settings are applied
    ULONG Internal;
    TBool32 Synced;        // the source's ClkSrcCfg entry
    ULONG Changed;         // Synced changed at the last apply
    ULONG Detail[ClockDetailWords];
};

struct ClockDomain {
    ULONG Kind;  // KindClockDomain
    ULONG Id;
    CardObject* Card;
};
