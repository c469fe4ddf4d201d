// Poll routines: a source's last measurement becomes a lock decision and,
// once readings agree, a stable nominal rate.
#include "clock/clock_math.h"
#include "clock/clock_measure.h"
#include "clock/clock_rate.h"
#include "nt/asio/asio_clock.h"
#include "spi/spi_device.h"

namespace {

bool IsMadiInput(const ClockSource* source) { return source->Id == ClockMadi1 || source->Id == ClockMadi2; }

// Raw lock state of a MADI input from the receiver status of device 5:
// input 1 in bits 0-1, input 2 in bits 2-3, the lock bit first.
ULONG MadiRawState(ClockSource* source) {
    CardObject* card = source->Card;
    const ULONG k = source->Id == ClockMadi1 ? 0 : MadiReceiverBitsPerInput;
    UCHAR status = 0;
    const bool read = SpiDevRead(card, SpiDeviceMadi, SpiSlaveMadi, MadiRegReceiverStatus, &status) != 0;
    const bool marker = source->Detail[DetailReadMarker] != 0;
    source->Detail[DetailReadMarker] = 0;
    if (!read) {
        source->Detail[DetailMadiLock] = 0;
        return ClockLockUnknown;
    }
    source->Detail[DetailMadiLock] = (status >> k) & MadiReceiverLock ? 1 : 0;
    // Once seen at 0 the second bit stays 0 until the clock states are read.
    if (source->Detail[DetailMadiStatus] || marker)
        source->Detail[DetailMadiStatus] = (status >> k) & MadiReceiverSync ? 1 : 0;
    return source->Detail[DetailMadiLock] ? ClockLocked : ClockUnlocked;
}

// The current, locked MADI input sets the clock mode its frame carries.
void FollowMadiFrame(ClockSource* source) {
    CardObject* card = source->Card;
    if (!card->Domain || card->Domain->Current != source || source->LockState != ClockLocked) return;
    bool changed = false;
    switch (ClockRegRead(source)) {
    case 1:  // 48 kHz frame
        if (source->CurrentRate < 68000 && ClockHardwareMode(card) != _cm48) {
            ClockReportStatus(card, _cm48, source->CurrentRate);
            card->Clock.ClockMode = _cm384max;
            changed = true;
        }
        break;
    case 3:
        changed = card->Clock.ClockMode != _cm96;
        card->Clock.ClockMode = _cm96;
        break;
    case 4:
        changed = card->Clock.ClockMode != _cm192;
        card->Clock.ClockMode = _cm192;
        break;
    case 5:
        changed = card->Clock.ClockMode != _cm384;
        card->Clock.ClockMode = _cm384;
        break;
    default: break;
    }
    if (changed) ClockEvaluateSources(card);
}

// Takes f as the source's rate once four rounded readings in a row agree.
ULONG SettleRate(ClockSource* source, ULONG f) {
    const ULONG r = RoundMeasuredRate(f);
    if (r != source->MeasuredRate) {
        if (r == source->LastRounded)
            --source->SettleCount;
        else
            source->SettleCount = ClockSettleReadings;
        if (source->SettleCount <= 1) {
            source->MeasuredRate = r;
            source->SettleCount = 0;
            source->LastRounded = r;
            ClockOnSourceChange(source, ClockChangeRate, r);
            return source->MeasuredRate;
        }
    } else {
        // A reading at the measured rate confirms it: there is no new rate to
        // wait for, whether the rate was set to the one already measured or a
        // differing reading came in between.
        source->SettleCount = 0;
    }
    source->LastRounded = r;
    return source->MeasuredRate;
}

ULONG Poll(ClockSource* source, ULONG f) {
    ClockSelectWithFallback(source, f);
    if (source->LockState != ClockLocked) return 0;
    return SettleRate(source, f);
}

ULONG MeasuredValue(const ClockSource* source) {
    const CardObject* card = source->Card;
    return card && source->Id < ULONG(kClockSourceCount) ? card->Clock.Measured[source->Id].Value : 0;
}

}  // namespace

void ClockSelectWithFallback(ClockSource* source, ULONG f) {
    if (!source || !source->Card) return;
    ULONG raw;
    if (IsMadiInput(source)) {
        raw = MadiRawState(source);
        FollowMadiFrame(source);
    } else {
        const bool outside = f < source->MinRate || f > source->MaxRate;
        raw = source->Synced && outside ? ClockUnlocked : ClockLocked;
    }

    const ULONG before = source->LockState;
    if (!source->Synced) {
        source->LockState = raw;
    } else {
        // A change counts once it was seen in ClockDebouncePolls + 1 polls in a row.
        if (raw != source->RawState)
            source->DebounceCount = 0;
        else if (source->DebounceCount < ClockDebouncePolls)
            ++source->DebounceCount;
        if (source->DebounceCount >= ClockDebouncePolls && raw != source->LockState) source->LockState = raw;
    }
    source->PreviousRawState = source->RawState;
    source->RawState = raw;

    if (source->LockState == before) return;
    if (source->UnlockMask) {
        if (source->LockState == ClockLocked)
            CardClearRegBits(source->Card, ClockUnlockReg, source->UnlockMask);
        else
            CardSetRegBits(source->Card, ClockUnlockReg, source->UnlockMask);
    }
    ClockOnSourceChange(source, ClockChangeLock, source->LockState);
}

ULONG ClockPoll(ClockSource* source, ULONG measured) {
    UNREFERENCED_PARAMETER(measured);
    if (!source) return 0;
    return Poll(source, MeasuredValue(source));
}

ULONG WordClockPoll(ClockSource* source, ULONG measured) {
    UNREFERENCED_PARAMETER(measured);
    if (!source) return 0;
    // The counter sees the word-clock line; its mode says how many words
    // (or super-clock cycles) make one sample.
    const ULONGLONG f = ULONGLONG(MeasuredValue(source)) * WordClockScale(int32_t(source->Detail[DetailWcMode]));
    return Poll(source, f > 0xFFFFFFFFull ? 0xFFFFFFFF : ULONG(f));
}
