// The controls of a channel: mute, gain, phase, input, the input's name and
// description, the channel's name and the digital button.
#include "control_families.h"
#include "control_shape.h"
#include "tdsp_error.h"

// The mute and gain controls call this from effect(), once the new value is stored, so whatever
// reads their factor() meanwhile sees that value. It offers the whole routing list to
// update_routing_command together with the channel, instead of choosing the routings by source
// here.
void reevaluate_channel(kvo_channel& channel) {
    mixer_model& model = *channel.model;
    for (kvo_signal* signal : channel.signals) model.update_signal_command(channel, *signal, *signal->sum);
    for (const auto& routing : model.routings) model.update_routing_command(*routing, &channel);
}

// Passing false does not restore what true changed: phase, EQ enable and route volume stay off,
// off and 0.0 dB, and each signal is set active, even one that had been switched off before.
void apply_digital_input(kvo_channel& channel, bool digital) {
    mixer_model& model = *channel.model;
    if (digital) {
        set_control(channel, type_channelphasebutton, kvo2_bool_value(false));
        for (const auto& routing : model.routings) {
            if (routing->source_channel() != &channel) continue;
            set_control(*routing, type_routeenableeqbutton, kvo2_bool_value(false));
            // Being set through set_value, the change also travels to controls linked to this
            // volume or grouped with it.
            set_control(*routing, type_routevolume, kvo2_float_value(0.0f));
        }
    }
    for (kvo_signal* signal : channel.signals) set_control(*signal, type_signalactivebutton, kvo2_bool_value(!digital));
}

class kvo_channelmutebutton_control : public shaped_control<kvo_volume_control> {
public:
    kvo_channelmutebutton_control() : shaped_control(type_channelmutebutton) {}
    float factor() const override { return button_of(this) ? 0.0f : 1.0f; }

protected:
    void effect() override { reevaluate_channel(*channel); }
};

class kvo_channelgain_control : public shaped_control<kvo_volume_control> {
public:
    kvo_channelgain_control() : shaped_control(type_channelgain) {}
    // Decibels to a linear factor: 0 dB gives 1.0, -20 dB gives 0.1 and +20 dB gives 10.
    float factor() const override { return db_factor(value); }

protected:
    void effect() override { reevaluate_channel(*channel); }
};

class kvo_channelphasebutton_control : public row_control<kvo_control> {
public:
    kvo_channelphasebutton_control() : row_control(type_channelphasebutton) {}
    // Overrides apply instead of effect because the request may have to be replaced before take
    // stores it; the stored value and the one listeners read are then already the corrected one.
    void apply(kvo2_value request) override {
        // A digital input is never inverted.
        if (button_of(channel->control_of_type(type_channeldigitalbutton))) request = kvo2_bool_value(false);
        if (!take(request)) return;
        for (kvo_signal* each : channel->signals) {
            // The invert flag has to be set before build_code, and the code built before
            // write_code, or the mixer would be sent the old phase.
            mixer_code& code = model().command_of(*each);
            code.invert = button_of(this);
            code.build_code();
            code.write_code();
        }
        for (const auto& each : model().routings) model().update_routing_command(*each, channel);
        notify_listeners();
    }
};

class kvo_channelinput_control : public row_control<kvo_control> {
public:
    kvo_channelinput_control() : row_control(type_channelinput) {}
    void apply(kvo2_value request) override {
        mixer_model& m = model();
        // The handle is resolved before take, so an unknown one raises an error while the control
        // still holds its old value.
        layout_input* input = m.input_by_handle(kvo2_handle_in(request));
        if (input == nullptr) raise_tdsp_error(tdsp_invalid_element);
        if (!take(request)) return;
        // Must precede the digital button's update below: that control's apply stores its flag
        // under current_input->index, and would otherwise overwrite the flag of the input being
        // left.
        channel->current_input = input;
        // Only the first filter of the chain is pointed at the new input; a channel without
        // filters skips this step.
        if (!channel->filters.empty()) {
            iir_filter& head = m.slot_of(*channel->filters.front());
            if (input->dsp_index >= dsp_map::dsp_channels) raise_tdsp_error(tdsp_invalid_source);
            head.set_filter_input(input->dsp_index);
        }
        const uint32_t at = input->index;
        set_control(*channel, type_channeldigitalbutton, kvo2_bool_value(m.digital_flags[at]));
        // Both texts are set directly. The name's control ignores apply, and the description's
        // apply would write the text just read back to the model and on to other channels.
        set_text_directly(channel->control_of_type(type_channelinputdescription), text_of(m.input_descriptions[at]));
        set_text_directly(channel->control_of_type(type_channelinputname), text_of(m.input_names[at]));
        notify_listeners();
    }
};

