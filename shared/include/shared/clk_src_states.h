#pragma once
// TClkSrcStates: the clock-state record of a card (reply of card property 8,
// pid_ClkSrc_GetStates), read by the control panel's clock views. A wire
// format shared by the driver and the panel: little-endian, 912 bytes.
#include <cstddef>
#include <cstdint>

#include "shared/card_config.h"

constexpr int kClkSrcStateEntries = 16;  // entries 6 to 15 are not written
constexpr int kClkSrcDetailWords = 11;

// One clock source's state.
struct ClkSrcStateEntry {
    uint32_t Locked;  // 1 when locked
    uint32_t Rate;    // the measured rate when locked, else 0
    uint32_t Info;    // the requested rate
    // [0] measuring method (1 frequency, 2 period counter); [1] read marker;
    // word clock: [2] WcTerm, [3] WcMode; MADI inputs: [7] receiver lock,
    // [8] second receiver bit, [9] channels per frame, [10] frame class.
    uint32_t Detail[kClkSrcDetailWords];
};
static_assert(sizeof(ClkSrcStateEntry) == 56);
static_assert(offsetof(ClkSrcStateEntry, Locked) == 0);
static_assert(offsetof(ClkSrcStateEntry, Rate) == 4);
static_assert(offsetof(ClkSrcStateEntry, Info) == 8);
static_assert(offsetof(ClkSrcStateEntry, Detail) == 12);
static_assert(offsetof(ClkSrcStateEntry, Detail[7]) == 40);
static_assert(offsetof(ClkSrcStateEntry, Detail[10]) == 52);

struct TClkSrcStates {
    TClockMode Cm;     // hardware clock mode: _cm384, _cm192, _cm96 or _cm48
    uint32_t Current;  // id of the domain's current source
    TBool32 SyncBusMaster;
    uint32_t SyncBusClock;
    ClkSrcStateEntry States[kClkSrcStateEntries];  // by source id
};
static_assert(sizeof(TClkSrcStates) == 912);
static_assert(offsetof(TClkSrcStates, Cm) == 0);
static_assert(offsetof(TClkSrcStates, Current) == 4);
static_assert(offsetof(TClkSrcStates, SyncBusMaster) == 8);
static_assert(offsetof(TClkSrcStates, SyncBusClock) == 12);
static_assert(offsetof(TClkSrcStates, States) == 16);
static_assert(offsetof(TClkSrcStates, States[1]) == 72);
static_assert(offsetof(TClkSrcStates, States[15]) == 856);
