// MIDI ports: input latches and output FIFOs.
#include <utility>

#include "midi_ports.h"

namespace sim::hw::k4 {

MidiPorts::MidiPorts(const CardModelParameters& parameters)
    : fifo_bytes_(parameters.midi_output_fifo_bytes), bytes_per_second_(parameters.midi_output_bytes_per_second) {}

// Bytes leave the FIFO one per 1/bytes_per_second; the time of the last one
// out is kept so a partial byte time carries over.
void MidiPorts::Drain(Port& port, uint64_t now_ns) const {
    if (port.fifo.empty() || bytes_per_second_ == 0) return;
    uint64_t byte_ns = 1'000'000'000 / bytes_per_second_;
    while (!port.fifo.empty() && now_ns >= port.drained_ns + byte_ns) {
        port.sent.push_back(port.fifo.front());
        port.fifo.pop_front();
        port.drained_ns += byte_ns;
    }
}

uint32_t MidiPorts::Status(uint64_t now_ns) {
    uint32_t status = 0;
    for (uint32_t m = 0; m < kMidiPortCount; ++m) {
        Port& port = ports_[m];
        Drain(port, now_ns);
        uint32_t nibble = (port.input.empty() ? 0 : kMidiInputWaiting) | (port.latched ? kMidiInputLatched : 0) |
                          (port.fifo.size() >= fifo_bytes_ ? kMidiOutputFull : 0);
        status |= nibble << (4 * m);
    }
    return status;
}

void MidiPorts::Fetch(uint32_t port) {
    Port& p = ports_[port];
    p.latched = !p.input.empty();
    if (!p.latched) return;
    p.latch = p.input.front();
    p.input.pop_front();
}

void MidiPorts::Write(uint32_t port, uint8_t byte, uint64_t now_ns) {
    Port& p = ports_[port];
    Drain(p, now_ns);
    if (p.fifo.size() >= fifo_bytes_) return;  // a byte into a full FIFO is lost
    if (p.fifo.empty()) p.drained_ns = now_ns;
    p.fifo.push_back(byte);
}

void MidiPorts::Send(uint32_t port, const std::vector<uint8_t>& bytes) {
    ports_[port].input.insert(ports_[port].input.end(), bytes.begin(), bytes.end());
}

std::vector<uint8_t> MidiPorts::Take(uint32_t port, uint64_t now_ns) {
    Drain(ports_[port], now_ns);
    return std::exchange(ports_[port].sent, {});
}

}  // namespace sim::hw::k4
