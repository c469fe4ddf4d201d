// The two DSP resource managers over DSP devices reached through the
// core-interface library, checked through each device's write log: the
// slot layout of filter chains, the commands' places and words, every
// refusal with its code and nothing consumed, the coefficient words, the
// resets, and the level read-back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <string>

#include "checks.h"
#include "dsp_devices.h"
#include "iir_dsp_control.h"
#include "mixer_dsp_control.h"
#include "start_block.h"
#include "tdsp_error.h"

namespace {

using dsp_map::iir_word_address;
using dsp_map::mix_command_address;
using test::hex;
using test::raised_code;

// Drives the filter manager and the mixer manager against simulated DSP devices and judges them by
// the words and writes that arrive there. The fixture's make() plugs a device and builds both
// managers on its instance record. Tests then add filters first, because a mix or output command
// takes its source from a filter that feeds the mixer. Adding or re-sourcing an item writes to the
// DSP at once, while a changed field needs build_code() and then write_code(). Levels travel the
// other way: read_levels() fetches them and command_level() evaluates the last readings.
struct managers {
    managers(instance_record& instance, uint32_t variant) : iir(&instance), mixer(variant, &instance) {}
    iir_dsp_control iir;
    mixer_dsp_control mixer;
};

class DspResources : public test::dsp_devices {
protected:
    // The variant selects the command capacity: 0 for 1024, 1 for 512, 2 for 256. The returned
    // reference stays valid when further managers are made, because the vector holds pointers and
    // moves only those when it grows.
    managers& make(uint32_t variant, uint32_t device = 1) {
        made_.push_back(std::make_unique<managers>(plug(device, variant), variant));
        return *made_.back();
    }

private:
    // Owns the managers for the length of the test. As a member of the derived fixture it is
    // destroyed before the members of test::dsp_devices.
    std::vector<std::unique_ptr<managers>> made_;
};

TEST_F(DspResources, SixtyFourChainsOfFourFillEverySlotFourApart) {
    managers& m = make(0);
    std::map<uint32_t, uint32_t> slot_of;  // filter index -> slot
    for (uint32_t channel = 0; channel < 64; ++channel) {
        // For a head the second argument is an input number; for a chained filter it is the index
        // of the filter it follows. The last argument says whether the filter ends its chain and
        // feeds the mixer.
        uint32_t index = m.iir.add_filter(iir_dsp_control::head_filter, channel, false);
        for (uint32_t step = 1; step < 4; ++step)
            index = m.iir.add_filter(iir_dsp_control::chained_filter, index, step == 3);
    }
    ASSERT_EQ(m.iir.filter_count, 256u);
    EXPECT_EQ(m.iir.chain_outputs, 64u);
    EXPECT_TRUE(std::all_of(m.iir.slot_in_use.begin(), m.iir.slot_in_use.end(), [](bool used) { return used; }));
    for (uint32_t channel = 0; channel < 64; ++channel) {
        SCOPED_TRACE("channel " + std::to_string(channel));
        // A chained filter sits four slots after the one before it, so four chains interleave in
        // each block of 16 slots. Channel 5 starts at 5 / 4 x 16 + 5 % 4 = 17 and goes on in 21,
        // 25 and 29.
        const uint32_t head_slot = channel / 4 * 16 + channel % 4;  // 0, 1, 2, 3, 16, 17, ...
        for (uint32_t step = 0; step < 4; ++step) {
            // Filter indices follow the order of adding, not the slots: channel 5's second filter
            // is index 21, and channel 1's second filter is index 5 although it sits in slot 5
            // only because 1 + 4 = 5.
            const iir_filter& filter = *m.iir.filter(4 * channel + step);
            const uint32_t slot = head_slot + 4 * step;
            EXPECT_EQ(filter.slot, slot);
            // The chain's output number is the count of chain outputs before it.
            const uint32_t expected =
                dsp_map::iir_control_word({true, step == 3, step == 0, channel, slot, step == 0 ? channel : slot - 4});
            EXPECT_EQ(hex(word(1, iir_word_address(dsp_map::iir_control, slot))), hex(expected));
        }
    }
}

TEST_F(DspResources, AHeadFilterTakesAnotherInputAndADisabledOneSaysSo) {
    managers& m = make(0);
    m.iir.add_filter(iir_dsp_control::head_filter, 0, true);
    iir_filter& head = *m.iir.filter(m.iir.add_filter(iir_dsp_control::head_filter, 9, true));  // slot 1, chain 1
    // Changing the input writes the control word at once. 0x7001013F reads as enabled head feeding
    // the mixer, chain output 1, slot 1, input 63 (0x3F).
    head.set_filter_input(63);
    EXPECT_EQ(hex(word(1, 0x4808)), hex(0x7001013F));
    // Setting the field does not reach the DSP by itself: build_code() composes the word and
    // write_code() sends it, in that order. Only bit 31 changes, from 0x7... to 0xF....
    head.enabled = false;
    head.build_code();
    head.write_code();
    EXPECT_EQ(hex(word(1, 0x4808)), hex(0xF001013F));
}

TEST_F(DspResources, TheStartBlockIsReadAndWrittenAsOneBlock) {
    instance_record& record = plug(1);
    uint32_t block[dsp_map::start_block_words];
    // Every word gets a different value, so words that are swapped or shifted cannot pass.
    for (uint32_t k = 0; k < dsp_map::start_block_words; ++k) block[k] = 0x8000 + k;
    write_start_block(record, block);
    const auto writes = log(1);
    // The log must show a single write carrying all the words, not one write per word.
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(hex(writes[0].address), hex(0x5400));
    EXPECT_EQ(writes[0].words, std::vector<uint32_t>(block, block + dsp_map::start_block_words));
    uint32_t back[dsp_map::start_block_words] = {};
    EXPECT_EQ(read_start_block(record, back), 0u);
    EXPECT_EQ(std::vector<uint32_t>(back, back + 64), std::vector<uint32_t>(block, block + 64));
}

TEST_F(DspResources, CommandsTakeBottomNumbersInOrderAndOutputsTheTopDownward) {
    managers& m = make(1);  // 512 commands
    const uint32_t first = m.iir.add_filter(iir_dsp_control::head_filter, 0, true);
    const uint32_t second = m.iir.add_filter(iir_dsp_control::head_filter, 1, true);
    // The returned value is an index into the mixer's table, not the command's place in the DSP
    // list; that place is the entry's number, checked below.
    const uint32_t a = m.mixer.add_mix_command(m.iir, first, false);
    const uint32_t b = m.mixer.add_mix_command(m.iir, second, true);
    const uint32_t out_a = m.mixer.add_output_command(m.iir, second, 63);
    const uint32_t out_b = m.mixer.add_output_command(m.iir, first, 0);
    // Added after the two outputs on purpose: it must still get number 2, since mix commands count
    // up from 0 and outputs count down from 511 independently.
    const uint32_t c = m.mixer.add_mix_command(m.iir, second, true);
    // New commands start at volume 0x2000 with the EQ bypassed. For example 0x03FD2000 is source 1
    // and the bypass bit (0x03), output 63 with operation 1 (0xFD), then the volume.
    const struct {
        const char* label;
        uint32_t item;
        uint32_t number;
        uint32_t word;
    } cases[] = {
        {"accumulate chain 0", a, 0, 0x01002000},         {"store chain 1 as sum 0", b, 1, 0x03032000},
        {"chain 1 to output 63", out_a, 511, 0x03FD2000}, {"chain 0 to output 0", out_b, 510, 0x01012000},
        {"store chain 1 as sum 1", c, 2, 0x03072000},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(m.mixer.command(row.item)->number, row.number);
        EXPECT_EQ(hex(word(1, mix_command_address(row.number))), hex(row.word));
    }
    EXPECT_EQ(m.mixer.stored_sums, 2u);

    // The controls change fields and write: an output fed from a sum, an
    // inverted volume with EQ, and a new chain for an output.
    mixer_code& out = *m.mixer.command(out_b);
    // For an output command the source kind decides between a chain and a stored sum. The word
    // becomes 0x0202E000: source 1, bypass bit clear, operation 2, output 0, volume -0x2000.
    out.source_kind = mixer_dsp_control::from_stored_sum;
    out.stored_sum = 1;
    out.invert = true;
    out.eq_bypass = false;
    out.build_code();
    out.write_code();
    EXPECT_EQ(hex(word(1, mix_command_address(510))), hex(0x0202E000));
    // Choosing a filter as the source turns the command back into a chain send, so the operation
    // goes from 2 to 1. Inversion and EQ stay as they were, and the word is written without a
    // separate write_code().
    m.mixer.set_command_source(out_b, m.iir, second);
    EXPECT_EQ(m.mixer.command(out_b)->source_filter, m.iir.filter(second));
    EXPECT_EQ(hex(word(1, mix_command_address(510))), hex(0x0201E000));
}

TEST_F(DspResources, RefusalsGiveTheirCodeAndConsumeNothing) {
    using std::function;
    const uint32_t head = iir_dsp_control::head_filter, chained = iir_dsp_control::chained_filter;
    // Each row builds a state with setup, then runs one call that must raise the given code. The
    // setup has to leave just the tested limit in the way, or the same code could come from
    // another cause.
    const struct {
        const char* label;
        uint32_t variant;
        function<void(managers&)> setup;
        function<void(managers&)> refused;
        int32_t code;
    } cases[] = {
        {"the 65th chain output", 0,
         [&](managers& m) {
             // These heads all feed the mixer and use up the 64 chain outputs while only 64 of the
             // 256 slots are taken, so the refusal cannot come from the slots.
             for (uint32_t k = 0; k < 64; ++k) m.iir.add_filter(head, k, true);
         },
         [&](managers& m) { m.iir.add_filter(head, 0, true); }, tdsp_slots_full},
        {"a chain after the filter in slot 253", 0,
         [&](managers& m) {
             // Heads that do not feed the mixer use no chain output, and k % 64 keeps the input
             // number valid. They fill slots 0 to 253; the chained filter would need slot 253 + 4
             // = 257, so it is refused although 254 and 255 are free.
             for (uint32_t k = 0; k < 254; ++k) m.iir.add_filter(head, k % 64, false);
         },
         [&](managers& m) { m.iir.add_filter(chained, 253, true); }, tdsp_slots_full},
        {"a head when every slot is taken", 0,
         [&](managers& m) {
             for (uint32_t k = 0; k < 256; ++k) m.iir.add_filter(head, k % 64, false);
         },
         [&](managers& m) { m.iir.add_filter(head, 0, false); }, tdsp_slots_full},
        {"a head for input 64", 0, [&](managers&) {}, [&](managers& m) { m.iir.add_filter(head, 64, false); },
         tdsp_invalid_source},
        {"a chain after a missing filter", 0, [&](managers& m) { m.iir.add_filter(head, 0, false); },
         [&](managers& m) { m.iir.add_filter(chained, 1, true); }, tdsp_missing_filter},
        {"a filter of no kind", 0, [&](managers&) {}, [&](managers& m) { m.iir.add_filter(2, 0, false); },
         tdsp_iir_restriction},
        {"an input change of a chained filter", 0,
         [&](managers& m) { m.iir.add_filter(chained, m.iir.add_filter(head, 0, false), true); },
         [&](managers& m) { m.iir.filter(1)->set_filter_input(3); }, tdsp_iir_restriction},
        {"the command past the capacity of 256", 2,
         [&](managers& m) {
             const uint32_t f = m.iir.add_filter(head, 0, true);
             // 255 mix commands and one output make 256: both ends of the list share one capacity,
             // and it is full when they meet.
             for (uint32_t k = 0; k < 255; ++k) m.mixer.add_mix_command(m.iir, f, false);
             m.mixer.add_output_command(m.iir, f, 0);
         },
         [&](managers& m) { m.mixer.add_mix_command(m.iir, 0, false); }, tdsp_commands_full},
        {"the output command past the capacity of 256", 2,
         [&](managers& m) {
             const uint32_t f = m.iir.add_filter(head, 0, true);
             for (uint32_t k = 0; k < 256; ++k) m.mixer.add_mix_command(m.iir, f, false);
         },
         [&](managers& m) { m.mixer.add_output_command(m.iir, 0, 1); }, tdsp_commands_full},
        {"the 33rd store with command room left", 2,
         [&](managers& m) {
             const uint32_t f = m.iir.add_filter(head, 0, true);
             // 32 stores use all sum numbers, 0 to 31, but only 32 of the 256 commands, so it is
             // the sums that run out.
             for (uint32_t k = 0; k < 32; ++k) m.mixer.add_mix_command(m.iir, f, true);
         },
         [&](managers& m) { m.mixer.add_mix_command(m.iir, 0, true); }, tdsp_commands_full},
        {"output 64", 0, [&](managers& m) { m.iir.add_filter(head, 0, true); },
         [&](managers& m) { m.mixer.add_output_command(m.iir, 0, 64); }, tdsp_invalid_output},
        {"a command from a filter index past the table", 0, [&](managers&) {},
         [&](managers& m) { m.mixer.add_mix_command(m.iir, 256, false); }, tdsp_missing_filter},
        {"a command from an empty filter entry", 0, [&](managers& m) { m.iir.add_filter(head, 0, true); },
         [&](managers& m) { m.mixer.add_mix_command(m.iir, 1, false); }, tdsp_missing_filter},
        {"a command from a filter inside its chain", 0, [&](managers& m) { m.iir.add_filter(head, 0, false); },
         [&](managers& m) { m.mixer.add_mix_command(m.iir, 0, false); }, tdsp_mix_restriction},
        {"an output from a filter inside its chain", 0, [&](managers& m) { m.iir.add_filter(head, 0, false); },
         [&](managers& m) { m.mixer.add_output_command(m.iir, 0, 0); }, tdsp_mix_restriction},
        {"a new source for a missing command", 0, [&](managers& m) { m.iir.add_filter(head, 0, true); },
         [&](managers& m) { m.mixer.set_command_source(0, m.iir, 0); }, tdsp_missing_command},
        {"a new source for an accumulating command", 0,
         [&](managers& m) { m.mixer.add_mix_command(m.iir, m.iir.add_filter(head, 0, true), false); },
         [&](managers& m) { m.mixer.set_command_source(0, m.iir, 0); }, tdsp_mix_restriction},
        {"a new source not feeding the mixer", 0,
         [&](managers& m) {
             // The output command itself is valid; filter 1, added next, does not feed the mixer
             // and so cannot replace its source.
             m.mixer.add_output_command(m.iir, m.iir.add_filter(head, 0, true), 0);
             m.iir.add_filter(head, 1, false);
         },
         [&](managers& m) { m.mixer.set_command_source(0, m.iir, 1); }, tdsp_mix_restriction},
        {"coefficients of a missing filter", 0, [&](managers&) {},
         [&](managers& m) { m.iir.write_biquad_coefficients(0, 0, 1, 0, 0, 0); }, tdsp_missing_filter},
        {"a coefficient of 16", 0, [&](managers& m) { m.iir.add_filter(head, 0, true); },
         [&](managers& m) { m.iir.write_biquad_coefficients(0, 0, 1, 16.0, 0, 0); }, tdsp_coefficient_range},
        {"a feedback coefficient that is not a number", 0, [&](managers& m) { m.iir.add_filter(head, 0, true); },
         [&](managers& m) { m.iir.write_biquad_coefficients(0, std::nan(""), 1, 0, 0, 0); }, tdsp_coefficient_range},
    };
    uint32_t device = 0;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.label);
        // Every row gets a device number of its own, so neither the write log nor the managers
        // carry anything over from the row before.
        managers& m = make(row.variant, ++device);
        row.setup(m);
        // Taken after setup, whose own writes are legitimate; the refused call must leave this
        // count and all the values below unchanged.
        const size_t writes = log(device).size();
        const uint32_t filters = m.iir.filter_count, chains = m.iir.chain_outputs;
        const auto slots = m.iir.slot_in_use;
        const uint32_t commands = m.mixer.command_count, sums = m.mixer.stored_sums;
        const uint32_t low = m.mixer.next_low, high = m.mixer.next_high;
        // Replacing a source changes no counter, so the source of command 0 is kept as well.
        // Without commands there is nothing to read, and 0 fills in.
        const uint32_t sources = m.mixer.command_count ? m.mixer.command(0)->source : 0;

