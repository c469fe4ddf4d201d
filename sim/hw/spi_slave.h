#pragma once
// A device on the card's serial bus, as the controller drives it: chip
// select, bits shifted out most significant first, bits shifted in, chip
// select released. Every call carries the bus time it happens at (the
// controller works out its shifts lazily, so the time may lie before the
// host's "now", but it never runs backwards). Called with the card's lock
// held.
#include <cstdint>

namespace sim::hw::k4 {

class SpiSlave {
public:
    virtual ~SpiSlave() = default;
    virtual void Select(uint64_t at_ns) = 0;
    // `count` (1..32) bits, right-aligned in `bits`, the highest first.
    virtual void Shift(uint32_t bits, unsigned count, uint64_t at_ns) = 0;
    // The next `count` (1..32) bits the device drives, right-aligned.
    virtual uint32_t Receive(unsigned count, uint64_t at_ns) = 0;
    virtual void Deselect(uint64_t at_ns) = 0;
};

// A device that speaks in bytes: bits are gathered into bytes (a partial
// byte at the chip select's release is dropped, as the devices ignore it).
class SpiByteSlave : public SpiSlave {
public:
    void Select(uint64_t at_ns) override;
    void Shift(uint32_t bits, unsigned count, uint64_t at_ns) override;
    uint32_t Receive(unsigned count, uint64_t at_ns) override;
    void Deselect(uint64_t at_ns) override;

protected:
    virtual void OnSelect(uint64_t at_ns) { (void)at_ns; }
    virtual void OnByte(uint8_t byte, uint64_t at_ns) = 0;
    virtual uint8_t NextByte(uint64_t at_ns) = 0;
    virtual void OnDeselect(uint64_t at_ns) { (void)at_ns; }

private:
    uint32_t in_ = 0;
    unsigned in_bits_ = 0;
    uint8_t out_ = 0;
    unsigned out_bits_ = 0;
};

}  // namespace sim::hw::k4
