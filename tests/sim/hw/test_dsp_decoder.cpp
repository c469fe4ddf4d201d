// The decoder turns a DSP device's memory back into its mix: filters with
// their coefficients and responses, chains, stored sums with the chains that
// feed them and their gains, sends to the outputs; and what it predicts is
// what the running model gives.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <utility>
#include <vector>

#include "control/dsp_device.h"
#include "control/dsp_mix.h"
#include "support/dsp_test_words.h"

namespace {

using sim::hw::DecodedMix;
using sim::hw::DecodeDspMix;
using sim::hw::DspDevice;

using test::Coefficient;
using test::Command;
using test::Control;

// Writes control, coefficient and command words into a DSP device's memory, decodes that memory
// and checks the result field by field, as responses at chosen frequencies, and against sines run
// through the same device. LoadMix builds the mix that those three tests share, through Set and
// SetCommand, which write one word per call. The memory has to be loaded before DecodeDspMix is
// called, as the checks work from the mix it returns. The last test loads small broken memories
// instead and looks for the matching text in Describe().
void Set(DspDevice& device, uint32_t address, uint32_t word) { device.SetWords(address, {word}); }
// Command words are 4 bytes apart, so command 1023 lands at 0x37FC, right below the coefficient
// words at 0x3800.
void SetCommand(DspDevice& device, uint32_t number, uint32_t word) { Set(device, 0x2800 + 4 * number, word); }

// Input 2 through a two-tap average (slot 0) and a disabled slot 4 feeding
// chain output 0; input 3 through a one-pole section (slot 1) feeding chain
// output 1. Chain 0 at half gain and chain 1 at unity make stored sum 5,
// sent to output 9; chain 1 unfiltered and inverted goes to output 10.
void LoadMix(DspDevice& device) {
    // Each slot has 8 bytes here: its control word at 0x4800 + 8 * slot and b0 in the next word.
    // The arguments are slot, source, chain output, head, feeds mixer and disabled. This slot does
    // not feed the mixer itself, because slot 4 ends the chain.
    Set(device, 0x4800, Control(0, 2, 0, true, false));
    Set(device, 0x4804, Coefficient(0.5));
    Set(device, 0x4000, Coefficient(0.5));
    // As slot 4 is not a head, its source 0 means slot 0's output, not DSP input 0.
    Set(device, 0x4800 + 8 * 4, Control(4, 0, 0, false, true, true));
    Set(device, 0x4804 + 8 * 4, Coefficient(3.0));  // not applied: disabled
    Set(device, 0x4800 + 8, Control(1, 3, 1, true, true));
    Set(device, 0x4804 + 8, Coefficient(0.5));
    Set(device, 0x3800 + 8, Coefficient(0.5));  // -a1
    // Command 0 puts chain 0 on the bus at 0x1000 / 0x2000 = 0.5; command 1 adds chain 1 and
    // stores the total as sum 5. Their order matters, since a store closes the sum.
    SetCommand(device, 0, Command(0, 0x1000, 0, 0));
    SetCommand(device, 1, Command(3, 0x2000, 5, 1));
    SetCommand(device, 1022, Command(1, 0xE000, 10, 1, true));
    // The send of sum 5 has to come after command 1, which stores it.
    SetCommand(device, 1023, Command(2, 0x2000, 9, 5));
}

TEST(DspDecoder, AHandWrittenMixReadsBackAsItsChainsSumsAndSends) {
    DspDevice device;
    LoadMix(device);
    const DecodedMix mix = DecodeDspMix(device);
    SCOPED_TRACE(mix.Describe());
    EXPECT_TRUE(mix.problems.empty());
    // A default device runs 1024 commands, so LoadMix's command 1023 is the last one that counts.
    EXPECT_EQ(mix.capacity, 1024u);

    ASSERT_EQ(mix.filters.size(), 3u);
    // Filter() looks up by slot number, not by position: slot 4 is found below although the list
    // has three entries. The pointer is asserted before use so that a missing slot fails the test
    // instead of crashing it.
    const auto* average = mix.Filter(0);
    ASSERT_TRUE(average);
    EXPECT_TRUE(average->head && average->enabled && !average->feeds_mixer);
    EXPECT_EQ(average->source, 2u);
    EXPECT_DOUBLE_EQ(average->b0, 0.5);
    EXPECT_DOUBLE_EQ(average->b1, 0.5);
    const auto* pole = mix.Filter(1);
    ASSERT_TRUE(pole);
    EXPECT_DOUBLE_EQ(pole->a1, -0.5);  // the memory holds -a1
    const auto* disabled = mix.Filter(4);
    ASSERT_TRUE(disabled);
    EXPECT_FALSE(disabled->enabled || disabled->head);
    // For a chained slot the source is a slot number; for the head above, source 2 is a DSP input.
    EXPECT_EQ(disabled->source, 0u);

    ASSERT_EQ(mix.chains.size(), 2u);
    EXPECT_EQ(mix.chains[0].output, 0u);
    // A chain's input is the DSP input its head reads, here slot 0's, even though slot 4 is the
    // one feeding the mixer.
    EXPECT_EQ(mix.chains[0].input, 2u);
    ASSERT_EQ(mix.chains[0].filters.size(), 2u);
    EXPECT_EQ(mix.chains[0].filters[0].slot, 0u);
    EXPECT_EQ(mix.chains[0].filters[1].slot, 4u);
    EXPECT_EQ(mix.chains[1].input, 3u);

    ASSERT_EQ(mix.sums.size(), 1u);
    EXPECT_EQ(mix.sums[0].number, 5u);
    // The sum is tied to the command that stores it (1), not to the one that starts accumulating
    // (0).
    EXPECT_EQ(mix.sums[0].command, 1u);
    // The storing command brings a term of its own, so one accumulate and one store give two
    // terms.
    ASSERT_EQ(mix.sums[0].terms.size(), 2u);
    EXPECT_EQ(mix.sums[0].terms[0].chain_output, 0u);
    EXPECT_DOUBLE_EQ(mix.sums[0].terms[0].gain, 0.5);
    EXPECT_EQ(mix.sums[0].terms[1].chain_output, 1u);
    EXPECT_DOUBLE_EQ(mix.sums[0].terms[1].gain, 1.0);

    ASSERT_EQ(mix.sends.size(), 2u);
    // Sends are listed in command order: command 1022 goes to output 10 and comes before command
    // 1023, which goes to output 9.
    EXPECT_EQ(mix.sends[0].output, 10u);
    EXPECT_FALSE(mix.sends[0].from_sum);
    EXPECT_TRUE(mix.sends[0].eq_bypass);
    // Volumes are signed 16-bit with 0x2000 as unity: 0xE000 is -8192, and -8192 / 8192 = -1.0.
    EXPECT_DOUBLE_EQ(mix.sends[0].gain, -1.0);
    EXPECT_EQ(mix.sends[0].volume, 0xE000u);
    EXPECT_EQ(mix.sends[1].output, 9u);
    EXPECT_TRUE(mix.sends[1].from_sum);
    EXPECT_EQ(mix.sends[1].source, 5u);
    EXPECT_EQ(mix.SendsTo(9).size(), 1u);
}

TEST(DspDecoder, FilterAndChainResponsesAtAFrequency) {
    DspDevice device;
    LoadMix(device);
    const DecodedMix mix = DecodeDspMix(device);
    // The expected magnitudes follow from z^-1 on the unit circle. At 12000 Hz of 48000 it is -j,
    // so the average gives |0.5 - 0.5j| = sqrt(0.5) and the pole 0.5 / |1 + 0.5j| = 0.5 /
    // sqrt(1.25). At 24000 Hz it is -1, giving 0 and 0.5 / 1.5.
    const struct Row {
        const char* label;
        double hz;
        double average;  // |H| of the two-tap average
        double pole;     // |H| of 0.5 / (1 - 0.5 z^-1)
    } rows[] = {
        {"0 Hz", 0, 1.0, 1.0},
        {"a quarter of the rate", 12000, std::sqrt(0.5), 0.5 / std::sqrt(1.25)},
        {"half the rate", 24000, 0.0, 0.5 / 1.5},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_NEAR(std::abs(mix.Filter(0)->ResponseAt(row.hz, 48000)), row.average, 1e-9);
        EXPECT_NEAR(std::abs(mix.Filter(1)->ResponseAt(row.hz, 48000)), row.pole, 1e-9);
        // Slot 4 holds b0 = 3.0, so a response of 1 shows that the coefficient is ignored while
        // the slot is disabled.
        EXPECT_NEAR(std::abs(mix.Filter(4)->ResponseAt(row.hz, 48000)), 1.0, 1e-12);  // disabled
        EXPECT_NEAR(std::abs(mix.chains[0].ResponseAt(row.hz, 48000)), row.average, 1e-9);
        // The extra 0.5 is chain 0's gain in sum 5; chain 1 enters the same sum at unity, so the
        // next line has no factor.
        EXPECT_NEAR(std::abs(mix.ResponseFrom(2, 9, row.hz, 48000)), 0.5 * row.average, 1e-9);
        EXPECT_NEAR(std::abs(mix.ResponseFrom(3, 9, row.hz, 48000)), row.pole, 1e-9);
        EXPECT_NEAR(std::abs(mix.ResponseFrom(3, 10, row.hz, 48000)), 1.0, 1e-12);  // bypass
        // Output 10 is fed by chain 1 alone, whose head reads input 3, so input 2 has no path to
        // it.
        EXPECT_EQ(std::abs(mix.ResponseFrom(2, 10, row.hz, 48000)), 0.0);
    }
}

// A sine through the running model comes out as the decoded response says.
TEST(DspDecoder, WhatTheDecoderPredictsIsWhatTheModelRuns) {
    DspDevice device;
    LoadMix(device);
    const DecodedMix mix = DecodeDspMix(device);
    constexpr double kRate = 48000, kHz = 3000;
    // The first 200 frames are left out because the decoded response describes the steady state.
    // The pole's start-up transient halves with each frame and is far below the tolerance by then.
    constexpr size_t kFrames = 400, kSettled = 200;
    const double w = 2 * std::numbers::pi * kHz / kRate;
    for (const uint32_t input : {2u, 3u}) {
        SCOPED_TRACE(input);
        // Both inputs run on one device, so the filter state left by the first sine has to be
        // cleared before the second.
        device.ResetSignalState();
        std::vector<sim::hw::DspSignal> inputs(4);
        for (size_t n = 0; n < kFrames; ++n) inputs[input].push_back(std::sin(w * double(n)));
        const std::vector<sim::hw::DspSignal> outputs = device.Run(inputs);
        for (const uint32_t output : {9u, 10u}) {
            SCOPED_TRACE(output);
            // Comparing against both magnitude and phase catches a wrong sign or delay that a
            // level check would miss. For input 2 to output 10, h is 0 and the expected signal is
            // silence.
            const std::complex<double> h = mix.ResponseFrom(input, output, kHz, kRate);
            for (size_t n = kSettled; n < kFrames; ++n)
                ASSERT_NEAR(outputs[output][n], std::abs(h) * std::sin(w * double(n) + std::arg(h)), 1e-6)
                    << "frame " << n;
        }
    }
}

TEST(DspDecoder, WhatTheDspWouldNotRunAsIntendedIsNoted) {
    const struct Row {
        const char* label;
        std::vector<std::pair<uint32_t, uint32_t>> words;  // address, word
        // A fragment expected in Describe()'s text. In the first row the word at 0x4800 + 8 * 3
        // belongs to slot 3 but names slot 4, so the fragment is "names slot 4".
        const char* problem;
    } rows[] = {
        {"a control word naming another slot", {{0x4800 + 8 * 3, Control(4, 0, 0, true, true)}}, "names slot 4"},
        {"a head of a DSP input that does not exist", {{0x4800, Control(0, 70, 0, true, true)}}, "DSP input 70"},
        {"a chained slot reading a free slot", {{0x4800 + 8 * 4, Control(4, 0, 0, false, true)}}, "not in use"},
        {"a chained slot reading a later slot",
         {{0x4800, Control(0, 4, 0, false, true)}, {0x4800 + 8 * 4, Control(4, 1, 1, true, false)}},
         "runs after it"},
        {"a chain output fed twice",
         {{0x4800, Control(0, 1, 3, true, true)}, {0x4808, Control(1, 2, 3, true, true)}},
         "fed again"},
        {"a command reading a chain no slot feeds", {{0x2800, Command(3, 0x2000, 0, 9)}}, "no chain feeds"},
        {"a stored sum that does not exist",
         {{0x4800, Control(0, 1, 0, true, true)}, {0x2800, Command(3, 0x2000, 40, 0)}},
         "stored sum 40"},
        {"a sum sent before any command stores it",
         {{0x4800, Control(0, 1, 0, true, true)},
          {0x2800, Command(2, 0x2000, 1, 3)},
          {0x2804, Command(3, 0x2000, 3, 0)}},
         "no earlier command stores"},
        {"a bus never stored",
         {{0x4800, Control(0, 1, 0, true, true)}, {0x2800, Command(0, 0x2000, 0, 0)}},
         "never stored"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // A fresh device per row keeps one row's words from causing or hiding another row's
        // problem.
        DspDevice device;
        for (const auto& [address, word] : row.words) Set(device, address, word);
        const DecodedMix mix = DecodeDspMix(device);
        const std::string text = mix.Describe();
        // The prefix is checked apart from the fragment, so that the fragment turning up in the
        // ordinary description is not enough by itself.
        EXPECT_NE(text.find(std::string("problem: ")), std::string::npos) << text;
        EXPECT_NE(text.find(row.problem), std::string::npos) << text;
    }
    // Cleared memory is an empty mix.
    DspDevice cleared;
    const DecodedMix empty = DecodeDspMix(cleared);
    // Zeroed control words must not read as slots in use, nor zeroed commands as an open bus that
    // is never stored.
    EXPECT_TRUE(empty.filters.empty() && empty.chains.empty() && empty.sums.empty() && empty.sends.empty());
    EXPECT_TRUE(empty.problems.empty()) << empty.Describe();
}

}  // namespace
