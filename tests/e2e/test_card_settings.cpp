// Whatever a card's key holds, the card starts: every stored value at 0, 1,
// its largest sensible value and beyond, and what the card then runs with.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <utility>
#include <string>
#include <vector>

#include "card/card.h"
#include "card/card_regs.h"
#include "channel/stream.h"
#include "control/card_model.h"
#include "machine_fixture.h"
#include "shared/card_init_code.h"

namespace {

using test::DriverMachine;

constexpr uint32_t kBeyondAll = 0xFFFFFFFF;  // -1, as the panel writes true

// A stored value and the largest value that still means something.
struct Setting {
    const char* name;
    uint32_t maximum;
};

const Setting kSettings[] = {
    {"IgnoreHwErrors", 1},
    {"SyncBusMaster", 1},
    {"SyncBusClock", 5},
    {"AllowRateConflict", 1},
    {"MsgDevConflict", 1},
    {"ClockMode", 7},
    {"RestrictedRateMin", 424000},
    {"RestrictedRateMax", 424000},
    {"DefaultRate", 384000},
    {"KeepLastRate", 1},
    {"csrc0_csrcSynced", 1},
    {"csrc1_csrcSynced", 1},
    {"csrc2_csrcSynced", 1},
    {"csrc3_csrcSynced", 1},
    {"csrc4_csrcSynced", 1},
    {"csrc5_csrcSynced", 1},
    {"cnd0_PrefCsrc", 5},
    {"cnd0_ClockSwitchMode", 2},
    {"cnt0_StartStopMode", 2},
    {"DmaNumBlocks", 256},
    {"AcceptAnyRevId", 1},
    {"ForceFwUpload", 1},
    {"DmaLoopback", 1},
    {"DmaMaxChannels", 256},
    {"DmaNumChnPerSlice", 256},
    {"DmaNumBlocksAllocStep", 512},
    {"SpiClkDiv", 255},
    {"MaxWdmDevs", 64},
    {"DefSmplFmtRes", 32},
    {"DefSmplFmtRate", 384000},
    {"MultiChn0_First", 63},
    {"MultiChn0_Count", 64},
    {"WcTerm", 1},
    {"WcMode", 7},
    {"WcoVsync", 1},
    {"WcoVsyncFreq", 24999},
    {"PCIeBufSize", 3},
    {"SampleFormat", 1},
    {"MadiInputClockRecovery", 2},
    {"MadiOutputChnMode_Out1", 2},
    {"MadiOutputChnMode_Out2", 2},
    {"MadiOutputFrameMode_Out1", 2},
    {"MadiOutputFrameMode_Out2", 2},
};

// One card start: the values stored under the card's key.
struct Start {
    std::string label;
    std::map<std::string, uint32_t> values;
    bool second_window = true;  // only a card with one window takes the PCIe buffer size
};

// A setting at a level: 0, 1, its maximum, one beyond, or all ones.
enum class Level { kZero, kOne, kMaximum, kBeyond, kAllOnes };
uint32_t ValueAt(const Setting& setting, Level level) {
    switch (level) {
    case Level::kZero: return 0;
    case Level::kOne: return 1;
    case Level::kMaximum: return setting.maximum;
    case Level::kBeyond: return setting.maximum + 1;
    case Level::kAllOnes: return kBeyondAll;
    }
    return 0;
}

bool Alone(const std::string& name) { return name == "ForceFwUpload" || name == "IgnoreHwErrors"; }

// A card start takes half a second (its interrupt check), so each level
// is one start with every value at that level; the values that were seen
// to stop a card have starts of their own. ForceFwUpload asks for new
// firmware and so leaves the card unstarted, and IgnoreHwErrors lets a card
// start whose interrupts never came: each goes alone.
std::vector<Start> Starts() {
    std::vector<Start> starts;
    const std::pair<const char*, Level> levels[] = {{"0", Level::kZero},
                                                    {"1", Level::kOne},
                                                    {"maximum", Level::kMaximum},
                                                    {"beyond the maximum", Level::kBeyond},
                                                    {"all ones", Level::kAllOnes}};
    for (const auto& [label, level] : levels) {
        Start start{std::string("every value at ") + label, {}, false};
        for (const Setting& setting : kSettings)
            if (!Alone(setting.name)) start.values[setting.name] = ValueAt(setting, level);
        starts.push_back(start);
    }
    starts.push_back({"ForceFwUpload", {{"ForceFwUpload", kBeyondAll}}});
    starts.push_back({"IgnoreHwErrors", {{"IgnoreHwErrors", kBeyondAll}}});
    starts.push_back({"ClockMode 8", {{"ClockMode", 8}}});
    starts.push_back({"DefaultRate 10 MHz", {{"DefaultRate", 10000000}}});
    starts.push_back({"RestrictedRateMin above the default rate", {{"RestrictedRateMin", 96000}}});
    starts.push_back({"DmaMaxChannels 100", {{"DmaMaxChannels", 100}}});
    starts.push_back({"DmaMaxChannels 3", {{"DmaMaxChannels", 3}}});
    starts.push_back({"PCIeBufSize 4", {{"PCIeBufSize", 4}}, false});
    starts.push_back({"SpiClkDiv 256", {{"SpiClkDiv", 256}}});
    starts.push_back({"preferred source Word/Super-Clock, not locked", {{"cnd0_PrefCsrc", 1}}});
    return starts;
}

// What the card runs with after a start; a value not stored has its default
// (48 kHz within 44.1 to 384 kHz in the widest mode, 256 DMA channels, a
// serial divider of 15, the card's own PCIe buffer size).
struct Expected {
    LONG init_code = ic_Ok;
    uint32_t rate = 48000;
    uint32_t dma_channels = 256;
    uint32_t serial_divider = 15;
    uint32_t pcie_code = 0;  // the power-on value: the driver leaves it
};

// The internal oscillator's range by clock mode 1 to 7; any other mode runs
// as the widest (7).
std::pair<uint32_t, uint32_t> InternalRange(uint32_t mode) {
    switch (mode) {
    case 1:
    case 4: return {9600, 212000};
    case 2:
    case 5: return {4800, 164000};
    case 3: return {2400, 82000};
    default: return {19200, 424000};
    }
}

Expected ExpectedFor(const Start& start) {
    auto stored = [&](const char* name, uint32_t otherwise) {
        auto it = start.values.find(name);
        return it == start.values.end() ? otherwise : it->second;
    };
    Expected expected;
    if (stored("ForceFwUpload", 0)) expected.init_code = ic_FirmwareUpdate;
    // The restricted range narrows the mode's range where it lies inside;
    // the default rate moves into what is left.
    auto [low, high] = InternalRange(stored("ClockMode", 7));
    const uint32_t restricted_min = stored("RestrictedRateMin", 44100);
    const uint32_t restricted_max = stored("RestrictedRateMax", 384000);
    if (restricted_min > low && restricted_min <= high) low = restricted_min;
    if (restricted_max < high && restricted_max >= low) high = restricted_max;
    expected.rate = std::clamp(stored("DefaultRate", 48000), low, high);
    // The largest power of two from 4 to 256 not above the limit.
    const uint32_t limit = stored("DmaMaxChannels", 0x7FFFFFFF);
    expected.dma_channels = 4;
    while (expected.dma_channels < 256 && uint64_t(expected.dma_channels) * 2 <= limit) expected.dma_channels *= 2;
    expected.serial_divider = std::min<uint32_t>(stored("SpiClkDiv", 15), 255);
    const uint32_t pcie = stored("PCIeBufSize", 0);
    if (pcie >= 1 && pcie <= 3) expected.pcie_code = pcie;
    return expected;
}

std::string Describe(const Start& start) {
    std::string text = start.label + ":";
    for (const auto& [name, value] : start.values) text += " " + name + "=" + std::to_string(value);
    return text;
}

const std::string kCardKey = std::string(sim::Machine::kParametersKey) + "\\card0";

// Starts a new card with the start's values alone under its key and checks
// what it runs with; the card is removed and unplugged afterwards.
void StartCardWith(DriverMachine& m, const Start& start) {
    const Expected expected = ExpectedFor(start);
    sim::RegDeleteTree(kCardKey);
    for (const auto& [name, value] : start.values) sim::RegSetDword(kCardKey, name, value);
    sim::hw::CardModelParameters parameters;
    parameters.dma_channel_count = expected.dma_channels;
    parameters.second_window = start.second_window;
    const size_t slot = m.machine.PlugCard(parameters);
    struct Unplug {
        DriverMachine& m;
        size_t slot;
        ~Unplug() { m.machine.UnplugCard(slot); }
    } unplug{m, slot};
    ASSERT_EQ(m.machine.AddAndStartCard(slot), STATUS_SUCCESS) << m.StateString(slot, "InitMsg");

    EXPECT_EQ(m.InitMinor(slot), expected.init_code) << m.StateString(slot, "InitMsg");
    CardInstance* instance = DriverMachine::InstanceNumbered(0);
    ASSERT_TRUE(instance && instance->Card);
    CardObject* card = instance->Card;
    ASSERT_TRUE(card->StereoGroup);
    EXPECT_EQ(card->Dma.ChannelCount, expected.dma_channels);
    for (ULONG direction : {DirectionInput, DirectionOutput})
        EXPECT_EQ(card->StereoGroup->PairCount[direction], std::min<ULONG>(expected.dma_channels / 4, 64));
    if (expected.init_code == ic_Ok) {
        const sim::hw::CardModel& model = m.machine.Card(slot);
        EXPECT_TRUE(card->Started);
        EXPECT_GE(model.Statistics().block_interrupts, 2u) << "the card's DMA runs";
        // The oscillator's tuning word holds the rate to about 1 Hz.
        EXPECT_NEAR(double(model.SampleRateHz()), double(expected.rate), 1.0);
        EXPECT_EQ(model.SerialBus().divider, expected.serial_divider);
        EXPECT_EQ(CardShadowValue(card, PcieBufReg) & 3, expected.pcie_code);
        const ULONG blocks = CardShadowValue(card, DmaBlockCountReg);
        EXPECT_TRUE(blocks >= 4 && blocks <= 256 && blocks % 2 == 0) << blocks;
    }
    EXPECT_EQ(m.machine.RemoveCard(slot), STATUS_SUCCESS);
}

TEST(CardSettingsAtTheirLimits, EveryStoredValueLeavesACardThatStartsWithChannelsAndSaneRegisters) {
    DriverMachine m;
    ASSERT_EQ(m.loaded, STATUS_SUCCESS);
    for (const Start& start : Starts()) {
        SCOPED_TRACE(Describe(start));
        StartCardWith(m, start);
    }
}

}  // namespace
