// The control families: every type's range clamp and "equal value: no
// event"; the effects of each family as tables: digital-input consequences
// across the channels on one input, a sum chosen as a routing's source, the
// routing selector, the filter controls' designs, the names, the meters.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>

#include "checks.h"
#include "mixer_fixture.h"
#include "tdsp_error.h"

namespace {

using test::mixer_fixture;
using test::raised_code;

// Counts the listener calls of every control it is attached to.
struct event_counter {
    // A control gets an entry with its first event, so the keys are exactly the controls that have
    // changed since they were watched.
    std::map<const kvo_control*, int> calls;
    // Static, so that it fits the listener's plain function pointer. The user pointer carries the
    // counter, and the map's operator starts a new control at 0 before the increment.
    static void on_change(void* user, kvo_control* control) { ++static_cast<event_counter*>(user)->calls[control]; }
    // Hands over this counter's own address as the user pointer, so the counter must stay in place
    // as long as events can arrive.
    void watch(kvo_control& control) { add_listener(control, on_change, this); }
    // Looks the control up without inserting it, so asking about a silent control gives 0 and
    // leaves the map as it was.
    int of(const kvo_control* control) const {
        auto it = calls.find(control);
        return it == calls.end() ? 0 : it->second;
    }
};

// Holds the one mix that the tests below share: channels 0 to 2, sums 0 and 1 as Master L and R,
// sum 2 as the send, and routing i fed by channel i.
class ControlFamilies : public mixer_fixture {
protected:
    // Three channels, Master L/R and a left send, one routing per channel.
    mixer_model& build_mix() { return build(3, {test::master_l, test::master_r, test::hp_l}, 3); }