        EXPECT_EQ(raised_code([&] { row.refused(m); }), row.code);
        // This also demands that checks come before the first write. With b0 = 1 and b1 = 16, a
        // range check made word by word would already have sent b0, which goes out first.
        EXPECT_EQ(log(device).size(), writes) << "a refused operation wrote to the DSP";
        EXPECT_EQ(m.iir.filter_count, filters);
        EXPECT_EQ(m.iir.chain_outputs, chains);
        EXPECT_TRUE(m.iir.slot_in_use == slots) << "a refused operation took a slot";
        EXPECT_EQ(m.mixer.command_count, commands);
        EXPECT_EQ(m.mixer.stored_sums, sums);
        EXPECT_EQ(m.mixer.next_low, low);
        EXPECT_EQ(m.mixer.next_high, high);
        if (m.mixer.command_count) {
            EXPECT_EQ(m.mixer.command(0)->source, sources);
        }
    }
}

TEST_F(DspResources, CoefficientsAreWrittenAsWordsOfTheFiltersSlotFeedbackNegated) {
    managers& m = make(0);
    m.iir.add_filter(iir_dsp_control::head_filter, 0, false);
    const uint32_t index = m.iir.add_filter(iir_dsp_control::head_filter, 1, true);  // slot 1
    // Adding the two filters has already written control words, so only the log entries from here
    // on belong to the coefficients.
    const size_t from = log(1).size();
    // The arguments are a1, a2, b0, b1, b2 and the filter index. The DSP stores the feedback pair
    // negated: a1 = -1.0 arrives as 0x08000000 (1.0) and a2 = 0.5 as 0xFC000000 (-0.5).
    m.iir.write_biquad_coefficients(-1.0, 0.5, 0.9999999999, -0.5, 1.0, index);
    const auto written = log(1);
    ASSERT_EQ(written.size() - from, 5u) << "one write per word";
    // Each address is the word's base for slot 0 plus 8 bytes for slot 1. The order of the rows is
    // checked too, with b0 first and the feedback words last.
    const struct {
        uint32_t address;
        uint32_t word;
    } expected[] = {
        {0x4804 + 8, 0x07FFFFFF},  // b0 first
        {0x4000 + 8, 0xFC000000},  // b1
        {0x4004 + 8, 0x08000000},  // b2
        {0x3800 + 8, 0x08000000},  // −a1
        {0x3804 + 8, 0xFC000000},  // −a2
    };
    for (size_t k = 0; k < 5; ++k) {
        SCOPED_TRACE("word " + std::to_string(k));
        EXPECT_EQ(hex(written[from + k].address), hex(expected[k].address));
        ASSERT_EQ(written[from + k].words.size(), 1u);
        EXPECT_EQ(hex(written[from + k].words[0]), hex(expected[k].word));
    }
}

