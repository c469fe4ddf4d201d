// Bits to bytes and back for the byte-speaking serial devices.
#include "spi_slave.h"

namespace sim::hw::k4 {

// Regroups shifted bits into bytes for OnByte and hands out NextByte's bytes bit by bit; both bit
// counts carry over between calls, and Select zeroes them.
void SpiByteSlave::Select(uint64_t at_ns) {
    in_bits_ = 0;
    out_bits_ = 0;
    OnSelect(at_ns);
}

void SpiByteSlave::Shift(uint32_t bits, unsigned count, uint64_t at_ns) {
    for (unsigned i = count; i-- > 0;) {
        in_ = in_ << 1 | ((bits >> i) & 1);
        if (++in_bits_ == 8) {
            in_bits_ = 0;
            // in_ is never cleared; the cast keeps the newest eight bits.
            OnByte(uint8_t(in_), at_ns);
        }
    }
}

uint32_t SpiByteSlave::Receive(unsigned count, uint64_t at_ns) {
    uint32_t word = 0;
    for (unsigned i = 0; i < count; ++i) {
        // Fetched only when needed: two 4-bit calls share one byte.
        if (out_bits_ == 0) {
            out_ = NextByte(at_ns);
            out_bits_ = 8;
        }
        word = word << 1 | ((out_ >> --out_bits_) & 1);
    }
    return word;
}

void SpiByteSlave::Deselect(uint64_t at_ns) {
    in_bits_ = 0;
    OnDeselect(at_ns);
}

}  // namespace sim::hw::k4
