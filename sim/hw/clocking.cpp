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

Clocking::Clocking(const CardModelParameters& parameters, const RegisterFile& registers,
                   const MadiInput (&inputs)[2], const FaultTable& faults)
    : registers_(registers), inputs_(inputs), faults_(faults), gate_ns_(parameters.counter_gate_ns) {}

double Clocking::OscillatorHz() const { return tuning_word_ * kOscillatorReferenceHz / 4294967296.0; }

double Clocking::SelectedHz() const {
    uint32_t select = registers_.Written(kClockSelect) & kClockSelectMask;
    switch (select) {
    case kSelectTdmBus: return tdm_bus_hz_;
    case kSelectInternal: return OscillatorHz();
    case kSelectSyncBus: return sync_bus_hz_;
    case kSelectMadiInput1: return inputs_[0].RateHz();
    case kSelectMadiInput2: return inputs_[1].RateHz();
    default: return select >= kSelectWordClock ? WordClockRate(select, word_clock_hz_) : 0;
    }
}

uint32_t Clocking::SampleRateHz() const { return uint32_t(std::lround(SelectedHz())); }

double Clocking::MeasuredHz(uint32_t measure_select) const {
    if (faults_.Active(CardFault::kCounterNoSignal)) return 0;
    switch (measure_select) {
    case kMeasureInternal: return OscillatorHz();
    case kMeasureSyncBus: return sync_bus_hz_;
    case kMeasureWordClock:
        return word_clock_hz_ > kSuperClockThresholdHz ? word_clock_hz_ / kSuperClockPrescale : word_clock_hz_;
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
