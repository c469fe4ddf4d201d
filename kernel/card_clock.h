#pragma once
// The clock part's copies of the settings and rates (kept in the card
// object).
#include "shared/card_config.h"
#include "wdm.h"

struct CardClock {
    // TODO: the clock part completes this record (sync-bus master and clock,
    // clock mode, rate settings, current rate).
    ULONG CurrentRate;
};
