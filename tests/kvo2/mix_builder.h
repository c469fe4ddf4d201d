/*
 * Fills a mixer_model through static functions that hold no state of their own: everything they
 * make goes into the model passed in, and the controls get fixed starting values. Channels have to
 * come first, because build_sum makes one signal for each entry of m.channels and build_routing
 * takes its source from the same list. mixer_fixture::build calls them in that order: channels,
 * then sums, then routings.
 */
#pragma once
// The elements and controls of a new instance's mix, made through the
// model's own creation functions the way a new instance is: per input a
// channel with a four-filter chain and its controls, the sums with one
// signal per channel (the last one closing the sum) and their controls, per
// output a routing with its controls. For the tests and the benchmarks.
#include <cstddef>
#include <cstdint>

#include "control_types.h"
#include "mixer_model.h"

namespace test {

// The kind also decides which controls the signals of the sum get, and the name fills both the
// name and the description control of the sum.
struct sum_plan {
    const char* name;
    uint32_t kind;
    uint32_t side;
};

// A stereo pair is two separate plans that differ in side, so a test that wants both sides passes
// both.
inline constexpr sum_plan master_l{"Master L", sum_main, sum_left};
inline constexpr sum_plan master_r{"Master R", sum_main, sum_right};
inline constexpr sum_plan hp_l{"HP L", sum_send, sum_left};
inline constexpr sum_plan hp_r{"HP R", sum_send, sum_right};
inline constexpr sum_plan aux_1{"Aux 1", sum_send, sum_mono};

// The elements and controls of a new instance's mix, made through the
// model's creation functions.
struct mix_builder {
    // The input control gets a handle made from the address of input, so pass an object the model
    // holds, as mixer_fixture does with *m.inputs[i], and not a temporary.
    static void build_channel(mixer_model& m, layout_input& input) {
        kvo_channel& channel = m.create_channel();
        struct filter_row {
            bool last;
            int32_t type;
            float q;
            int32_t frequency;
        };
        // Only the fourth row sets last, which create_filter receives to end the chain. A row
        // added below it would follow a filter already marked as the last, so move the flag along
        // with the end.
        const filter_row filters[] = {
            {false, 0, 0.7f, 125}, {false, 2, 1.2f, 300}, {false, 2, 1.2f, 2500}, {true, 1, 0.7f, 8000}};
        for (const filter_row& row : filters) {
            kvo_filter& filter = m.create_filter(channel, row.last);
            filter.create_control(type_filtergain, kvo2_float_value(0));
            filter.create_control(type_filtertypechooser, kvo2_int_value(row.type));
            filter.create_control(type_filterQ, kvo2_float_value(row.q));
            filter.create_control(type_filterfreq, kvo2_int_value(row.frequency));
            filter.create_control(type_filterenablebutton, kvo2_bool_value(false));
        }
        channel.create_control(type_channelinput, kvo2_handle_value(&input));
        channel.create_control(type_channelmutebutton, kvo2_bool_value(false));
        channel.create_control(type_channelgain, kvo2_float_value(0));
        channel.create_control(type_channelphasebutton, kvo2_bool_value(false));
        channel.create_control(type_channeldigitalbutton, kvo2_bool_value(false));
        // This control is made first because its value is read back to start the two below it. All
        // three therefore agree, whatever value the control holds after being created empty.
        kvo_control* name = channel.create_control(type_channelinputname, kvo2_value{});
        channel.create_control(type_channelinputdescription, name->get_value());
        channel.create_control(type_channelname, name->get_value());
    }

    static kvo_sum& build_sum(mixer_model& m, const sum_plan& plan) {
        kvo_sum& sum = m.create_sum(plan.kind, plan.side);
        // The flag is true for the final channel only: with three channels the calls pass false,
        // false, true. Without channels no signal is made at all, and a channel created later gets
        // no signal in this sum.
        for (size_t i = 0; i < m.channels.size(); ++i) m.create_signal(*m.channels[i], sum, i + 1 == m.channels.size());
        const bool main = plan.kind == sum_main;
        for (size_t i = 0; i < sum.signals.size(); ++i) {
            kvo_signal& signal = *sum.signals[i];
            signal.create_control(type_signalvolume, kvo2_float_value(0));
            signal.create_control(type_signalmutebutton, kvo2_bool_value(false));
            signal.create_control(type_signalactivebutton, kvo2_bool_value(true));
            signal.create_control(type_signaleqenablebutton, kvo2_bool_value(false));
            signal.create_control(type_signalsolobutton, kvo2_bool_value(false));
            signal.create_control(type_signallevelprefaderbutton, kvo2_bool_value(false));
            signal.create_control(type_signallevel, kvo2_value{});
            // The signals of Master L get a panning control and no prefader button, those of HP L
            // or Aux 1 the reverse. A test must ask for the type that fits the kind, since
            // mixer_fixture::set asserts that the control exists.
            if (main)
                signal.create_control(type_signalpanning, kvo2_int_value(0));
            else
                signal.create_control(type_signalprefaderbutton, kvo2_bool_value(false));
            signal.create_control(type_signalpflbutton, kvo2_bool_value(false));
        }
        sum.create_control(type_sumvolume, kvo2_float_value(0));
        sum.create_control(type_sumkillsolobutton, kvo2_bool_value(false));
        sum.create_control(type_sumkillmutebutton, kvo2_bool_value(false));
        sum.create_control(type_sumlevelprefaderbutton, kvo2_bool_value(false));
        sum.create_control(type_sumlevel, kvo2_value{});
        sum.create_control(type_sumname, kvo2_text_value(plan.name));
        sum.create_control(type_sumdescription, kvo2_text_value(plan.name));
        return sum;
    }

    static kvo_routing& build_routing(mixer_model& m, layout_output& output) {
        kvo_routing& routing = m.create_routing(kvo2_handle_value(&output));
        // A default source beyond the built channels falls back to the first one. With two
        // channels, a default_source of 1 stays 1, while 5 becomes 0. At least one channel must
        // exist by now, because the next line indexes the list.
        const size_t source = output.default_source < m.channels.size() ? output.default_source : 0;
        routing.create_control(type_routeinputselector, kvo2_handle_value(m.channels[source].get()));
        routing.create_control(type_routemutebutton, kvo2_bool_value(false));
        routing.create_control(type_routevolume, kvo2_float_value(0));
        routing.create_control(type_routelevel, kvo2_value{});
        routing.create_control(type_routelevelprefaderbutton, kvo2_bool_value(false));
        routing.create_control(type_routeenableeqbutton, kvo2_bool_value(false));
        // As in build_channel, the value is read back from the first name control, so the three
        // text controls after it start equal to it.
        kvo_control* name = routing.create_control(type_routeoutputname, kvo2_value{});
        routing.create_control(type_routeoutputdescription, name->get_value());
        routing.create_control(type_routeinputname, name->get_value());
        routing.create_control(type_routeinputdescription, name->get_value());
        return routing;
    }
};

}  // namespace test
