// The level family: the meters compute their value from the DSP levels the
// mixer manager read last (kvo2_update_levels), in dB with the element's
// active flag in byte 0 of word 1; their pre-fader buttons only change how
// the meters read.
#include <algorithm>
#include <cmath>

#include "control_families.h"
#include "control_shape.h"

namespace {

// Divisor for chain levels. The route meter gets them through command_level, which has already
// multiplied the half word by 4: a half word of 2048 comes back as 8192, a ratio of 1.0 or 0 dB.
// The signal meter reads the half word itself and multiplies by max_command_gain instead.
constexpr double unity_level = 8192.0;
// Divisor for stored sum levels once they are multiplied by 4. It is 256 times unity_level, so
// using the wrong one of the two shifts a reading by about 48 dB.
constexpr double stored_sum_unity = 2097152.0;  // 2^21

// A meter's block: the level in dB (a raw level of 0, or a gain of 0, gives
// the minimum) and the active flag.
kvo2_value meter_block(const kvo_control& meter, double linear, bool active) {
    const float low = kvo2_float_of(meter.minimum);
    // The logarithm of 0 is minus infinity, so only a positive level is converted: 1.0 gives 0 dB,
    // 0.5 about -6.02 dB.
    float db = linear > 0 ? float(20.0 * std::log10(linear)) : low;
    // Levels quieter than the control's minimum are raised to it; there is no upper limit here.
    if (!(db >= low)) db = low;
    kvo2_value block = kvo2_float_value(db);
    block.words[1] = active ? 1u : 0u;
    return block;
}

}  // namespace

// Takes the level of the chain output behind the signal's mix command and applies the gains in
// software. The sum's own volume is not part of the reading.
class kvo_signallevel_control : public row_control<kvo_level_control> {
public:
    kvo_signallevel_control() : row_control(type_signallevel) {}
    // A meter is computed on each read, so a written value is dropped.
    void apply(kvo2_value) override {}
    kvo2_value get_value() override {
        mixer_model& m = model();
        const mixer_code& code = m.command_of(*signal);
        const uint32_t chain = code.source_filter ? code.source_filter->chain_output : code.source;
        // The remainder keeps the index inside the chain outputs; the stored sums follow them in
        // the same array.
        const uint32_t word = m.mixer.levels[chain % dsp_map::chain_outputs];
        const bool eq = button_of(signal->control_of_type(type_signaleqenablebutton));
        // Each word holds two levels of one chain: the high half is shown with the EQ button on,
        // the low half with it off.
        const uint32_t raw = eq ? word >> 16 : word & 0xFFFF;
        float f = factor_or_one(channel->control_of_type(type_channelgain));
        if (!button_of(signal->control_of_type(type_signallevelprefaderbutton)))
            f *= factor_or_one(signal->control_of_type(type_signalvolume));
        if (sum->sum_kind == sum_send) {
            // A send whose own pre-fader button is off also follows the channel's main fader, as
            // update_signal_command does for the real gain.
            if (!button_of(signal->control_of_type(type_signalprefaderbutton)))
                for (const auto& main : m.sums) {
                    if (main->sum_kind != sum_main) continue;
                    const kvo_signal* in_main = m.signal_of(*channel, *main);
                    const kvo_control* volume = in_main ? in_main->control_of_type(type_signalvolume) : nullptr;
                    if (volume == nullptr) continue;
                    f *= factor_or_one(volume);
                    // Only the first main sum with a volume for this channel counts; going on
                    // would apply the fader once per main sum.
                    break;
                }
            // write_volume limits the command's gain in the same way, so the meter does not show
            // more than the command can pass.
            f = std::min(f, max_command_gain);
        }
        return meter_block(*this, raw / unity_level * max_command_gain * f, signal->active);
    }
};

class kvo_routelevel_control : public row_control<kvo_level_control> {
public:
    kvo_routelevel_control() : row_control(type_routelevel) {}
    void apply(kvo2_value) override {}
    kvo2_value get_value() override {
        mixer_model& m = model();
        const mixer_code& code = m.command_of(*routing);
        const bool eq = button_of(routing->control_of_type(type_routeenableeqbutton));
        // The flag asks for the low half, hence the inverted EQ button; it has no effect on a
        // command fed from a stored sum.
        const uint32_t raw = m.mixer.command_level(code, !eq);
        kvo_channel* source = routing->source_channel();
        // command_level picks its scale by the command's source_kind, this line by the routing's,
        // so the two must be changed together.
        double x = routing->source_kind == routing_from_sum ? raw / stored_sum_unity : raw / unity_level;
        if (!button_of(routing->control_of_type(type_routelevelprefaderbutton)))
            x *= factor_or_one(routing->control_of_type(type_routevolume));
        // The channel gain stays in the reading even with the pre-fader button on, which leaves
        // out only the route volume.
        if (routing->source_kind == routing_from_channel && source != nullptr)
            x *= factor_or_one(source->control_of_type(type_channelgain));
        return meter_block(*this, x, routing->active);
    }
};

class kvo_sumlevel_control : public row_control<kvo_level_control> {
public:
    kvo_sumlevel_control() : row_control(type_sumlevel) {}
    void apply(kvo2_value) override {}
    kvo2_value get_value() override {
        mixer_model& m = model();
        const mixer_code& code = m.command_of(*sum);
        const uint32_t raw = m.mixer.levels[dsp_map::chain_outputs + code.stored_sum % dsp_map::stored_sums] &
                             dsp_map::stored_sum_level_mask;
        // The array is read directly here, so the factor 4 that command_level would apply is added
        // by hand.
        double x = raw * 4.0 / stored_sum_unity;
        // mix_gain puts the sum's volume into each signal's command, so the stored sum already
        // contains it and pre-fader means dividing it out: 0.25 read at volume 0.5 shows as 0.5.
        // At volume 0 the division is skipped and the level stays as read.
        if (button_of(sum->control_of_type(type_sumlevelprefaderbutton))) {
            const float volume = factor_or_one(sum->control_of_type(type_sumvolume));
            if (volume != 0) x /= volume;
        }
        return meter_block(*this, x, sum->active);
    }
};

// A pre-fader button of a meter: stored and its listeners called.
class level_prefader_button : public shaped_control<kvo_level_control> {
public:
    using shaped_control::shaped_control;
};

class kvo_signallevelprefaderbutton_control : public level_prefader_button {
public:
    kvo_signallevelprefaderbutton_control() : level_prefader_button(type_signallevelprefaderbutton) {}
};
class kvo_sumlevelprefaderbutton_control : public level_prefader_button {
public:
    kvo_sumlevelprefaderbutton_control() : level_prefader_button(type_sumlevelprefaderbutton) {}
};
class kvo_routelevelprefaderbutton_control : public level_prefader_button {
public:
    kvo_routelevelprefaderbutton_control() : level_prefader_button(type_routelevelprefaderbutton) {}
};

// Returns null for a type outside this family, so the caller must check. A new level control needs
// its case here.
std::unique_ptr<kvo_control> make_level_control(int32_t type) {
    switch (type) {
    case type_sumlevel: return std::make_unique<kvo_sumlevel_control>();
    case type_routelevel: return std::make_unique<kvo_routelevel_control>();
    case type_signallevel: return std::make_unique<kvo_signallevel_control>();
    case type_signallevelprefaderbutton: return std::make_unique<kvo_signallevelprefaderbutton_control>();
    case type_sumlevelprefaderbutton: return std::make_unique<kvo_sumlevelprefaderbutton_control>();
    case type_routelevelprefaderbutton: return std::make_unique<kvo_routelevelprefaderbutton_control>();
    default: return nullptr;
    }
}
