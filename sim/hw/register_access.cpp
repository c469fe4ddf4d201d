// Register reads and writes with their hardware meaning. Reads of the
// counters, the MIDI status and data ports, the serial-bus controller, the
// on-board devices and the FPGA build come from the hardware; the status
// register is composed and its latched causes clear when it is read. Every
// other word reads back what was written to it. A card that is off the bus
// or reloading its FPGA, or a window whose BAR does not hold its address,
// answers all ones and loses writes.
#include "card.h"
#include "control/time.h"

namespace sim::hw::k4 {

namespace {
constexpr uint32_t kAllOnes = 0xFFFFFFFF;
bool IsRegister(uint64_t offset) { return offset < uint64_t(kRegisterCount) * 4; }
bool MidiDataPort(uint32_t reg) { return reg >= kMidiInputData0 && reg < kMidiInputData0 + kMidiPortCount; }
bool MidiFetch(uint32_t reg) { return reg >= kMidiInputFetch0 && reg < kMidiInputFetch0 + kMidiPortCount; }
bool MidiOutput(uint32_t reg) { return reg >= kMidiOutputData0 && reg < kMidiOutputData0 + kMidiPortCount; }
}  // namespace

uint32_t Card::Window::Read32(uint64_t offset) {
    return bar_ == 0 ? card_.ReadWindow(offset) : card_.ReadSecondWindow(offset);
}

void Card::Window::Write32(uint64_t offset, uint32_t value) {
    if (bar_ == 0)
        card_.WriteWindow(offset, value);
    else
        card_.WriteSecondWindow(offset, value);
}

uint32_t Card::ReadWindow(uint64_t offset) {
    offset &= ~uint64_t(3);
    if (offset >= kRegisterWindowBytes) return kAllOnes;
    bool status_read = false;
    uint32_t value;
    {
        std::lock_guard lock(lock_);
        if (Offline() || !Decoding(0)) return kAllOnes;
        if (!IsRegister(offset)) return registers_.Word(offset);
        uint32_t reg = uint32_t(offset / 4);
        value = ReadRegister(reg, NowNs());
        status_read = reg == kStatus;
        if (!LineWanted()) line_dropped_ = true;
    }
    if (status_read) UpdateLine();
    return value;
}

void Card::WriteWindow(uint64_t offset, uint32_t value) {
    offset &= ~uint64_t(3);
    if (offset >= kRegisterWindowBytes) return;
    {
        std::lock_guard lock(lock_);
        if (Offline() || !Decoding(0)) return;
        if (!IsRegister(offset)) {
            registers_.Store(offset, value);  // mixer words and unused space
            return;
        }
        WriteRegister(uint32_t(offset / 4), value, NowNs());
        if (!LineWanted()) line_dropped_ = true;
    }
    UpdateLine();
}

// The second window's words read back; bit 0 of 0x4, 0x1004 and 0x2004
// enables the DMA engine's bus-master channels (k4_registers.h), which the
// engine looks at as it moves halves.
uint32_t Card::ReadSecondWindow(uint64_t offset) {
    offset &= ~uint64_t(3);
    std::lock_guard lock(lock_);
    if (Offline() || !Decoding(1) || offset >= kSecondWindowBytes) return kAllOnes;
    return registers_.SecondWord(offset);
}

void Card::WriteSecondWindow(uint64_t offset, uint32_t value) {
    offset &= ~uint64_t(3);
    std::lock_guard lock(lock_);
    if (Offline() || !Decoding(1) || offset >= kSecondWindowBytes) return;
    registers_.StoreSecond(offset, value);
}

uint32_t Card::ReadRegister(uint32_t reg, uint64_t now_ns) {
    switch (reg) {
    case kStatus: {
        uint32_t status = faults_.ErrorBits() | dma_.StatusBits(now_ns);
        dma_.ClearLatched();
        return status;
    }
    case kFrequencyCounter: return clocking_.FrequencyCounter(now_ns);
    case kPeriodCounter: return clocking_.PeriodCounter(now_ns);
    case kMidiStatus: return midi_.Status(now_ns);
    case kSerialControl: {
        const uint32_t status = spi_.Status(now_ns);
        PublishRate();  // a transfer that ended may have set the MADI device's sender configuration
        return status;
    }
    case kSerialRxData: return spi_.Received(now_ns);
    case kOnboardDevices:
        return (registers_.Written(reg) & ~kOnboardDevicesReady) | (onboard_.Ready(now_ns) ? kOnboardDevicesReady : 0);
    case kFpgaBuild: return fpga_build_;
    default:
        if (MidiDataPort(reg)) return midi_.Data(reg - kMidiInputData0);
        return registers_.Written(reg);
    }
}

void Card::WriteRegister(uint32_t reg, uint32_t value, uint64_t now_ns) {
    if (reg == kStatus) return;  // read-only: its causes clear by reading
    if (reg == kFpgaControl && (value & 1)) {
        StartReload(now_ns);  // fpga_reload.cpp
        return;
    }
    uint32_t old = registers_.Written(reg);
    registers_.Store(uint64_t(reg) * 4, value);
    switch (reg) {
    case kDmaControl: dma_.ControlWritten(old, value, now_ns); break;
    case kDmaMode: dma_.ModeWritten(old, value, now_ns); break;
    case kOscillatorTuning:
        clocking_.TuningWritten(value);
        PublishRate();
        break;
    case kClockSelect:
    case kOscillatorFamily:
    case kWordClockControl: PublishRate(); break;
    case kFrequencyMeasureSelect: clocking_.FrequencySelectWritten(now_ns); break;
    case kPeriodMeasureSelect: clocking_.PeriodSelectWritten(now_ns); break;
    case kSerialTxData: spi_.DataWritten(value, now_ns); break;
    case kSerialControl: spi_.ControlWritten(value, now_ns); break;
    case kSerialDivider: spi_.DividerWritten(value, now_ns); break;
    case kSerialResetLines: onboard_.StartupWordWritten(value); break;
    case kOnboardDevices: onboard_.RunLineWritten(value, now_ns); break;
    case kSyncBusControl:
        on_sync_bus_ = on_sync_bus_ || (value & kSyncBusStart);
        if (on_sync_bus_) sync_bus_->SetMode(this, value & kSyncBusStart);
        break;
    default:
        if (MidiFetch(reg)) midi_.Fetch(reg - kMidiInputFetch0);
        if (MidiOutput(reg)) midi_.Write(reg - kMidiOutputData0, uint8_t(value), now_ns);
        break;
    }
}

}  // namespace sim::hw::k4
