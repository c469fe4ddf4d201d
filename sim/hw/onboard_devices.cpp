// Start-up of the on-board serial devices and the MADI and clock device.
#include "onboard_devices.h"
#include "k4_registers.h"

namespace sim::hw::k4 {

namespace {
// Models the start-up of the on-board devices and the byte protocol of the MADI and clock device.
// Writes to the start-up word and run line move a small state machine through reset, settling,
// ready and running, and entering reset or stopping clears the device's settings. On the bus, a
// select starts a command, its first byte picks register and direction, and the second carries the
// data. Status registers are worked out from the inputs and the sample clock at each read; the
// settings are plain storage.
constexpr uint8_t kWriteFlag = 0x80;
constexpr uint8_t kReceiverStatus = 0;
constexpr uint8_t kInputFrame = 1;
constexpr uint8_t kBuildSuffix = 2;
constexpr uint8_t kClockRecovery = 64;
constexpr uint8_t kStageWords = 65;
constexpr uint8_t kSenderConfig = 66;
constexpr uint8_t kRecoveryExternal = 0x4;
constexpr uint8_t kStageFloat = 0x10;
constexpr uint8_t kLock = 0x1, kSync = 0x2;
constexpr uint8_t kChannels64 = 0x1;

// Native MADI frames by the rate they carry.
uint8_t FrameBits(uint32_t rate_hz) {
    // The result is already shifted into bits 1-2. The bands take in the 44.1 kHz family too:
    // 88,200 and 96,000 both give 2, 176,400 gives 4.
    if (rate_hz >= 270'000) return 6;
    if (rate_hz >= 137'000) return 4;
    if (rate_hz >= 68'000) return 2;
    return 0;
}
}  // namespace

MadiClockDevice::MadiClockDevice(const CardModelParameters& parameters, const MadiInput (&inputs)[2],
                                 const Clocking& clocking)
    : build_suffix_(parameters.onboard_build_suffix), inputs_(inputs), clocking_(clocking) {}

uint8_t MadiClockDevice::Register(uint8_t reg) const {
    // Drops the write flag and keeps the index inside the 128 settings.
    reg &= 0x7F;
    switch (reg) {
    case kReceiverStatus: {
        uint8_t status = 0;
        for (unsigned k = 0; k < kMadiPortCount; ++k) {
            uint32_t rate = inputs_[k].RateHz();
            if (!rate) continue;
            const bool sync = !ClockRecoveryExternal() || rate == clocking_.SampleRateHz();
            // Two bits per input. With external recovery, both inputs locked and only input 1 at
            // the card's rate, the status is 0x3 | 0x1 << 2 = 0x7.
            status |= uint8_t((kLock | (sync ? kSync : 0)) << (2 * k));
        }
        return status;
    }
    case kInputFrame: {
        uint8_t frames = 0;
        for (unsigned k = 0; k < kMadiPortCount; ++k)
            if (uint32_t rate = inputs_[k].RateHz()) {
                // The mask keeps a cable's format out of the neighbouring nibble. A 96 kHz
                // generator on the second input gives 1 | 2 = 3, so 0x30.
                const uint8_t nibble =
                    inputs_[k].Cabled() ? inputs_[k].CableFrameFormat() & 0x7 : kChannels64 | FrameBits(rate);
                frames |= uint8_t(nibble << (4 * k));
            }
        return frames;
    }
    case kBuildSuffix: return build_suffix_;
    default: return settings_[reg];
    }
}

bool MadiClockDevice::ClockRecoveryExternal() const { return settings_[kClockRecovery] & kRecoveryExternal; }
bool MadiClockDevice::FloatWords() const { return settings_[kStageWords] & kStageFloat; }
uint8_t MadiClockDevice::SenderFrameFormat(uint32_t output) const {
    return uint8_t(settings_[kSenderConfig] >> (4 * output)) & 0x7;
}

void MadiClockDevice::OnSelect(uint64_t) { bytes_ = 0; }

void MadiClockDevice::OnByte(uint8_t byte, uint64_t) {
    if (bytes_++ == 0) {
        command_ = byte;
        return;
    }
    uint8_t reg = command_ & 0x7F;
    // Only the second byte after a select is stored; later ones are ignored, as the register
    // number does not advance. Writes to the read-only registers are dropped.
    if ((command_ & kWriteFlag) && bytes_ == 2 && reg != kReceiverStatus && reg != kInputFrame && reg != kBuildSuffix)
        settings_[reg] = byte;
}

// A read answers the register after the command byte; before it (and after
// a write command) the data line stays high.
uint8_t MadiClockDevice::NextByte(uint64_t) {
    if (bytes_ == 1 && !(command_ & kWriteFlag)) {
        // Marks the answer as given, so further reads in the same select return 0xFF.
        bytes_ = 2;
        return Register(command_);
    }
    return 0xFF;
}

OnboardDevices::OnboardDevices(const CardModelParameters& parameters, const MadiInput (&inputs)[2],
                               const Clocking& clocking)
    : settle_ns_(parameters.onboard_settle_ns), madi_(parameters, inputs, clocking) {}

void OnboardDevices::StartupWordWritten(uint32_t value) {
    if (value != 0xFFFFFFFFu) return;
    in_reset_ = true;
    releasing_ = false;
    running_ = false;
    madi_.Reset();
}

void OnboardDevices::RunLineWritten(uint32_t value, uint64_t now_ns) {
    if (!(value & kOnboardRunLine)) {
        if (running_) madi_.Reset();
        running_ = false;
        // Only the first low write after the start-up word starts the settling time; repeating it
        // does not move the deadline.
        if (in_reset_) {
            in_reset_ = false;
            releasing_ = true;
            ready_ns_ = now_ns + settle_ns_;
        }
        return;
    }
    // A high write that comes too early is not remembered. With a settle time of 500 ns and the
    // line low at 1,000, a high write at 1,400 does nothing and one at 1,500 starts the devices.
    if (Ready(now_ns)) running_ = true;
}

void OnboardDevices::PowerOn() {
    in_reset_ = releasing_ = running_ = false;
    ready_ns_ = 0;
    madi_.Reset();
}

bool OnboardDevices::Ready(uint64_t now_ns) const {
    if (in_reset_) return false;
    // The releasing flag stays set after settling; the time comparison alone then keeps the
    // devices ready.
    return !releasing_ || now_ns >= ready_ns_;
}

}  // namespace sim::hw::k4
