#include "mixer_model.h"

#include <cmath>
#include <cstdio>

#include "control_linking.h"
#include "control_types.h"
#include "instance_record.h"
#include "layout_tables.h"
#include "tdsp_error.h"

namespace {

// The default design of a new filter, by its place in the chain.
struct default_design {
    int32_t type;
    float gain;
    float q;
    uint32_t frequency;
};
constexpr default_design first_filter = {biquad_low_shelf, 0.0f, 0.7f, 90};
constexpr default_design only_filter = {5, 1.0f, 1.2f, 100};  // first and last: no design
constexpr default_design middle_filter = {biquad_peak, 0.0f, 1.2f, 2500};
constexpr default_design closing_filter = {biquad_high_shelf, 0.0f, 0.7f, 12000};

constexpr float unity_command_word = 8192.0f;
constexpr uint32_t max_command_word = 0x7FFF;

const channel_layout& layout_of(const instance_record* instance, uint32_t variant) {
    const channel_layout* layout = instance ? select_layout(instance->card_info.ProductInfo.PID, variant) : nullptr;
    if (layout == nullptr) raise_tdsp_error(tdsp_invalid_element);
    return *layout;
}

// A signal is post-fader when it has a pre-fader button that is off.
bool post_fader(const kvo_signal& signal) {
    const kvo_control* prefader = signal.control_of_type(type_signalprefaderbutton);
    return prefader != nullptr && !button_of(prefader);
}

}  // namespace

void fill_text(text_buffer& buffer, std::string_view text) {
    buffer = {};
    const size_t length = std::min(text.size(), sizeof buffer.text - 1);
    std::memcpy(buffer.text, text.data(), length);
}

mixer_model::mixer_model(instance_record* owner, uint32_t mixer_variant, uint32_t rate)
    : sample_rate(rate == 0 ? default_sample_rate : rate),
      variant(mixer_variant),
      instance(owner),
      iir(owner),
      mixer(mixer_variant, owner) {
    iir.reset();
    mixer.reset();
    const channel_layout& layout = layout_of(owner, mixer_variant);
    // The tables have at most 64 entries each (one per DSP channel).
    input_count = std::min<uint32_t>(layout.entry_count(), model_input_slots);
    output_count = input_count;
    for (uint32_t i = 0; i < input_count; ++i) {
        const source_entry& entry = layout.sources[i];
        auto input = std::make_unique<layout_input>(layout_input{i, {}, entry.type, entry.dsp_index});
        std::snprintf(input->name, sizeof input->name, "%s", entry.name.text);
        fill_text(input_names[i], entry.name.view());
        fill_text(input_descriptions[i], entry.name.view());
        char channel_name[24];
        std::snprintf(channel_name, sizeof channel_name, "Channel %u", i + 1);
        fill_text(channel_names[i], channel_name);
        digital_flags[i] = false;
        inputs.push_back(std::move(input));
    }
    for (uint32_t i = 0; i < output_count; ++i) {
        const destination_entry& entry = layout.destinations[i];
        auto output =
            std::make_unique<layout_output>(layout_output{i, {}, entry.type, entry.dsp_index, entry.default_source});
        std::snprintf(output->name, sizeof output->name, "%s", entry.name.text);
        fill_text(output_names[i], entry.name.view());
        fill_text(output_descriptions[i], entry.name.view());
        outputs.push_back(std::move(output));
    }
    for (size_t k = 0; k < model_sum_slots; ++k) {
        fill_text(sum_names[k], generic_sum_names[k].view());
        fill_text(sum_descriptions[k], generic_sum_names[k].view());
    }
    // The three control-type sets of the pair links are constant tables
    // (control_type_sets.h): nothing to fill here.
}

mixer_model::~mixer_model() {
    // Routings, sums (controls, then signals), channels (controls, then
    // filters), last made first; then the records. The managers, texts and
    // registry go with the members. Links go with the controls; a VCA group
    // lives while it has members, so each control leaves its own first and
    // the last one frees it.
    for (kvo_control* control : control_registry) release_control_ties(*control);
    while (!routings.empty()) routings.pop_back();
    while (!sums.empty()) sums.pop_back();
    while (!channels.empty()) channels.pop_back();
    inputs.clear();
    outputs.clear();
}

kvo_channel& mixer_model::create_channel() {
    auto channel = std::make_unique<kvo_channel>(*this, uint32_t(channels.size()),
                                                 inputs.empty() ? nullptr : inputs.front().get());
    channels.push_back(std::move(channel));
    return *channels.back();
}

