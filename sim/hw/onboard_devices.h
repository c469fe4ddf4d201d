#pragma once
// The on-board serial devices' start-up (registers 5 and 62) and the MADI
// and clock device on chip select 2, from the card's side.
//
// Start-up: the devices come out of power-on reset ready but not running.
// The bus start-up word (all ones written to register 5) puts them back into
// reset: register 62 bit 0 (ready) drops. A write of register 62 with bit 31
// (the run line) clear then lets them out of reset; they report ready
// settle_ns later. A write with bit 31 set while they are ready runs them.
// Only running devices answer on the bus; clearing the run line stops them
// and returns their settings to power-on values.
//
// The MADI and clock device speaks in bytes: a first byte with bit 7 set
// writes register (byte & 0x7F) with the next byte; a first byte with bit 7
// clear reads register (byte) as the following byte. Its registers:
//   0  MADI receiver status (read-only): per input two bits, input 1 in bits
//      0-1: lock (the input carries a signal at a rate) and sync: with the
//      external clock recovery (register 64 bit 2) the receivers run from
//      the card's sample clock, and an input is in sync while its rate is
//      the card's; with the internal one each receiver recovers its own
//      clock from its stream and is in sync while locked;
//   1  MADI input frame (read-only): per input a nibble, input 1 low: bit 0
//      64-channel mode, bits 1-2 the frame (0 48 kHz, 2 96 kHz, 4 192 kHz,
//      6 384 kHz): what the sending card's sender configuration says, or,
//      for a generator, 64 channels in the native frame of its rate band; 0
//      while unlocked;
//   2  build suffix of the device's own logic (read-only, a parameter);
//   64 MADI clock recovery: bit 2 external (above);
//   65 the routing and volume stage's sample words: bit 4 IEEE floats (the
//      stage scales them as floats), clear 32-bit integers;
//   66 MADI sender configuration: per output a nibble, output 1 low, in the
//      layout of register 1; what each output's cables carry to the
//      receiving card;
//   and every other register: settings that read back. All read 0 after
//   power-on and the bus start-up.
#include <array>
#include <cstdint>

#include "clocking.h"
#include "control/card_model.h"
#include "madi_ports.h"
#include "spi_slave.h"

namespace sim::hw::k4 {

class MadiClockDevice : public SpiByteSlave {
public:
    MadiClockDevice(const CardModelParameters& parameters, const MadiInput (&inputs)[2], const Clocking& clocking);
    uint8_t Register(uint8_t reg) const;  // as a read over the bus answers
    void Reset() { settings_.fill(0); }
    bool ClockRecoveryExternal() const;
    bool FloatWords() const;
    uint8_t SenderFrameFormat(uint32_t output) const;

protected:
    void OnSelect(uint64_t at_ns) override;
    void OnByte(uint8_t byte, uint64_t at_ns) override;
    uint8_t NextByte(uint64_t at_ns) override;

private:
    const uint8_t build_suffix_;
    const MadiInput (&inputs_)[2];
    const Clocking& clocking_;
    std::array<uint8_t, 128> settings_{};
    unsigned bytes_ = 0;
    uint8_t command_ = 0;
};

class OnboardDevices {
public:
    OnboardDevices(const CardModelParameters& parameters, const MadiInput (&inputs)[2], const Clocking& clocking);

    void StartupWordWritten(uint32_t value);               // register 5
    void RunLineWritten(uint32_t value, uint64_t now_ns);  // register 62
    bool Ready(uint64_t now_ns) const;                     // register 62 bit 0
    bool Running() const { return running_; }
    // An FPGA reload: back to the power-on state (ready, not running).
    void PowerOn();
    MadiClockDevice& MadiDevice() { return madi_; }
    const MadiClockDevice& MadiDevice() const { return madi_; }

private:
    const uint64_t settle_ns_;
    bool in_reset_ = false;   // the start-up word was written; the run line has not been low since
    bool releasing_ = false;  // leaving reset: ready at ready_ns_
    uint64_t ready_ns_ = 0;
    bool running_ = false;
    MadiClockDevice madi_;
};

}  // namespace sim::hw::k4
