// The card's DMA engine: counted starts and stops, the ready handshake, and
// the block-count change of a running card.
#include "channel/channel.h"
#include "dma/dma.h"
#include "nt/driver/driver_globals.h"

namespace {

// Limits of the waits, in 100-ns units of system time.
constexpr LONGLONG DmaReadyTimeout = 2000000;       // 200 ms for the DMA-ready bit
constexpr LONGLONG FirstInterruptTimeout = 2500000;  // 250 ms for the first interrupt

LONGLONG SystemTimeNow() {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return now.QuadPart;
}

void SleepOneMs() {
    LARGE_INTEGER interval;
    interval.QuadPart = -10000;  // relative, 1 ms
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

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

constexpr ULONGLONG DeferredIdleTimeout = 10000000;  // 1 s, 100-ns units of interrupt time

}  // namespace

bool WaitDeferredIdle(CardObject* card) {
    if (!card) return false;
    const ULONGLONG deadline = KeQueryInterruptTime() + DeferredIdleTimeout;
    while (ReadInterlocked(&card->Irq.DpcActive) != 0 || ReadInterlocked(&card->Irq.PendingSwitches) != 0) {
        if (KeQueryInterruptTime() >= deadline) return false;
        KeStallExecutionProcessor(10);
    }
    return true;
}

ULONG DmaWaitReady(CardObject* card) {
    PAGED_CODE();
    if (!card) return 0;
    const LONGLONG ready_deadline = SystemTimeNow() + DmaReadyTimeout;
    while (!(CardReadReg(card, StatusReg) & StatusDmaReady)) {
        if (SystemTimeNow() >= ready_deadline) return 0;
        SleepOneMs();
    }

    CardSetRegBits(card, DmaControlReg, DmaControlIrqEnable);
    // The interrupt routine sets the flag on the start-marker interrupt that
    // enabling raises; no sleep, the card answers at once.
    const LONGLONG interrupt_deadline = SystemTimeNow() + FirstInterruptTimeout;
    while (!ReadInterlocked(&card->Dma.FirstInterrupt) && SystemTimeNow() < interrupt_deadline) {
    }
    return ReadInterlocked(&card->Dma.FirstInterrupt) ? 1 : 0;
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
    const bool acts = dma.ResumeHold ? ReadInterlocked(&dma.DmaRunCount) > 0
                                     : InterlockedIncrement(&dma.DmaRunCount) == 1;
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
                DmaSetBlockCount(card, requested);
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
