// The card settings record: defaults, loading from and saving to the card's
// registry key, and carrying the record into the card's objects.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "control/pool.h"
#include "control/registry.h"
#include "kernel/card_fixture.h"
#include "os/os.h"
#include "settings/settings.h"

namespace {

using test::CardFixture;
using test::CardFixtureOptions;

// Gives the byte offset of a record member, nested and array members included. A table row can
// then name its field as a plain number, and FieldAt and SetFieldAt reach it without knowing its
// type.
#define FIELD(member) offsetof(TCardConfig, member)

// One row ties a value name to one 32-bit word of the record. The tests walk these rows to store,
// predict and check values, so a new setting needs a row here and, unless it is read-only, a place
// in kWriteOrder.
struct RegistryValue {
    const char* name;
    size_t offset;
    // A boolean loads as 0 or 1 whatever non-zero number is stored; other values load bit for bit.
    bool boolean;
    // Loaded from the key but not written by a save. The 8 rows marked so are the difference
    // between the 43 rows here and the 35 names in kWriteOrder.
    bool read_only;
};

// Every value under the card's key and the field it holds.
// clang-format off
const RegistryValue kValues[] = {
    {"IgnoreHwErrors", FIELD(IgnoreHwErrors), true, true},
    {"SyncBusMaster", FIELD(SyncBusMaster), true, false},
    {"SyncBusClock", FIELD(SyncBusClock), false, false},
    {"AllowRateConflict", FIELD(AllowRateConflict), true, false},
    {"MsgDevConflict", FIELD(MsgDevConflict), true, false},
    {"ClockMode", FIELD(ClockMode), false, false},
    {"RestrictedRateMin", FIELD(RestrictedRateMin), false, false},
    {"RestrictedRateMax", FIELD(RestrictedRateMax), false, false},
    {"DefaultRate", FIELD(DefaultRate), false, false},
    {"KeepLastRate", FIELD(KeepLastRate), true, false},
    {"csrc0_csrcSynced", FIELD(ClkSrcCfg[0]), true, false},
    {"csrc1_csrcSynced", FIELD(ClkSrcCfg[1]), true, false},
    {"csrc2_csrcSynced", FIELD(ClkSrcCfg[2]), true, false},
    {"csrc3_csrcSynced", FIELD(ClkSrcCfg[3]), true, false},
    {"csrc4_csrcSynced", FIELD(ClkSrcCfg[4]), true, false},
    {"csrc5_csrcSynced", FIELD(ClkSrcCfg[5]), true, false},
    {"cnd0_PrefCsrc", FIELD(ClkNodeCfg[0].idPrefCsrc), false, false},
    {"cnd0_ClockSwitchMode", FIELD(ClkNodeCfg[0].ClockSwitchMode), false, false},
    {"cnt0_StartStopMode", FIELD(CounterCfg[0].StartStopMode), false, false},
    {"DmaNumBlocks", FIELD(PciCfg.DmaNumBlocks), false, false},
    {"AcceptAnyRevId", FIELD(PciCfg.AcceptAnyRevId), true, true},
    {"ForceFwUpload", FIELD(PciCfg.ForceFwUpload), true, true},
    {"DmaLoopback", FIELD(PciCfg.DmaLoopback), true, true},
    {"DmaMaxChannels", FIELD(PciCfg.DmaMaxChannels), false, true},
    {"DmaNumChnPerSlice", FIELD(PciCfg.DmaNumChnPerSlice), false, true},
    {"DmaNumBlocksAllocStep", FIELD(PciCfg.DmaNumBlocksAllocStep), false, true},
    {"SpiClkDiv", FIELD(SpiClkDiv), false, true},
    {"MaxWdmDevs", FIELD(MaxWdmDevs), false, false},
    {"DefSmplFmtRes", FIELD(DefaultSampleFormat.Resolution), false, false},
    {"DefSmplFmtRate", FIELD(DefaultSampleFormat.Rate), false, false},
    {"MultiChn0_First", FIELD(MultiChnCfg[0].First), false, false},
    {"MultiChn0_Count", FIELD(MultiChnCfg[0].Count), false, false},
    {"WcTerm", FIELD(hdwOpt.WcTerm), true, false},
    {"WcMode", FIELD(hdwOpt.WcMode), false, false},
    {"WcoVsync", FIELD(hdwOpt.WcoVsync), true, false},
    {"WcoVsyncFreq", FIELD(hdwOpt.WcoVsyncFreq), false, false},
    {"PCIeBufSize", FIELD(PCIeBufSize), false, false},
    {"SampleFormat", FIELD(hdwOpt.Sampleformat), false, false},
    {"MadiInputClockRecovery", FIELD(hdwOpt.MadiCfg.ReceiverCfg.ClockRecovery), false, false},
    {"MadiOutputChnMode_Out1", FIELD(hdwOpt.MadiCfg.SenderCfg[0].ChannelMode), false, false},
    {"MadiOutputChnMode_Out2", FIELD(hdwOpt.MadiCfg.SenderCfg[1].ChannelMode), false, false},
    {"MadiOutputFrameMode_Out1", FIELD(hdwOpt.MadiCfg.SenderCfg[0].FrameMode), false, false},
    {"MadiOutputFrameMode_Out2", FIELD(hdwOpt.MadiCfg.SenderCfg[1].FrameMode), false, false},
};
// clang-format on

// What a save writes, in order (the mixer writes nothing yet).
const std::vector<std::string> kWriteOrder = {
    "SyncBusMaster",
    "SyncBusClock",
    "AllowRateConflict",
    "MsgDevConflict",
    "DmaNumBlocks",
    "ClockMode",
    "MaxWdmDevs",
    "DefSmplFmtRes",
    "DefSmplFmtRate",
    "MultiChn0_First",
    "MultiChn0_Count",
    "RestrictedRateMin",
    "RestrictedRateMax",
    "DefaultRate",
    "KeepLastRate",
    "csrc0_csrcSynced",
    "csrc1_csrcSynced",
    "csrc2_csrcSynced",
    "csrc3_csrcSynced",
    "csrc4_csrcSynced",
    "csrc5_csrcSynced",
    "cnd0_PrefCsrc",
    "cnd0_ClockSwitchMode",
    "cnt0_StartStopMode",
    "WcTerm",
    "WcMode",
    "WcoVsync",
    "WcoVsyncFreq",
    "PCIeBufSize",
    "SampleFormat",
    "MadiInputClockRecovery",
    "MadiOutputChnMode_Out1",
    "MadiOutputChnMode_Out2",
    "MadiOutputFrameMode_Out1",
    "MadiOutputFrameMode_Out2",
};

// An unknown name fails the test but still returns the first row, so the caller has a valid
// reference and the test runs on to its end.
const RegistryValue& ValueNamed(const std::string& name) {
    for (const RegistryValue& value : kValues)
        if (name == value.name) return value;
    ADD_FAILURE() << "no value " << name;
    return kValues[0];
}

// Copies four raw bytes, which avoids type and alignment trouble; a signed -1 comes back as
// 0xFFFFFFFF. The offset must leave four bytes before the end of the record.
uint32_t FieldAt(const TCardConfig& record, size_t offset) {
    uint32_t value;
    std::memcpy(&value, reinterpret_cast<const uint8_t*>(&record) + offset, sizeof(value));
    return value;
}

// The counterpart of FieldAt, used to adjust an expected record by table row instead of by member
// name.
void SetFieldAt(TCardConfig& record, size_t offset, uint32_t value) {
    std::memcpy(reinterpret_cast<uint8_t*>(&record) + offset, &value, sizeof(value));
}

// "" when equal; otherwise each differing 32-bit word with both values.
std::string Differences(const TCardConfig& expected, const TCardConfig& actual) {
    std::string text;
    // Walks the whole record, not just the table's fields, so a stray write to the product data or
    // to an entry without a registry name shows too. Stepping by 4 relies on the record's size
    // being a multiple of 4.
    for (size_t offset = 0; offset < sizeof(TCardConfig); offset += 4) {
        const uint32_t want = FieldAt(expected, offset), got = FieldAt(actual, offset);
        if (want != got)
            text += "offset " + std::to_string(offset) + ": expected " + std::to_string(want) + ", got " +
                    std::to_string(got) + "\n";
    }
    return text;
}

// The default column of the record's table, field by field.
TCardConfig ExpectedDefaultColumn(const PRODUCT_INFO& product) {
    TCardConfig r;
    // Differences compares every word, so whatever is not assigned below has to be a known zero
    // and not stack contents.
    std::memset(&r, 0, sizeof(r));
    r.ProductInfo = product;
    r.IgnoreHwErrors = 0;
    r.SyncBusMaster = 0;
    r.SyncBusClock = 0;
    r.AllowRateConflict = 1;
    r.MsgDevConflict = 0;
    r.ClockMode = _cm384max;
    r.RestrictedRateMin = 44100;
    r.RestrictedRateMax = 384000;
    r.DefaultRate = 48000;
    r.KeepLastRate = 1;
    r.ClkSrcCfg[0].Synced = 0;
    // Fills entries 1 to 15 although only 0 to 5 have a registry name: the others must hold their
    // default as well, and the whole-record comparison checks them.
    for (int i = 1; i < 16; ++i) r.ClkSrcCfg[i].Synced = 1;
    r.ClkNodeCfg[0].idPrefCsrc = 0;
    r.ClkNodeCfg[0].ClockSwitchMode = _csmNoAuto;
    r.CounterCfg[0].StartStopMode = _Autonom;
    r.PciCfg.DmaNumBlocks = 16;
    r.PciCfg.AcceptAnyRevId = 0;
    r.PciCfg.ForceFwUpload = 0;
    r.PciCfg.DmaLoopback = 0;
    r.PciCfg.DmaMaxChannels = 0x7FFFFFFF;
    r.PciCfg.DmaNumChnPerSlice = 16;
    r.PciCfg.DmaNumBlocksAllocStep = 256;
    r.PciCfg.DmaNumBlocksMin = 0;
    r.PciCfg.DmaNumBlocksMax = 0;
    r.SpiClkDiv = 15;
    r.States.IntCount = 0;
    r.MaxWdmDevs = 0x7FFFFFFF;
    r.MultiChnCfg[0].First = 48;
    r.MultiChnCfg[0].Count = 16;
    r.PCIeBufSize = 0;
    r.DefaultSampleFormat.Resolution = 16;
    r.DefaultSampleFormat.Rate = 44100;
    r.hdwOpt.WcTerm = 1;
    r.hdwOpt.WcMode = _wcmWCx1;
    r.hdwOpt.Sampleformat = _sf_PCM;
    r.hdwOpt.MadiCfg.ReceiverCfg.ClockRecovery = _mcr_EXT;
    r.hdwOpt.MadiCfg.SenderCfg[0] = {1, 1};
    r.hdwOpt.MadiCfg.SenderCfg[1] = {1, 1};
    r.hdwOpt.WcoVsync = 0;
    r.hdwOpt.WcoVsyncFreq = 24999;
    return r;
}

// A value for every name that differs from its default: booleans flipped
// (true stored as -1, as the panel writes it), numbers distinct.
uint32_t NonDefaultValue(const RegistryValue& value, size_t row, const TCardConfig& defaults) {
    // A default of 1 gives 0 and a default of 0 gives all ones, so the loaded field has to change
    // either way.
    if (value.boolean) return FieldAt(defaults, value.offset) ? 0 : 0xFFFFFFFF;
    // The row index makes each number unique, so two values swapped between fields are noticed.
    // ClockMode, at index 5, stores 0x1005.
    return 0x1000 + static_cast<uint32_t>(row);
}

// Keeps what follows the last backslash of a logged path. Without a backslash, rfind returns npos,
// adding 1 wraps to 0, and the whole text is kept.
std::string ValueNameOf(const std::string& logged_write) { return logged_write.substr(logged_write.rfind('\\') + 1); }

// The numbers are not zero, so a record that failed to take over the product data differs from the
// expected one.
const PRODUCT_INFO kProduct = {0x31303041, 0x34324B4E, 0x00003130, 0x0203, HwFlagVideoSyncWco};

// Gives each test an empty registry and freshly filled defaults, then checks for leaked pool
// blocks. Locals of a test body are destroyed before TearDown runs, so a card fixture no longer
// holds blocks when they are counted.
class CardSettings : public ::testing::Test {
protected:
    void SetUp() override {
        sim::RegReset();
        // Must precede any Build, because a load takes the defaults of many fields from
        // SettingsDefaults.
        SettingsFillDefaults();
    }
    void TearDown() override {
        // Each tag is counted separately, so a failure names the kind of block that leaked along
        // with the pool's report.
        for (ULONG tag : {sim::Tag("UNI1"), sim::Tag("str4"), sim::Tag("str1")}) {
            SCOPED_TRACE(sim::TagText(tag));
            EXPECT_EQ(sim::PoolOutstandingBlocks(tag), 0u) << sim::PoolLeakReport();
        }
    }