    // The control of a type on the element of its class in that mix.
    kvo_control* control_of(mixer_model& m, int32_t type) {
        // The row is dereferenced unchecked, so the type must be one that the table knows. Its
        // element class decides which object of the mix is asked for the control.
        const control_type_row& row = *control_type_of(type);
        switch (row.element) {
        case element_class::channel: return m.channels[0]->control_of_type(type);
        // The second filter is used here as in the design test below, where its starting values
        // are given.
        case element_class::filter: return m.channels[0]->filters[1]->control_of_type(type);
        // The prefader button is taken from the signal into the send, sum 2; the other signal
        // types come from the signal into Master L.
        case element_class::signal:
            return m.sums[type == type_signalprefaderbutton ? 2 : 0]->signals[0]->control_of_type(type);
        case element_class::sum: return m.sums[0]->control_of_type(type);
        // Whatever is none of the four classes above is looked up on a routing, so a new element
        // class would need its own case here.
        default: return m.routings[0]->control_of_type(type);
        }
    }
};

TEST_F(ControlFamilies, EveryTypeClampsToItsRangeAndAnEqualValueSendsNoEvent) {
    mixer_model& m = build_mix();
    for (const control_type_row& row : control_types) {
        SCOPED_TRACE(row.name);
        kvo_control* control = control_of(m, row.id);
        ASSERT_NE(nullptr, control);
        EXPECT_EQ(row.id, control->type_id);
        event_counter events;
        events.watch(*control);

        // The stored value set again: nothing happens.
        const kvo2_value before = control->get_value();
        // The length of the write log is remembered because an equal value must be stopped before
        // it reaches the device, not only before the listeners.
        const size_t writes = log().size();
        set_value(*control, control->value);
        EXPECT_EQ(0, events.of(control));
        EXPECT_EQ(writes, log().size()) << "no DSP write";

        // Types without a range have nothing to clamp and end here. Meters end here as well, after
        // one more check that a request cannot change them.
        if (!row.ranged || row.kind == kvo_value_kind::meter) {
            // Meters are read-only, whatever is asked.
            if (row.kind == kvo_value_kind::meter) {
                set_value(*control, kvo2_float_value(-10));
                const kvo2_value after = control->get_value();
                // Compares the whole block, so a change in the second word, which holds a meter's
                // active flag, would show as well.
                EXPECT_EQ(0, std::memcmp(&before, &after, sizeof before));
                EXPECT_EQ(0, events.of(control));
            }
            continue;
        }
        const bool integer = row.kind == kvo_value_kind::integer;
        // These two lambdas move between float and the control's own kind, so integer and real
        // types share the same expectations below.
        auto stored = [&] { return integer ? float(kvo2_int_of(control->value)) : kvo2_float_of(control->value); };
        auto block = [&](float v) { return integer ? kvo2_int_value(int32_t(v)) : kvo2_float_value(v); };
        // This first step makes the event count certain. A control already resting at its high or
        // low end would otherwise send one event fewer. For a range of -102 to 6 the value is -102
        // + 108 / 3 = -66.
        set_value(*control, block(row.low + (row.high - row.low) / 3));  // a value none of them starts at
        set_value(*control, block(row.high + 1000));
        EXPECT_EQ(row.high, stored());
        set_value(*control, block(row.low - 1000));
        EXPECT_EQ(row.low, stored());
        // One event each for the inner value, the high end and the low end. The requests 1000
        // beyond the range count because the clamped value still differs from the stored one.
        EXPECT_EQ(3, events.of(control));
        // The clamp has to come before the comparison with the stored value: low - 1 differs from
        // low as a request, but not once it is clamped.
        set_value(*control, block(row.low - 1));  // clamps to the stored value: no event
        EXPECT_EQ(3, events.of(control));
        // The limits that the control itself carries must match the table's row byte for byte, in
        // the control's own kind.
        const kvo2_value low = block(row.low), high = block(row.high);
        EXPECT_EQ(0, std::memcmp(&control->minimum, &low, sizeof low));
        EXPECT_EQ(0, std::memcmp(&control->maximum, &high, sizeof high));
    }
}

TEST_F(ControlFamilies, ReadOnlyAndKillButtonsStoreNothing) {
    mixer_model& m = build_mix();
    // The four names show texts that belong to an input, a source or an output, and the two kill
    // buttons keep no state, so a request to any of the six must leave the stored value alone.
    for (int32_t type : {type_channelinputname, type_routeinputname, type_routeinputdescription, type_routeoutputname,
                         type_sumkillsolobutton, type_sumkillmutebutton}) {
        SCOPED_TRACE(control_type_of(type)->name);
        kvo_control* control = control_of(m, type);
        event_counter events;
        events.watch(*control);
        const kvo2_value before = control->value;
        // The request has the kind the control expects, a bool for the kill buttons and a text for
        // the names, so it is not a wrong kind that keeps the value unchanged.
        set_value(*control, type == type_sumkillsolobutton || type == type_sumkillmutebutton
                                ? kvo2_bool_value(true)
                                : kvo2_text_value("other"));
        EXPECT_EQ(0, std::memcmp(&before, &control->value, sizeof before));
        EXPECT_EQ(0, events.of(control));
    }
}

TEST_F(ControlFamilies, ADigitalInputReachesEveryChannelOnIt) {
    mixer_model& m = build_mix();
    kvo_channel& a = *m.channels[0];
    // Stays on its own input with its phase on, to show that the digital flag goes by input and
    // does not spread to all channels.
    kvo_channel& other = *m.channels[1];
    kvo_channel& b = *m.channels[2];
    set(b, type_channelinput, kvo2_handle_value(m.inputs[0].get()));  // b shares a's input
    // The index serves for channel and routing alike, since routing i is fed by channel i. Phase,
    // EQ and a volume of -10 dB are set first so that the resets caused by the digital button can
    // be seen.
    for (size_t i : {size_t(0), size_t(2)}) {
        set(*m.channels[i], type_channelphasebutton, kvo2_bool_value(true));
        set(*m.routings[i], type_routeenableeqbutton, kvo2_bool_value(true));
        set(*m.routings[i], type_routevolume, kvo2_float_value(-10));
    }
    set(other, type_channelphasebutton, kvo2_bool_value(true));
    // Watched only after the setup, so the count holds nothing but the events that the digital
    // button causes.
    event_counter events;
    events.watch(*b.control_of_type(type_channeldigitalbutton));

    struct expectation {
        const char* label;
        kvo_channel* channel;
        // An index into the model's routings, here the one that the channel feeds.
        size_t routing;
        bool digital, phase, eq;
        float route_db;
        bool signals_active;
    };
    // Reads both the stored controls and the commands derived from them, so a control that changes
    // without its command being rewritten fails too.
    auto check = [&](const expectation& e) {
        SCOPED_TRACE(e.label);
        EXPECT_EQ(e.digital, kvo2_bool_of(e.channel->control_of_type(type_channeldigitalbutton)->value));
        EXPECT_EQ(e.phase, kvo2_bool_of(e.channel->control_of_type(type_channelphasebutton)->value));
        EXPECT_EQ(e.eq, kvo2_bool_of(m.routings[e.routing]->control_of_type(type_routeenableeqbutton)->value));
        EXPECT_EQ(e.route_db, kvo2_float_of(m.routings[e.routing]->control_of_type(type_routevolume)->value));
        // Every signal of the channel has to agree: an inactive one must also have a command
        // volume of 0, which is what silences it in the mixer.
        for (kvo_signal* signal : e.channel->signals) {
            EXPECT_EQ(e.signals_active, kvo2_bool_of(signal->control_of_type(type_signalactivebutton)->value));
            EXPECT_EQ(e.signals_active, command_volume(*signal) != 0);
        }
        // Bit 15 of the 16-bit command volume is the sign, so a set bit means that the routing
        // passes its channel inverted.
        const bool inverted = (command_volume(*m.routings[e.routing]) & 0x8000) != 0;
        EXPECT_EQ(e.phase, inverted) << "the routing's command follows the phase";
    };

    set(a, type_channeldigitalbutton, kvo2_bool_value(true));
    // The flag is kept per input, and a sits on input 0, hence index 0.
    EXPECT_TRUE(m.digital_flags[0]);
    // The request went to a, yet b sends the event, and just one, because it shares the input.
    EXPECT_EQ(1, events.of(b.control_of_type(type_channeldigitalbutton)));
    // The first two rows are equal although only a was asked. The third keeps its phase, and its
    // EQ is off and its volume 0 dB simply because the setup never touched them.
    for (const expectation& e : {expectation{"a marked digital", &a, 0, true, false, false, 0, false},
                                 expectation{"b on the same input", &b, 2, true, false, false, 0, false},
                                 expectation{"another input untouched", &other, 1, false, true, false, 0, true}})
        check(e);

    // While digital: the phase stays off (no DSP write), the route volume at 0 dB.
    const size_t writes = log().size();
    set(a, type_channelphasebutton, kvo2_bool_value(true));
    // The phase is already off and is held there, so the request ends as an equal value and writes
    // nothing.
    EXPECT_EQ(writes, log().size());
    set(*m.routings[0], type_routevolume, kvo2_float_value(-20));
    set(*m.routings[0], type_routeenableeqbutton, kvo2_bool_value(true));
    // The requests for -20 dB and for EQ were made on the routing itself, so this shows that the
    // routing also looks at its source's digital state.
    check({"a after phase, volume and EQ requests", &a, 0, true, false, false, 0, false});

    set(b, type_channeldigitalbutton, kvo2_bool_value(false));
    // Clearing works from any channel on the input, not only from the one that set the flag.
    EXPECT_FALSE(m.digital_flags[0]);
    // The signals come back, but phase, EQ and the -10 dB do not: the digital state overwrote them
    // and they are not restored.
    for (const expectation& e : {expectation{"a cleared through b", &a, 0, false, false, false, 0, true},
                                 expectation{"b cleared", &b, 2, false, false, false, 0, true}})
        check(e);
}

TEST_F(ControlFamilies, TheRoutingSelectorPointsTheOutputCommandAtItsSource) {
    struct row {
        const char* label;
        // A function rather than a handle, because each row gets its own model and the handle
        // exists only once that model is built.
        std::function<uint32_t(mixer_model&)> handle;
        // 0 stands for a request that raises nothing; otherwise the error code that set_value must
        // raise.
        int32_t code;
        uint32_t operation;      // of the routing's command word afterwards
        uint32_t source;         // bits 25-31
        const char* input_name;  // 36 and 37 afterwards
        const char* input_description;
    };
    const row rows[] = {
        {"channel 2", [](mixer_model& m) { return kvo2_handle_of(m.channels[2].get()); }, 0, 1, 2, "ADAT 3",
         "Channel 3"},
        {"the Master R sum", [](mixer_model& m) { return kvo2_handle_of(m.sums[1].get()); }, 0, 2, 1, "Master R",
         "Master R"},
        {"a filter is neither: the old source's texts, refreshed",
         [](mixer_model& m) {
             // Changes the stored name directly, past any control, so the routing can show the new
             // text only if the refused request refreshes it.
             fill_text(m.channel_names[0], "Renamed");
             return kvo2_handle_of(m.channels[1]->filters[0].get());
         },
         tdsp_invalid_element, 1, 0, "ADAT 1", "Renamed"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        // A new mix for each row, so that no row starts from the source that the row before
        // selected.
        mixer_model& m = build_mix();
        kvo_routing& routing = *m.routings[0];
        set(routing, type_routeenableeqbutton, kvo2_bool_value(true));
        set(*m.channels[0], type_channelphasebutton, kvo2_bool_value(true));  // the old source inverted
        kvo2_value request{};
        request.words[0] = r.handle(m);
        // The refused handle has to raise its code, and the checks after it then show that the
        // routing still runs from channel 0.
        EXPECT_EQ(r.code, raised_code([&] { set_value(*routing.control_of_type(type_routeinputselector), request); }));
        // As read here, bit 15 is the sign, bits 16 and 17 the operation, 18 to 23 the output, bit
        // 24 the EQ bypass and 25 to 31 the source. Channel 2 thus gives 2 << 25 plus 1 << 16, or
        // 0x04010000, before the volume is added.
        const uint32_t word = command_word(routing);
        EXPECT_EQ(r.operation, (word >> 16) & 3);
        EXPECT_EQ(r.source, word >> 25);
        EXPECT_EQ(0u, (word >> 18) & 63) << "DSP output of output 0";
        // Only the refused request leaves channel 0, whose phase is on, as the source. After a
        // change of source the sign must follow the new one, which is not inverted.
        const bool from_channel_0 = r.code != 0;
        EXPECT_EQ(from_channel_0, (word & 0x8000) != 0) << "inverted only while channel 0 feeds it";
        // A channel gives its input's name and its own name, while a sum gives its one name for
        // both texts.
        EXPECT_EQ(r.input_name, std::string(kvo2_text_of(routing.control_of_type(type_routeinputname)->value)));
        EXPECT_EQ(r.input_description,
                  std::string(kvo2_text_of(routing.control_of_type(type_routeinputdescription)->value)));
        // The EQ was switched on while a channel fed the routing, so choosing the sum has to
        // switch it off as well as refuse it later.
        if (r.operation == 2) {
            // A stored sum takes no EQ, and the EQ button cannot be set true.
            EXPECT_FALSE(kvo2_bool_of(routing.control_of_type(type_routeenableeqbutton)->value));
            set(routing, type_routeenableeqbutton, kvo2_bool_value(true));
            EXPECT_FALSE(kvo2_bool_of(routing.control_of_type(type_routeenableeqbutton)->value));
            EXPECT_NE(0u, command_word(routing) & (1u << 24)) << "EQ bypassed";
        }
    }
}

TEST_F(ControlFamilies, FilterControlsWriteTheDesignOfTheirValues) {
    struct row {
        const char* label;
        int32_t type;
        kvo2_value value;
        // From here on the row lists the full design expected, with the three values that the
        // request leaves alone at their starting state.
        int32_t biquad_type;
        float gain, q;
        uint32_t frequency;
    };
    // The second filter starts as a peak, 0 dB, Q 1.2, 300 Hz.
    const row rows[] = {
        {"gain", type_filtergain, kvo2_float_value(6), biquad_peak, 6, 1.2f, 300},
        {"Q of 0.1 stored as 0.2", type_filterQ, kvo2_float_value(0.1f), biquad_peak, 0, 0.2f, 300},
        {"frequency of 20000 stored as 14000", type_filterfreq, kvo2_int_value(20000), biquad_peak, 0, 1.2f, 14000},
        {"type: a high shelf", type_filtertypechooser, kvo2_int_value(biquad_high_shelf), biquad_high_shelf, 0, 1.2f,
         300},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        mixer_model& m = build_mix();
        kvo_filter& filter = *m.channels[0]->filters[1];
        set(filter, r.type, r.value);
        // The expected coefficients come from the same design function, fed with the clamped
        // values, so the test covers clamping and writing rather than the filter mathematics.
        iir_biquad expected(r.biquad_type, r.gain, r.q, r.frequency, 48000);
        ASSERT_TRUE(design_biquad(expected));
        // A filter's place in the DSP is its slot, found through its index, and every address
        // below is built from that slot.
        const uint32_t slot = m.iir.filter(filter.dsp_index)->slot;
        // Two coefficients stand for the set, each compared in the encoded form that the device
        // stores.
        EXPECT_EQ(dsp_map::coefficient_word(expected.b0),
                  word(device, dsp_map::iir_word_address(dsp_map::iir_b0, slot)));
        // The device holds this coefficient negated, so the sign is turned before encoding.
        EXPECT_EQ(dsp_map::coefficient_word(-expected.a2),
                  word(device, dsp_map::iir_word_address(dsp_map::iir_minus_a2, slot)));
    }
    mixer_model& m = build_mix();
    kvo_filter& filter = *m.channels[0]->filters[1];
    // The address is taken once because enabling only clears a bit in this control word and leaves
    // the filter in its slot.
    const uint32_t address = dsp_map::iir_word_address(dsp_map::iir_control, m.iir.filter(filter.dsp_index)->slot);
    EXPECT_NE(0u, word(device, address) & dsp_map::iir_disabled);
    set(filter, type_filterenablebutton, kvo2_bool_value(true));
    EXPECT_EQ(0u, word(device, address) & dsp_map::iir_disabled);
}

TEST_F(ControlFamilies, NamesAndDescriptionsReachTheTablesAndTheRoutingsTheyFeed) {
    mixer_model& m = build_mix();
    kvo_channel& a = *m.channels[0];
    // Both channels now read input 0, so a description set through one has to appear on the other.
    kvo_channel& b = *m.channels[1];
    set(b, type_channelinput, kvo2_handle_value(m.inputs[0].get()));
    EXPECT_EQ("ADAT 1", std::string(kvo2_text_of(b.control_of_type(type_channelinputname)->value)));
    set(*m.routings[1], type_routeinputselector, kvo2_handle_value(m.sums[0].get()));
    // The three watched controls only mirror a text kept elsewhere. None is set directly below, so
    // each event they send comes from the change being passed on.
    event_counter events;
    for (auto* control :
         {b.control_of_type(type_channelinputdescription), m.routings[0]->control_of_type(type_routeinputdescription),
          m.routings[1]->control_of_type(type_routeinputname)})
        events.watch(*control);

    set(a, type_channelinputdescription, kvo2_text_value("Kick drum"));
    set(a, type_channelname, kvo2_text_value("Drums"));
    set(*m.sums[0], type_sumname, kvo2_text_value("Main mix"));
    set(*m.routings[0], type_routeoutputdescription, kvo2_text_value("Recorder"));

    // The text set on a channel lands in the table of its input, from where every channel on that
    // input reads it.
    EXPECT_EQ("Kick drum", std::string(text_of(m.input_descriptions[0])));
    EXPECT_EQ("Kick drum", std::string(kvo2_text_of(b.control_of_type(type_channelinputdescription)->value)));
    // The channel's name, not its input's, is what a routing shows as its input description.
    EXPECT_EQ("Drums", std::string(kvo2_text_of(m.routings[0]->control_of_type(type_routeinputdescription)->value)));
    EXPECT_EQ("Main mix", std::string(kvo2_text_of(m.routings[1]->control_of_type(type_routeinputname)->value)));
    EXPECT_EQ("Recorder", std::string(text_of(m.output_descriptions[0])));
    // Controls that stayed silent have no entry, so this loop rules out double events; the texts
    // above prove that the changes arrived.
    for (const auto& [control, count] : events.calls) EXPECT_EQ(1, count) << control_type_of(control->type_id)->name;
}

TEST_F(ControlFamilies, MetersReadTheLevelsOfTheirCommands) {
    struct row {
        const char* label;
        std::function<kvo_control*(mixer_model&)> setup;  // gives the meter
        // Signals and routings use their command's index, and the sums' levels begin at 64, so sum
        // 1 reads entry 65.
        uint32_t level_index;
        uint32_t level_word;
        float db;
        bool active;
    };
    // A raw level of 2048 gives 3.99988 * 2048 / 8192 = 0.99997, about -0.0003 dB, which the
    // tolerance below cannot tell from 0.
    const double unity_db = 20 * std::log10(3.9998779296875 * 2048 / 8192.0);
    // The other half of the signal word, 0x1000, must not leak into the reading. In the same way
    // 0xFFC80000 cut to 22 bits is 0x80000, which reads as 0 dB for a sum.
    const row rows[] = {
        {"signal level, low half",
         [](mixer_model& m) { return m.sums[0]->signals[0]->control_of_type(type_signallevel); }, 0, 0x10000800,
         float(unity_db), true},
        {"signal level after -6 dB of volume",
         [](mixer_model& m) {
             // The raw level is measured before the signal's volume, so the meter has to add these
             // -6 dB itself.
             mixer_fixture::set(*m.sums[0]->signals[0], type_signalvolume, kvo2_float_value(-6));
             return m.sums[0]->signals[0]->control_of_type(type_signallevel);
         },
         0, 0x10000800, float(unity_db - 6), true},
        {"signal level pre-fader ignores the volume",
         [](mixer_model& m) {
             mixer_fixture::set(*m.sums[0]->signals[0], type_signalvolume, kvo2_float_value(-6));
             // With this button on, the meter leaves out the volume, and the same raw level reads
             // as in the first row.
             mixer_fixture::set(*m.sums[0]->signals[0], type_signallevelprefaderbutton, kvo2_bool_value(true));
             return m.sums[0]->signals[0]->control_of_type(type_signallevel);
         },
         0, 0x10000800, float(unity_db), true},
        {"a raw level of 0 and a muted signal",
         [](mixer_model& m) {
             // A raw level of 0 would have a logarithm of minus infinity; the meter gives -144
             // instead, and here its active byte is 0.
             mixer_fixture::set(*m.sums[0]->signals[0], type_signalmutebutton, kvo2_bool_value(true));
             return m.sums[0]->signals[0]->control_of_type(type_signallevel);
         },
         0, 0, -144, false},
        {"route level of a channel at -6 dB",
         [](mixer_model& m) {
             mixer_fixture::set(*m.routings[0], type_routevolume, kvo2_float_value(-6));
             return m.routings[0]->control_of_type(type_routelevel);
         },
         0, 0x00000800, -6, true},
        {"sum level, 22-bit word", [](mixer_model& m) { return m.sums[1]->control_of_type(type_sumlevel); }, 64 + 1,
         0xFFC80000, 0, true},
        {"sum level pre-fader undoes the sum volume",
         [](mixer_model& m) {
             mixer_fixture::set(*m.sums[1], type_sumvolume, kvo2_float_value(-6));
             // A sum's level already includes its volume, the reverse of a signal's. A reading of
             // 0 dB behind a fader at -6 dB was therefore 0 - (-6) = 6 dB in front of it.
             mixer_fixture::set(*m.sums[1], type_sumlevelprefaderbutton, kvo2_bool_value(true));
             return m.sums[1]->control_of_type(type_sumlevel);
         },
         64 + 1, 0x00080000, 6, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        mixer_model& m = build_mix();
        kvo_control* meter = r.setup(m);
        // The level is put in place after the setup and no control is told, so the meter has to
        // compute its value when it is read.
        m.mixer.levels[r.level_index] = r.level_word;
        const kvo2_value value = meter->get_value();
        EXPECT_NEAR(r.db, kvo2_float_of(value), 0.01);
        // The value's second word carries the active flag in its lowest byte; the mask leaves the
        // rest of the word out.
        EXPECT_EQ(r.active ? 1u : 0u, value.words[1] & 0xFF);
    }
}

}  // namespace
