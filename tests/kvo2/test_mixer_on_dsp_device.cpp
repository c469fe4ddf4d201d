// The mixer model on the DSP device model at each command capacity: the
// elements built through the model's creation functions, and signals fed
// into the device's inputs come out of its outputs at the gains the model
// computes.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "control/dsp_device.h"
#include "control/dsp_mix.h"
#include "core_library.h"
#include "instance_record.h"
#include "mixer_fixture.h"

namespace {

using sim::hw::DspDevice;
using sim::hw::DspSignal;

// The engine's DSP calls reach the one device of the test.
class MixerOnDspDevice : public ::testing::Test, public test::mix_builder {
protected:
    // The model goes first, while the library functions are still bound and the device still
    // exists, so a DSP call made during its destruction would still find its target.
    void TearDown() override {
        model_.reset();
        bind_core_library({});
        device_ = nullptr;
    }

    // Replacing owned_ destroys the previous device, so a test that loops over rows must reset
    // model_ before it calls this again. The device has to be bound before the model is
    // constructed, and its type code must equal the PID in the record for both to use the same
    // layout.
    mixer_model& make(uint32_t variant, uint32_t clock_mode) {
        sim::hw::DspDeviceParameters parameters;
        parameters.type_code = device_code_adat24;
        parameters.clock_mode = clock_mode;
        owned_ = std::make_unique<DspDevice>(parameters);
        device_ = owned_.get();
        bind_core_library({&read, &write});
        record_.device = 1;
        record_.card_info.ProductInfo.PID = device_code_adat24;
        model_ = std::make_unique<mixer_model>(&record_, variant, 48000);
        return *model_;
    }

    static uint32_t WINAPI read(TCardIfc*, uint32_t, uint32_t address, uint32_t* words, uint32_t count) {
        return device_->Read(address, words, count) == sim::hw::DspAccessResult::kOk ? 0 : 1;
    }
    // The words come before the address here, the reverse of read and of DspDevice::Write. Any
    // result but kOk becomes 1, and 0 means success.
    static uint32_t WINAPI write(TCardIfc*, uint32_t, const uint32_t* words, uint32_t address, uint32_t count) {
        return device_->Write(address, words, count) == sim::hw::DspAccessResult::kOk ? 0 : 1;
    }