    // A card with its (empty) key and its record built from it.
    struct BuiltCard {
        // The product is set here, before Build can hand its address to the load. The key exists
        // but holds no values, so a test stores just the ones it is about.
        explicit BuiltCard(CardFixtureOptions options = {}) : fx(options) {
            fx.product = kProduct;
            sim::RegCreateKey(fx.KeyPath());
        }
        // Returns the card's own slot in CardSettingsTable, not a copy, or null when the card
        // number is beyond the table. A second call refills the same slot, so a test that needs
        // the earlier contents must copy them first.
        TCardConfig* Build() { return CardSettingsBuild(&fx.card, &fx.product); }
        CardFixture fx;
    };

    // Derives each value from the default column, so every stored value differs from what the load
    // would use without it.
    void StoreEveryValue(const std::string& key) {
        const TCardConfig defaults = ExpectedDefaultColumn(kProduct);
        for (size_t row = 0; row < std::size(kValues); ++row)
            sim::RegSetDword(key, kValues[row].name, NonDefaultValue(kValues[row], row, defaults));
    }
};

TEST_F(CardSettings, DefaultsHoldOnlyTheFieldsLoadedFromThem) {
    // The defaults belong to no card, hence the empty product. Fields whose default comes from
    // elsewhere are then cleared, which shows that they stay zero in SettingsDefaults.
    TCardConfig expected = ExpectedDefaultColumn(PRODUCT_INFO{});
    // These take their default from constants of the load instead.
    for (const char* name : {"IgnoreHwErrors", "AcceptAnyRevId", "ForceFwUpload", "DmaLoopback", "DmaMaxChannels",
                             "DmaNumChnPerSlice", "DmaNumBlocksAllocStep", "SpiClkDiv", "MaxWdmDevs", "DefSmplFmtRes",
                             "DefSmplFmtRate", "WcoVsync", "WcoVsyncFreq", "PCIeBufSize"})
        SetFieldAt(expected, ValueNamed(name).offset, 0);
    EXPECT_EQ(Differences(expected, SettingsDefaults), "");
}

TEST_F(CardSettings, KeyWithoutValuesGivesTheDefaultColumn) {
    BuiltCard built({.card_number = 3});
    // A field the load skips would keep this pattern and be reported as 2779096485 (0xA5A5A5A5)
    // instead of its default.
    std::memset(&CardSettingsTable[3], 0xA5, sizeof(TCardConfig));  // whatever an earlier card left

    TCardConfig* record = built.Build();

    ASSERT_EQ(record, &CardSettingsTable[3]);
    EXPECT_EQ(Differences(ExpectedDefaultColumn(kProduct), *record), "");
    // A missing value is replaced by its default in memory only; the key must stay empty.
    EXPECT_TRUE(sim::RegValueNames(built.fx.KeyPath()).empty()) << "loading wrote to the key";
}

TEST_F(CardSettings, EveryValueLoadsIntoItsField) {
    BuiltCard built;
    StoreEveryValue(built.fx.KeyPath());
    TCardConfig expected = ExpectedDefaultColumn(kProduct);
    for (size_t row = 0; row < std::size(kValues); ++row) {
        // The record being changed also supplies the defaults. This works because each row reads
        // its own field before overwriting it, so the result equals what StoreEveryValue put in
        // the key.
        const uint32_t stored = NonDefaultValue(kValues[row], row, expected);
        // A boolean stored as 0xFFFFFFFF is expected as 1; a number is expected unchanged.
        SetFieldAt(expected, kValues[row].offset, kValues[row].boolean ? stored != 0 : stored);
    }

    const TCardConfig* record = built.Build();

    ASSERT_NE(record, nullptr);
    // The loop names the registry value that went wrong; the comparison of the whole record after
    // it finds writes to words that have no row.
    for (const RegistryValue& value : kValues) {
        SCOPED_TRACE(value.name);
        EXPECT_EQ(FieldAt(*record, value.offset), FieldAt(expected, value.offset));
    }
    EXPECT_EQ(Differences(expected, *record), "") << "a value landed outside its field";
}

TEST_F(CardSettings, StoredValuesAreTakenAsTheyAreExceptBooleans) {
    // Booleans become 1 for any set bit, even 0x80000000 alone. Numbers get no range check on
    // loading: ClockMode 9 and cnd0_PrefCsrc 17 arrive as stored.
    struct Case {
        const char* name;
        uint32_t stored;
        uint32_t loaded;
    };
    // clang-format off
    const Case cases[] = {
        {"SyncBusMaster", 5, 1},
        {"SyncBusMaster", 0xFFFFFFFF, 1},
        {"KeepLastRate", 0, 0},
        {"csrc0_csrcSynced", 5, 1},
        {"csrc5_csrcSynced", 0, 0},
        {"IgnoreHwErrors", 0xFFFFFFFF, 1},
        {"DmaLoopback", 2, 1},
        {"WcTerm", 0, 0},
        {"WcoVsync", 0x80000000, 1},
        {"ClockMode", 9, 9},
        {"cnd0_PrefCsrc", 17, 17},
        {"SampleFormat", 7, 7},
        {"SpiClkDiv", 0, 0},
        {"DmaNumBlocks", 0xFFFFFFFF, 0xFFFFFFFF},
        {"WcoVsyncFreq", 3, 3},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " stored as " + std::to_string(c.stored));
        BuiltCard built;
        sim::RegSetDword(built.fx.KeyPath(), c.name, c.stored);
        const TCardConfig* record = built.Build();
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(FieldAt(*record, ValueNamed(c.name).offset), c.loaded);
        // Clears this case's value, so the next case starts with nothing but its own.
        sim::RegReset();
    }
}

