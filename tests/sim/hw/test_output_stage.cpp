// The card model's output stage, driven through its mixer words alone: what
// its MADI outputs carry for a given word, from the hardware's side.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include <bit>

#include "control/card_model.h"
#include "control/time.h"
#include "spi_bus_fixture.h"

namespace {

using sim::hw::CardModel;
using sim::hw::CardModelParameters;
using sim::hw::MadiCapture;
using sim::hw::MadiGenerator;

constexpr uint64_t kMixer = 0x8800;
constexpr uint32_t kFromInput = 0x80000000;

CardModelParameters Stepped() {
    CardModelParameters parameters;
    parameters.clock_mode = sim::hw::ClockMode::kStepped;
    return parameters;
}

uint32_t OutputWord(uint32_t input, uint32_t volume) { return kFromInput | input << 16 | volume; }

int32_t Scaled(uint32_t sample, uint32_t volume) { return int32_t((int64_t(int32_t(sample)) * volume) >> 15); }

// Runs uneven steps and answers what output channel `channel` of MADI
// output `port` carried. The stage's input latency is the longest step seen:
// the first step is the longest, so the capture has no gap.
std::vector<uint32_t> Carried(CardModel& card, sim::hw::MadiPort port, uint32_t channel) {
    card.RunSamples(400);
    auto capture = std::make_shared<MadiCapture>();
    card.CaptureMadiOutput(port, capture);
    for (uint64_t frames : {64, 200, 17, 333, 128, 90, 400, 256}) card.RunSamples(frames);
    card.ReleaseMadiCapture(port, capture);
    return capture->Channel(channel);
}

// Every word of `carried` from its first non-zero word on is the input's
// counter sequence scaled by `volume`, and that part is most of the capture.
void ExpectCounterRun(const std::vector<uint32_t>& carried, uint32_t input_channel, uint32_t volume) {
    size_t start = 0;
    while (start < carried.size() && carried[start] == 0) ++start;
    ASSERT_EQ(start, 0u) << "the input did not arrive from the start";
    // Recover the first frame from the word at unity, else search for it.
    uint64_t first = 0;
    while (first < 1u << 16 &&
           uint32_t(Scaled(MadiGenerator::CounterWord(input_channel, first), volume)) != carried[start])
        ++first;
    for (size_t i = start; i < carried.size(); ++i)
        ASSERT_EQ(carried[i], uint32_t(Scaled(MadiGenerator::CounterWord(input_channel, first + (i - start)), volume)))
            << "frame " << i;
}

TEST(OutputStage, AnOutputWordTakesItsInputScaledByItsVolume) {
    struct Case {
        const char* label;
        sim::hw::MadiPort input_port;
        uint32_t input;   // record channel
        uint32_t output;  // output channel 0..127
        uint32_t volume;
    };
    const Case cases[] = {
        {"input 5 to output 3 at unity", sim::hw::kMadiPort1, 5, 3, 0x8000},
        {"input 5 to output 3 at half", sim::hw::kMadiPort1, 5, 3, 0x4000},
        {"MADI 2 input 70 to output 100 at 0x2345", sim::hw::kMadiPort2, 70, 100, 0x2345},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CardModel card(Stepped());
        card.PlugMadiInput(c.input_port, MadiGenerator::Counter());
        card.RegisterWindow().Write32(kMixer + 4 * c.output, OutputWord(c.input, c.volume));
        ExpectCounterRun(Carried(card, c.output < 64 ? sim::hw::kMadiPort1 : sim::hw::kMadiPort2, c.output % 64),
                         c.input % 64, c.volume);
    }
}

TEST(OutputStage, ScalingIsSignedAndAnInputGainAppliesBeforeTheVolume) {
    const std::vector<uint32_t> tone = {0x40000000, 0xC0000000, 0x00000100, 0x7FFFFF00, 0x80000000};
    struct Case {
        const char* label;
        uint32_t gain;
        uint32_t volume;
        std::vector<uint32_t> expected;
    };
    const Case cases[] = {
        {"unity", 0x8000, 0x8000, tone},
        {"half volume", 0x8000, 0x4000, {0x20000000, 0xE0000000, 0x00000080, 0x3FFFFF80, 0xC0000000}},
        {"half gain, half volume", 0x4000, 0x4000, {0x10000000, 0xF0000000, 0x00000040, 0x1FFFFFC0, 0xE0000000}},
        {"silence", 0x8000, 0, {0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CardModel card(Stepped());
        std::vector<std::vector<uint32_t>> table(64);
        table[9] = tone;
        card.PlugMadiInput(sim::hw::kMadiPort1, MadiGenerator::Table(table));
        card.RegisterWindow().Write32(kMixer + 4 * 0, OutputWord(9, c.volume));
        card.RegisterWindow().Write32(kMixer + 4 * (128 + 9), c.gain);
        const std::vector<uint32_t> carried = Carried(card, sim::hw::kMadiPort1, 0);
        // The stage delays the input by whole frames; find the tone's start.
        size_t start = 0;
        while (start < carried.size() && carried[start] != c.expected[0]) ++start;
        ASSERT_LT(start + 2 * tone.size(), carried.size());
        for (size_t i = 0; i < 2 * tone.size(); ++i)
            EXPECT_EQ(carried[start + i], c.expected[i % tone.size()]) << "sample " << i;
    }
}

TEST(OutputStage, AtPowerUpAndWithoutTheRouteBitAnOutputPlaysItsPlaybackChannel) {
    CardModel card(Stepped());
    card.PlugMadiInput(sim::hw::kMadiPort1, MadiGenerator::Counter());
    for (uint32_t word = 0; word < 256; ++word) {
        ASSERT_EQ(card.RegisterWindow().Read32(kMixer + 4 * word), 0x8000u) << "word " << word;
    }
    // Source bits without the route bit: still the playback channel, which
    // plays nothing while no DMA runs.
    card.RegisterWindow().Write32(kMixer + 4 * 2, 5u << 16 | 0x8000);
    for (uint32_t value : Carried(card, sim::hw::kMadiPort1, 2)) ASSERT_EQ(value, 0u);
}

// The MADI device's register 65 says what the stage's words are: with bit 4
// set IEEE floats, scaled as floats; clear, 32-bit integers.
TEST(OutputStage, TheMadiDevicesWordFormatSaysHowTheStageScales) {
    sim::ManualClockScope manual(1'000'000'000);
    const float values[] = {1.0f, -0.5f, 0.25f, 3.0f};
    std::vector<uint32_t> words;
    for (float value : values) words.push_back(std::bit_cast<uint32_t>(value));
    struct Row {
        const char* label;
        uint8_t format;
        bool floats;
    };
    const Row rows[] = {{"integer words", 0x21, false}, {"float words", 0x31, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        CardModel card(Stepped());
        test::SerialBus bus(card);
        ASSERT_TRUE(bus.StartUp());
        ASSERT_TRUE(bus.DeviceWrite(65, row.format));
        std::vector<std::vector<uint32_t>> table(6);
        table[5] = words;
        card.PlugMadiInput(sim::hw::kMadiPort1, MadiGenerator::Table(table));
        card.RegisterWindow().Write32(kMixer + 4 * 3, OutputWord(5, 0x4000));
        const std::vector<uint32_t> carried = Carried(card, sim::hw::kMadiPort1, 3);
        ASSERT_GT(carried.size(), 8u);
        // The capture begins at some frame of the table's cycle.
        size_t phase = 0;
        while (phase < words.size() && carried[0] != (row.floats ? std::bit_cast<uint32_t>(values[phase] / 2)
                                                                 : uint32_t(Scaled(words[phase], 0x4000))))
            ++phase;
        ASSERT_LT(phase, words.size()) << "the first word is none of the table's, scaled";
        for (size_t i = 0; i < 8; ++i) {
            const size_t k = (phase + i) % words.size();
            const uint32_t expected =
                row.floats ? std::bit_cast<uint32_t>(values[k] / 2) : uint32_t(Scaled(words[k], 0x4000));
            EXPECT_EQ(carried[i], expected) << "frame " << i;
        }
    }
}

}  // namespace
