#pragma once
// DSP memory words written by hand from the memory map's layouts, on their
// own (not through the model's decoding), so a test checks the model and the
// decoder against the layouts rather than against themselves.
#include <cstdint>

namespace test {

// Signed 5.27 fixed point.
inline uint32_t Coefficient(double c) { return uint32_t(int64_t(c * double(1u << 27))); }

// A filter slot's control word.
struct SlotWord {
    uint32_t slot;
    uint32_t source;
    uint32_t chain_output = 0;
    bool head = true;
    bool feeds_mixer = true;
    bool disabled = false;
    int own_number = -1;  // -1: the slot's own
    uint32_t Word() const {
        return (disabled ? 1u << 31 : 0) | 1u << 30 | (feeds_mixer ? 1u << 29 : 0) | (head ? 1u << 28 : 0) |
               chain_output << 16 | uint32_t(own_number < 0 ? slot : uint32_t(own_number)) << 8 | source;
    }
};

// The control word of a slot in use that names its own slot.
inline uint32_t Control(uint32_t slot, uint32_t source, uint32_t chain, bool head, bool feeds, bool disabled = false) {
    return SlotWord{slot, source, chain, head, feeds, disabled}.Word();
}

// A mix command; `volume` gives bits 0-15.
inline uint32_t Command(uint32_t operation, uint32_t volume, uint32_t target, uint32_t source, bool eq_bypass = false) {
    return source << 25 | (eq_bypass ? 1u << 24 : 0) | target << 18 | operation << 16 | (volume & 0xFFFF);
}

}  // namespace test
