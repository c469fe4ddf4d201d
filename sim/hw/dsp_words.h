#pragma once
// The DSP's word layouts, from the DSP's side: what the IIR-DSP reads from a
// slot's control word and coefficients, and what the MIX-DSP reads from a
// mix command. The running model and the decoder both read memory through
// these, so they agree with each other and not with whoever wrote the words.
#include <cstdint>

#include "control/dsp_device.h"

namespace sim::hw::dsp {

enum SlotControlBits : uint32_t {
    kSlotDisabled = 1u << 31,
    kSlotInUse = 1u << 30,
    kSlotFeedsMixer = 1u << 29,
    kSlotHead = 1u << 28,
};

struct SlotControl {
    bool in_use;  // bit 30 set and bits 8-15 name this slot
    bool disabled;
    bool feeds_mixer;
    bool head;
    uint32_t chain_output;  // bits 16-23
    uint32_t own_number;    // bits 8-15
    uint32_t source;        // bits 0-7: DSP input (head) or source slot
};

constexpr SlotControl DecodeSlotControl(uint32_t word, uint32_t slot) {
    const uint32_t own = (word >> 8) & 0xFF;
    return {(word & kSlotInUse) != 0 && own == slot,
            (word & kSlotDisabled) != 0,
            (word & kSlotFeedsMixer) != 0,
            (word & kSlotHead) != 0,
            (word >> 16) & 0xFF,
            own,
            word & 0xFF};
}

// Signed 5.27 fixed point.
constexpr double CoefficientOf(uint32_t word) { return double(int32_t(word)) / double(1u << 27); }

constexpr uint32_t SlotControlAddress(uint32_t slot) { return kDspControlBase + kDspSlotStride * slot; }
constexpr uint32_t SlotB0Address(uint32_t slot) { return kDspControlBase + 4 + kDspSlotStride * slot; }
constexpr uint32_t SlotB1Address(uint32_t slot) { return kDspFeedForwardBase + kDspSlotStride * slot; }
constexpr uint32_t SlotB2Address(uint32_t slot) { return kDspFeedForwardBase + 4 + kDspSlotStride * slot; }
constexpr uint32_t SlotMinusA1Address(uint32_t slot) { return kDspFeedbackBase + kDspSlotStride * slot; }
constexpr uint32_t SlotMinusA2Address(uint32_t slot) { return kDspFeedbackBase + 4 + kDspSlotStride * slot; }
constexpr uint32_t CommandAddress(uint32_t number) { return kDspMixCommandBase + 4 * number; }

// A filter slot as the IIR-DSP reads it: its control word, decoded and as
// stored, and its five coefficients (the feedback ones as stored: -a1, -a2).
struct Slot {
    uint32_t control_word;
    SlotControl control;
    double b0, b1, b2, minus_a1, minus_a2;
};

// `word(address)` reads one word of the DSP memory.
template <class ReadWord>
Slot DecodeSlot(uint32_t slot, ReadWord&& word) {
    const uint32_t control = word(SlotControlAddress(slot));
    return {control,
            DecodeSlotControl(control, slot),
            CoefficientOf(word(SlotB0Address(slot))),
            CoefficientOf(word(SlotB1Address(slot))),
            CoefficientOf(word(SlotB2Address(slot))),
            CoefficientOf(word(SlotMinusA1Address(slot))),
            CoefficientOf(word(SlotMinusA2Address(slot)))};
}

enum MixOperation : uint32_t {
    kAccumulate = 0,
    kSendChain = 1,
    kSendStoredSum = 2,
    kAccumulateAndStore = 3,
};

struct MixCommand {
    MixOperation operation;
    double gain;      // volume / 0x2000
    uint32_t target;  // bits 18-23: stored sum (operation 3) or DSP output (1, 2)
    bool eq_bypass;   // bit 24
    uint32_t source;  // bits 25-31: chain output (0, 1, 3) or stored sum (2)
    uint32_t volume;  // bits 0-15 as written
};

constexpr MixCommand DecodeMixCommand(uint32_t word) {
    return {MixOperation((word >> 16) & 3),
            double(int16_t(word & 0xFFFF)) / 8192.0,
            (word >> 18) & 0x3F,
            (word & (1u << 24)) != 0,
            word >> 25,
            word & 0xFFFF};
}

// Level words: the block's peak magnitude in the DSP's units, saturated.
constexpr uint32_t kChainLevelFullScale = 0x800;
constexpr uint32_t kChainLevelMax = 0xFFFF;
constexpr uint32_t kSumLevelFullScale = 0x80000;
constexpr uint32_t kSumLevelMax = 0x3FFFFF;

}  // namespace sim::hw::dsp