TEST_F(CardSettings, SavedRecordLoadsBackUnchanged) {
    BuiltCard built;
    const std::string& key = built.fx.KeyPath();
    StoreEveryValue(key);
    // Has to be a copy: the second Build refills the same table slot, and a pointer would compare
    // the record with itself.
    const TCardConfig loaded = *built.Build();
    // Overwrite what a save must write, so a value it misses shows.
    for (const RegistryValue& value : kValues)
        if (!value.read_only) sim::RegSetDword(key, value.name, 0x5A5A5A5A);

    // The read-only values kept their stored numbers above because a save does not restore them;
    // overwriting them too would make the reload differ.
    built.fx.MarkStarted();
    // Applying first also brings WcoVsync and WcoVsyncFreq into the card, which is where the save
    // takes them from.
    CardSettings_Apply(&built.fx.card, &loaded);  // a started card stores what it applies
    const TCardConfig* reloaded = built.Build();

    ASSERT_NE(reloaded, nullptr);
    EXPECT_EQ(Differences(loaded, *reloaded), "");
}

TEST_F(CardSettings, SaveWritesInItsOrderAndNeverTheServiceSwitches) {
    BuiltCard built;
    const TCardConfig* record = built.Build();
    ASSERT_NE(record, nullptr);
    built.fx.MarkStarted();

    // Logging starts after Build, so the list holds the writes of the save alone.
    sim::RegStartWriteLog();
    CardSettings_Save(&built.fx.card, record);
    std::vector<std::string> written;
    for (const std::string& entry : sim::RegStopWriteLog()) written.push_back(ValueNameOf(entry));

    // Comparing the full list catches a missing, repeated or unexpected name as well as a changed
    // order.
    EXPECT_EQ(written, kWriteOrder);
    for (const RegistryValue& value : kValues) {
        if (!value.read_only) continue;
        SCOPED_TRACE(value.name);
        EXPECT_EQ(sim::RegGetDword(built.fx.KeyPath(), value.name), std::nullopt);
    }
}

