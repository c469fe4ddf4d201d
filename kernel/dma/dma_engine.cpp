// The card's DMA engine: counted starts and stops, the ready handshake, and
// the block-count change of a running card.
#include "channel/channel.h"
#include "channel/ring_carry.h"
#include "dma/dma.h"
#include "nt/driver/driver_globals.h"
#include "os/os_wait.h"

namespace {

constexpr OsDuration DmaReadyTimeout = OsDuration::Milliseconds(200);
constexpr OsDuration DmaReadyPoll = OsDuration::Milliseconds(1);
constexpr OsDuration FirstInterruptTimeout = OsDuration::Milliseconds(250);
constexpr OsDuration FirstInterruptPoll = OsDuration::Microseconds(1);
constexpr OsDuration DeferredIdleTimeout = OsDuration::Milliseconds(1000);
constexpr OsDuration DeferredIdlePoll = OsDuration::Microseconds(10);

// Lowers a positive count by one; true when it reached 0 by this call.
bool DecrementIfPositive(volatile LONG* count) {
    LONG old_value = *count;
    while (old_value > 0) {
        LONG seen = InterlockedCompareExchange(count, old_value - 1, old_value);
        if (seen == old_value) return old_value == 1;
        old_value = seen;
    }
    return false;
}

LONG ReadInterlocked(volatile LONG* value) { return InterlockedCompareExchange(value, 0, 0); }

}  // namespace

bool WaitDeferredIdle(CardObject* card) {
    if (!card) return false;
    return OsWaitUntil(OsDeadline::After(DeferredIdleTimeout), OsPause::Stall, DeferredIdlePoll, [&] {
        return ReadInterlocked(&card->Irq.DpcActive) == 0 && ReadInterlocked(&card->Irq.PendingSwitches) == 0;
    });
}

ULONG DmaWaitReady(CardObject* card) {
    PAGED_CODE();
    if (!card) return 0;
    if (!OsWaitUntil(OsDeadline::After(DmaReadyTimeout), OsPause::Sleep, DmaReadyPoll,
                     [&] { return (CardReadReg(card, StatusReg) & StatusDmaReady) != 0; }))
        return 0;

    CardSetRegBits(card, DmaControlReg, DmaControlIrqEnable);
    // The interrupt routine sets the flag on the start-marker interrupt that
    // enabling raises; no sleep, the card answers at once.
    return OsWaitUntil(OsDeadline::After(FirstInterruptTimeout), OsPause::Stall, FirstInterruptPoll,
                       [&] { return ReadInterlocked(&card->Dma.FirstInterrupt) != 0; })
               ? 1
               : 0;
}

void DmaDisableInterrupts(CardObject* card) {
    if (!card) return;
    if (CardShadowValue(card, DmaControlReg) & DmaControlIrqEnable)
        CardClearRegBits(card, DmaControlReg, DmaControlIrqEnable);
    InterlockedExchange(&card->Dma.FirstInterrupt, 0);
}

ULONG DmaEngineStart(CardObject* card) {
    PAGED_CODE();
    if (!card) return 0;
    CardDma& dma = card->Dma;
    // During a resume the count already holds the starts made before the
    // power-down; the engine runs again exactly when it ran then.
    const bool acts =
        dma.ResumeHold ? ReadInterlocked(&dma.DmaRunCount) > 0 : InterlockedIncrement(&dma.DmaRunCount) == 1;
    if (!acts) return 1;

    dma.Running = 1;
    ULONG result = 1;
    if (!(CardShadowValue(card, DmaControlReg) & DmaControlIrqEnable)) result = DmaWaitReady(card);
    CardSetRegBits(card, DmaControlReg, DmaControlRun);
    return result;
}

ULONG DmaEngineStop(CardObject* card) {
    if (!card) return 0;
    CardDma& dma = card->Dma;
    const bool acts = dma.SuspendHold ? ReadInterlocked(&dma.DmaRunCount) > 0 : DecrementIfPositive(&dma.DmaRunCount);
    if (!acts) return 0;
    CardClearRegBits(card, DmaControlReg, DmaControlRun);
    dma.Running = 0;
    return 1;
}

ULONG DmaReconfigure(CardObject* card, ULONG* block_count) {
    PAGED_CODE();
    if (!card || !block_count || !g_DriverGlobals) return 0;
    CardDma& dma = card->Dma;
    // The count is bounded before anything else sees it.
    const ULONG requested = *block_count < DmaBlocksMin   ? DmaBlocksMin
                            : *block_count > DmaBlocksMax ? DmaBlocksMax
                                                          : *block_count & ~1u;

    KeWaitForSingleObject(&g_DriverGlobals->DriverMutex, Executive, KernelMode, FALSE, nullptr);
    ULONG result = 1;
    if (requested != dma.BlockCount) {
        if (ReadInterlocked(&dma.ProcessViews) > 0) {
            // A host reads the rings through its view; moving them under it
            // would hand it another channel's samples.
            result = 0;
        } else {
            const LONG run_count = ReadInterlocked(&dma.DmaRunCount);
            for (LONG i = 0; i < run_count && ReadInterlocked(&dma.DmaRunCount) > 0; ++i) DmaEngineStop(card);
            DmaDisableInterrupts(card);
            if (!WaitDeferredIdle(card)) {
                // The deferred procedure is still inside the rings: they stay
                // as they are and the engine runs again.
                result = 0;
            } else {
                // A playing wave stream's staged frames go with its ring.
                RingCarry* carry = RingCarryTake(card);
                const ULONG before = dma.BlockCount;
                DmaSetBlockCount(card, requested);
                if (dma.BlockCount != before) RingCarryPlace(carry);
                RingCarryRelease(&carry);
            }
            // The first start enables interrupts again; when the card does not
            // answer, the caller learns that its streams are not served.
            for (LONG i = 0; i < run_count; ++i)
                if (!DmaEngineStart(card)) result = 0;
        }
    }
    *block_count = dma.BlockCount;
    KeReleaseMutex(&g_DriverGlobals->DriverMutex, FALSE);
    return result;
}