kvo_filter& mixer_model::create_filter(kvo_channel& channel, bool last) {
    const bool first = channel.filters.empty();
    // The head reads the position of the channel's input until an input is
    // selected (which sets the DSP input channel).
    const uint32_t index =
        first ? iir.add_filter(iir_dsp_control::head_filter, channel.current_input ? channel.current_input->index : 0,
                               last)
              : iir.add_filter(iir_dsp_control::chained_filter, channel.filters.back()->dsp_index, last);
    const default_design& d = first ? (last ? only_filter : first_filter) : (last ? closing_filter : middle_filter);
    auto biquad = std::make_unique<iir_biquad>(d.type, d.gain, d.q, d.frequency, sample_rate);
    design_biquad(*biquad);
    auto filter = std::make_unique<kvo_filter>(*this, index, channel, std::move(biquad));
    iir_filter& slot = slot_of(*filter);
    write_coefficients(*filter);
    slot.enabled = false;
    slot.build_code();
    slot.write_code();
    if (last) channel.dsp_index = index;
    filter->type = filter->biquad->type;
    channel.filters.push_back(std::move(filter));
    return *channel.filters.back();
}

kvo_sum& mixer_model::create_sum(uint32_t kind, uint32_t side) {
    sums.push_back(std::make_unique<kvo_sum>(*this, kind, side, uint32_t(sums.size())));
    return *sums.back();
}

kvo_signal& mixer_model::create_signal(kvo_channel& channel, kvo_sum& sum, bool closes_sum) {
    if (channel.dsp_index == channel_chain_open) raise_tdsp_error(tdsp_missing_filter);
    const uint32_t command = mixer.add_mix_command(iir, channel.dsp_index, closes_sum);
    if (closes_sum) sum.dsp_index = command;
    auto signal = std::make_unique<kvo_signal>(*this, command, channel, sum);
    if (const kvo_control* phase = channel.control_of_type(type_channelphasebutton)) {
        mixer_code& code = command_of(*signal);
        code.invert = button_of(phase);
        code.build_code();
        code.write_code();
    }
    kvo_signal& made = *signal;
    sum.signals.push_back(std::move(signal));
    channel.signals.push_back(&made);
    return made;
}

kvo_routing& mixer_model::create_routing(kvo2_value output_handle) {
    layout_output* output = output_by_handle(kvo2_handle_in(output_handle));
    if (output == nullptr) raise_tdsp_error(tdsp_invalid_element);
    if (output->dsp_index >= dsp_map::dsp_channels) raise_tdsp_error(tdsp_invalid_output);
    if (channels.empty() || channels.front()->dsp_index >= dsp_map::iir_slots) raise_tdsp_error(tdsp_mix_restriction);
    const uint32_t command = mixer.add_output_command(iir, channels.front()->dsp_index, output->dsp_index);
    routings.push_back(std::make_unique<kvo_routing>(*this, command, *output, uint32_t(routings.size())));
    return *routings.back();
}

void mixer_model::set_sample_rate(uint32_t rate) {
    // A rate of 0 (a device that reports none) has no design; construction
    // takes 44100 for it, a change keeps the rate in use.
    if (rate == 0) return;
    // Design every filter at the new rate first. Only designed types are
    // checked: the others keep their coefficients whatever the rate.
    std::vector<iir_biquad> designs;
    for (const auto& channel : channels)
        for (const auto& filter : channel->filters) {
            slot_of(*filter);
            iir_biquad design = *filter->biquad;
            design.sample_rate = rate;
            const bool designed_type =
                design.type == biquad_low_shelf || design.type == biquad_high_shelf || design.type == biquad_peak;
            // A refused design (the filter's frequency at or above half the
            // rate, say) would leave the coefficients of the old rate.
            if (designed_type && !design_biquad(design)) raise_tdsp_error(tdsp_coefficient_range);
            for (double c : {design.b0, design.b1, design.b2, -design.a1, -design.a2})
                if (!dsp_map::coefficient_fits(c)) raise_tdsp_error(tdsp_coefficient_range);
            designs.push_back(design);
        }
    size_t next = 0;
    for (const auto& channel : channels)
        for (const auto& filter : channel->filters) {
            *filter->biquad = designs[next++];
            write_coefficients(*filter);
        }
    sample_rate = rate;
}

float mixer_model::mix_gain(const kvo_channel& channel, const kvo_signal& signal, const kvo_sum& sum) const {
    float gain = channel.volume_factor();
    if (sum.pfl_count == 0) {
        for (const auto& control : signal.controls)
            if (control->type_id != type_signalprefaderbutton) gain *= factor_or_one(control.get());
    } else {
        // A sum listening pre-fader: only the PFL buttons decide.
        gain *= factor_or_one(signal.control_of_type(type_signalpflbutton));
    }
    return gain * sum.volume_factor();
}