TEST_F(CardSettings, WcoVsyncIsSavedFromTheCardState) {
    BuiltCard built;
    TCardConfig record = *built.Build();
    // Record and card disagree on purpose, 0 and 24999 against 1 and 12499, so the stored numbers
    // tell which of the two the save used.
    record.hdwOpt.WcoVsync = 0;
    record.hdwOpt.WcoVsyncFreq = 24999;
    built.fx.card.WcoVsync = 1;  // as card properties leave it
    built.fx.card.WcoVsyncFreq = 12499;
    built.fx.MarkStarted();

    CardSettings_Save(&built.fx.card, &record);

    EXPECT_EQ(sim::RegGetDword(built.fx.KeyPath(), "WcoVsync"), 1u);
    EXPECT_EQ(sim::RegGetDword(built.fx.KeyPath(), "WcoVsyncFreq"), 12499u);
}

// Storing needs both Started and ic_Ok. Applying needs neither, so the card must take the new
// SpiClkDiv in every case.
TEST_F(CardSettings, OnlyAStartedCardWithoutErrorStoresItsRecord) {
    struct Case {
        const char* label;
        bool started;
        LONG init_code;
        bool stored;
    };
    // clang-format off
    const Case cases[] = {
        {"not started", false, ic_Ok, false},
        {"started, firmware warning", true, ic_FirmwareUpdate, false},
        {"started, interrupts lost", true, ic_IrqLost, false},
        {"started", true, ic_Ok, true},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        BuiltCard built;
        TCardConfig record = *built.Build();
        record.SyncBusMaster = 1;
        record.SpiClkDiv = 7;
        built.fx.card.Started = c.started;
        built.fx.card.InitCode = c.init_code;

        CardSettings_Apply(&built.fx.card, &record);
        EXPECT_EQ(built.fx.card.SpiClkDiv, 7u) << "not applied";
        EXPECT_EQ(sim::RegGetDword(built.fx.KeyPath(), "SyncBusMaster").has_value(), c.stored);

        // Removes what Apply may have stored, so the count below comes from the direct Save alone:
        // 35 values or none.
        sim::RegReset();
        sim::RegCreateKey(built.fx.KeyPath());
        CardSettings_Save(&built.fx.card, &record);
        EXPECT_EQ(sim::RegValueNames(built.fx.KeyPath()).size(), c.stored ? kWriteOrder.size() : 0u);
        sim::RegReset();
    }
}