    // Static because the bound functions are plain static callbacks with no pointer to the
    // fixture.
    static inline DspDevice* device_ = nullptr;
    std::unique_ptr<DspDevice> owned_;
    // The model is given a pointer to this record, so it is declared before model_ and thereby
    // destroyed after it.
    instance_record record_{};
    std::unique_ptr<mixer_model> model_;
};

// A gain as the mix command carries it: clamped below 4, 0x2000 = unity.
double command_gain(double gain) {
    // The limit is 32767 / 8192, the largest gain a signed 16-bit word can hold.
    const float clamped = float(std::min(gain, 3.9998779296875));
    // The truncation is kept on purpose for the comparison: -6 dB is 0.501187, which becomes 4105
    // / 8192 = 0.501099.
    return int32_t(clamped * 8192.0f) / 8192.0;
}

// The element must already have a control of this type, because the result of the lookup is
// dereferenced unchecked.
void set(const kvo_base& element, int32_t type, kvo2_value value) { set_value(*element.control_of_type(type), value); }

struct capacity_row {
    const char* label;
    uint32_t variant;
    uint32_t clock_mode;
    uint32_t capacity;
    // Must equal the input count of the variant, and is also the number of signals built into each
    // sum.
    uint32_t channels;
    std::vector<test::sum_plan> sums;
};
// The commands in use are channels × (sums + 1): 64 × 6 = 384 of 1024, 52 × 4 = 208 of 512, and 64
// × 4 = 256 of 256, so the last row has no command to spare.
const capacity_row capacity_rows[] = {
    {"1024 commands", 0, 3, 1024, 64, {test::master_l, test::master_r, test::hp_l, test::hp_r, test::aux_1}},
    {"512 commands", 1, 2, 512, 52, {test::master_l, test::master_r, test::aux_1}},
    {"256 commands, every one of them used", 2, 1, 256, 64, {test::master_l, test::master_r, test::aux_1}},
};

TEST_F(MixerOnDspDevice, TheDecoderShowsTheMixTheModelBuilt) {
    for (const capacity_row& r : capacity_rows) {
        SCOPED_TRACE(r.label);
        mixer_model& m = make(r.variant, r.clock_mode);
        // Channels come first because a signal needs a channel that already has a filter; routings
        // come last because they take sums or channels as their source.
        for (uint32_t i = 0; i < r.channels; ++i) build_channel(m, *m.inputs[i]);
        for (const test::sum_plan& plan : r.sums) build_sum(m, plan);
        for (uint32_t o = 0; o < m.output_count; ++o) build_routing(m, *m.outputs[o]);
        set(*m.routings[2], type_routeinputselector, kvo2_handle_value(m.sums.back().get()));
        set(*m.sums[0]->signals[3], type_signalvolume, kvo2_float_value(-6));  // and the post-fader sends
        const uint32_t minus_6_db = 0x1009;                                    // 10^(-6/20) × 0x2000, truncated
        EXPECT_EQ(minus_6_db, m.mixer.command(m.sums[0]->signals[3]->dsp_index)->volume);

        // The decoder is given the device and not the model, so what follows compares two separate
        // views of the same mix.
        const sim::hw::DecodedMix mix = sim::hw::DecodeDspMix(*device_);
        EXPECT_TRUE(mix.problems.empty()) << mix.Describe();
        EXPECT_EQ(r.capacity, mix.capacity);
        ASSERT_EQ(m.channels.size(), mix.chains.size());
        for (const auto& channel : m.channels) {
            // A channel's dsp_index leads to the last filter of its chain, and that filter's
            // chain_output is the key by which the decoder finds the chain.
            const iir_filter& last = *m.iir.filter(channel->dsp_index);
            const sim::hw::DecodedChain* chain = mix.Chain(last.chain_output);
            ASSERT_NE(nullptr, chain) << "channel " << channel->number;
            EXPECT_EQ(channel->current_input->dsp_index, chain->input);
            ASSERT_EQ(channel->filters.size(), chain->filters.size());
            for (size_t k = 0; k < channel->filters.size(); ++k) {
                EXPECT_EQ(m.iir.filter(channel->filters[k]->dsp_index)->slot, chain->filters[k].slot);
                EXPECT_FALSE(chain->filters[k].enabled);
            }
        }
        ASSERT_EQ(m.sums.size(), mix.sums.size());
        for (const auto& sum : m.sums) {
            // A sum's dsp_index names a mix command, and stored_sum in that command tells where
            // the finished sum is kept.
            const sim::hw::DecodedSum* decoded = mix.Sum(m.mixer.command(sum->dsp_index)->stored_sum);
            ASSERT_NE(nullptr, decoded);
            ASSERT_EQ(sum->signals.size(), decoded->terms.size());
            for (size_t k = 0; k < sum->signals.size(); ++k) {
                const kvo_signal& signal = *sum->signals[k];
                EXPECT_EQ(m.iir.filter(signal.channel->dsp_index)->chain_output, decoded->terms[k].chain_output);
                EXPECT_EQ(m.mixer.command(signal.dsp_index)->volume, decoded->terms[k].volume);
                EXPECT_TRUE(decoded->terms[k].eq_bypass);
            }
            // The signal in the left main sum is post-fader in every send.
            if (sum->sum_kind == sum_send) {
                // Only the signal in sum 0 was turned down, so finding the same word in term 3 of
                // the sends shows that the change was passed on to them.
                EXPECT_EQ(minus_6_db, decoded->terms[3].volume);
            }
        }
        ASSERT_EQ(m.routings.size(), mix.sends.size());
        for (const auto& routing : m.routings) {
            const std::vector<sim::hw::DecodedSend> sends = mix.SendsTo(routing->output->dsp_index);
            ASSERT_EQ(1u, sends.size()) << "output " << routing->output->index;
            // A null result means that the routing takes its input from a channel, whose chain
            // output is then the expected source.
            const kvo_sum* sum = routing->source_sum();
            EXPECT_EQ(sum != nullptr, sends[0].from_sum);
            EXPECT_EQ(sum ? m.mixer.command(sum->dsp_index)->stored_sum
                          : m.iir.filter(routing->source_channel()->dsp_index)->chain_output,
                      sends[0].source);
            // No route volume was changed, so the word is exactly 0x2000 and the tolerance can be
            // this tight.
            EXPECT_NEAR(1.0, sends[0].gain, 1e-9);
        }
        // Needed before the next row, where make destroys the device this model still writes to.
        model_.reset();
    }
}

TEST_F(MixerOnDspDevice, SignalsComeOutAtTheModelsGainsAtEveryCapacity) {
    const DspSignal x = {0.25, -0.5, 0.125, 0.0625};
    const DspSignal y = {-0.125, 0.25, 0.5, -0.25};
    for (const capacity_row& r : capacity_rows) {
        SCOPED_TRACE(r.label);
        mixer_model& m = make(r.variant, r.clock_mode);
        ASSERT_EQ(r.capacity, device_->CommandCapacity());
        ASSERT_EQ(r.capacity, m.mixer.capacity);
        ASSERT_EQ(r.channels, m.input_count);
        for (uint32_t i = 0; i < r.channels; ++i) build_channel(m, *m.inputs[i]);
        for (const test::sum_plan& plan : r.sums) build_sum(m, plan);
        for (uint32_t o = 0; o < m.output_count; ++o) build_routing(m, *m.outputs[o]);
        // One command for each signal and one for each output's routing; this holds because the
        // layouts have as many outputs as channels.
        EXPECT_EQ(r.channels * (r.sums.size() + 1), m.mixer.command_count);

        kvo_channel& a = *m.channels[0];
        kvo_channel& b = *m.channels[1];
        kvo_sum& left = *m.sums[0];
        kvo_signal& a_left = *left.signals[0];
        kvo_signal& b_left = *left.signals[1];
        kvo_routing& to_sum = *m.routings[0];
        kvo_routing& to_b = *m.routings[1];
        set(a, type_channelgain, kvo2_float_value(-6));
        set(a_left, type_signalpanning, kvo2_int_value(-100));
        set(b_left, type_signalvolume, kvo2_float_value(-12));
        set(left, type_sumvolume, kvo2_float_value(-3));
        set(to_sum, type_routeinputselector, kvo2_handle_value(&left));
        set(to_sum, type_routevolume, kvo2_float_value(-1));
        set(b, type_channelphasebutton, kvo2_bool_value(true));
        set(to_b, type_routevolume, kvo2_float_value(-10));

        // Inputs are placed by the dsp_index of the channel's current input, not by channel
        // number, and just these two carry a signal.
        std::vector<DspSignal> inputs(64);
        inputs[a.current_input->dsp_index] = x;
        inputs[b.current_input->dsp_index] = y;
        const std::vector<DspSignal> outputs = device_->Run(inputs);

        // -6 dB of channel gain, +3 dB of near-side pan and -3 dB of sum volume give -6 dB.
        const double ga = command_gain(m.mix_gain(a, a_left, left));
        // mix_gain leaves out the phase, so the sign is applied after the truncation: -12 - 3 =
        // -15 dB gives -1456 / 8192.
        const double gb = -command_gain(m.mix_gain(b, b_left, left));  // b's phase inverts its signals too
        const double route_sum = command_gain(std::pow(10.0, -1.0 / 20.0));
        // This routing takes channel b directly and bypasses the sums, so b's signal volume and
        // the sum volume don't count: unity channel gain times -10 dB, inverted.
        const double route_b = -command_gain(b.volume_factor() * to_b.volume_factor());
        const DspSignal& from_sum = outputs[to_sum.output->dsp_index];
        const DspSignal& from_b = outputs[to_b.output->dsp_index];
        ASSERT_EQ(x.size(), from_sum.size());
        for (size_t n = 0; n < x.size(); ++n) {
            // Frame 0 gives (0.25 × 0.5011 + 0.125 × 0.1777) × 0.8912, about 0.131. With
            // untruncated gains the result would be off by more than 1e-6, which is why
            // command_gain is applied at both stages.
            EXPECT_NEAR((x[n] * ga + y[n] * gb) * route_sum, from_sum[n], 1e-6) << "frame " << n;
            EXPECT_NEAR(y[n] * route_b, from_b[n], 1e-6) << "frame " << n;
        }
        // The expected outputs above rely on the model's own mix_gain; this ties it to an
        // independently worked figure, with room for the truncation of up to 1 / 8192.
        EXPECT_NEAR(std::pow(10.0, (-6 + 3 - 3) / 20.0), ga, 1e-3) << "gain, near-side pan and sum volume";
        model_.reset();
    }
}

}  // namespace
