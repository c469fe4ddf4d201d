#pragma once
// The in-memory picture of one device's DSP mixer: the device's inputs and
// outputs as its layout gives them, the two DSP resource managers, and the
// graph of channels, filters, sums, signals and routings with their
// controls. A control's change makes the model recompute the affected mix
// commands and filter coefficients and write them through the managers.
//
// Contract: the model has no lock of its own; every operation runs under the
// owning instance's lock, on the caller's thread. Failures are TDSP_ERROR;
// an operation stops at the first one and keeps what it did before it.
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <memory>
#include <set>
#include <vector>

#include "iir_dsp_control.h"
#include "kvo_elements.h"
#include "mixer_dsp_control.h"

struct instance_record;

// A name of the model's text tables: at most 29 characters and a zero.
struct text_buffer {
    char text[30];
};

inline constexpr size_t model_input_slots = 64;
inline constexpr size_t model_sum_slots = 32;
inline constexpr uint32_t default_sample_rate = 44100;
// The largest gain a mix command's 16-bit volume holds (0x7FFF / 0x2000).
inline constexpr float max_command_gain = 3.9998779296875f;

class mixer_model {
public:
    // The layout comes from the instance's device-type code and the mixer
    // variant. A sample rate of 0 is taken as 44100. TDSP_ERROR 1 for a code
    // without a layout (the accepted codes all have one).
    mixer_model(instance_record* owner, uint32_t mixer_variant, uint32_t rate);
    mixer_model(const mixer_model&) = delete;
    mixer_model& operator=(const mixer_model&) = delete;
    ~mixer_model();

    kvo_channel& create_channel();
    kvo_filter& create_filter(kvo_channel& channel, bool last);
    kvo_sum& create_sum(uint32_t kind, uint32_t side);
    kvo_signal& create_signal(kvo_channel& channel, kvo_sum& sum, bool closes_sum);
    kvo_routing& create_routing(kvo2_value output_handle);

    // Redesigns and rewrites every filter for the rate. A rate of 0 is
    // ignored. Every filter is designed and checked before anything is
    // written: a missing slot gives TDSP_ERROR 2, a rate at which a filter
    // has no design with finite coefficients that fit signed 5.27 gives
    // TDSP_ERROR 6; either leaves the filters and the model's rate as they
    // were.
    void set_sample_rate(uint32_t rate);

    // The product of the gain factors of a signal's channel, the signal and
    // its sum (the pan law, solo, PFL and mute counts all act here).
    float mix_gain(const kvo_channel& channel, const kvo_signal& signal, const kvo_sum& sum) const;
    // Re-evaluate one mix command; called by the controls.
    void update_signal_command(kvo_channel& channel, kvo_signal& signal, kvo_sum& sum);
    void update_routing_command(kvo_routing& routing, kvo_channel* channel);

    // Writes a gain into a mix command's volume: clamped to just below 4,
    // 0x2000 being unity. TDSP_ERROR 9 for a missing command, 13 for a gain
    // whose word does not fit.
    void write_volume(uint32_t command, float gain);
    // The command of an element, TDSP_ERROR 9 when missing.
    mixer_code& command_of(const kvo_base& element);
    // The filter slot of a filter, TDSP_ERROR 2 when missing.
    iir_filter& slot_of(const kvo_filter& filter);
    // Writes a filter's current coefficients to its slot.
    void write_coefficients(const kvo_filter& filter);

    // The channel's signal in the sum (the last one when there are several).
    kvo_signal* signal_of(const kvo_channel& channel, const kvo_sum& sum) const;

    // Look-ups by handle; none when it is not one of the model's.
    layout_input* input_by_handle(uint32_t handle) const;
    layout_output* output_by_handle(uint32_t handle) const;
    kvo_channel* channel_by_handle(uint32_t handle) const;
    kvo_sum* sum_by_handle(uint32_t handle) const;
    kvo_routing* routing_by_handle(uint32_t handle) const;

    uint32_t sample_rate;
    uint32_t variant;
    uint32_t input_count = 0;
    uint32_t output_count = 0;
    instance_record* instance;
    iir_dsp_control iir;
    mixer_dsp_control mixer;
    std::vector<std::unique_ptr<kvo_channel>> channels;
    std::vector<std::unique_ptr<kvo_sum>> sums;
    std::vector<std::unique_ptr<kvo_routing>> routings;
    std::set<kvo_control*> control_registry;
    std::vector<std::unique_ptr<layout_input>> inputs;
    std::vector<std::unique_ptr<layout_output>> outputs;
    std::array<text_buffer, model_input_slots> input_names{};
    std::array<text_buffer, model_input_slots> input_descriptions{};
    std::array<text_buffer, model_input_slots> channel_names{};
    std::array<text_buffer, model_sum_slots> sum_names{};
    std::array<text_buffer, model_sum_slots> sum_descriptions{};
    std::array<text_buffer, model_input_slots> output_names{};
    std::array<text_buffer, model_input_slots> output_descriptions{};
    std::array<bool, model_input_slots> digital_flags{};
};

// A text cut at 29 characters into a buffer.
void fill_text(text_buffer& buffer, std::string_view text);
inline std::string_view text_of(const text_buffer& buffer) {
    return std::string_view(buffer.text, strnlen(buffer.text, 29));
}