TEST_F(DspResources, ResetsClearSlotZeroAndTheWholeCommandList) {
    for (uint32_t variant : {0u, 1u, 2u}) {
        SCOPED_TRACE("variant " + std::to_string(variant));
        const uint32_t n = variant + 1;
        managers& m = make(variant, n);
        // Fills the command list and all filter words with a pattern, so that a word the reset
        // leaves alone can be told from one it clears. set_word adds nothing to the write log,
        // which is why exactly six writes are expected after the reset.
        for (uint32_t address = 0x2800; address < 0x5000; address += 4) set_word(n, address, 0xA5A5A5A5);
        m.iir.reset();
        const auto iir_writes = log(n);
        ASSERT_EQ(iir_writes.size(), 6u);
        // In order: the control word, b0, b1, b2, and the negated a1 and a2 of slot 0.
        const uint32_t slot_zero[] = {0x4800, 0x4804, 0x4000, 0x4004, 0x3800, 0x3804};
        for (size_t k = 0; k < 6; ++k) {
            EXPECT_EQ(hex(iir_writes[k].address), hex(slot_zero[k]));
            EXPECT_EQ(iir_writes[k].words, std::vector<uint32_t>{0});
        }
        EXPECT_EQ(word(n, 0x4808), 0xA5A5A5A5u) << "slot 1 is left alone";

        // Drops the six filter writes so that the count below covers the mixer's reset alone.
        device(n).ClearWriteLog();
        m.mixer.reset();
        const auto mixer_writes = log(n);
        ASSERT_EQ(mixer_writes.size(), 1024u) << "one write per command, whatever the capacity";
        for (uint32_t number = 0; number < 1024; ++number) {
            ASSERT_EQ(mixer_writes[number].address, mix_command_address(number));
            ASSERT_EQ(word(n, mix_command_address(number)), 0u) << "command " << number;
        }
        EXPECT_EQ(word(n, 0x3800 + 8), 0xA5A5A5A5u) << "the mixer's reset stays in its list";
    }
}

