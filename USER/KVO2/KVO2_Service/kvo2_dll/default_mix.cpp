/*
 * Fills an empty model with channels and their filters, then routings, then sums with a signal per
 * channel, and gives these elements their starting controls. The order matters: routings select
 * among the channels already made, and the number of sums follows from the channels and routings
 * that exist by then. Steps go through attempt, which turns a TDSP_ERROR into null, so a refused
 * element or control is skipped and the rest is still built. Left and right sums of a pair are
 * finally linked control by control.
 */
#include "default_mix.h"

#include <array>
#include <string>
#include <vector>

#include "control_linking.h"
#include "control_types.h"
#include "mixer_model.h"
#include "tdsp_error.h"

namespace {

constexpr size_t most_sums = 8;
// An upper bound for linking; build_signal_controls makes at most 8 controls per signal.
constexpr size_t most_linked_signal_controls = 20;
constexpr float sum_volume_db = -3.0f;
// The lowest value of type_signalvolume's range, so a send starts turned fully down.
constexpr float send_signal_volume_db = -102.0f;
constexpr int32_t pan_left = -100;
constexpr int32_t pan_right = 100;

// A step of the build: its result, or none when the model refused it.
template <class Step>
auto attempt(Step step) -> decltype(step()) {
    // Just TDSP_ERROR is absorbed. Others, such as std::bad_alloc, pass through and end the whole
    // build; create_instance catches that one and releases the record.
    try {
        return step();
    } catch (const TDSP_ERROR&) {
        return nullptr;
    }
}

// Null means the model refused the control. Most callers ignore the result, as a missing control
// does not stop the build.
kvo_control* make_control(kvo_base& element, int32_t type, kvo2_value initial) {
    return attempt([&] { return element.create_control(type, initial); });
}

struct filter_row {
    // Passed to create_filter; set on the fourth row alone, the end of the channel's filters.
    bool last;
    int32_t type;
    float q;
    int32_t frequency_hz;
};
constexpr std::array<filter_row, 4> filter_rows = {{
    {false, 0, 0.7f, 125},   // low shelf
    {false, 2, 1.2f, 300},   // peak
    {false, 2, 1.2f, 2500},  // peak
    {true, 1, 0.7f, 8000},   // high shelf
}};

// The filters start without effect on the sound: gain 0 and the enable button off, with type, Q
// and frequency already preset.
void build_channel_filters(mixer_model& model, kvo_channel& channel) {
    for (const filter_row& row : filter_rows) {
        kvo_filter* filter = attempt([&] { return &model.create_filter(channel, row.last); });
        if (!filter) continue;
        make_control(*filter, type_filtergain, kvo2_float_value(0));
        make_control(*filter, type_filtertypechooser, kvo2_int_value(row.type));
        make_control(*filter, type_filterQ, kvo2_float_value(row.q));
        make_control(*filter, type_filterfreq, kvo2_int_value(row.frequency_hz));
        make_control(*filter, type_filterenablebutton, kvo2_bool_value(false));
    }
}

void build_channel_controls(kvo_channel& channel) {
    make_control(channel, type_channelmutebutton, kvo2_bool_value(false));
    make_control(channel, type_channelgain, kvo2_float_value(0));
    make_control(channel, type_channelphasebutton, kvo2_bool_value(false));
    make_control(channel, type_channeldigitalbutton, kvo2_bool_value(false));
    kvo_control* name = make_control(channel, type_channelinputname, kvo2_value{});
    if (!name) return;
    // The name control is created with an empty value and then read back; what it reports becomes
    // the starting text of the description and the channel name. Without the name control both are
    // left out.
    const kvo2_value text = name->get_value();
    make_control(channel, type_channelinputdescription, text);
    make_control(channel, type_channelname, text);
}

void build_routing_controls(kvo_routing& routing) {
    make_control(routing, type_routemutebutton, kvo2_bool_value(false));
    make_control(routing, type_routevolume, kvo2_float_value(0));
    make_control(routing, type_routelevel, kvo2_value{});
    make_control(routing, type_routelevelprefaderbutton, kvo2_bool_value(false));
    make_control(routing, type_routeenableeqbutton, kvo2_bool_value(false));
    kvo_control* name = make_control(routing, type_routeoutputname, kvo2_value{});
    if (!name) return;
    // Output name, output description, input name and input description all start with the same
    // text, the one the output name control reports.
    const kvo2_value text = name->get_value();
    make_control(routing, type_routeoutputdescription, text);
    make_control(routing, type_routeinputname, text);
    make_control(routing, type_routeinputdescription, text);
}

// Signals of a main sum start at 0 dB with panning, those of a send sum at -102 dB with a prefader
// button. Panning alternates by position: 0 gets -100, 1 gets 100, 2 gets -100 again.
void build_signal_controls(kvo_signal& signal, size_t position, bool main) {
    make_control(signal, type_signalvolume, kvo2_float_value(main ? 0.0f : send_signal_volume_db));
    make_control(signal, type_signalmutebutton, kvo2_bool_value(false));
    make_control(signal, type_signalactivebutton, kvo2_bool_value(true));
    make_control(signal, type_signaleqenablebutton, kvo2_bool_value(false));
    make_control(signal, type_signalsolobutton, kvo2_bool_value(false));
    make_control(signal, type_signallevelprefaderbutton, kvo2_bool_value(false));
    make_control(signal, type_signallevel, kvo2_value{});
    if (main)
        make_control(signal, type_signalpanning, kvo2_int_value(position % 2 == 0 ? pan_left : pan_right));
    else
        make_control(signal, type_signalprefaderbutton, kvo2_bool_value(false));
}

void build_sum_controls(kvo_sum& sum, const std::string& name, bool mono) {
    // A mono sum starts at 0 dB, either half of a pair at -3 dB, whether main or send.
    make_control(sum, type_sumvolume, kvo2_float_value(mono ? 0.0f : sum_volume_db));
    make_control(sum, type_sumkillsolobutton, kvo2_bool_value(false));
    make_control(sum, type_sumkillmutebutton, kvo2_bool_value(false));
    make_control(sum, type_sumlevelprefaderbutton, kvo2_bool_value(false));
    make_control(sum, type_sumlevel, kvo2_value{});
    const kvo2_value text = kvo2_text_value(name);  // at most 29 characters and a zero
    make_control(sum, type_sumname, text);
    make_control(sum, type_sumdescription, text);
}

kvo_sum* build_sum(mixer_model& model, const std::string& name, uint32_t kind, uint32_t side) {
    kvo_sum* sum = attempt([&] { return &model.create_sum(kind, side); });
    if (!sum) return nullptr;
    const size_t channels = model.channels.size();
    // The flag marks the signal of the last channel: with 8 channels it is true for i = 7.
    for (size_t i = 0; i < channels; ++i)
        attempt([&] { return &model.create_signal(*model.channels[i], *sum, i + 1 == channels); });
    const bool main = kind == sum_main;
    // Runs over the signals that were really made, so a refused one shifts the positions, and with
    // them the panning, of those after it.
    for (size_t i = 0; i < sum->signals.size(); ++i) build_signal_controls(*sum->signals[i], i, main);
    build_sum_controls(*sum, name, side == sum_mono);
    return sum;
}

bool link(kvo_control& a, kvo_control* b) {
    // Returns a pointer so that it fits attempt: a false result and a TDSP_ERROR both end up as
    // null, hence false.
    return attempt([&] { return link_controls(a, b) ? &a : nullptr; }) != nullptr;
}

// Every control of the left sum's signal i with the control at the same
// place of the right sum's signal i.
void link_signal_controls(kvo_sum& left, kvo_sum& right) {
    for (size_t i = 0; i < left.signals.size() && i < right.signals.size(); ++i) {
        auto& a = left.signals[i]->controls;
        auto& b = right.signals[i]->controls;
        // Controls are paired by index, which relies on both sides being built in the same order.
        // When a control is missing on one side the sizes differ, and the whole signal stays
        // unlinked.
        if (a.size() != b.size() || a.size() > most_linked_signal_controls) continue;
        for (size_t c = 0; c < a.size(); ++c) link(*a[c], b[c].get());
    }
}

void link_sum_controls(kvo_sum& left, kvo_sum& right) {
    kvo_control* a = left.control_of_type(type_sumlevelprefaderbutton);
    kvo_control* b = right.control_of_type(type_sumlevelprefaderbutton);
    if (a && b) link(*a, b);
}

void build_pair(mixer_model& model, const std::string& stem, uint32_t kind) {
    kvo_sum* left = build_sum(model, stem + " L", kind, sum_left);
    kvo_sum* right = build_sum(model, stem + " R", kind, sum_right);
    // If one sum was refused, the other stays in the model as a single, unlinked sum.
    if (!left || !right) return;
    link_signal_controls(*left, *right);
    link_sum_controls(*left, *right);
}

}  // namespace

