// Per-source set-rate routines and the MADI input's frame as device 5
// reports it.
#include "clock/clock_math.h"
#include "clock/clock_measure.h"
#include "clock/clock_rate.h"
#include "spi/spi_device.h"

namespace {

// The input's nibble of device 5's frame register, or -1 when unreadable.
LONG MadiFrameNibble(ClockSource* source) {
    UCHAR frame = 0;
    if (!SpiDevRead(source->Card, SpiDeviceMadi, SpiSlaveMadi, MadiRegInputFrame, &frame)) return -1;
    return source->Id == ClockMadi1 ? frame & MadiNibbleMask : frame >> MadiNibbleBits;
}

// Frame codes of nibble bits 1-2 as the frame number ClockRegRead answers.
ULONG FrameOfNibble(ULONG nibble) {
    switch (nibble & MadiFrameMask) {
    case MadiFrame96k: return 3;
    case MadiFrame192k: return 4;
    case MadiFrame384k: return 5;
    default: return 1;  // 48 kHz
    }
}

}  // namespace

ULONG InternalClockSetRate(ClockSource* source, ULONG rate) {
    if (!source || !source->Card) return 0;
    CardObject* card = source->Card;
    if (rate != 0 && rate == source->CurrentRate) return 0;
    if (rate == 0) rate = source->CurrentRate;  // rewrites the tuning word of the rate in force
    source->SettleCount = ClockSettleReadings;
    CardWriteReg(card, FreqCounterReg, TuningWordOf(rate));
    source->CurrentRate = rate;
    if ((CardShadowValue(card, DomainSelectReg) & DomainSelectMask) == source->DomainSelect)
        ClockDomainWriteSelection(card->Domain, source);
    return 1;
}

ULONG ExternalClockSetRate(ClockSource* source, ULONG rate) {
    if (!source || rate == source->CurrentRate) return 0;
    source->CurrentRate = rate;
    return 1;
}

ULONG MadiClockSetRate(ClockSource* source, ULONG rate) {
    if (!source || !source->Card || rate == source->CurrentRate) return 0;
    CardObject* card = source->Card;
    source->CurrentRate = rate;

    // The software clock mode follows the rate band of the input.
    TClockMode band = _cmNA;
    if (rate >= 270000)
        band = _cm384;
    else if (rate >= 137000)
        band = _cm192;
    else if (rate >= 68000)
        band = _cm96;

    if (band != _cmNA) {
        if (card->Clock.ClockMode == band) return 1;
        card->Clock.ClockMode = band;
    } else {
        if (ClockRegRead(source) != 1) return 1;
        ClockReportStatus(card, _cm48, rate);
        card->Clock.ClockMode = _cm384max;
    }
    ClockEvaluateSources(card);
    ClockDomainProgramRate(card->Domain, rate);
    return 1;
}

ULONG ClockRegRead(ClockSource* source) {
    if (!source || !source->Card) return 0;
    const LONG nibble = MadiFrameNibble(source);
    return nibble < 0 ? 0 : FrameOfNibble(ULONG(nibble));
}

void ClockRegReadAll(ClockSource* source) {
    if (!source || !source->Card || source->Id >= ULONG(kClockSourceCount)) return;
    const ClockMeasureRoutines& routines = source->Card->Measure[source->Id];
    if (routines.Start == FreqMeasureStart)
        source->Detail[DetailMethod] = ClockMethodFrequency;
    else if (routines.Start == PeriodMeasureStart)
        source->Detail[DetailMethod] = ClockMethodPeriod;

    if (source->Id != ClockMadi1 && source->Id != ClockMadi2) return;
    const LONG nibble = source->LockState == ClockLocked ? MadiFrameNibble(source) : -1;
    if (nibble < 0) {
        source->Detail[DetailMadiChannels] = 0;
        source->Detail[DetailMadiFrame] = 0;
        return;
    }
    // A 48 kHz frame carries 56 or 64 channels; faster frames carry the
    // same bits for fewer channels.
    const ULONG channels = (nibble & 1) ? 64 : 56;
    static constexpr ULONG frame_class[] = {48, 96, 192, 384};
    const ULONG index = (ULONG(nibble) & 6) >> 1;
    source->Detail[DetailMadiChannels] = channels >> index;
    source->Detail[DetailMadiFrame] = frame_class[index];
}