// The count is the smallest of the setting, the group's pairs and, on major version 5, 16. With
// 100 asked and 32 pairs that gives 32, or 16 on version 5. Without a stereo group it is 0.
TEST_F(CardSettings, EffectiveWdmDeviceCount) {
    struct Case {
        const char* label;
        uint32_t max_wdm_devs;
        ULONG pairs;
        bool has_group;
        ULONG os_major;
        ULONG expected;
    };
    // clang-format off
    const Case cases[] = {
        {"limited by the pairs", 100, 32, true, 10, 32},
        {"major version 5", 100, 32, true, 5, 16},
        {"major version 5, fewer asked", 8, 32, true, 5, 8},
        {"limited by the setting", 10, 32, true, 6, 10},
        {"no limit", 0x7FFFFFFF, 64, true, 10, 64},
        {"zero asked", 0, 64, true, 10, 0},
        {"no stereo group", 100, 32, false, 10, 0},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        BuiltCard built({.pairs = c.pairs, .os_major = c.os_major});
        if (!c.has_group) built.fx.card.StereoGroup = nullptr;
        TCardConfig record = *built.Build();
        record.MaxWdmDevs = c.max_wdm_devs;

        CardSettings_Apply(&built.fx.card, &record);

        EXPECT_EQ(built.fx.card.WdmDeviceCount, c.expected);
        EXPECT_EQ(built.fx.card.WdmResolution, 16u);
        EXPECT_EQ(built.fx.card.WdmRate, 44100u);
    }
}

