// The controls of a routing: the input selector, volume, mute, EQ enable,
// the input's and output's names and descriptions, and the level family's
// meter and pre-fader button.
#include "control_families.h"
#include "control_shape.h"
#include "tdsp_error.h"

namespace {

// Reads the button's present value on the source channel at each call, so the answer follows later
// changes of that button. A routing without a source channel gives false before any button is
// looked at.
bool fed_by_digital_channel(const kvo_routing& routing) {
    const kvo_channel* source = routing.source_channel();
    return source != nullptr && button_of(source->control_of_type(type_channeldigitalbutton));
}

}  // namespace

namespace {

// The input name and description a routing shows for its source; false
// without a source.
bool source_texts(const kvo_routing& routing, std::string_view& name, std::string_view& description) {
    // The views handed back point into the model's text tables and copy nothing, so they show
    // later changes of an entry and must not outlive the model. On false both are left as the
    // caller set them.
    const mixer_model& m = *routing.model;
    if (const kvo_sum* sum = routing.source_sum()) {
        if (sum->number >= model_sum_slots) return false;
        name = text_of(m.sum_names[sum->number]);
        description = text_of(m.sum_descriptions[sum->number]);
        return true;
    }
    if (const kvo_channel* channel = routing.source_channel()) {
        if (channel->number >= model_input_slots) return false;
        // Both texts are indexed by the channel's number, not by its current input's index: the
        // name comes from the input names and the description from the channel names.
        name = text_of(m.input_names[channel->number]);
        description = text_of(m.channel_names[channel->number]);
        return true;
    }
    return false;
}

}  // namespace

void refresh_routing_input_texts(kvo_routing& routing) {
    std::string_view name, description;
    // With no source, or a number beyond its table, the routing keeps the texts it already shows.
    if (!source_texts(routing, name, description)) return;
    set_text_directly(routing.control_of_type(type_routeinputname), name);
    set_text_directly(routing.control_of_type(type_routeinputdescription), description);
}

class kvo_routeinputselector_control : public row_control<kvo_control> {
public:
    kvo_routeinputselector_control() : row_control(type_routeinputselector) {}
    void apply(kvo2_value request) override {
        mixer_model& m = model();
        const uint32_t handle = kvo2_handle_in(request);
        kvo_channel* chosen_channel = m.channel_by_handle(handle);
        // Sums are searched only when no channel has the handle, so at most one of the two
        // pointers is set.
        kvo_sum* chosen_sum = chosen_channel ? nullptr : m.sum_by_handle(handle);
        if (chosen_channel == nullptr && chosen_sum == nullptr) {
            // An unknown handle changes neither source nor command. The texts of the source still
            // in force are set again before the error leaves this method.
            refresh_routing_input_texts(*routing);
            raise_tdsp_error(tdsp_invalid_element);
        }
        if (!take(request)) return;
        if (chosen_channel != nullptr)
            select_channel(m, *chosen_channel);
        else
            select_sum(m, *chosen_sum);
        // This has to follow the switch, because the texts are looked up through the routing's
        // source, and it precedes the notification so that the selector's listeners find the new
        // texts in place.
        refresh_routing_input_texts(*routing);
        notify_listeners();
    }

private:
    void select_channel(mixer_model& m, kvo_channel& chosen_channel) {
        // The source is recorded before anything else, since the EQ and volume controls decide by
        // it whether a request is allowed.
        routing->source_kind = routing_from_channel;
        routing->source = &chosen_channel;
        m.mixer.set_command_source(routing->dsp_index, m.iir, chosen_channel.dsp_index);
        m.update_routing_command(*routing, &chosen_channel);
        // The flag is looked up by the index of the channel's current input, which need not equal
        // the channel's number. A channel without an input counts as not digital.
        const bool digital = chosen_channel.current_input && m.digital_flags[chosen_channel.current_input->index];
        set_control(chosen_channel, type_channeldigitalbutton, kvo2_bool_value(digital));
        // The button may already show the flag; a digital channel's new
        // routing still passes it unprocessed.
        if (digital) {
            set_control(*routing, type_routeenableeqbutton, kvo2_bool_value(false));
            // The volume is in decibels, so 0.0 is unity gain and not silence.
            set_control(*routing, type_routevolume, kvo2_float_value(0.0f));
        }
    }

    void select_sum(mixer_model& m, kvo_sum& chosen_sum) {
        routing->source_kind = routing_from_sum;
        routing->source = &chosen_sum;
        mixer_code& code = m.command_of(*routing);
        const mixer_code& stored = m.command_of(chosen_sum);
        // Only an output command can take a stored sum, and only an accumulate-and-store command
        // provides one. Checking both kinds before the fields below are touched leaves the command
        // as it was when they do not fit.
        if (code.kind != mixer_dsp_control::output || stored.kind != mixer_dsp_control::accumulate_store)
            raise_tdsp_error(tdsp_mix_restriction);
        code.source_kind = mixer_dsp_control::from_stored_sum;
        code.stored_sum = stored.stored_sum;
        // The phase belongs to a channel: a sum that follows a channel with
        // its phase inverted is sent as it is.
        code.invert = false;
        // The three fields change together and are then encoded once and written once, so the DSP
        // is not sent a half-changed source.
        code.build_code();
        code.write_code();
        m.update_routing_command(*routing, nullptr);
        // A stored sum takes no EQ, so a button left on by an earlier channel source is switched
        // off here.
        set_control(*routing, type_routeenableeqbutton, kvo2_bool_value(false));
    }
};

