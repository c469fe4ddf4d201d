// The words of the DSP memory map: coefficients in signed 5.27, the IIR
// control word and the mix command word of each operation, checked against
// values composed from the bit tables by hand.
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <string>

#include "checks.h"
#include "dsp_memory_map.h"

namespace {

using test::hex;

// Pins the bit layout of the words the DSP reads, by comparing what dsp_map composes with
// constants worked out by hand. The coefficient tests cover the conversion to 5.27 and the range
// check that has to come before it. The control word and command word tests pass a set of fields
// and compare the whole word, so a field that is shifted wrongly or spills into its neighbour
// shows up. The last test fixes the address arithmetic.
TEST(DspMemoryMap, CoefficientWordsAreSigned527TruncatedTowardZero) {
    // A word is the value times 2^27, cut toward zero: -15.999999999 becomes -2147483647.87, then
    // -2147483647, which is 0x80000001.
    const struct {
        double value;
        uint32_t word;
    } cases[] = {
        {1.0, 0x08000000},           {-1.0, 0xF8000000},
        {0.5, 0x04000000},           {0.9999999999, 0x07FFFFFF},  // 134217727.986… truncates down
        {-0.9999999999, 0xF8000001},                              // −134217727.986… truncates up, toward zero
        {0.0, 0x00000000},           {1.0 / 134217728.0, 0x00000001},
        {-15.999999999, 0x80000001}, {-16.0, 0x80000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.value));
        ASSERT_TRUE(dsp_map::coefficient_fits(c.value));
        EXPECT_EQ(hex(dsp_map::coefficient_word(c.value)), hex(c.word));
    }
}

TEST(DspMemoryMap, CoefficientsThatNoWordHoldsDoNotFit) {
    // The range includes -16 but not 16, because 16 x 2^27 = 2^31 is one more than a signed 32-bit
    // word holds. -16.000001 is already about 134 steps too low.
    for (double value : {16.0, -16.000001, 1e300, std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        SCOPED_TRACE(std::to_string(value));
        EXPECT_FALSE(dsp_map::coefficient_fits(value));
    }
}

TEST(DspMemoryMap, IirControlWordCarriesEveryField) {
    // The source is an input number for a head and the slot of the preceding filter for a chained
    // one, as in the last row: slot 20 (0x14) follows slot 16 (0x10).
    const struct {
        const char* label;
        dsp_map::iir_control_fields fields;
        uint32_t word;
    } cases[] = {
        // bits 31 disabled, 30 always, 29 feeds the mixer, 28 head; 16-23 chain
        // output; 8-15 slot; 0-7 source.
        {"disabled head feeding the mixer", {false, true, true, 7, 5, 2}, 0xF0070502},
        {"enabled head, not the chain's end", {true, false, true, 3, 0, 63}, 0x5003003F},
        {"chained filter ending its chain", {true, true, false, 63, 255, 251}, 0x603FFFFB},
        {"chained filter inside its chain", {true, false, false, 0, 20, 16}, 0x40001410},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(hex(dsp_map::iir_control_word(c.fields)), hex(c.word));
    }
}

TEST(DspMemoryMap, MixCommandWordOfEachOperation) {
    using dsp_map::mix_accumulate, dsp_map::mix_accumulate_store, dsp_map::mix_send_chain, dsp_map::mix_send_stored_sum;
    // The rows show operation 0 for accumulate, 1 for a chain to an output, 2 for a stored sum to
    // an output and 3 for accumulate and store. Inversion takes the two's complement within 16
    // bits: 0x2000 becomes 0xE000, and 0 stays 0 without carrying into the operation bits.
    const struct {
        const char* label;
        dsp_map::mix_command_fields fields;
        uint32_t word;
    } cases[] = {
        // bits 0-15 volume, 16-17 operation, 18-23 sum or output, 24 EQ
        // bypass, 25-31 source.
        {"accumulate at unity, EQ bypassed", {0x2000, false, mix_accumulate, 0, true, 5}, 0x0B002000},
        {"accumulate inverted: the volume negated", {0x2000, true, mix_accumulate, 0, true, 0}, 0x0100E000},
        {"accumulate silent and inverted", {0, true, mix_accumulate, 0, false, 1}, 0x02000000},
        {"accumulate the largest volume inverted", {0x7FFF, true, mix_accumulate, 0, false, 127}, 0xFE008001},
        {"accumulate and store as sum 31", {0x1000, false, mix_accumulate_store, 31, false, 63}, 0x7E7F1000},
        {"store as sum 0, EQ on", {0x2000, false, mix_accumulate_store, 0, false, 2}, 0x04032000},
        {"chain output 9 to output 63", {0x2000, false, mix_send_chain, 63, true, 9}, 0x13FD2000},
        {"stored sum 31 to output 0, inverted", {0x0800, true, mix_send_stored_sum, 0, true, 31}, 0x3F02F800},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(hex(dsp_map::mix_command_word(c.fields)), hex(c.word));
    }
}

TEST(DspMemoryMap, AddressesOfCommandsSlotsAndBlocks) {
    // Commands are one word each, so 1023 lies at 0x2800 + 4 x 1023 = 0x37FC. Filter words come in
    // pairs, 8 bytes per slot: control 255 is at 0x4800 + 8 x 255 = 0x4FF8, with b0 right behind
    // it.
    EXPECT_EQ(dsp_map::mix_command_address(0), 0x2800u);
    EXPECT_EQ(dsp_map::mix_command_address(1023), 0x37FCu);
    EXPECT_EQ(dsp_map::iir_word_address(dsp_map::iir_control, 255), 0x4FF8u);
    EXPECT_EQ(dsp_map::iir_word_address(dsp_map::iir_b0, 255), 0x4FFCu);
    EXPECT_EQ(dsp_map::iir_word_address(dsp_map::iir_minus_a2, 1), 0x380Cu);
}

}  // namespace