void build_default_mix(mixer_model& model, uint32_t mix_capacity) {
    const std::vector<layout_input*> inputs = [&] {
        std::vector<layout_input*> list;
        for (const auto& input : model.inputs) list.push_back(input.get());
        return list;
    }();
    for (layout_input* input : inputs) {
        kvo_channel* channel = attempt([&] { return &model.create_channel(); });
        if (!channel) continue;
        build_channel_filters(model, *channel);
        make_control(*channel, type_channelinput, kvo2_handle_value(input));
        build_channel_controls(*channel);
    }
    // Counts the channels made, which can be fewer than the layout inputs.
    const size_t channels = model.channels.size();
    for (const auto& output : model.outputs) {
        kvo_routing* routing = attempt([&] { return &model.create_routing(kvo2_handle_value(output.get())); });
        if (!routing) continue;
        if (channels) {
            // A default source past the last channel falls back to channel 0: with 8 channels, 7
            // stays 7 and 8 becomes 0.
            const size_t source = output->default_source < channels ? output->default_source : 0;
            make_control(*routing, type_routeinputselector, kvo2_handle_value(model.channels[source].get()));
        }
        build_routing_controls(*routing);
    }
    build_default_sums(model, mix_capacity);
}

void build_default_sums(mixer_model& model, uint32_t mix_capacity) {
    const size_t channels = model.channels.size();
    // Keeps the next line from dividing by zero and from wrapping around in the unsigned
    // subtraction.
    if (channels == 0 || model.routings.size() > mix_capacity) return;
    // A routing is counted as one mix command and a sum as one per channel. With 64 channels, 64
    // routings and 512 commands, (512 - 64) / 64 gives 7 sums: Master L and R, HP L and R, and Aux
    // 1 to 3.
    size_t fit = (mix_capacity - model.routings.size()) / channels;
    size_t made = 0;
    if (fit >= 2) {
        build_pair(model, "Master", sum_main);
        made = 2;
        fit -= 2;
        // Asks for 3, not 2, so that at least one Aux sum still fits beside the HP pair; with
        // exactly 2 left, two Aux sums are made instead.
        if (fit >= 3) {
            build_pair(model, "HP", sum_send);
            made = 4;
            fit -= 2;
        }
    }
    // Stops at the capacity or at eight sums. For 1024 commands in the same example fit is 15;
    // after both pairs 11 remain, but four Aux sums reach the limit. A refused sum still uses up
    // its number and its share.
    for (size_t n = 1; fit > 0 && made < most_sums; ++n, ++made, --fit)
        build_sum(model, "Aux " + std::to_string(n), sum_send, sum_mono);
}
