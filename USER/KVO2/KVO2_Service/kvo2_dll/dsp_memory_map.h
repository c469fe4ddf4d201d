#pragma once
// The DSP memory of a card's mixer, as the DSP programs read it: the
// MIX-DSP's command list, the IIR-DSP's biquad slots, the level words and
// the start block. Addresses are byte addresses of 32-bit words. The
// encoders compose the words the engine writes there.
#include <cstdint>

namespace dsp_map {

// The MIX-DSP's command list: command i at mix_commands + 4·i.
constexpr uint32_t mix_commands = 0x2800;
constexpr uint32_t mix_command_words = 1024;

// The IIR-DSP's biquad slots: each word of slot s at its base + 8·s.
constexpr uint32_t iir_slots = 256;
constexpr uint32_t iir_minus_a1 = 0x3800;
constexpr uint32_t iir_minus_a2 = 0x3804;
constexpr uint32_t iir_b1 = 0x4000;
constexpr uint32_t iir_b2 = 0x4004;
constexpr uint32_t iir_control = 0x4800;
constexpr uint32_t iir_b0 = 0x4804;
constexpr uint32_t iir_slot_stride = 8;

// Read only: one word per chain output (two 16-bit levels, the low half
// with EQ bypass, the high half without), then one per stored sum (a 22-bit
// level in bits 0-21).
constexpr uint32_t levels = 0x5000;
constexpr uint32_t chain_outputs = 64;
constexpr uint32_t stored_sums = 32;
constexpr uint32_t level_words = chain_outputs + stored_sums;
constexpr uint32_t stored_sum_level_mask = 0x3FFFFF;

constexpr uint32_t start_block = 0x5400;
constexpr uint32_t start_block_words = 64;

constexpr uint32_t dsp_channels = 64;  // DSP inputs and DSP outputs each

constexpr uint32_t mix_command_address(uint32_t number) { return mix_commands + 4 * number; }
constexpr uint32_t iir_word_address(uint32_t base, uint32_t slot) { return base + iir_slot_stride * slot; }

static_assert(mix_command_address(mix_command_words) == iir_minus_a1, "the command list ends where the slots begin");
static_assert(iir_word_address(iir_minus_a2, iir_slots - 1) < iir_b1);
static_assert(iir_word_address(iir_b2, iir_slots - 1) < iir_control);
static_assert(iir_word_address(iir_b0, iir_slots - 1) < levels);
static_assert(levels + 4 * level_words <= start_block);

// Control word of an IIR slot.
constexpr uint32_t iir_disabled = 1u << 31;
constexpr uint32_t iir_always = 1u << 30;
constexpr uint32_t iir_feeds_mixer = 1u << 29;
constexpr uint32_t iir_head = 1u << 28;
constexpr uint32_t iir_chain_output_shift = 16;
constexpr uint32_t iir_slot_shift = 8;
constexpr uint32_t iir_field_mask = 0xFF;

struct iir_control_fields {
    bool enabled;
    bool feeds_mixer;
    bool head;
    uint32_t chain_output;
    uint32_t slot;
    uint32_t source;  // DSP input channel of a head, the previous slot of a chained filter
};

constexpr uint32_t iir_control_word(const iir_control_fields& f) {
    return (f.enabled ? 0 : iir_disabled) | iir_always | (f.feeds_mixer ? iir_feeds_mixer : 0) |
           (f.head ? iir_head : 0) | (f.chain_output & iir_field_mask) << iir_chain_output_shift |
           (f.slot & iir_field_mask) << iir_slot_shift | (f.source & iir_field_mask);
}

// Mix command word.
enum mix_operation : uint32_t {
    mix_accumulate = 0,        // the source chain output into the current bus
    mix_send_chain = 1,        // a chain output to an output
    mix_send_stored_sum = 2,   // a stored sum to an output
    mix_accumulate_store = 3,  // accumulate, then store the bus as stored sum n
};

constexpr uint32_t mix_volume_mask = 0xFFFF;
constexpr uint32_t mix_operation_shift = 16;
constexpr uint32_t mix_operation_mask = 0x3;
constexpr uint32_t mix_target_shift = 18;  // stored sum n (operation 3) or DSP output (1 and 2)
constexpr uint32_t mix_target_mask = 0x3F;
constexpr uint32_t mix_eq_bypass = 1u << 24;
constexpr uint32_t mix_source_shift = 25;
constexpr uint32_t mix_source_mask = 0x7F;
constexpr uint32_t mix_unity_volume = 0x2000;

struct mix_command_fields {
    uint32_t volume;  // 16-bit two's complement, 0x2000 = unity
    bool invert;      // the word carries the negated volume
    mix_operation operation;
    uint32_t target;  // 0 for operation 0
    bool eq_bypass;
    uint32_t source;  // a chain output, or a stored sum for operation 2
};

constexpr uint32_t mix_command_word(const mix_command_fields& f) {
    const uint32_t volume = (f.invert ? 0u - f.volume : f.volume) & mix_volume_mask;
    return volume | (uint32_t(f.operation) & mix_operation_mask) << mix_operation_shift |
           (f.target & mix_target_mask) << mix_target_shift | (f.eq_bypass ? mix_eq_bypass : 0) |
           (f.source & mix_source_mask) << mix_source_shift;
}

// Coefficients are signed 5.27 fixed point: 1.0 is 0x08000000.
constexpr double coefficient_scale = 134217728.0;  // 2^27
constexpr double coefficient_limit = 16.0;         // 2^31 / 2^27

// True when the coefficient is finite and its word holds it: −16 ≤ c < 16.
constexpr bool coefficient_fits(double c) { return c >= -coefficient_limit && c < coefficient_limit; }

// The coefficient times 2^27, truncated toward zero, its low 32 bits. Only
// for a coefficient that fits (the conversion of anything else is undefined).
constexpr uint32_t coefficient_word(double c) { return uint32_t(int64_t(c * coefficient_scale)); }

}  // namespace dsp_map
