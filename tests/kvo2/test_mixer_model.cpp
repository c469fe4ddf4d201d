// The mixer model: construction from the layout, the elements made through
// its creation functions, the gain every mix command gets (pan law, pre and
// post fader, solo, PFL and mute counts, phase invert), and the sample-rate
// change that redesigns and rewrites every filter.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "checks.h"
#include "mixer_fixture.h"
#include "tdsp_error.h"

namespace {

using test::mixer_fixture;
using test::raised_code;

// Builds mixer models and checks what they write to the DSP and which error codes they raise. Some
// tests take a bare model from make_model and create elements one by one, others take one from
// build with channels, filters and sums in place, then change controls and read command words
// back. Refusals go through raised_code, which hands back the code to compare, 0 where nothing is
// raised.
class MixerModel : public mixer_fixture {};

TEST_F(MixerModel, ConstructionTakesTheLayoutOfTheCodeAndVariant) {
    struct row {
        const char* label;
        uint32_t code;
        uint32_t variant;
        uint32_t rate;
        uint32_t entries;
        const char* first_input;
        // Differs from the requested rate just in the row that asks for 0, where the model falls
        // back to 44100.
        uint32_t expected_rate;
    };
    const row rows[] = {
        {"ADAT layout at variant 0", device_code_adat24, 0, 48000, 64, "ADAT 1", 48000},
        {"S/MUX layout at variant 1, a rate of 0", device_code_adat24, 1, 0, 52, "S/MUX 1", 44100},
        {"analog and AES layout", device_code_analog2_aes, 2, 96000, 44, "Analog 1", 96000},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        mixer_model& m = make_model(r.variant, r.rate, r.code);
        EXPECT_EQ(r.expected_rate, m.sample_rate);
        EXPECT_EQ(r.entries, m.input_count);
        EXPECT_EQ(r.entries, m.output_count);
        ASSERT_EQ(r.entries, m.inputs.size());
        EXPECT_EQ(r.first_input, std::string(text_of(m.input_names[0])));
        EXPECT_EQ("Channel 1", std::string(text_of(m.channel_names[0])));
        EXPECT_EQ("Channel " + std::to_string(r.entries), std::string(text_of(m.channel_names[r.entries - 1])));
        // Construction leaves the flag clear for each input, the digital ones of the ADAT and AES
        // layouts included.
        for (uint32_t i = 0; i < r.entries; ++i) EXPECT_FALSE(m.digital_flags[i]) << i;
        EXPECT_EQ("SUM 32", std::string(text_of(m.sum_names[31])));
    }
    EXPECT_EQ(tdsp_invalid_element, raised_code([&] { make_model(0, 48000, device_code_nixora_k4_b); }));
}

TEST_F(MixerModel, CreationRefusalsGiveTheirCodes) {
    mixer_model& m = make_model();
    kvo_channel& open = m.create_channel();
    kvo_sum& sum = m.create_sum(sum_main, sum_left);
    // The order of these refusals matters, because each depends on what has not been created yet:
    // the channel has no filter here, so it can take neither a signal nor a gain control.
    EXPECT_EQ(tdsp_missing_filter, raised_code([&] { m.create_signal(open, sum, true); }));
    EXPECT_EQ(tdsp_iir_restriction, raised_code([&] { open.create_control(type_channelgain, kvo2_float_value(0)); }));
    EXPECT_EQ(tdsp_mix_restriction, raised_code([&] { m.create_routing(kvo2_handle_value(m.outputs[0].get())); }));
    // The sum has no signals at this point. It is refused as a source with another code than the
    // output handle, which is the wrong kind of element altogether.
    EXPECT_EQ(tdsp_invalid_element, raised_code([&] { m.create_routing(kvo2_handle_value(&sum)); }));
    // The filter lifts the channel's restriction, but the sum still has no signal, so it has no
    // mix command to carry a volume.
    m.create_filter(open, true);
    EXPECT_EQ(tdsp_mix_restriction, raised_code([&] { sum.create_control(type_sumvolume, kvo2_float_value(0)); }));
    kvo_signal& signal = m.create_signal(open, sum, true);
    // With a single signal in it, the sum refers to the same mix command as that signal.
    EXPECT_EQ(sum.dsp_index, signal.dsp_index);
    // The signal feeds a main sum, and the pre-fader button is refused there; the gain rows below
    // set it on signals of sends.
    EXPECT_EQ(tdsp_mix_restriction,
              raised_code([&] { signal.create_control(type_signalprefaderbutton, kvo2_bool_value(false)); }));
    EXPECT_EQ(nullptr, signal.create_control(type_channelgain, kvo2_float_value(0))) << "a type of another class";
    // A signal's second control of a type is its first, with one more listener.
    kvo_control* volume = signal.create_control(type_signalvolume, kvo2_float_value(0));
    EXPECT_EQ(volume, signal.create_control(type_signalvolume, kvo2_float_value(-20)));
    EXPECT_EQ(2u, volume->listeners.size());
    // The second call's -20 is dropped: the existing control keeps its 0, and the registry still
    // holds one entry.
    EXPECT_EQ(0.0f, kvo2_float_of(volume->value));
    EXPECT_EQ(1u, m.control_registry.size());
    // Each pass adds a sum with one signal. The command table has to run out within the 40 passes,
    // otherwise raised_code would return 0.
    EXPECT_EQ(tdsp_commands_full, raised_code([&] {
                  for (int i = 0; i < 40; ++i) m.create_signal(open, m.create_sum(sum_send, sum_mono), true);
              }));
}

// One row: what is set on the mix, and the volume word expected in one
// signal's command.
struct gain_row {
    const char* label;
    std::function<void(mixer_model&)> setup;
    size_t sum;     // index into the model's sums
    size_t signal;  // the channel position
    // Signed 16-bit fixed point with 0x2000 (8192) as unity, so 0x1000 would be half gain and a
    // set top bit means an inverted signal.
    uint16_t word;
    // Kept apart from the word because a zero word doesn't imply an inactive signal: the far side
    // of a full pan rounds down to 0 and still counts as active.
    bool active;
};

// The limit is 32767 / 8192, so the largest result is 0x7FFF and a loud gain can't spill into the
// sign bit. The cast truncates: -15 dB is 0.17783, times 8192 gives 1456.8, and the word is 1456.
uint16_t word_of(double gain) { return uint16_t(int32_t(float(std::min(gain, 3.9998779296875)) * 8192.0f)); }

// The sum comes first and the channel position second; neither index is checked, so a row must
// stay within the two channels and five sums built below.
kvo_base& sig(mixer_model& m, size_t sum, size_t channel) { return *m.sums[sum]->signals[channel]; }

TEST_F(MixerModel, MixGainOfEverySignalCommand) {
    // A full pan raises the near side by 3 dB, to 1.4125 or word 11571, and drops the far side by
    // 130 dB, which times 8192 is about 0.0026 and truncates to 0.
    const double near = std::pow(10.0, 3.0 / 20.0), far = std::pow(10.0, -130.0 / 20.0);
    // clang-format off
    const gain_row rows[] = {
        {"unity", [](mixer_model&) {}, 0, 0, 0x2000, true},
        {"a gain product of 5.0 stops below 4", [](mixer_model& m) {
             mixer_fixture::set(*m.channels[0], type_channelgain, kvo2_float_value(14));  // × 5.01
         }, 0, 0, 0x7FFF, true},
        {"channel gain times signal volume times sum volume", [](mixer_model& m) {
             // The three stages multiply, so their decibels add: -6 - 6 - 3 = -15.
             mixer_fixture::set(*m.channels[1], type_channelgain, kvo2_float_value(-6));
             mixer_fixture::set(sig(m, 1, 1), type_signalvolume, kvo2_float_value(-6));
             mixer_fixture::set(*m.sums[1], type_sumvolume, kvo2_float_value(-3));
         }, 1, 1, word_of(std::pow(10.0, -15.0 / 20.0)), true},
        {"pan -100 seen from the left main sum", [](mixer_model& m) {
             mixer_fixture::set(sig(m, 0, 0), type_signalpanning, kvo2_int_value(-100));
         }, 0, 0, word_of(near), true},
        {"pan -100 seen from the right main sum", [](mixer_model& m) {
             mixer_fixture::set(sig(m, 1, 0), type_signalpanning, kvo2_int_value(-100));
         }, 1, 0, word_of(far), true},
        {"a left send takes the left main signal's pan and volume (post fader)", [](mixer_model& m) {
             // Both settings are made on the left main signal while the word is read from the
             // send, so a change there must also rewrite the command of the send: 3 - 6 = -3 dB.
             mixer_fixture::set(sig(m, 0, 0), type_signalpanning, kvo2_int_value(-100));
             mixer_fixture::set(sig(m, 0, 0), type_signalvolume, kvo2_float_value(-6));
         }, 2, 0, word_of(near * std::pow(10.0, -6.0 / 20.0)), true},
        {"a pre-fader left send keeps the pan, not the main volume", [](mixer_model& m) {
             // The button is set before the main signal changes, so the later volume change must
             // not reach this send while the later pan change must.
             mixer_fixture::set(sig(m, 2, 0), type_signalprefaderbutton, kvo2_bool_value(true));
             mixer_fixture::set(sig(m, 0, 0), type_signalvolume, kvo2_float_value(-6));
             mixer_fixture::set(sig(m, 0, 0), type_signalpanning, kvo2_int_value(-100));
         }, 2, 0, word_of(near), true},
        {"a mono send ignores pan", [](mixer_model& m) {
             // Pre-fader is on so that the main signal's volume plays no part and pan is the one
             // thing that could move the word from unity.
             mixer_fixture::set(sig(m, 4, 0), type_signalprefaderbutton, kvo2_bool_value(true));
             mixer_fixture::set(sig(m, 0, 0), type_signalpanning, kvo2_int_value(100));
         }, 4, 0, 0x2000, true},
        {"signal mute", [](mixer_model& m) {
             mixer_fixture::set(sig(m, 0, 1), type_signalmutebutton, kvo2_bool_value(true));
         }, 0, 1, 0, false},
        {"channel mute silences every signal of the channel", [](mixer_model& m) {
             mixer_fixture::set(*m.channels[1], type_channelmutebutton, kvo2_bool_value(true));
         }, 4, 1, 0, false},
        {"a solo on another signal of the sum silences this one", [](mixer_model& m) {
             mixer_fixture::set(sig(m, 0, 0), type_signalsolobutton, kvo2_bool_value(true));
         }, 0, 1, 0, false},
        {"the soloed signal itself", [](mixer_model& m) {
             mixer_fixture::set(sig(m, 0, 0), type_signalsolobutton, kvo2_bool_value(true));
         }, 0, 0, 0x2000, true},
        {"PFL on another signal of the sum silences this one", [](mixer_model& m) {
             mixer_fixture::set(sig(m, 0, 0), type_signalpflbutton, kvo2_bool_value(true));
         }, 0, 1, 0, false},
        {"the PFL'd signal ignores its volume, pan and mute, not channel and sum", [](mixer_model& m) {
             // Volume, pan and mute would each change the word if they counted. What remains is -6
             // dB from the channel and -6 dB from the sum, -12 dB in all, or word 2057.
             mixer_fixture::set(sig(m, 0, 0), type_signalvolume, kvo2_float_value(-20));
             mixer_fixture::set(sig(m, 0, 0), type_signalpanning, kvo2_int_value(100));
             mixer_fixture::set(sig(m, 0, 0), type_signalmutebutton, kvo2_bool_value(true));
             mixer_fixture::set(sig(m, 0, 0), type_signalpflbutton, kvo2_bool_value(true));
             mixer_fixture::set(*m.channels[0], type_channelgain, kvo2_float_value(-6));
             mixer_fixture::set(*m.sums[0], type_sumvolume, kvo2_float_value(-6));
         }, 0, 0, word_of(std::pow(10.0, -12.0 / 20.0)), true},
        {"the phase button inverts the command", [](mixer_model& m) {
             // The word is the two's complement of unity: 0x10000 - 0x2000 = 0xE000.
             mixer_fixture::set(*m.channels[0], type_channelphasebutton, kvo2_bool_value(true));
         }, 3, 0, 0xE000, true},
    };
    // clang-format on
    for (const gain_row& r : rows) {
        SCOPED_TRACE(r.label);
        // A fresh model for each row keeps one row's solo, mute or pan out of the next. The order
        // of this list is what the sum indexes in the rows refer to: 0 and 1 are the main pair, 2
        // and 3 the hp pair, 4 the mono send.
        mixer_model& m = build(2, {test::master_l, test::master_r, test::hp_l, test::hp_r, test::aux_1}, 0);
        r.setup(m);
        // sig returns the base type, but the objects come from a sum's signal list, so the
        // downcast holds and gives access to the active flag.
        const auto& signal = static_cast<const kvo_signal&>(sig(m, r.sum, r.signal));
        EXPECT_EQ(r.word, command_volume(signal)) << std::hex << command_volume(signal);
        EXPECT_EQ(r.active, signal.active);
    }
}

TEST_F(MixerModel, KillSoloReleasesEverySoloOfTheSum) {
    mixer_model& m = build(3, {test::master_l}, 0);
    kvo_sum& sum = *m.sums[0];
    set(*sum.signals[0], type_signalsolobutton, kvo2_bool_value(true));
    set(*sum.signals[1], type_signalsolobutton, kvo2_bool_value(true));
    set(*sum.signals[0], type_signalsolobutton, kvo2_bool_value(false));
    // Two solos on and one off again leaves a count of 1, so the sum is still in solo and signal
    // 0, no longer soloed, falls silent.
    EXPECT_EQ(1u, sum.solo_count);
    // The button doubles as an indicator: it reads on while a solo remains in the sum.
    EXPECT_TRUE(kvo2_bool_of(sum.control_of_type(type_sumkillsolobutton)->value));
    EXPECT_EQ(0, command_volume(*sum.signals[0]));
    EXPECT_EQ(0x2000, command_volume(*sum.signals[1]));

    set(sum, type_sumkillsolobutton, kvo2_bool_value(true));
    EXPECT_EQ(0u, sum.solo_count);
    // Writing true acts as a trigger. Once the solos are released the button reads off again,
    // although true was just written to it.
    EXPECT_FALSE(kvo2_bool_of(sum.control_of_type(type_sumkillsolobutton)->value));
    for (const auto& signal : sum.signals) EXPECT_EQ(0x2000, command_volume(*signal));
}

// The five coefficient words of a filter's slot in DSP memory.
std::array<uint32_t, 5> slot_words(mixer_fixture& f, const kvo_filter& filter,
                                   uint32_t (mixer_fixture::*word)(uint32_t, uint32_t)) {
    // The address is built from the slot the IIR manager assigned, not from the filter's own
    // index, so the index has to be looked up first.
    const uint32_t slot = filter.model->iir.filter(filter.dsp_index)->slot;
    std::array<uint32_t, 5> words{};
    // This order must match the one in SampleRate::expected, since the two arrays are compared
    // element by element.
    const uint32_t bases[] = {dsp_map::iir_b0, dsp_map::iir_b1, dsp_map::iir_b2, dsp_map::iir_minus_a1,
                              dsp_map::iir_minus_a2};
    for (size_t k = 0; k < 5; ++k) words[k] = (f.*word)(1, dsp_map::iir_word_address(bases[k], slot));
    return words;
}

class SampleRate : public mixer_fixture {
protected:
    std::array<uint32_t, 5> words_of(const kvo_filter& filter) { return slot_words(*this, filter, &SampleRate::word); }
    // The DSP holds the feedback coefficients with their signs reversed, hence the minus on a1 and
    // a2 before they are converted to words.
    static std::array<uint32_t, 5> expected(const iir_biquad& design) {
        return {dsp_map::coefficient_word(design.b0), dsp_map::coefficient_word(design.b1),
                dsp_map::coefficient_word(design.b2), dsp_map::coefficient_word(-design.a1),
                dsp_map::coefficient_word(-design.a2)};
    }
};

TEST_F(SampleRate, AChangeRedesignsAndRewritesEveryFilter) {
    mixer_model& m = build(3, {test::master_l}, 0);
    const size_t before = log().size();
    m.set_sample_rate(96000);
    EXPECT_EQ(96000u, m.sample_rate);
    // Three channels with four filters of five words make 60 log entries, so a word written twice
    // or left out shows up here.
    EXPECT_EQ(3u * 4 * 5, log().size() - before) << "five coefficient words per filter";
    for (const auto& channel : m.channels)
        for (const auto& filter : channel->filters) {
            // A copy is redesigned, so the model's own biquad stays untouched and the words in DSP
            // memory are compared with a fresh calculation at the new rate.
            iir_biquad design = *filter->biquad;
            EXPECT_EQ(96000u, design.sample_rate);
            design_biquad(design);
            EXPECT_EQ(expected(design), words_of(*filter));
        }
}

TEST_F(SampleRate, ARateWithoutAFiniteDesignLeavesTheModelAsItWas) {
    struct row {
        const char* label;
        uint32_t rate;
        int32_t code;
    };
    const row rows[] = {
        {"a rate of 0 is ignored", 0, 0},
        {"8 kHz puts the 8 kHz shelf at twice the half rate", 8000, tdsp_coefficient_range},
        {"a rate of 1 Hz", 1, tdsp_coefficient_range},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        mixer_model& m = build(2, {test::master_l}, 0);
        // The last filter of the last channel stands for the rest: its words and its stored rate
        // must both survive the refusal.
        const kvo_filter& last = *m.channels[1]->filters.back();
        const std::array<uint32_t, 5> words = words_of(last);
        const size_t before = log().size();
        // The row with rate 0 expects code 0, that is, an early return without an error. The
        // others must raise before the first write, which the unchanged log size below proves; at
        // 8000 Hz the half rate is 4000, half the shelf's 8000.
        EXPECT_EQ(r.code, raised_code([&] { m.set_sample_rate(r.rate); }));
        EXPECT_EQ(48000u, m.sample_rate);
        EXPECT_EQ(before, log().size()) << "nothing written";
        EXPECT_EQ(48000u, last.biquad->sample_rate);
        EXPECT_EQ(words, words_of(last));
    }
}

// 96000 gives finite designs, as the first test of this fixture shows, so the refusal here comes
// from the filter lookup alone, and the new rate must not be stored before that lookup has
// succeeded.
TEST_F(SampleRate, AMissingSlotLeavesTheRateUnchanged) {
    mixer_model& m = build(2, {test::master_l}, 0);
    m.channels[1]->filters[2]->dsp_index = 300;  // a filter index the IIR manager never gave
    EXPECT_EQ(tdsp_missing_filter, raised_code([&] { m.set_sample_rate(96000); }));
    EXPECT_EQ(48000u, m.sample_rate);
}

}  // namespace
