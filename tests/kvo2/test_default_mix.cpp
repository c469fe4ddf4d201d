// The mix a new instance gets: the sums its mix commands allow with their
// names, pan pattern and starting volumes, the filters, channels and
// routings, and the same mix read back from the device's DSP memory.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "control/dsp_mix.h"
#include "control_types.h"
#include "engine_fixture.h"

namespace {

// Plugs in simulated devices with different channel counts and clock modes and checks the mix each
// one starts with, first in the host's model and then in the DSP memory. mix_cases() holds the
// sums expected of each device, and DefaultMix::make turns one case into a plugged device plus the
// mixer_model reached through its handle. The model tests read controls through three small
// helpers that return a marker value when a control is absent. The last test decodes the device's
// own memory and ties it back to the model through command and sum numbers.
struct expected_sum {
    const char* name;
    uint32_t kind;
    uint32_t side;
};

constexpr expected_sum master_l{"Master L", sum_main, sum_left};
constexpr expected_sum master_r{"Master R", sum_main, sum_right};
constexpr expected_sum hp_l{"HP L", sum_send, sum_left};
constexpr expected_sum hp_r{"HP R", sum_send, sum_right};
// Unlike the two HP sums, an aux send has no side, and the tests take the starting volume from the
// side: 0 dB for mono, -3 dB for left and right.
constexpr expected_sum aux(const char* name) { return {name, sum_send, sum_mono}; }

struct mix_case {
    const char* label;
    uint32_t channels;
    uint32_t clock_mode;
    // Order matters: the sum at position s of the model is compared with entry s of this list.
    std::vector<expected_sum> sums;
};

const std::vector<mix_case>& mix_cases() {
    // Each signal and each routing has a command of its own, so a device needs sums x channels +
    // channels commands. 7 x 64 + 64 = 512 and 3 x 64 + 64 = 256 fill their lists exactly; 48
    // channels use 4 x 48 + 48 = 240 of 256, and a fifth sum would need 288. The first case needs
    // 576 of 1024, so there the commands do not set the limit.
    static const std::vector<mix_case> cases = {
        {"64 channels at 1024 commands",
         64,
         3,
         {master_l, master_r, hp_l, hp_r, aux("Aux 1"), aux("Aux 2"), aux("Aux 3"), aux("Aux 4")}},
        {"64 channels at 512 commands",
         64,
         2,
         {master_l, master_r, hp_l, hp_r, aux("Aux 1"), aux("Aux 2"), aux("Aux 3")}},
        {"64 channels at 256 commands", 64, 1, {master_l, master_r, aux("Aux 1")}},
        {"48 channels at 256 commands", 48, 1, {master_l, master_r, aux("Aux 1"), aux("Aux 2")}},
    };
    return cases;
}

// NAN compares unequal to every number, so an absent control fails EXPECT_FLOAT_EQ even where 0 is
// expected.
float float_control(const kvo_base& element, int32_t type) {
    const kvo_control* control = element.control_of_type(type);
    return control ? kvo2_float_of(control->value) : NAN;
}
// INT32_MIN marks an absent control; it is none of the pan positions, filter types or frequencies
// compared here.
int32_t int_control(const kvo_base& element, int32_t type) {
    const kvo_control* control = element.control_of_type(type);
    return control ? kvo2_int_of(control->value) : INT32_MIN;
}
std::string text_control(const kvo_base& element, int32_t type) {
    const kvo_control* control = element.control_of_type(type);
    return control ? std::string(kvo2_text_of(control->value)) : "(none)";
}

class DefaultMix : public test::engine_fixture {
protected:
    // The shared pointer keeps the simulated device alive while a test reads its memory. The model
    // pointer is borrowed from the instance record and is null when no instance was added.
    struct built {
        std::shared_ptr<sim::hw::DspDevice> device;
        mixer_model* model = nullptr;
    };
    // Uses EXPECT and not ASSERT because a gtest ASSERT can only return from a void function.
    // Failures therefore come back as a null model, which each caller must check before using it.
    built make(const mix_case& c) {
        const uint32_t variant = capacity_of_clock_mode(c.clock_mode)->variant;
        const uint32_t code = code_with_channels(c.channels, variant, variant);
        EXPECT_NE(code, 0u) << "no layout of " << c.channels << " channels";
        built b;
        b.device = plug(c.label, c.clock_mode, code);
        const uint32_t handle = added(c.label);
        EXPECT_NE(handle, 0u);
        b.model = handle ? record(handle)->model : nullptr;
        return b;
    }
};

TEST_F(DefaultMix, SumsNamesPanAndStartingVolumes) {
    for (const mix_case& c : mix_cases()) {
        SCOPED_TRACE(c.label);
        const built b = make(c);
        ASSERT_NE(b.model, nullptr);
        const mixer_model& model = *b.model;
        // The loops below index channels and sums by position, so a wrong size has to end the test
        // here instead of reading past the end.
        ASSERT_EQ(model.channels.size(), c.channels);
        EXPECT_EQ(model.routings.size(), c.channels);
        ASSERT_EQ(model.sums.size(), c.sums.size());
        for (size_t s = 0; s < c.sums.size(); ++s) {
            const kvo_sum& sum = *model.sums[s];
            const expected_sum& e = c.sums[s];
            SCOPED_TRACE(e.name);
            EXPECT_EQ(text_control(sum, type_sumname), e.name);
            EXPECT_EQ(text_control(sum, type_sumdescription), e.name);
            EXPECT_EQ(sum.sum_kind, e.kind);
            EXPECT_EQ(sum.sum_side, e.side);
            EXPECT_FLOAT_EQ(float_control(sum, type_sumvolume), e.side == sum_mono ? 0.0f : -3.0f);
            ASSERT_EQ(sum.signals.size(), c.channels);
            const bool main = e.kind == sum_main;
            for (size_t i = 0; i < sum.signals.size(); ++i) {
                const kvo_signal& signal = *sum.signals[i];
                // Compares addresses: signal i of every sum must belong to the very channel object
                // at position i, which is what lets i stand for the channel below.
                EXPECT_EQ(signal.channel, model.channels[i].get());
                EXPECT_FLOAT_EQ(float_control(signal, type_signalvolume), main ? 0.0f : -102.0f);
                // Main signals alternate hard left and hard right: position 0 expects -100,
                // position 1 expects 100. Send signals must not have a panning control at all.
                if (main)
                    EXPECT_EQ(int_control(signal, type_signalpanning), i % 2 == 0 ? -100 : 100) << "position " << i;
                else
                    EXPECT_EQ(signal.control_of_type(type_signalpanning), nullptr);
                // The total is the same for main and send signals, although only the main ones
                // answer to the panning type.
                EXPECT_EQ(signal.controls.size(), 8u);
            }
        }
    }
}

TEST_F(DefaultMix, ChannelsHaveFourFiltersAndRoutingsTheirDefaultSources) {
    const mix_case& c = mix_cases().front();
    const built b = make(c);
    ASSERT_NE(b.model, nullptr);
    struct filter_row {
        int32_t type;
        float q;
        int32_t frequency_hz;
    };
    // Rows are matched by position, so row f describes filter f of every channel. Each filter must
    // also start at 0 dB gain.
    const filter_row rows[] = {{0, 0.7f, 125}, {2, 1.2f, 300}, {2, 1.2f, 2500}, {1, 0.7f, 8000}};
    for (const auto& channel : b.model->channels) {
        ASSERT_EQ(channel->filters.size(), 4u);
        for (size_t f = 0; f < 4; ++f) {
            SCOPED_TRACE("filter " + std::to_string(f + 1));
            const kvo_filter& filter = *channel->filters[f];
            EXPECT_EQ(int_control(filter, type_filtertypechooser), rows[f].type);
            EXPECT_FLOAT_EQ(float_control(filter, type_filterQ), rows[f].q);
            EXPECT_EQ(int_control(filter, type_filterfreq), rows[f].frequency_hz);
            EXPECT_FLOAT_EQ(float_control(filter, type_filtergain), 0.0f);
            EXPECT_EQ(int_control(filter, type_filterenablebutton) & 0xFF, 0);
        }
        // A selector control stores the handle of the chosen object in its first word, so this
        // checks that the control and the channel's current_input pointer name the same input.
        EXPECT_EQ(channel->control_of_type(type_channelinput)->value.words[0], kvo2_handle_of(channel->current_input));
    }
    for (const auto& routing : b.model->routings) {
        // An output whose default source lies beyond the channels falls back to channel 0: with 64
        // channels, source 63 stays 63 and source 64 becomes 0.
        const uint32_t source = routing->output->default_source < c.channels ? routing->output->default_source : 0;
        EXPECT_EQ(routing->control_of_type(type_routeinputselector)->value.words[0],
                  kvo2_handle_of(b.model->channels[source].get()))
            << routing->output->name;
    }
}

// A handle is a 32-bit word: every object a handle names lies below 4 GiB.
TEST_F(DefaultMix, EveryObjectWithAHandleIsBelowFourGiB) {
    const built b = make(mix_cases().front());
    ASSERT_NE(b.model, nullptr);
    const mixer_model& m = *b.model;
    // The registry already holds plain pointers and is copied whole; the other objects are owned
    // by smart pointers and are added one by one. A new kind of object with a handle must be added
    // here to be covered.
    std::vector<const void*> objects(m.control_registry.begin(), m.control_registry.end());
    for (const auto& input : m.inputs) objects.push_back(input.get());
    for (const auto& output : m.outputs) objects.push_back(output.get());
    for (const auto& channel : m.channels) {
        objects.push_back(channel.get());
        for (const auto& filter : channel->filters) objects.push_back(filter.get());
    }
    for (const auto& sum : m.sums) {
        objects.push_back(sum.get());
        for (const auto& signal : sum->signals) objects.push_back(signal.get());
    }
    for (const auto& routing : m.routings) objects.push_back(routing.get());
    for (const void* object : objects) ASSERT_EQ(uintptr_t(object) >> 32, 0u) << object;
}

// The gains the DSP runs: the Master pair passes the near channel at 0 dB
// (+3 dB pan, -3 dB sum) and blocks the far one; the sends start silent;
// every output plays its default source's input through its four-filter
// chain at 0 dB.
TEST_F(DefaultMix, TheDspMemoryHoldsTheDefaultMix) {
    for (const mix_case& c : mix_cases()) {
        SCOPED_TRACE(c.label);
        const built b = make(c);
        ASSERT_NE(b.model, nullptr);
        // Decoded from the device and not from the model, so a model that is right but was written
        // wrongly to the DSP still fails.
        const sim::hw::DecodedMix mix = sim::hw::DecodeDspMix(*b.device);
        EXPECT_TRUE(mix.problems.empty()) << mix.Describe();
        EXPECT_EQ(mix.capacity, b.model->mixer.capacity);
        EXPECT_EQ(mix.chains.size(), c.channels);
        ASSERT_EQ(mix.sums.size(), c.sums.size());
        for (const auto& sum : b.model->sums) {
            SCOPED_TRACE(text_control(*sum, type_sumname));
            // The sum's dsp_index leads to a command, and that command's stored_sum is the number
            // under which the decoded mix files the sum.
            const sim::hw::DecodedSum* stored = mix.Sum(b.model->mixer.command(sum->dsp_index)->stored_sum);
            ASSERT_NE(stored, nullptr);
            ASSERT_EQ(stored->terms.size(), c.channels);
            for (size_t i = 0; i < c.channels; ++i) {
                // dsp_index selects an entry in the mixer's table, while number is the command's
                // place in the DSP's list; decoded terms know only the latter.
                const uint32_t command = b.model->mixer.command(sum->signals[i]->dsp_index)->number;
                // -1 is neither of the two gains expected below, so a signal whose command is
                // missing from the stored sum fails instead of passing as silent.
                double gain = -1;
                for (const sim::hw::DecodedTerm& term : stored->terms)
                    if (term.command == command) gain = term.gain;
                // True when side and parity agree: channel 3 in the right sum gives false ==
                // false, so it is near, while channel 3 in the left sum is far. For a send it is
                // false throughout. The starting -102 dB is a gain of about 0.000008, which the
                // tolerance of 0.001 accepts as 0.
                const bool near = sum->sum_kind == sum_main && (sum->sum_side == sum_left) == (i % 2 == 0);
                EXPECT_NEAR(gain, near ? 1.0 : 0.0, 1e-3) << "channel " << i;
            }
        }
        for (const auto& routing : b.model->routings) {
            const std::vector<sim::hw::DecodedSend> sends = mix.SendsTo(routing->output->dsp_index);
            ASSERT_EQ(sends.size(), 1u) << routing->output->name;
            // The same fallback as in the model test, but here it also runs with 48 channels,
            // where a default source of 48 or more becomes 0.
            const uint32_t source = routing->output->default_source < c.channels ? routing->output->default_source : 0;
            EXPECT_FALSE(sends[0].from_sum);
            EXPECT_EQ(sends[0].command, b.model->mixer.command(routing->dsp_index)->number);
            // The send's source is a chain number only because from_sum is false.
            const sim::hw::DecodedChain* chain = mix.Chain(sends[0].source);
            ASSERT_NE(chain, nullptr);
            // The channel number also serves as the input number, since in the default mix channel
            // n plays input n.
            EXPECT_EQ(chain->input, b.model->inputs[source]->dsp_index) << "the output plays another input";
            EXPECT_EQ(chain->filters.size(), 4u);
            EXPECT_NEAR(sends[0].gain, 1.0, 1e-3);
        }
    }
}

}  // namespace
