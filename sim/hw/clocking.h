#pragma once
// The card's clocking: the internal oscillator (tuning word), the clock
// inputs (word clock, sync bus, TDM bus; the MADI inputs through the ports),
// the source the clock select register picks, and the frequency and period
// counters with their valid bit. Called with the card's lock held.
#include <cstdint>

#include "control/card_model.h"
#include "faults.h"
#include "madi_ports.h"
#include "register_file.h"

namespace sim::hw::k4 {

class Clocking {
public:
    Clocking(const CardModelParameters& parameters, const RegisterFile& registers, const MadiInput (&inputs)[2],
             const FaultTable& faults);

    // The card's sample rate: the selected source's rate, rounded to Hz.
    uint32_t SampleRateHz() const;
    double OscillatorHz() const;

    // The tuning word is write-only; the counter register reads the count.
    void TuningWritten(uint32_t word) { tuning_word_ = word; }
    void FrequencySelectWritten(uint64_t now_ns) { frequency_armed_ns_ = now_ns; }
    void PeriodSelectWritten(uint64_t now_ns) { period_armed_ns_ = now_ns; }
    uint32_t FrequencyCounter(uint64_t now_ns) const;
    uint32_t PeriodCounter(uint64_t now_ns) const;

    // An FPGA reload: the tuning word and the counters' selects are gone;
    // what is plugged into the inputs stays.
    void PowerOn() {
        tuning_word_ = 0;
        frequency_armed_ns_ = period_armed_ns_ = 0;
    }

    void PlugWordClock(uint32_t signal_hz) { word_clock_hz_ = signal_hz; }
    void PlugSyncBus(uint32_t rate_hz) { sync_bus_hz_ = rate_hz; }
    void PlugTdmBus(uint32_t rate_hz) { tdm_bus_hz_ = rate_hz; }

private:
    double SelectedHz() const;
    double InternalHz() const;                         // the oscillator, or the crystal of the family register
    double WordClockHz() const;                        // the word-clock input's signal as the card sees it (0: none)
    double MeasuredHz(uint32_t measure_select) const;  // 0: no signal

    const RegisterFile& registers_;
    const MadiInput (&inputs_)[2];
    const FaultTable& faults_;
    const uint64_t gate_ns_;
    uint32_t tuning_word_ = 0;
    uint64_t frequency_armed_ns_ = 0;
    uint64_t period_armed_ns_ = 0;
    uint32_t word_clock_hz_ = 0;
    uint32_t sync_bus_hz_ = 0;
    uint32_t tdm_bus_hz_ = 0;
};

}  // namespace sim::hw::k4
