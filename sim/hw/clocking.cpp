// Clock sources, the clock select and the two counters.
#include <algorithm>
#include <cmath>

#include "clocking.h"

namespace sim::hw::k4 {

namespace {
// The word-clock input divides a signal above this by 256 before it reaches
// the counters (a super clock of 64..256 x fs).
constexpr double kSuperClockThresholdHz = 1'000'000.0;
constexpr double kSuperClockPrescale = 256.0;

// Card rate from the word-clock input's signal, by clock select code 8..14:
// word clock x1, x2, x4, x8; super clock / 256, / 128, / 64.
double WordClockRate(uint32_t select, double signal_hz) {
    switch (select) {
    case 8: return signal_hz;
    case 9: return signal_hz * 2;
    case 10: return signal_hz * 4;
    case 11: return signal_hz * 8;
    case 12: return signal_hz / 256;
    case 13: return signal_hz / 128;
    case 14: return signal_hz / 64;
    default: return 0;
    }
}
}  // namespace

Clocking::Clocking(const CardModelParameters& parameters, const RegisterFile& registers, const MadiInput (&inputs)[2],
                   const FaultTable& faults)
    : registers_(registers), inputs_(inputs), faults_(faults), gate_ns_(parameters.counter_gate_ns) {}

double Clocking::OscillatorHz() const { return tuning_word_ * kOscillatorReferenceHz / 4294967296.0; }

// With a crystal family the internal clock is that crystal's rate divided or
// multiplied by a power of two: the one nearest the oscillator's rate.
double Clocking::InternalHz() const {
    const double oscillator = OscillatorHz();
    double base = 0;
    switch (registers_.Written(kOscillatorFamily) & kOscillatorFamilyMask) {
    case kFamily44k1: base = 44100; break;
    case kFamily48k: base = 48000; break;
    default: return oscillator;
    }
    if (oscillator <= 0) return 0;
    double best = base / 4;
    for (double rate = base / 4; rate <= base * 8; rate *= 2)
        if (std::abs(std::log2(rate / oscillator)) < std::abs(std::log2(best / oscillator))) best = rate;
    return best;
}

// An unterminated line rings: a super clock's edges (above 1 MHz) are lost in
// the reflections; a word clock's slow edges survive them.
double Clocking::WordClockHz() const {
    const bool terminated = registers_.Written(kWordClockControl) & kWordClockTermination;
    return word_clock_hz_ > kSuperClockThresholdHz && !terminated ? 0 : word_clock_hz_;
}

double Clocking::SelectedHz() const {
    uint32_t select = registers_.Written(kClockSelect) & kClockSelectMask;
    switch (select) {
    case kSelectTdmBus: return tdm_bus_hz_;
    case kSelectInternal: return InternalHz();
    case kSelectSyncBus: return sync_bus_hz_;
    case kSelectMadiInput1: return inputs_[0].RateHz();
    case kSelectMadiInput2: return inputs_[1].RateHz();
    default: return select >= kSelectWordClock ? WordClockRate(select, WordClockHz()) : 0;
    }
}

uint32_t Clocking::SampleRateHz() const { return uint32_t(std::lround(SelectedHz())); }

double Clocking::MeasuredHz(uint32_t measure_select) const {
    if (faults_.Active(CardFault::kCounterNoSignal)) return 0;
    switch (measure_select) {
    case kMeasureInternal: return InternalHz();
    case kMeasureSyncBus: return sync_bus_hz_;
    case kMeasureWordClock: {
        const double hz = WordClockHz();
        return hz > kSuperClockThresholdHz ? hz / kSuperClockPrescale : hz;
    }
    case kMeasureMadiInput1: return inputs_[0].RateHz();
    case kMeasureMadiInput2: return inputs_[1].RateHz();
    default: return 0;
    }
}

// count = f x 256 / 500, saturating at the 18-bit field.
uint32_t Clocking::FrequencyCounter(uint64_t now_ns) const {
    double hz = MeasuredHz(registers_.Written(kFrequencyMeasureSelect));
    if (hz <= 0 || now_ns < frequency_armed_ns_ + gate_ns_) return 0;
    double count = std::min(std::round(hz * kFrequencyCountsPerHz), double(kCounterMask));
    return kCounterValid | uint32_t(count);
}

// count + 1 = 1.28e9 / f (reference periods per sample), saturating at the
// 18-bit field for slow signals.
uint32_t Clocking::PeriodCounter(uint64_t now_ns) const {
    double hz = MeasuredHz(registers_.Written(kPeriodMeasureSelect));
    if (hz <= 0 || now_ns < period_armed_ns_ + gate_ns_) return 0;
    double count = std::clamp(std::round(kPeriodReference / hz) - 1, 0.0, double(kCounterMask));
    return kCounterValid | uint32_t(count);
}

}  // namespace sim::hw::k4
