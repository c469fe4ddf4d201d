#pragma once
// The DSP devices of the maker's other card models, the ones the DSP mixer
// engine serves, as tests and tools plug them in and drive them. Such a
// device needs no kernel driver: the core-interface library finds it through
// the device source below, reports it as a card (events 1, 2, 3, 4, 7, 8)
// and reaches its DSP memory with qcif_ReadDspMem and qcif_WriteDspMem.
//
// DSP memory (byte addresses of 32-bit words; two regions, nothing else is
// mapped):
//   0x2800 + 4i   mix command i (i < 1024)
//   0x3800 + 8s   -a1 of filter slot s (s < 256)     0x3804 + 8s  -a2
//   0x4000 + 8s   b1                                  0x4004 + 8s  b2
//   0x4800 + 8s   control word of slot s              0x4804 + 8s  b0
//   0x5000        96 level words (the DSP writes them; writes are refused)
//   0x5400        64 words of the start block
// Word layouts:
//   coefficient: signed 5.27 fixed point (1.0 = 0x08000000);
//   slot control word: bit 31 disabled (the slot passes its input on),
//     bit 30 set in every slot in use, bit 29 the slot's output feeds the
//     mixer as chain output bits 16-23, bit 28 chain head (bits 0-7 are a
//     DSP input channel, else the slot whose output it filters), bits 8-15
//     the slot's own number;
//   mix command: bits 0-15 volume (two's complement, 0x2000 = unity),
//     bits 16-17 operation (0 accumulate a chain output into the bus, 3 the
//     same and then store the bus as stored sum bits 18-23 and start a new
//     bus, 1 add a chain output to DSP output bits 18-23, 2 add stored sum
//     bits 25-31 to DSP output bits 18-23), bit 24 EQ bypass (the chain's
//     unfiltered input instead of its filtered output), bits 25-31 the
//     chain output read (operations 0, 1, 3).
//
// Signals are doubles, full scale 1.0, without saturation. Per frame the
// IIR-DSP runs the slots in ascending order, then the MIX-DSP its first
// `capacity` commands in order (1024 at 48 kHz clock modes, 512 at 96 kHz,
// 256 at 192 kHz, none in the other modes); every DSP output is the sum of
// the sends to it. After each block the DSP writes its level words: the
// block's peak magnitudes, words 0..63 per chain output (bits 0-15 the
// unfiltered input, bits 16-31 the filtered output, 0x0800 = full scale,
// up to 0xFFFF) and words 64..95 per stored sum (bits 0-21, 0x80000 = full
// scale, up to 0x3FFFFF).
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sim::hw {

namespace dsp {
class Device;
}

constexpr uint32_t kDspMixCommandBase = 0x2800;
constexpr uint32_t kDspMixCommandCount = 1024;
constexpr uint32_t kDspFeedbackBase = 0x3800;     // -a1, -a2
constexpr uint32_t kDspFeedForwardBase = 0x4000;  // b1, b2
constexpr uint32_t kDspControlBase = 0x4800;      // control word, b0
constexpr uint32_t kDspSlotStride = 8;
constexpr uint32_t kDspSlotCount = 256;
constexpr uint32_t kDspLevelBase = 0x5000;
constexpr uint32_t kDspLevelWords = 96;
constexpr uint32_t kDspStartBlockBase = 0x5400;
constexpr uint32_t kDspStartBlockWords = 64;
constexpr uint32_t kDspChannelCount = 64;  // DSP inputs, DSP outputs and chain outputs
constexpr uint32_t kDspStoredSumCount = 32;

// A device-type code: the PCI device identifier's four upper-case
// hexadecimal digits as ASCII characters, last digit first, in one
// little-endian word (PRODUCT_INFO.PID).
constexpr uint32_t DspDeviceTypeCode(uint16_t pci_device_id) {
    uint32_t code = 0;
    for (int digit = 0; digit < 4; ++digit)
        code |= uint32_t("0123456789ABCDEF"[(pci_device_id >> (4 * digit)) & 15]) << (8 * digit);
    return code;
}
// The card models with such a DSP (made-up identifiers 0x4A01..0x4A0F; the
// engine's build settings carry the same values).
constexpr uint16_t kDspCardFirstDeviceId = 0x4A01;
constexpr uint32_t kDspCardModelCount = 15;
constexpr uint32_t DspCardTypeCode(uint32_t model) {
    return DspDeviceTypeCode(uint16_t(kDspCardFirstDeviceId + model));
}

// Mix commands the MIX-DSP runs in a clock mode (TClockMode): 256 at 1 and
// 4, 512 at 2 and 5, 1024 at 3, 0 otherwise.
uint32_t DspCommandCapacity(uint32_t clock_mode);

struct DspDeviceParameters {
    uint32_t type_code = DspCardTypeCode(0);  // PRODUCT_INFO.PID
    uint32_t clock_mode = 3;                  // TClockMode, 3 = 48 kHz modes
    uint32_t sample_rate = 48000;
    std::string name;  // empty: "DSP " and the code's characters
};

enum class DspAccess : uint32_t { kRead, kWrite };
enum class DspAccessResult : uint32_t {
    kOk,
    kOutOfRange,  // not a mapped word range, not word-aligned, no buffer, or a write to the level words
    kFailed,      // an injected failure
};

struct DspWrite {
    uint32_t address;
    std::vector<uint32_t> words;
    DspAccessResult result;
};

using DspSignal = std::vector<double>;

class DspDevice {
public:
    explicit DspDevice(DspDeviceParameters parameters = {});
    ~DspDevice();
    DspDevice(const DspDevice&) = delete;
    DspDevice& operator=(const DspDevice&) = delete;

    uint32_t TypeCode() const;
    std::string Name() const;
    uint32_t ClockMode() const;
    uint32_t SampleRate() const;
    uint32_t CommandCapacity() const;  // of the current clock mode

    // The memory as the DSP holds it, for tests: no log, no faults; throws
    // std::out_of_range outside the mapped words (the level words may be set).
    std::vector<uint32_t> Words(uint32_t address, uint32_t count) const;
    void SetWords(uint32_t address, const std::vector<uint32_t>& words);
    std::array<uint32_t, kDspLevelWords> Levels() const;

    // Access as the core-interface library makes it: bounds-checked, with
    // the injected failures; every write is logged with its result. A
    // failed or refused access changes nothing.
    DspAccessResult Read(uint32_t address, uint32_t* words, uint32_t count);
    DspAccessResult Write(uint32_t address, const uint32_t* words, uint32_t count);

    // The next `count` accesses of the kind that touch a word of
    // [first, last] fail (kForever: until cleared).
    static constexpr uint32_t kForever = UINT32_MAX;
    void FailAccesses(DspAccess kind, uint32_t count = 1, uint32_t first = 0, uint32_t last = UINT32_MAX);
    void ClearFaults();
    std::vector<DspWrite> WriteLog() const;
    void ClearWriteLog();

    // Runs the mix the memory holds over one block: DSP input k takes
    // inputs[k] (silence where it is missing or shorter than the longest).
    // Returns the 64 DSP outputs and writes the level words. Filter states
    // and stored sums carry over from block to block.
    std::vector<DspSignal> Run(const std::vector<DspSignal>& inputs);
    void ResetSignalState();  // filter states and stored sums back to 0

private:
    friend bool ChangeDspClockMode(const std::shared_ptr<DspDevice>& device, uint32_t clock_mode);
    friend bool ChangeDspSampleRate(const std::shared_ptr<DspDevice>& device, uint32_t rate);
    std::unique_ptr<dsp::Device> device_;
};

// The machine's plugged DSP devices. Plugging, unplugging and the changes
// are reported to the subscribers on the calling thread, one event at a
// time, each inside the process that subscribed; each returns after every
// subscriber handled it. False when the device is not in the state asked
// (already plugged, not plugged) or the value is unchanged.
bool PlugDspDevice(const std::shared_ptr<DspDevice>& device);
bool UnplugDspDevice(const std::shared_ptr<DspDevice>& device);
bool ChangeDspClockMode(const std::shared_ptr<DspDevice>& device, uint32_t clock_mode);
bool ChangeDspSampleRate(const std::shared_ptr<DspDevice>& device, uint32_t rate);
std::vector<std::shared_ptr<DspDevice>> PluggedDspDevices();
void UnplugAllDspDevices();

// The device source, for the core-interface library. `present` receives the
// devices plugged at the moment of subscription; every later change reaches
// the listener. Unsubscribing waits for a delivery in progress on another
// thread; the caller must not hold a lock the listener takes.
enum class DspDeviceEvent : uint32_t { kPlugged, kUnplugged, kClockModeChanged, kSampleRateChanged };
using DspDeviceListener = std::function<void(DspDeviceEvent, const std::shared_ptr<DspDevice>&)>;
int SubscribeDspDevices(DspDeviceListener listener, std::vector<std::shared_ptr<DspDevice>>* present);
void UnsubscribeDspDevices(int subscription);

}  // namespace sim::hw