TEST_F(DspResources, LevelsAreTheMedianOfTheLastThreeReadings) {
    managers& m = make(0);
    const uint32_t chain = m.iir.add_filter(iir_dsp_control::head_filter, 0, true);
    const uint32_t item = m.mixer.add_mix_command(m.iir, chain, true);  // stored sum 0
    mixer_code& from_chain = *m.mixer.command(item);
    // Built by hand with no source filter and never added to the mixer: command_level() works from
    // the fields of the object it is given, so this one can stand for a stored sum.
    mixer_code from_sum(m.mixer, nullptr, 0, mixer_dsp_control::output);
    from_sum.source_kind = mixer_dsp_control::from_stored_sum;
    from_sum.stored_sum = 0;

    // Plants one reading and polls it. Level words of the chain outputs start at 0x5000, and those
    // of the stored sums follow 64 words later, at 0x5100 for sum 0.
    auto read = [&](uint32_t chain_word, uint32_t sum_word) {
        set_word(1, 0x5000, chain_word);
        set_word(1, 0x5000 + 4 * 64, sum_word);
        m.mixer.read_levels();
    };
    // Until three readings exist, the zeros of the start take part.
    read(0x00010002, 0xFFC00003);
    EXPECT_EQ(m.mixer.command_level(from_chain, true), 0u);
    read(0x00010002, 0xFFC00003);
    // Two equal readings outvote the remaining zero. A chain's word holds two 16-bit levels, each
    // scaled by 4: true takes the low half, 2 x 4 = 8, and false the high half, 1 x 4 = 4.
    EXPECT_EQ(m.mixer.command_level(from_chain, true), 8u);
    EXPECT_EQ(m.mixer.command_level(from_chain, false), 4u);
    // Only the low 22 bits count for a sum: 0xFFC00003 leaves 3, and 3 x 4 = 12. The flag makes no
    // difference here, as the last check with false shows.
    EXPECT_EQ(m.mixer.command_level(from_sum, true), 12u) << "22 bits of a stored sum's word";
    // One wild reading between two good ones changes nothing.
    read(0xFFFFFFFF, 0xFFFFFFFF);
    EXPECT_EQ(m.mixer.command_level(from_chain, true), 8u);
    EXPECT_EQ(m.mixer.command_level(from_chain, false), 4u);
    // The fourth reading replaces the oldest of three, so the wild one is still in the history and
    // is still outvoted.
    read(0x00010002, 0xFFC00003);
    EXPECT_EQ(m.mixer.command_level(from_chain, true), 8u);
    EXPECT_EQ(m.mixer.command_level(from_sum, false), 12u);

    from_sum.source_kind = 7;
    EXPECT_EQ(m.mixer.command_level(from_sum, true), 0u) << "a source of no kind";
}