void mixer_model::update_signal_command(kvo_channel& channel, kvo_signal& signal, kvo_sum& sum) {
    float gain = mix_gain(channel, signal, sum);
    signal.active = gain != 0;
    if (sum.sum_kind == sum_main) {
        write_volume(signal.dsp_index, gain);
        // The channel's sends take this signal's pan, and a post-fader send
        // its volume: re-evaluate them.
        const bool has_pan = signal.control_of_type(type_signalpanning) != nullptr;
        const bool has_volume = signal.control_of_type(type_signalvolume) != nullptr;
        for (kvo_signal* send : channel.signals)
            if (send->sum->sum_kind == sum_send && (has_pan || (post_fader(*send) && has_volume)))
                update_signal_command(channel, *send, *send->sum);
        return;
    }
    if (sum.sum_side == sum_left || sum.sum_side == sum_right) {
        for (const auto& main : sums) {
            if (main->sum_kind != sum_main || main->sum_side != sum.sum_side) continue;
            const kvo_signal* in_main = signal_of(channel, *main);
            const kvo_control* pan = in_main ? in_main->control_of_type(type_signalpanning) : nullptr;
            if (pan == nullptr) continue;
            gain *= factor_or_one(pan);
            break;
        }
    }
    if (post_fader(signal)) {
        for (const auto& main : sums) {
            if (main->sum_kind != sum_main) continue;
            const kvo_signal* in_main = signal_of(channel, *main);
            const kvo_control* volume = in_main ? in_main->control_of_type(type_signalvolume) : nullptr;
            if (volume == nullptr) continue;
            gain *= factor_or_one(volume);
            break;
        }
    }
    write_volume(signal.dsp_index, gain);
}

void mixer_model::update_routing_command(kvo_routing& routing, kvo_channel* channel) {
    float gain = 0;
    if (channel != nullptr) {
        if (routing.source_channel() != channel) return;
        gain = channel->volume_factor() * routing.volume_factor();
        if (const kvo_control* phase = channel->control_of_type(type_channelphasebutton)) {
            mixer_code& code = command_of(routing);
            code.invert = button_of(phase);
            code.build_code();
            code.write_code();
        }
    } else if (kvo_channel* source = routing.source_channel()) {
        gain = source->volume_factor() * routing.volume_factor();
    } else {
        // A sum's own volume acts on its signals; a routing without a source
        // reads the first channel's chain output at its own gain.
        gain = routing.volume_factor();
    }
    write_volume(routing.dsp_index, gain);
    routing.active = gain != 0;
}

void mixer_model::write_volume(uint32_t command, float gain) {
    // Every factor is finite for the clamped control values; a NaN here
    // would make the conversion below undefined.
    if (std::isnan(gain)) raise_tdsp_error(tdsp_invalid_volume);
    if (std::fabs(gain) >= max_command_gain) gain = max_command_gain;
    const int32_t word = int32_t(gain * unity_command_word);
    mixer_code* code = mixer.command(command);
    if (code == nullptr) raise_tdsp_error(tdsp_missing_command);
    if (uint32_t(word) > max_command_word) raise_tdsp_error(tdsp_invalid_volume);
    code->volume = uint32_t(word);
    code->build_code();
    code->write_code();
}

mixer_code& mixer_model::command_of(const kvo_base& element) {
    mixer_code* code = mixer.command(element.dsp_index);
    if (code == nullptr) raise_tdsp_error(tdsp_missing_command);
    return *code;
}

iir_filter& mixer_model::slot_of(const kvo_filter& filter) {
    iir_filter* slot = iir.filter(filter.dsp_index);
    if (slot == nullptr) raise_tdsp_error(tdsp_missing_filter);
    return *slot;
}

void mixer_model::write_coefficients(const kvo_filter& filter) {
    const iir_biquad& b = *filter.biquad;
    iir.write_biquad_coefficients(b.a1, b.a2, b.b0, b.b1, b.b2, filter.dsp_index);
}

kvo_signal* mixer_model::signal_of(const kvo_channel& channel, const kvo_sum& sum) const {
    for (auto it = sum.signals.rbegin(); it != sum.signals.rend(); ++it)
        if ((*it)->channel == &channel) return it->get();
    return nullptr;
}

template <class Owned>
static auto* find_by_handle(const std::vector<std::unique_ptr<Owned>>& list, uint32_t handle) {
    for (const auto& item : list)
        if (kvo2_handle_of(item.get()) == handle) return item.get();
    return static_cast<Owned*>(nullptr);
}

layout_input* mixer_model::input_by_handle(uint32_t handle) const { return find_by_handle(inputs, handle); }
layout_output* mixer_model::output_by_handle(uint32_t handle) const { return find_by_handle(outputs, handle); }
kvo_channel* mixer_model::channel_by_handle(uint32_t handle) const { return find_by_handle(channels, handle); }
kvo_sum* mixer_model::sum_by_handle(uint32_t handle) const { return find_by_handle(sums, handle); }
kvo_routing* mixer_model::routing_by_handle(uint32_t handle) const { return find_by_handle(routings, handle); }
