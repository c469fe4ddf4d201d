// The DSP device model runs the mix its memory holds: hand-written filter
// slots and mix commands applied to input blocks give the outputs and the
// level words the memory map's word layouts say.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "control/dsp_device.h"
#include "support/dsp_test_words.h"

namespace {

using sim::hw::DspDevice;
using sim::hw::DspDeviceParameters;
using sim::hw::DspSignal;

using test::Coefficient;
using test::Command;
using test::SlotWord;

// Builds lists of address and word pairs, loads them into a DSP device, runs sample blocks through
// it and compares outputs and level words with values worked out by hand. GainSlot and At make the
// pieces of a memory, operator+ joins them and Load writes them, which has to happen before Run.
// Filter state carries over from one Run to the next until ResetSignalState, while the level words
// describe the latest block alone. Other tests cover how many commands each clock mode runs and
// which addresses test access refuses. The constants here are the operation codes given to
// Command.
enum : uint32_t { kAccumulate = 0, kSendChain = 1, kSendSum = 2, kStore = 3 };

using Words = std::vector<std::pair<uint32_t, uint32_t>>;  // address, word

// A slot with a plain gain (b0) and its other coefficients 0.
Words GainSlot(const SlotWord& slot, double b0) {
    // Slot 5, for example, gets its control word at 0x4828 and b0 at 0x482C. The other
    // coefficients are not written, so they are 0 only while the device's memory is still clear
    // there.
    return {{0x4800 + 8 * slot.slot, slot.Word()}, {0x4804 + 8 * slot.slot, Coefficient(b0)}};
}
// Takes the left side by value and appends to that copy, so the operands stay unchanged and the
// words keep their written order.
Words operator+(Words a, const Words& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
Words At(uint32_t command, uint32_t word) { return {{0x2800 + 4 * command, word}}; }

// Nothing is cleared first: words already in the device stay unless the list overwrites them.
void Load(DspDevice& device, const Words& words) {
    for (const auto& [address, word] : words) device.SetWords(address, {word});
}

DspSignal Scaled(const DspSignal& x, double gain) {
    DspSignal y(x.size());
    for (size_t i = 0; i < x.size(); ++i) y[i] = gain * x[i];
    return y;
}
// The result has a's length, so b must hold at least as many frames.
DspSignal Plus(const DspSignal& a, const DspSignal& b) {
    DspSignal y(a.size());
    for (size_t i = 0; i < a.size(); ++i) y[i] = a[i] + b[i];
    return y;
}

void ExpectSignal(const DspSignal& got, const DspSignal& want) {
    // A length mismatch ends this helper before the loop could index past the shorter signal; the
    // calling test goes on.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-7) << "frame " << i;
}

// The level checks rest on the peaks of these signals: 0.75 for kA and 0.4 for kB, both in frame
// 3.
const DspSignal kA = {0.5, -0.25, 0.125, 0.75, -0.5};
const DspSignal kB = {0.1, 0.2, -0.3, 0.4, -0.05};

TEST(DspModel, HandWrittenSlotsAndCommandsGiveTheirOutputsAndLevels) {
    // clang-format off
    const struct Row {
        const char* label;
        Words memory;
        // Each signal follows from the row's words. In the disabled-slot row the 0.5 comes from
        // the volume 0x1000, not from the slot's b0. In the row where the bus starts anew, sum 0
        // takes kA and sum 1 must hold kB alone.
        std::vector<std::pair<uint32_t, DspSignal>> expected;  // DSP outputs; every other one stays silent
        // A chain's word holds its input peak in the low half and its output peak in the high
        // half, each times 2048: 0.75 and 0.375 give 1536 and 768, or 0x03000600. A stored sum's
        // word is one peak times 0x80000, so 0.5 * 0.75 + 2 * 0.4 = 1.175 gives 616038 after
        // truncation.
        uint32_t level_word;  // its expected value at level_index
        // Chain outputs use the index directly; stored sum n is at 64 + n.
        uint32_t level_index;
    } rows[] = {
        {"a head slot's gain sent to an output",
         GainSlot({5, 2, 7}, 0.5) + At(1023, Command(kSendChain, 0x2000, 9, 7)), {{9, Scaled(kA, 0.5)}},
         uint32_t(0.75 * 2048) | uint32_t(0.375 * 2048) << 16, 7},
        {"EQ bypass sends the chain's unfiltered input",
         GainSlot({5, 2, 7}, 0.5) + At(1023, Command(kSendChain, 0x2000, 9, 7, true)), {{9, kA}},
         uint32_t(0.75 * 2048) | uint32_t(0.375 * 2048) << 16, 7},
        {"a disabled slot passes its input on",
         GainSlot({SlotWord{0, 2, 3, true, true, true}}, 0.5) + At(0, Command(kSendChain, 0x1000, 63, 3)),
         {{63, Scaled(kA, 0.5)}}, uint32_t(0.75 * 2048) * 0x10001, 3},
        {"an inverted unity volume",
         GainSlot({0, 2, 0}, 1.0) + At(0, Command(kSendChain, 0xE000, 1, 0)), {{1, Scaled(kA, -1)}},
         uint32_t(0.75 * 2048) * 0x10001, 0},
        {"a chained slot filters its source slot's output, bypass reads the head's input",
         GainSlot({0, 2, 0, true, false}, 0.5) + GainSlot({4, 0, 12, false, true}, 0.5) +
             At(0, Command(kSendChain, 0x2000, 4, 12)) + At(1, Command(kSendChain, 0x2000, 5, 12, true)),
         {{4, Scaled(kA, 0.25)}, {5, kA}}, uint32_t(0.75 * 2048) | uint32_t(0.1875 * 2048) << 16, 12},
        {"a stored sum of two chains sent to an output",
         GainSlot({0, 2, 0}, 1.0) + GainSlot({1, 3, 1}, 1.0) + At(0, Command(kAccumulate, 0x1000, 0, 0)) +
             At(1, Command(kStore, 0x4000, 4, 1)) + At(1023, Command(kSendSum, 0x2000, 9, 4)),
         {{9, Plus(Scaled(kA, 0.5), Scaled(kB, 2.0))}}, uint32_t(std::fabs(0.5 * 0.75 + 0.8) * 0x80000), 64 + 4},
        {"the bus starts anew after a store",
         GainSlot({0, 2, 0}, 1.0) + GainSlot({1, 3, 1}, 1.0) + At(0, Command(kStore, 0x2000, 0, 0)) +
             At(1, Command(kStore, 0x2000, 1, 1)) + At(1022, Command(kSendSum, 0x2000, 9, 1)),
         {{9, kB}}, uint32_t(0.4 * 0x80000), 64 + 1},
        {"sends to one output add up",
         GainSlot({0, 2, 0}, 1.0) + GainSlot({1, 3, 1}, 1.0) + At(0, Command(kSendChain, 0x2000, 9, 0)) +
             At(1, Command(kSendChain, 0x2000, 9, 1)),
         {{9, Plus(kA, kB)}}, uint32_t(0.4 * 2048) * 0x10001, 1},
        {"a slot whose control word names another slot is not run",
         GainSlot({SlotWord{6, 2, 0, true, true, false, 7}}, 1.0) + At(0, Command(kSendChain, 0x2000, 9, 0)), {}, 0, 0},
        {"a head of a DSP input past 63 reads silence",
         GainSlot({0, 70, 0}, 1.0) + At(0, Command(kSendChain, 0x2000, 9, 0)), {}, 0, 0},
        {"a slot without its in-use bit is not run",
         Words{{0x4800, SlotWord{0, 2, 0}.Word() & ~(1u << 30)}, {0x4804, Coefficient(1.0)}} +
             At(0, Command(kSendChain, 0x2000, 9, 0)),
         {}, 0, 0},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        DspDevice device;
        Load(device, row.memory);
        // Every output starts out as expected silence, so a signal leaking to an output the row
        // doesn't list fails too.
        std::vector<DspSignal> want(64, DspSignal(kA.size(), 0.0));
        for (const auto& [output, signal] : row.expected) want[output] = signal;
        std::vector<DspSignal> inputs(71);  // more than the DSP has
        inputs[2] = kA;
        inputs[3] = kB;
        // Input 70 carries a real signal, so the row whose head names it shows that the input is
        // ignored, not merely empty.
        inputs[70] = kA;
        const std::vector<DspSignal> outputs = device.Run(inputs);
        // Asserted because the loop below indexes all 64 outputs.
        ASSERT_EQ(outputs.size(), 64u);
        for (uint32_t k = 0; k < 64; ++k) {
            SCOPED_TRACE(k);
            ExpectSignal(outputs[k], want[k]);
        }
        EXPECT_EQ(device.Levels()[row.level_index], row.level_word);
    }
}

// y = x + 0.5 y[n-1] - 0.25 y[n-2] + 0.5 x[n-1]: the feedback words are the
// negated a1 and a2, and the filter's state carries from block to block.
TEST(DspModel, ABiquadSlotRunsItsRecursionAcrossBlocks) {
    DspDevice device;
    // With the sign flip, the words 0.5 and -0.25 stand for a1 = -0.5 and a2 = 0.25. The word at
    // 0x4000 is b1.
    Load(device, GainSlot({0, 0, 0}, 1.0) +
                     Words{{0x4000, Coefficient(0.5)}, {0x3800, Coefficient(0.5)}, {0x3804, Coefficient(-0.25)}} +
                     At(0, Command(kSendChain, 0x2000, 0, 0)));
    DspSignal expected;
    double x1 = 0, y1 = 0, y2 = 0;
    for (int n = 0; n < 8; ++n) {
        const double x = n == 0 ? 1.0 : 0.0;
        // For the impulse this gives 1, 1, 0.25, -0.125 in the first block and -0.125, -0.03125,
        // 0.015625, 0.015625 in the second.
        const double y = x + 0.5 * x1 + 0.5 * y1 - 0.25 * y2;
        expected.push_back(y);
        // y2 must take the old y1 before y1 is overwritten.
        x1 = x, y2 = y1, y1 = y;
    }
    const DspSignal first = device.Run({{1.0, 0, 0, 0}})[0];
    // The input is silent here, so whatever comes out stems from state kept since the first block.
    const DspSignal second = device.Run({{0, 0, 0, 0}})[0];
    ExpectSignal(first, DspSignal(expected.begin(), expected.begin() + 4));
    ExpectSignal(second, DspSignal(expected.begin() + 4, expected.end()));
    device.ResetSignalState();
    // Without the reset this block would carry on the tail, starting at 0.00390625.
    ExpectSignal(device.Run({{0, 0, 0, 0}})[0], DspSignal(4, 0.0));
}

// The MIX-DSP runs as many commands as the clock mode gives it.
TEST(DspModel, TheClockModeSetsHowManyCommandsRun) {
    const struct Row {
        uint32_t clock_mode;
        uint32_t capacity;
    } rows[] = {{0, 0}, {1, 256}, {2, 512}, {3, 1024}, {4, 256}, {5, 512}, {6, 0}, {7, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.clock_mode);
        DspDevice device(DspDeviceParameters{sim::hw::DspCardTypeCode(0), row.clock_mode, 48000, ""});
        EXPECT_EQ(device.CommandCapacity(), row.capacity);
        Words memory = GainSlot({0, 0, 0}, 1.0);
        // The last command within the capacity must run. With capacity 0 there is none, and the
        // unsigned capacity - 1 would wrap.
        if (row.capacity) memory = memory + At(row.capacity - 1, Command(kSendChain, 0x2000, 1, 0));
        // The first command past the capacity must not run. It is left out at 1024, because
        // command 1024's address would be 0x3800, which holds slot 0's feedback coefficient.
        if (row.capacity < 1024) memory = memory + At(row.capacity, Command(kSendChain, 0x2000, 2, 0));
        Load(device, memory);
        const std::vector<DspSignal> outputs = device.Run({{1.0}});
        EXPECT_EQ(outputs[1][0], row.capacity ? 1.0 : 0.0);
        EXPECT_EQ(outputs[2][0], 0.0);
    }
}

TEST(DspModel, LevelWordsTakeEachBlocksPeakAndSaturate) {
    DspDevice device;
    Load(device, GainSlot({0, 0, 0}, 2.0) + At(0, Command(kStore, 0x2000, 0, 0)));
    device.Run({{-40.0, 1.0}});
    auto levels = device.Levels();
    // The peak is taken from magnitudes: 40 at the input and 80 after the gain of 2. Times 2048
    // both exceed 0xFFFF, so each half stops at its maximum instead of wrapping.
    EXPECT_EQ(levels[0], 0xFFFFFFFFu);
    // A sum's level stops at 22 bits: 80 * 0x80000 is far above 0x3FFFFF.
    EXPECT_EQ(levels[64], 0x3FFFFFu);
    device.Run({{0.5}});  // a new block: its own peaks
    levels = device.Levels();
    // An input of 0.5 gives 0x400 and the doubled output 0x800; a peak held over from the previous
    // block would still read as saturated.
    EXPECT_EQ(levels[0], 0x0400u | 0x0800u << 16);
    EXPECT_EQ(levels[64], 0x80000u);
    device.Run({});  // no frames: nothing measured
    // An empty block still replaces the previous levels, with zeros.
    EXPECT_EQ(device.Levels()[0], 0u);
}

TEST(DspModel, TestAccessOutsideTheMappedWordsThrows) {
    DspDevice device;
    const struct Row {
        // The rows try a word just below the commands, one 96 words past the start of the level
        // words, an address that is not a multiple of 4, and a range whose second word wraps past
        // the 32-bit address space.
        uint32_t address;
        uint32_t count;
    } rows[] = {{0x27FC, 1}, {0x5180, 1}, {0x5400, 65}, {0x2802, 1}, {0xFFFFFFFC, 2}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.address);
        EXPECT_THROW(device.Words(row.address, row.count), std::out_of_range);
        // Writing as many words as were read puts the same range to the test in both directions.
        EXPECT_THROW(device.SetWords(row.address, std::vector<uint32_t>(row.count)), std::out_of_range);
    }
    device.SetWords(0x5000, {5});  // a test may set the level words
    // Levels() reads the words stored from 0x5000 on, so the value shows without a Run.
    EXPECT_EQ(device.Levels()[0], 5u);
}

}  // namespace