// An accepted format replaces the one in both groups. A number that is neither PCM nor float, such
// as 2 or -1, leaves the earlier format in place, and float does not get through on a card flagged
// HwFlagNoFloat.
TEST_F(CardSettings, SampleFormatReachesBothGroupsOnlyWhereUsable) {
    struct Case {
        const char* label;
        uint32_t hw_flags;
        int32_t format;
        TSampleFormat before;
        TSampleFormat expected;
    };
    // clang-format off
    const Case cases[] = {
        {"float on a float card", 0, _sf_Float, _sf_PCM, _sf_Float},
        {"float on a card without float", HwFlagNoFloat, _sf_Float, _sf_PCM, _sf_PCM},
        {"PCM on a card without float", HwFlagNoFloat, _sf_PCM, _sf_Float, _sf_PCM},
        {"PCM", 0, _sf_PCM, _sf_Float, _sf_PCM},
        {"unknown format", 0, 2, _sf_Float, _sf_Float},
        {"negative format", 0, -1, _sf_PCM, _sf_PCM},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        BuiltCard built;
        // Set before Build, since the load copies the product data into the record.
        built.fx.product.HwFlags = c.hw_flags;
        built.fx.card.MultiGroup = &built.fx.multi;
        built.fx.stereo.SampleFormat = c.before;
        built.fx.multi.SampleFormat = c.before;
        TCardConfig record = *built.Build();
        record.hdwOpt.Sampleformat = static_cast<TSampleFormat>(c.format);

        CardSettings_Apply(&built.fx.card, &record);

        EXPECT_EQ(built.fx.stereo.SampleFormat, c.expected);
        EXPECT_EQ(built.fx.multi.SampleFormat, c.expected);
    }
}

