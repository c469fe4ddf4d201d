#pragma once
// The DSP device model behind sim::hw::DspDevice: its identity, its DSP
// memory with the accesses the core-interface library makes (bounds,
// injected failures, the write log) and the state of the running mix. One
// lock guards it all; no call of it waits for anything else.
#include <array>
#include <mutex>
#include <vector>

#include "control/dsp_device.h"

namespace sim::hw::dsp {

class __attribute__((visibility("hidden"))) Device {
public:
    explicit Device(DspDeviceParameters parameters);

    uint32_t TypeCode() const { return parameters_.type_code; }
    std::string Name() const;
    uint32_t ClockMode() const;
    uint32_t SampleRate() const;
    void SetClockMode(uint32_t clock_mode);
    void SetSampleRate(uint32_t rate);

    std::vector<uint32_t> Words(uint32_t address, uint32_t count) const;
    void SetWords(uint32_t address, const std::vector<uint32_t>& words);

    DspAccessResult Read(uint32_t address, uint32_t* words, uint32_t count);
    DspAccessResult Write(uint32_t address, const uint32_t* words, uint32_t count);
    void FailAccesses(DspAccess kind, uint32_t count, uint32_t first, uint32_t last);
    void ClearFaults();
    std::vector<DspWrite> WriteLog() const;
    void ClearWriteLog();

    std::vector<DspSignal> Run(const std::vector<DspSignal>& inputs);
    void ResetSignalState();

private:
    struct Fault {
        DspAccess kind;
        uint32_t remaining;
        uint32_t first;
        uint32_t last;
    };
    struct Biquad {
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    };

    // The word index of [address, address + 4 count) when it lies in one
    // mapped region, word-aligned; -1 otherwise. The caller holds the lock.
    static int64_t IndexOf(uint32_t address, uint32_t count);
    uint32_t Word(uint32_t address) const;  // a mapped address
    bool Fails(DspAccess kind, uint32_t address, uint32_t count);

    DspDeviceParameters parameters_;
    mutable std::mutex lock_;
    std::vector<uint32_t> memory_;
    std::vector<Fault> faults_;
    std::vector<DspWrite> log_;
    std::array<Biquad, kDspSlotCount> biquads_{};
    std::array<double, kDspStoredSumCount> stored_sums_{};
};

}  // namespace sim::hw::dsp
