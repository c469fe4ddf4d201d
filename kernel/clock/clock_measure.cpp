// The card's two counters: a frequency counter and a period counter, each
// pointed at one source by its select register. A reading carries a valid
// bit; a counter that never shows it within the measuring window has no
// signal to count.
#include "clock/clock_math.h"
#include "clock/clock_measure.h"

namespace {

LONGLONG SystemTimeNow() {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return now.QuadPart;
}

void StartMeasure(CardObject* card, ClockSource* source, ULONG select_reg) {
    if (!card || !source || source->Id >= ULONG(kClockSourceCount)) return;
    CardWriteReg(card, select_reg, source->MeasureSelect);
    card->Clock.Measured[source->Id].Deadline = SystemTimeNow() + ClockMeasureWindow;
}

ULONG ReadMeasure(CardObject* card, ClockSource* source, ULONG counter_reg, ULONG (*to_rate)(ULONG)) {
    if (!card || !source || source->Id >= ULONG(kClockSourceCount)) return 1;
    ClockMeasureRecord& record = card->Clock.Measured[source->Id];
    const ULONG reading = CardReadReg(card, counter_reg);
    if (reading & CounterValid) {
        record.Value = to_rate(reading);
        return 1;
    }
    if (SystemTimeNow() < record.Deadline) return 0;
    record.Value = 0;
    return 1;
}

ULONG FrequencyRate(ULONG reading) { return FrequencyCountToRate(reading); }
ULONG PeriodRate(ULONG reading) { return PeriodCountToRate(reading); }

}  // namespace

void FreqMeasureStart(CardObject* card, ClockSource* source) { StartMeasure(card, source, FreqCounterSelectReg); }

ULONG FreqMeasureRead(CardObject* card, ClockSource* source) {
    return ReadMeasure(card, source, FreqCounterReg, FrequencyRate);
}

void PeriodMeasureStart(CardObject* card, ClockSource* source) { StartMeasure(card, source, PeriodCounterSelectReg); }

ULONG PeriodMeasureRead(CardObject* card, ClockSource* source) {
    return ReadMeasure(card, source, PeriodCounterReg, PeriodRate);
}
