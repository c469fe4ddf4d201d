#pragma once
// The FPGA's serial-bus controller (registers 24-29), from the card's side.
//
// A transfer is set up by the chip select (24), the bits to write (25) and
// the bits to read (26), and starts with the first word written to 27 while
// the controller is idle. The chip select is held for the written bits and
// then the read bits, and released at the end. The controller has one
// holding word on each side: a word written to 27 while the shifter is busy
// waits there (bit 30 of 28 is clear while it is full); a received word
// (up to 32 bits, a last partial one right-aligned) waits in 29 with bit 29
// of 28 set. The bus clock stops while the shifter has nothing to send or
// the received word was not taken, so a transfer may be any length.
//
// One bit takes bit_time_unit_ns x (divider + 1), the divider being the low
// eight bits written to 29. The controller's shifts are worked out lazily,
// at every access, from the bus times they happen at.
#include <cstdint>
#include <functional>

#include "control/card_model.h"
#include "register_file.h"
#include "spi_slave.h"

namespace sim::hw::k4 {

class SpiController {
public:
    // `slave_at` answers the device on a chip select when a transfer
    // starts; null: nothing answers (the data line reads all ones).
    SpiController(const CardModelParameters& parameters, const RegisterFile& registers,
                  std::function<SpiSlave*(uint32_t chip_select)> slave_at);

    void DataWritten(uint32_t word, uint64_t now_ns);      // 27
    void ControlWritten(uint32_t value, uint64_t now_ns);  // 28: 0 resets
    void DividerWritten(uint32_t value, uint64_t now_ns);  // 29
    uint32_t Status(uint64_t now_ns);                      // 28
    uint32_t Received(uint64_t now_ns);                    // 29: takes the received word

    // An FPGA reload: a transfer under way is aborted, the divider is 0.
    void PowerOn(uint64_t now_ns) {
        ControlWritten(0, now_ns);
        divider_ = 0;
    }
    // Brings the shifts up to now (before a test looks at a device).
    void Advance(uint64_t now_ns);
    void SetNeverIdle(bool stuck) { never_idle_ = stuck; }
    SerialBusStatistics Statistics() const {
        SerialBusStatistics statistics = statistics_;
        statistics.divider = divider_;
        return statistics;
    }

private:
    enum class Phase { kIdle, kWriting, kReading };
    uint64_t BitNs() const { return bit_unit_ns_ * ((divider_ & 0xFF) + 1); }
    void StartShift(uint32_t word, uint64_t at_ns);
    void End(uint64_t at_ns);

    const uint64_t bit_unit_ns_;
    const RegisterFile& registers_;
    std::function<SpiSlave*(uint32_t)> slave_at_;
    uint32_t divider_ = 0;
    bool never_idle_ = false;
    SerialBusStatistics statistics_;

    Phase phase_ = Phase::kIdle;
    SpiSlave* slave_ = nullptr;
    uint32_t write_unassigned_ = 0;  // write bits not yet in a word
    uint32_t read_left_ = 0;         // read bits not yet received
    bool holding_ = false;
    uint32_t holding_word_ = 0;
    bool shifting_ = false;
    uint32_t shift_word_ = 0;
    unsigned shift_bits_ = 0;
    uint64_t shift_end_ns_ = 0;
    uint64_t free_ns_ = 0;  // when the shifter last fell free
    bool receiving_ = false;
    unsigned receive_bits_ = 0;
    uint64_t receive_start_ns_ = 0;
    bool received_ready_ = false;
    uint32_t received_ = 0;
};

}  // namespace sim::hw::k4