TEST_F(CardSettings, ApplyCarriesTheRecordIntoTheCardAndItsClockSources) {
    BuiltCard built;
    TCardConfig record = *built.Build();
    record.IgnoreHwErrors = 1;
    record.PciCfg.AcceptAnyRevId = 1;
    record.PciCfg.ForceFwUpload = 1;
    record.PciCfg.DmaLoopback = 1;
    record.PciCfg.DmaMaxChannels = 64;
    record.SpiClkDiv = 3;
    record.hdwOpt.WcTerm = 0;
    record.hdwOpt.WcMode = _wcmWCx4;
    record.hdwOpt.WcoVsync = 1;
    record.hdwOpt.WcoVsyncFreq = 6249;
    record.PCIeBufSize = 2;
    record.hdwOpt.MadiCfg = {{_mcr_INT}, {{2, 2}, {1, 2}}};
    // Starts at 1 so that the record's WcTerm of 0 is seen to arrive; a zero already there would
    // prove nothing.
    built.fx.sources[ClockWordClock].Detail[DetailWcTerm] = 1;

    CardSettings_Apply(&built.fx.card, &record);

    const CardObject& card = built.fx.card;
    EXPECT_EQ(card.IgnoreHwErrors, 1);
    EXPECT_EQ(card.AcceptAnyRevId, 1);
    EXPECT_EQ(card.ForceFwUpload, 1);
    EXPECT_EQ(card.DmaLoopback, 1);
    EXPECT_EQ(card.DmaMaxChannels, 64u);
    EXPECT_EQ(card.SpiClkDiv, 3u);
    EXPECT_EQ(card.WcoVsync, 1);
    EXPECT_EQ(card.WcoVsyncFreq, 6249u);
    EXPECT_EQ(card.PCIeBufSize, 2u);
    EXPECT_EQ(std::memcmp(&card.MadiCfg, &record.hdwOpt.MadiCfg, sizeof(TMadiCfg)), 0);
    EXPECT_EQ(built.fx.sources[ClockWordClock].Detail[DetailWcTerm], 0u);
    EXPECT_EQ(built.fx.sources[ClockWordClock].Detail[DetailWcMode], ULONG(_wcmWCx4));
    for (ULONG id = 0; id < ULONG(kClockSourceCount); ++id) {
        SCOPED_TRACE("clock source " + std::to_string(id));
        // Just the two MADI sources are expected to follow the default; every other source must
        // read 0.
        EXPECT_EQ(built.fx.sources[id].FollowsDefault, id == ClockMadi1 || id == ClockMadi2 ? 1u : 0u);
    }
}

// A card object is given its record while it is still being made, and is
// saved while it is being released: every object may still be missing.
TEST_F(CardSettings, PartlyBuiltCardIsHandled) {
    struct Case {
        const char* label;
        void (*strip)(CardFixture& fx);
    };
    // clang-format off
    const Case cases[] = {
        {"no clock sources",
         [](CardFixture& fx) { std::fill(std::begin(fx.card.ClockSources), std::end(fx.card.ClockSources), nullptr); }},
        {"no stream groups", [](CardFixture& fx) { fx.card.StereoGroup = fx.card.MultiGroup = nullptr; }},
        {"no product record", [](CardFixture& fx) { fx.card.ProductInfo = nullptr; }},
        {"no card instance", [](CardFixture& fx) { fx.card.Instance = nullptr; }},
        {"no driver globals", [](CardFixture&) { g_DriverGlobals = nullptr; }},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        BuiltCard built;
        // Differs from the default of 48000, so the loaded rate shows whether the load reached the
        // key.
        sim::RegSetDword(built.fx.KeyPath(), "DefaultRate", 96000);
        c.strip(built.fx);
        built.fx.MarkStarted();

        // Called directly because Build would pass the fixture's product; here the product
        // argument is null in every case.
        TCardConfig* record = CardSettingsBuild(&built.fx.card, nullptr);
        ASSERT_NE(record, nullptr);
        record->hdwOpt.Sampleformat = _sf_Float;
        CardSettings_Apply(&built.fx.card, record);
        CardSettings_Save(&built.fx.card, record);

        // Without the card instance the stored value is not found and DefaultRate stays 48000. The
        // other missing objects do not keep the load from reading 96000.
        const bool keyed = built.fx.card.Instance != nullptr;
        EXPECT_EQ(record->DefaultRate, keyed ? 96000u : 48000u);
        EXPECT_EQ(built.fx.card.WdmRate, 44100u);
    }
}