class kvo_channelinputdescription_control : public shaped_control<kvo_control> {
public:
    kvo_channelinputdescription_control() : shaped_control(type_channelinputdescription) {}

protected:
    // The description belongs to the input: every channel on it shows it.
    void effect() override {
        // Without an input there is no slot to store the text in, so it stays in this control
        // alone.
        if (channel->current_input == nullptr) return;
        const uint32_t at = channel->current_input->index;
        fill_text(model().input_descriptions[at], kvo2_text_of(value));
        // The other channels' controls are set without apply, so their effect does not run and
        // start this walk again; only their listeners do.
        for (const auto& other : model().channels)
            if (other.get() != channel && other->current_input && other->current_input->index == at)
                set_text_directly(other->control_of_type(type_channelinputdescription), kvo2_text_of(value));
    }
};

class kvo_channelname_control : public shaped_control<kvo_control> {
public:
    kvo_channelname_control() : shaped_control(type_channelname) {}

protected:
    void effect() override {
        // Channel numbers from model_input_slots upwards have no slot in channel_names; such a
        // name stays in the control and no routing texts are refreshed.
        if (channel->number >= model_input_slots) return;
        fill_text(model().channel_names[channel->number], kvo2_text_of(value));
        for (const auto& each : model().routings)
            if (each->source_channel() == channel) refresh_routing_input_texts(*each);
    }
};

class kvo_channelinputname_control : public read_only_text_control {
public:
    kvo_channelinputname_control() : read_only_text_control(type_channelinputname) {}
};

class kvo_channeldigitalbutton_control : public row_control<kvo_control> {
public:
    kvo_channeldigitalbutton_control() : row_control(type_channeldigitalbutton) {}
    void apply(kvo2_value request) override {
        if (!take(request)) return;
        const bool digital = button_of(this);
        mixer_model& m = model();
        const kvo_channel* const self = channel;
        // With no input there is no flag to store and no other channel to bring along, so only
        // this channel changes.
        if (channel->current_input == nullptr) {
            apply_digital_input(*channel, digital);
            notify_listeners();
            return;
        }
        const uint32_t at = channel->current_input->index;
        m.digital_flags[at] = digital;
        apply_digital_input(*channel, digital);
        // The flag belongs to the input: every channel on it follows.
        for (const auto& other : m.channels) {
            // Passes over this channel, already handled above, and channels with no input or a
            // different one.
            if (other.get() == self || other->current_input == nullptr || other->current_input->index != at) continue;
            kvo_control* button = other->control_of_type(type_channeldigitalbutton);
            if (button == nullptr || button_of(button) == digital) continue;
            // Written straight into the control, since its apply would repeat the walk over all
            // channels. That is why apply_digital_input and the listeners are called by hand here.
            button->value = kvo2_bool_value(digital);
            button->fresh = false;
            apply_digital_input(*other, digital);
            button->notify_listeners();
        }
        notify_listeners();
    }
};

std::unique_ptr<kvo_control> make_channel_control(kvo_channel& channel, int32_t type) {
    std::unique_ptr<kvo_control> made;
    mixer_model& m = *channel.model;
    // A channel without an input starts with the texts of slot 0.
    const uint32_t input_at = channel.current_input ? channel.current_input->index : 0;
    switch (type) {
    case type_channelmutebutton: made = std::make_unique<kvo_channelmutebutton_control>(); break;
    case type_channelgain: made = std::make_unique<kvo_channelgain_control>(); break;
    case type_channelphasebutton: made = std::make_unique<kvo_channelphasebutton_control>(); break;
    case type_channelinput: made = std::make_unique<kvo_channelinput_control>(); break;
    case type_channelinputdescription:
        made = std::make_unique<kvo_channelinputdescription_control>();
        made->value = kvo2_text_value(text_of(m.input_descriptions[input_at]));
        break;
    case type_channelname:
        made = std::make_unique<kvo_channelname_control>();
        // Initial texts are put straight into value, so creating a control writes nothing back to
        // the model and calls no listener.
        if (channel.number < model_input_slots) made->value = kvo2_text_value(text_of(m.channel_names[channel.number]));
        break;
    case type_channelinputname:
        made = std::make_unique<kvo_channelinputname_control>();
        made->value = kvo2_text_value(text_of(m.input_names[input_at]));
        break;
    case type_channeldigitalbutton: made = std::make_unique<kvo_channeldigitalbutton_control>(); break;
    default: return nullptr;
    }
    // The owner must be set before the first apply: these controls reach their model and channel
    // through this pointer.
    made->channel = &channel;
    return made;
}
