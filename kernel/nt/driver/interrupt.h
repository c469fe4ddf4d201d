#pragma once
// The card's interrupt, its deferred procedure and the card lock.
//
// Each interrupt tells the driver that the DMA engine moved to the other
// half of its double buffer. CardIsr counts these switches and queues the
// card's DPC (DeviceHeader::CardDpc, context the physical device object,
// second argument the instance); CardDpc serves at most two passes under
// the card lock, whatever the backlog, keeping BufferHalf on the parity of
// the switches counted.
//
// Contract: CardIsr runs at the card's device IRQL and touches only the
// status register and the counters; CardDpc at DISPATCH_LEVEL. The instance
// list the ISR checks its context against changes only while the instance's
// interrupt is disconnected.
#include "wdm.h"

struct CardObject;

// Service routine; the context is the CardInstance.
BOOLEAN NTAPI CardIsr(PKINTERRUPT interrupt, PVOID context);
// Deferred procedure: deferred context the physical device object, second
// argument the CardInstance.
VOID NTAPI CardDpc(PKDPC dpc, PVOID deferred_context, PVOID argument1, PVOID argument2);

// The card lock (the card's spin cell): raises to DISPATCH_LEVEL and spins
// until the cell is free; the release restores the IRQL the holder had.
// Callers run at or below DISPATCH_LEVEL and never wait while holding it.
// A card without a cell (partly built) takes nothing.
void CardLockAcquire(CardObject* card);
void CardLockRelease(CardObject* card);
