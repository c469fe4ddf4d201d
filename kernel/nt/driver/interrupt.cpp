// The card's interrupt service routine, its deferred procedure and the card
// lock.
#include "nt/driver/interrupt.h"

#include "card/card.h"
#include "channel/channel.h"
#include "channel/stream.h"
#include "channel/wdm_transfer.h"
#include "dma/dma.h"
#include "nt/asio/asio_notify.h"
#include "nt/driver/card_instance.h"
#include "nt/driver/driver_globals.h"

namespace {

// An instance of the driver's instance list, or null. The list does not
// change under a connected interrupt (unlinking waits for disconnection).
CardInstance* KnownInstance(PVOID context) {
    if (!context || !g_DriverGlobals) return nullptr;
    for (CardInstance* instance = g_DriverGlobals->CardInstances; instance; instance = instance->Next)
        if (instance == context) return instance;
    return nullptr;
}

bool BlockInterruptsEnabled(const CardObject* card) {
    const volatile ULONG* shadow = &card->Registers[DmaControlReg].Value;
    return (*shadow & DmaControlIrqEnable) != 0;
}

// One pass over the half the DMA engine left: the position snapshot, then
// the ASIO clients and the WDM streams, all under the card lock.
void ServeHalf(CardObject* card) {
    CardLockAcquire(card);
    DmaTransport* transport = card->Transport;
    if (transport) {
        transport->SnapshotInProgress = 1;
        transport->SnapshotValid = 0;
        transport->AdvanceValid = 0;
        if (transport->State != TransportRunning) {
            transport->SnapshotPosition = 0;
            transport->Advance = 0;
            InterlockedExchange(&card->Dma.HardwarePosition, 0);
        } else {
            const LONG half = card->Irq.BufferHalf;
            InterlockedExchange(&card->Dma.HardwarePosition,
                                LONG(card->Dma.BlockCount / 2 * ULONG(half) * DmaSamplesPerBlock));
            ULONG advance = 0;
            TransportSnapshotPosition(transport, DirectionOutput, &advance);
        }
    }
    AsioBufferSwitchNotify(card);
    CardServiceWdmStreams(card);
    if (transport) {
        transport->SnapshotInProgress = 0;
        transport->LastPassPosition = transport->SnapshotPosition;
    }
    CardLockRelease(card);
}

}  // namespace

BOOLEAN NTAPI CardIsr(PKINTERRUPT interrupt, PVOID context) {
    UNREFERENCED_PARAMETER(interrupt);
    CardInstance* instance = KnownInstance(context);
    CardObject* card = instance ? instance->Card : nullptr;
    if (!card) return FALSE;
    CardIrq& irq = card->Irq;

    // A card that left the bus reads all ones; another device on a shared
    // line leaves bits this card never sets.
    const ULONG status = CardReadReg(card, StatusReg);
    if (status & IrqStatusRefused) {
        InterlockedIncrement(&irq.RejectedCount);
        return FALSE;
    }
    const bool synced = card->Dma.FirstInterrupt != 0;
    const bool block = (status & IrqStatusBlock) != 0;
    const bool start_marker = (status & IrqStatusStartMarker) != 0;
    if (!(BlockInterruptsEnabled(card) && block) && !(!synced && start_marker)) return FALSE;
    InterlockedIncrement(&irq.InterruptCount);

    if (!synced && start_marker) {
        // The engine starts in half 1's wake: the first half it completes is 0.
        InterlockedExchange(&irq.BufferHalf, 1);
        InterlockedExchange(&card->Dma.FirstInterrupt, 1);
        InterlockedExchange(&irq.PendingSwitches, 0);
        InterlockedExchange(&irq.LastHalfBit, LONG(IrqStatusHalf));
    }
    if (block && card->Dma.FirstInterrupt) {
        // Reading the status cleared the block cause, so at least one half
        // completed since the last read. The card tells only the half it
        // completed last: the other half than before is an odd gap (one
        // half, the least that fits), the same half an even one (two: a half
        // passed without an interrupt of its own). Both are counted, so the
        // position shows every half the engine completed.
        const LONG half_bit = LONG(status & IrqStatusHalf);
        LONG halves = 1;
        if (half_bit == irq.LastHalfBit) {
            InterlockedIncrement(&irq.OverrunCount);
            halves = 2;
        }
        InterlockedExchange(&irq.LastHalfBit, half_bit);
        InterlockedExchangeAdd(&irq.PendingSwitches, halves);
        KeInsertQueueDpc(&instance->CardDpc, nullptr, instance);
    }
    return TRUE;
}

VOID NTAPI CardDpc(PKDPC dpc, PVOID deferred_context, PVOID argument1, PVOID argument2) {
    UNREFERENCED_PARAMETER(dpc);
    UNREFERENCED_PARAMETER(deferred_context);
    UNREFERENCED_PARAMETER(argument1);
    auto instance = static_cast<CardInstance*>(argument2);
    CardObject* card = instance ? instance->Card : nullptr;
    if (!card) return;
    CardIrq& irq = card->Irq;

    if (InterlockedIncrement(&irq.DpcActive) != 1) {
        InterlockedIncrement(&irq.DpcCollisions);
        InterlockedDecrement(&irq.DpcActive);
        return;
    }
    const LONG switches = InterlockedExchange(&irq.PendingSwitches, 0);
    if (switches > 0) {
        // Serving an odd backlog once and an even one twice leaves BufferHalf
        // where serving every switch would have.
        const LONG passes = (switches & 1) ? 1 : 2;
        for (LONG pass = 0; pass < passes; ++pass) {
            // The first pass stands for every half of the backlog but the
            // last, so positions counted from it show the halves skipped.
            InterlockedExchangeAdd(&irq.ServedHalves, pass == 0 ? switches - passes + 1 : 1);
            if (card->Dma.Adapter && card->Started) ServeHalf(card);
            InterlockedExchange(&irq.BufferHalf, (irq.BufferHalf - 1) & 1);
            InterlockedIncrement(&irq.DpcPasses);
        }
    }
    InterlockedDecrement(&irq.DpcActive);
}

void CardLockAcquire(CardObject* card) {
    if (!card || !card->CardLock) return;
    CardSpinCell* cell = card->CardLock;
    KIRQL previous;
    KeRaiseIrql(DISPATCH_LEVEL, &previous);
    for (;;) {
        if (InterlockedCompareExchange(&cell->Word, 1, 0) == 0) break;
        while (cell->Word != 0) YieldProcessor();
    }
    cell->SavedIrql = previous;
}

void CardLockRelease(CardObject* card) {
    if (!card || !card->CardLock) return;
    CardSpinCell* cell = card->CardLock;
    if (cell->Word != 1) KeBugCheckEx(SPIN_LOCK_NOT_OWNED, ULONG_PTR(cell), 0, 0, 0);
    const KIRQL previous = cell->SavedIrql;
    InterlockedExchange(&cell->Word, 0);
    KeLowerIrql(previous);
}
