#pragma once
// The card's four MIDI ports. Input: bytes wait in the port until the
// driver latches one (fetch register) and reads it from the data port.
// Output: bytes go into a small FIFO that empties at MIDI speed; the FIFO's
// full flag tells the driver to wait. Called with the card's lock held.
#include <cstdint>
#include <deque>
#include <vector>

#include "control/card_model.h"
#include "k4_registers.h"

namespace sim::hw::k4 {

class MidiPorts {
public:
    explicit MidiPorts(const CardModelParameters& parameters);

    uint32_t Status(uint64_t now_ns);
    uint32_t Data(uint32_t port) const { return ports_[port].latch; }
    void Fetch(uint32_t port);
    void Write(uint32_t port, uint8_t byte, uint64_t now_ns);

    void Send(uint32_t port, const std::vector<uint8_t>& bytes);
    std::vector<uint8_t> Take(uint32_t port, uint64_t now_ns);

private:
    struct Port {
        std::deque<uint8_t> input;
        uint8_t latch = 0;
        bool latched = false;
        std::deque<uint8_t> fifo;
        uint64_t drained_ns = 0;  // when the FIFO's head last moved out
        std::vector<uint8_t> sent;
    };
    void Drain(Port& port, uint64_t now_ns) const;

    const uint32_t fifo_bytes_;
    const uint32_t bytes_per_second_;
    Port ports_[kMidiPortCount];
};

}  // namespace sim::hw::k4
