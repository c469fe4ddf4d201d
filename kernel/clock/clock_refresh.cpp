// Bringing the clock hardware back: the bus start-up that lets the on-board
// clock devices run, and the rates and lock states after a power transition.
#include "clock/clock.h"
#include "clock/clock_rate.h"
#include "os/os.h"

namespace {

constexpr ULONG OnboardSettleMs = 5;

}  // namespace

ULONG ClockWaitStable(CardObject* card) {
    PAGED_CODE();
    if (!card) return 0;
    CardWriteReg(card, SpiClockDivReg, card->SpiClkDiv < SpiClockDivMax ? card->SpiClkDiv : SpiClockDivMax);
    CardWriteReg(card, SerialBusInitReg, SerialBusInitWord);
    CardClearRegBits(card, OnboardCtrlReg, OnboardRun);
    OsDelayMs(OnboardSettleMs);
    ULONG ready = 0;
    if (CardReadReg(card, OnboardCtrlReg) & OnboardReady) {
        CardSetRegBits(card, OnboardCtrlReg, OnboardRun);
        ready = 1;
    }
    card->Clock.SerialBusReady = ready;
    return ready;
}

void ClockRefreshRates(CardObject* card) {
    PAGED_CODE();
    if (!card) return;
    if (ClockDomain* domain = card->Domain; domain && domain->Current) {
        ClockDomainSelect(domain, domain->Current);
        ClockDomainProgramRate(domain, domain->Current->CurrentRate);
    }
    for (ClockSource* source : card->ClockSources) {
        if (!source) continue;
        const ULONG rate = source->CurrentRate;
        source->CurrentRate = 0;
        // A rate the limits no longer allow stays the one on record.
        if (!ClockTrySetRate(source, rate)) source->CurrentRate = rate;
    }
}

void ClockResetLockStates(CardObject* card) {
    if (!card) return;
    for (ULONG id = 0; id < ULONG(kClockSourceCount); ++id) {
        card->Clock.Measured[id] = ClockMeasureRecord{};
        ClockSource* source = card->ClockSources[id];
        if (!source) continue;
        source->LockState = ClockLockUnknown;
        source->RawState = ClockLockUnknown;
        source->PreviousRawState = ClockLockUnknown;
        source->DebounceCount = 0;
        source->MeasuredRate = 0;
        source->SettleCount = 0;
        source->LastRounded = 0;
    }
    card->Clock.Supervision = ClockSupervisionIndex{};
}
