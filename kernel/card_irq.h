#pragma once
// The card's interrupt bookkeeping and its spin cell (kept in the card
// object).
#include "wdm.h"

// The card spin cell: an interlocked word taken at DISPATCH_LEVEL, with the
// previous IRQL kept in it. The innermost lock of the driver.
struct CardSpinCell {
    volatile LONG Word;
    KIRQL SavedIrql;
};

struct CardIrq {
    // TODO: the interrupt and deferred-procedure machinery completes this
    // record (DmaIntEnabled, IntSynced, BufferHalf, PendingSwitches, counts).
    volatile LONG InterruptCount;
};