TEST_F(CardSettings, NameThatCannotBeBuiltKeepsTheDefault) {
    BuiltCard built;
    sim::RegSetDword(built.fx.KeyPath(), "MultiChn0_First", 5);
    sim::RegSetDword(built.fx.KeyPath(), "csrc1_csrcSynced", 0);
    sim::PoolFaultScope faults;
    // Armed after the values are stored, so the failure hits the load. It costs one value only:
    // First stays 48 although 5 is stored, while csrc1_csrcSynced still loads its 0 over a default
    // of 1.
    sim::PoolFailTag(sim::Tag("str4"));  // the first built name of the read order: "MultiChn0_First"

    const TCardConfig* record = built.Build();

    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->MultiChnCfg[0].First, 48u);
    EXPECT_EQ(record->ClkSrcCfg[1].Synced, 0);
}

TEST_F(CardSettings, CardNumberBeyondTheTableIsRefused) {
    EXPECT_EQ(CardSettingsEntry(7), &CardSettingsTable[7]);
    // 8 is the first number past the last slot. 0x80000000 and 0xFFFFFFFF would be negative in a
    // signed comparison and slip under an upper limit.
    for (ULONG number : {8u, 9u, 0x80000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(number);
        EXPECT_EQ(CardSettingsEntry(number), nullptr);
    }

    BuiltCard built({.card_number = 8});
    // A snapshot of all slots, so a refused card that still wrote into another card's record is
    // caught.
    std::vector<uint8_t> table_before(sizeof(CardSettingsTable));
    std::memcpy(table_before.data(), CardSettingsTable, sizeof(CardSettingsTable));

    EXPECT_EQ(built.Build(), nullptr);
    EXPECT_EQ(std::memcmp(table_before.data(), CardSettingsTable, sizeof(CardSettingsTable)), 0);
}

// A name is the prefix, the index in decimal, an underscore and the item; index 42 checks that
// more than one digit works.
TEST_F(CardSettings, IndexedValueNames) {
    struct Case {
        const char16_t* prefix;
        ULONG index;
        const char16_t* item;
        std::u16string expected;
    };
    // clang-format off
    const Case cases[] = {
        {u"csrc", 0, u"csrcSynced", u"csrc0_csrcSynced"},
        {u"csrc", 5, u"csrcSynced", u"csrc5_csrcSynced"},
        {u"cnd", 0, u"PrefCsrc", u"cnd0_PrefCsrc"},
        {u"cnt", 0, u"StartStopMode", u"cnt0_StartStopMode"},
        {u"cnd", 42, u"ClockSwitchMode", u"cnd42_ClockSwitchMode"},
    };
    // clang-format on
    for (const Case& c : cases) {
        std::string label(c.expected.begin(), c.expected.end());
        SCOPED_TRACE(label);
        UNICODE_STRING name = {};
        ASSERT_EQ(BuildIndexedValueName(c.prefix, c.index, c.item, &name), STATUS_SUCCESS);
        // Length counts bytes without the terminator: "csrc0_csrcSynced" has 16 characters, so
        // Length is 32 and the closing zero sits at Buffer[16].
        const std::u16string built(name.Buffer, name.Length / sizeof(char16_t));
        EXPECT_EQ(std::string(built.begin(), built.end()), label);
        EXPECT_EQ(name.Buffer[name.Length / sizeof(char16_t)], u'\0');
        // The caller owns the buffer of a built name and has to free it.
        OsStringFree(&name);
    }
}

}  // namespace