// Three mixers polled in turn each fill their own rows: with one reading
// counter for all of them each mixer wrote one row only and its medians,
// taken with two rows of zeros, stayed 0 (meters at -144 dB).
TEST_F(DspResources, MixersPolledInTurnEachKeepTheirOwnReadingRow) {
    managers* mixers[3];
    for (uint32_t device = 1; device <= 3; ++device) {
        mixers[device - 1] = &make(device - 1, device);
        mixers[device - 1]->iir.add_filter(iir_dsp_control::head_filter, 0, true);
        mixers[device - 1]->mixer.add_mix_command(mixers[device - 1]->iir, 0, false);
        // Both halves carry the device number, so either flag must give 4 x device, for example 8
        // for device 2. A level read from another mixer would show as a different multiple.
        set_word(device, 0x5000, 0x00010000 * device + device);
    }
    // Three rounds give every mixer the three readings its median needs. The mixers alternate
    // inside each round, because polling one of them three times in a row would not show whether
    // they share a row counter.
    for (int round = 0; round < 3; ++round)
        for (managers* m : mixers) m->mixer.read_levels();
    for (uint32_t device = 1; device <= 3; ++device) {
        SCOPED_TRACE("device " + std::to_string(device));
        const mixer_dsp_control& mixer = mixers[device - 1]->mixer;
        EXPECT_EQ(mixer.command_level(*mixer.command(0), true), 4 * device);
        EXPECT_EQ(mixer.command_level(*mixer.command(0), false), 4 * device);
    }
}

}  // namespace
