#pragma once
// The card's interrupt bookkeeping and its spin cell (kept in the card
// object). The interrupt routine, the card's deferred procedure and the
// periodic timer own these fields; everything that two of them share is
// changed with interlocked operations.
#include "wdm.h"

// The card spin cell: an interlocked word taken at DISPATCH_LEVEL, with the
// previous IRQL kept in it. The innermost lock of the driver: nothing is
// waited for while it is held. CardLockAcquire / CardLockRelease
// (nt/interrupt.h) take and release it.
struct CardSpinCell {
    volatile LONG Word;  // 0 free, 1 held
    KIRQL SavedIrql;     // the holder's IRQL before it raised
};
static_assert(sizeof(CardSpinCell) == 8, "the card spin cell is one 8-byte block");

struct CardIrq {
    // The DMA engine delivers block interrupts while DmaControlReg bit 1 is
    // set; the start-marker flag is CardDma::FirstInterrupt.
    volatile LONG BufferHalf;       // 0 or 1: the half the next deferred pass serves
    volatile LONG LastHalfBit;      // status & IrqStatusHalf at the last counted switch
    volatile LONG PendingSwitches;  // counted by the interrupt, not yet taken by the DPC
    volatile LONG InterruptCount;   // interrupts accepted
    volatile LONG RejectedCount;    // interrupts refused for the IrqStatusRefused bits
    volatile LONG OverrunCount;     // halves that passed without an interrupt of their own (same half bit)
    volatile LONG DpcActive;        // deferred-procedure runs inside the card's body (0 or 1)
    volatile LONG DpcCollisions;    // runs that found another inside and backed out
    volatile LONG DpcPasses;        // deferred passes run since the card was made
    volatile LONG ServedHalves;     // halves the engine completed, counted as the passes take them
    volatile LONG TimerHolds;       // holds keeping the card out of the periodic timer; 0 runs
    volatile LONG TimerTicks;       // periodic-timer ticks served for this card
};