class kvo_routevolume_control : public row_control<kvo_volume_control> {
public:
    kvo_routevolume_control() : row_control(type_routevolume) {}
    float factor() const override { return db_factor(value); }
    // The request is replaced before it is taken, so that the control's value agrees with what is
    // sent: -12 dB asked for on a digital source goes in as 0 dB.
    void apply(kvo2_value request) override {
        // A digital channel passes at unity whatever is asked.
        if (fed_by_digital_channel(*routing)) request = kvo2_float_value(0.0f);
        if (!take(request)) return;
        model().update_routing_command(*routing, nullptr);
        notify_listeners();
    }
};

class kvo_routemutebutton_control : public shaped_control<kvo_volume_control> {
public:
    kvo_routemutebutton_control() : shaped_control(type_routemutebutton) {}
    // Mute is a factor of its own, 0 when pressed and 1 otherwise. The volume control's value is
    // not touched, so releasing the mute brings the former gain back.
    float factor() const override { return button_of(this) ? 0.0f : 1.0f; }

protected:
    void effect() override { model().update_routing_command(*routing, nullptr); }
};

class kvo_routeenableeqbutton_control : public row_control<kvo_control> {
public:
    kvo_routeenableeqbutton_control() : row_control(type_routeenableeqbutton) {}
    void apply(kvo2_value request) override {
        // A stored sum and a digital channel take no EQ.
        if (routing->source_sum() != nullptr || fed_by_digital_channel(*routing)) request = kvo2_bool_value(false);
        if (!take(request)) return;
        mixer_code& code = model().command_of(*routing);
        // The command stores the opposite of the button: EQ on means bypass off. The field reaches
        // the DSP only after the code has been rebuilt and written.
        code.eq_bypass = !button_of(this);
        code.build_code();
        code.write_code();
        notify_listeners();
    }
};

class kvo_routeoutputdescription_control : public shaped_control<kvo_control> {
public:
    kvo_routeoutputdescription_control() : shaped_control(type_routeoutputdescription) {}

protected:
    void effect() override {
        // The table is indexed by the output's index. An output at 64 or beyond has no entry, and
        // its description then stays in the control alone.
        if (routing->output->index < model_input_slots)
            fill_text(model().output_descriptions[routing->output->index], kvo2_text_of(value));
    }
};

class kvo_routeinputname_control : public read_only_text_control {
public:
    kvo_routeinputname_control() : read_only_text_control(type_routeinputname) {}
};
class kvo_routeinputdescription_control : public read_only_text_control {
public:
    kvo_routeinputdescription_control() : read_only_text_control(type_routeinputdescription) {}
};
class kvo_routeoutputname_control : public read_only_text_control {
public:
    kvo_routeoutputname_control() : read_only_text_control(type_routeoutputname) {}
};

// Builds the control for one type and ties it to its routing; a type outside the routing family
// gives null. The control keeps a plain pointer to the routing, which must therefore outlive it.
std::unique_ptr<kvo_control> make_routing_control(kvo_routing& routing, int32_t type) {
    std::unique_ptr<kvo_control> made;
    const mixer_model& m = *routing.model;
    switch (type) {
    case type_routeinputselector: made = std::make_unique<kvo_routeinputselector_control>(); break;
    case type_routevolume: made = std::make_unique<kvo_routevolume_control>(); break;
    case type_routemutebutton: made = std::make_unique<kvo_routemutebutton_control>(); break;
    case type_routeenableeqbutton: made = std::make_unique<kvo_routeenableeqbutton_control>(); break;
    case type_routeoutputdescription: made = std::make_unique<kvo_routeoutputdescription_control>(); break;
    case type_routeinputname:
    case type_routeinputdescription: {
        if (type == type_routeinputname)
            made = std::make_unique<kvo_routeinputname_control>();
        else
            made = std::make_unique<kvo_routeinputdescription_control>();
        std::string_view name, description;
        // The starting text is put straight into the value, so no listener is called. Without a
        // source the value stays as constructed until refresh_routing_input_texts finds one.
        if (source_texts(routing, name, description))
            made->value = kvo2_text_value(type == type_routeinputname ? name : description);
        break;
    }
    case type_routeoutputname:
        made = std::make_unique<kvo_routeoutputname_control>();
        if (routing.output->index < model_input_slots)
            made->value = kvo2_text_value(text_of(m.output_names[routing.output->index]));
        break;
    case type_routelevel:
    case type_routelevelprefaderbutton: made = make_level_control(type); break;
    default: return nullptr;
    }
    // The controls use this pointer without a check, so it has to be set before the first request
    // or factor() call.
    made->routing = &routing;
    return made;
}
