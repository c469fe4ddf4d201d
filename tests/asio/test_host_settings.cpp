// The ASIO driver's per-host settings in the current user's registry: key
// naming, the settings block, the bounded words, aliases and validation
// against a device list.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/process.h"
#include "control/registry.h"

#include "host_settings.h"

namespace {

constexpr char kDisplayName[] = "Nixora K4 ASIO";
constexpr char kHostPath[] = "C:\\Program Files\\Studio\\studio.exe";
constexpr char kOtherHostPath[] = "C:\\Tools\\rec.exe";

// Lays ids out as the registry holds them, four bytes each in memory order: 0x1001 becomes 01 10
// 00 00. An empty vector may have a null data pointer, which memcpy must not be given, so the copy
// is skipped.
std::vector<uint8_t> IdBytes(const std::vector<uint32_t>& ids) {
    std::vector<uint8_t> bytes(ids.size() * 4);
    if (!ids.empty()) std::memcpy(bytes.data(), ids.data(), bytes.size());
    return bytes;
}

// FreeSettings takes the address of a pointer, here the operator's own copy. unique_ptr does not
// call its deleter for null, so a null result from ReadSettings can go straight into a Block.
struct BlockDeleter {
    void operator()(AsioHostSettings* block) const { FreeSettings(&block); }
};
using Block = std::unique_ptr<AsioHostSettings, BlockDeleter>;

// The block is allocated for exactly as many ids as are given, so the loop must not write beyond
// ids.size(). EmuAsioFormat18 is left as AllocSettings set it.
Block MakeBlock(int32_t priority, uint32_t buffer_size, const std::vector<uint32_t>& ids) {
    Block block(AllocSettings(uint32_t(ids.size())));
    block->Priority = priority;
    block->BufferSize = buffer_size;
    block->DeviceCount = uint32_t(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) SettingsDeviceIds(block.get())[i] = ids[i];
    return block;
}

// The simulated registry outlives a single test, so it is reset on both sides. name_ is only a
// string: no key exists until a test writes one, and several tests depend on that.
class HostSettings : public ::testing::Test {
protected:
    void SetUp() override {
        sim::RegReset();
        process_ = sim::CreateProcess("studio.exe");
        scope_ = std::make_unique<sim::ProcessScope>(process_);
        name_ = BuildSettingsKeyName(kDisplayName, kHostPath);
    }
    void TearDown() override {
        scope_.reset();
        sim::EndProcess(process_);
        sim::RegReset();
    }
    // Joins the parts without a separator, so AsioHostSettingsKey has to end in its own backslash.
    static std::string ControlPath(const std::string& name) {
        return std::string("HKCU\\") + AsioHostSettingsKey + name;
    }
    void SetDword(const char* value, uint32_t data) { sim::RegSetDword(ControlPath(name_), value, data); }

    PEPROCESS process_ = nullptr;
    std::unique_ptr<sim::ProcessScope> scope_;
    std::string name_;
};

TEST_F(HostSettings, KeyNameIsDisplayNameThenPathWithForwardSlashes) {
    // Backslashes in the path are replaced one for one, and doubled ones are not collapsed, so the
    // whole path fits in one key level. If either part is empty the name is empty, which the other
    // functions treat as no key.
    struct Case {
        std::string display, path, expected;
    } cases[] = {
        {kDisplayName, kHostPath, "Nixora K4 ASIO\\C:/Program Files/Studio/studio.exe"},
        {"K4", "C:\\a\\\\b.exe", "K4\\C:/a//b.exe"},
        {"", kHostPath, ""},
        {kDisplayName, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display + " | " + c.path);
        EXPECT_EQ(BuildSettingsKeyName(c.display, c.path), c.expected);
    }
    // The host's own executable: one key level below the display name.
    const std::string own = BuildSettingsKeyName(kDisplayName);
    // sizeof counts the terminating null, so it is 15 for the 14 characters of the display name:
    // exactly the name plus its backslash. A longer result therefore has a path part, and the
    // search from index 15 looks for a further key level inside it.
    ASSERT_GT(own.size(), sizeof kDisplayName) << own;
    EXPECT_EQ(own.substr(0, sizeof kDisplayName), std::string(kDisplayName) + "\\");
    EXPECT_EQ(own.find('\\', sizeof kDisplayName), std::string::npos) << own;
}

TEST_F(HostSettings, PreferredSampleRateOutsideItsBoundsReadsAsDefault) {
    // Both bounds are inclusive, 4000 and 192000. A rate outside them is replaced by 44100 and not
    // moved to the nearer bound: 192001 reads as 44100.
    struct Case {
        std::optional<uint32_t> stored;
        uint32_t expected;
    } cases[] = {
        {std::nullopt, 44100}, {3999, 44100},   {4000, 4000}, {48000, 48000},
        {192000, 192000},      {192001, 44100}, {0, 44100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored ? std::to_string(*c.stored) : "missing");
        sim::RegDeleteTree(ControlPath(name_));
        if (c.stored) {
            // The writer accepts rates that are out of bounds and reports success; the limits
            // apply on reading.
            ASSERT_EQ(WritePrefSampleRate(name_, *c.stored), 1);
        }
        EXPECT_EQ(ReadPrefSampleRate(name_), c.expected);
    }
}

TEST_F(HostSettings, DwordWordsReadTheirDefaultsWhenMissingOrBad) {
    // The two words treat odd values differently. The selection mode accepts only 0 and 1 and
    // turns anything else into 0, while the clock source returns what was stored. All ones is -1
    // as a signed word, the same as the default for a missing one.
    struct Case {
        const char* label;
        std::optional<uint32_t> stored;
        uint32_t dev_sel_mode;
        int32_t clock_source;
    } cases[] = {
        {"missing", std::nullopt, 0, -1}, {"zero", 0, 0, 0}, {"one", 1, 1, 1}, {"two", 2, 0, 2},
        {"all ones", 0xFFFFFFFF, 0, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        sim::RegDeleteTree(ControlPath(name_));
        if (c.stored) {
            ASSERT_EQ(WriteDevSelMode(name_, *c.stored), 1);
            ASSERT_EQ(WritePrefClockSource(name_, int32_t(*c.stored)), 1);
        }
        EXPECT_EQ(ReadDevSelMode(name_), c.dev_sel_mode);
        EXPECT_EQ(ReadPrefClockSource(name_), c.clock_source);
    }
    // A word of the wrong size is not a word.
    sim::RegSet(ControlPath(name_), "PrefSRate", {REG_BINARY, {0x80, 0xBB}});
    // Taken as a little-endian number the two bytes are 0xBB80, or 48000, a rate within bounds.
    // Only a check of the value's type or size can lead to 44100 here.
    EXPECT_EQ(ReadPrefSampleRate(name_), 44100u);
}

TEST_F(HostSettings, DevListShapeDecidesWhetherThereIsABlock) {
    // A block needs a binary DevList whose length is a multiple of four: 8 bytes give two ids and
    // 6 bytes give no block. An empty list still gives a block with no ids, unlike a missing one.
    struct Case {
        const char* label;
        std::optional<sim::RegValue> dev_list;
        bool block;
        std::vector<uint32_t> ids;
    } cases[] = {
        {"missing", std::nullopt, false, {}},
        {"6 bytes", sim::RegValue{REG_BINARY, {1, 0, 0, 0, 2, 0}}, false, {}},
        {"8 bytes", sim::RegValue{REG_BINARY, IdBytes({0x1001, 0x2002})}, true, {0x1001, 0x2002}},
        {"empty", sim::RegValue{REG_BINARY, {}}, true, {}},
        {"not binary", sim::RegValue{REG_DWORD, IdBytes({0x1001})}, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        sim::RegDeleteTree(ControlPath(name_));
        // The key exists in every row, so the missing row tests an absent value and not an absent
        // key.
        sim::RegCreateKey(ControlPath(name_));
        if (c.dev_list) sim::RegSet(ControlPath(name_), "DevList", *c.dev_list);
        Block block(ReadSettings(name_));
        ASSERT_EQ(block != nullptr, c.block);
        if (!block) continue;
        // Has to stop the test on a mismatch, because the next check reads that many ids from
        // behind the block's header.
        ASSERT_EQ(block->DeviceCount, c.ids.size());
        EXPECT_EQ(std::vector<uint32_t>(SettingsDeviceIds(block.get()), SettingsDeviceIds(block.get()) + c.ids.size()),
                  c.ids);
        // Words not stored keep the block's defaults.
        EXPECT_EQ(block->BufferSize, 0u);
        EXPECT_EQ(block->Priority, -1);
        EXPECT_EQ(block->EmuAsioFormat18, 0u);
    }
}

TEST_F(HostSettings, BlockWrittenInOrderAndReadBack) {
    Block written = MakeBlock(12, 256, {0x10, 0x11, 0x8000});
    // Written before the log starts, so the three logged writes all come from WriteSettings. That
    // function does not store this word, and the 1 read back below comes from here.
    ASSERT_EQ(WriteEmuAsioFormat18(name_, 1), 1);
    sim::RegStartWriteLog();
    ASSERT_EQ(WriteSettings(name_, written.get()), 1);
    const std::vector<std::string> log = sim::RegStopWriteLog();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_NE(log[0].find("\\Priority"), std::string::npos) << log[0];
    EXPECT_NE(log[1].find("\\BufferSize"), std::string::npos) << log[1];
    // ReadSettings returns no block without DevList. As it is written last, a first save that
    // stops earlier reads as no settings at all and not as a partial block.
    EXPECT_NE(log[2].find("\\DevList"), std::string::npos) << log[2];

    const auto dev_list = sim::RegGet(ControlPath(name_), "DevList");
    ASSERT_TRUE(dev_list);
    EXPECT_EQ(dev_list->type, uint32_t(REG_BINARY));
    EXPECT_EQ(dev_list->data, IdBytes({0x10, 0x11, 0x8000}));

    Block read(ReadSettings(name_));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->Priority, 12);
    EXPECT_EQ(read->BufferSize, 256u);
    EXPECT_EQ(read->EmuAsioFormat18, 1u);
    ASSERT_EQ(read->DeviceCount, 3u);
    // Three ids of four bytes make the 12 compared.
    EXPECT_EQ(std::memcmp(SettingsDeviceIds(read.get()), SettingsDeviceIds(written.get()), 12), 0);
}

TEST_F(HostSettings, TwoHostsUnderOneDisplayNameKeepSeparateSettings) {
    const std::string other = BuildSettingsKeyName(kDisplayName, kOtherHostPath);
    ASSERT_NE(other, name_);
    Block first = MakeBlock(3, 64, {0x1});
    Block second = MakeBlock(20, 1024, {0x2, 0x3});
    ASSERT_EQ(WriteSettings(name_, first.get()), 1);
    ASSERT_EQ(WriteSettings(other, second.get()), 1);
    ASSERT_EQ(WritePrefSampleRate(name_, 96000), 1);
    ASSERT_EQ(WritePrefSampleRate(other, 48000), 1);

    Block read_first(ReadSettings(name_));
    Block read_second(ReadSettings(other));
    ASSERT_TRUE(read_first && read_second);
    EXPECT_EQ(read_first->Priority, 3);
    EXPECT_EQ(read_first->DeviceCount, 1u);
    EXPECT_EQ(read_second->Priority, 20);
    EXPECT_EQ(read_second->DeviceCount, 2u);
    EXPECT_EQ(ReadPrefSampleRate(name_), 96000u);
    EXPECT_EQ(ReadPrefSampleRate(other), 48000u);
    // Each host path is a single key level, so two hosts appear as exactly two subkeys of the
    // display name.
    EXPECT_EQ(sim::RegSubkeyNames(std::string("HKCU\\") + AsioHostSettingsKey + kDisplayName).size(), 2u);
}

// A device list as the kernel maps it: header, inputs, then outputs, the
// header's addresses pointing at the entries.
class DeviceList {
public:
    // Everything sits in one buffer, with the entries directly behind the header. The header
    // stores absolute addresses into that buffer, so a copied DeviceList would still point at the
    // original's entries.
    DeviceList(const std::vector<uint32_t>& inputs, const std::vector<uint32_t>& outputs)
        : memory_(sizeof(AsioDeviceList) + sizeof(AsioDeviceEntry) * (inputs.size() + outputs.size())) {
        auto* header = reinterpret_cast<AsioDeviceList*>(memory_.data());
        auto* entries = reinterpret_cast<AsioDeviceEntry*>(header + 1);
        header->InputCount = uint32_t(inputs.size());
        header->OutputCount = uint32_t(outputs.size());
        header->Inputs = uintptr_t(entries);
        // Outputs begin right after the last input. With no outputs this address is the end of the
        // buffer, and the zero count keeps it from being read.
        header->Outputs = uintptr_t(entries + inputs.size());
        // The first field is 0 for inputs and 1 for outputs; the second is the id that validation
        // looks for.
        for (size_t i = 0; i < inputs.size(); ++i) entries[i] = {0, inputs[i], 0, 2, 0, "in"};
        for (size_t i = 0; i < outputs.size(); ++i) entries[inputs.size() + i] = {1, outputs[i], 0, 2, 0, "out"};
    }
    const AsioDeviceList* get() const { return reinterpret_cast<const AsioDeviceList*>(memory_.data()); }

private:
    std::vector<uint8_t> memory_;
};

TEST_F(HostSettings, ValidationChecksIdsAgainstInputsThenOutputs) {
    const DeviceList list({0x100, 0x101}, {0x200, 0x201});
    // Every id must be found, in either direction's entries and in any order; one unknown id fails
    // the block wherever it stands. An empty id list, a missing device list or a null block also
    // gives 0.
    struct Case {
        const char* label;
        std::vector<uint32_t> ids;
        bool with_list;
        int expected;
    } cases[] = {
        {"inputs", {0x100, 0x101}, true, 1},
        {"outputs", {0x201, 0x200}, true, 1},
        {"mixed", {0x200, 0x100}, true, 1},
        {"unknown id last", {0x100, 0x300}, true, 0},
        {"unknown id first", {0x300, 0x100}, true, 0},
        {"no ids", {}, true, 0},
        {"no list", {0x100}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Block block = MakeBlock(4, 1, c.ids);
        EXPECT_EQ(ValidateSettings(block.get(), c.with_list ? list.get() : nullptr), c.expected);
    }
    EXPECT_EQ(ValidateSettings(nullptr, list.get()), 0);
}

TEST_F(HostSettings, ValidationBoundsPriority) {
    const DeviceList list({0x100}, {});
    // Priorities from 0 to 31 are kept and everything else becomes 31, negative values included.
    // ReadSettings supplies -1 when no priority is stored, so that default also ends up as 31.
    struct Case {
        int32_t stored;
        int32_t used;
    } cases[] = {{0, 0}, {31, 31}, {32, 31}, {40, 31}, {-1, 31}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        Block block = MakeBlock(c.stored, 1, {0x100});
        ASSERT_EQ(WriteSettings(name_, block.get()), 1);
        Block read(ReadSettings(name_));
        ASSERT_TRUE(read);
        // Validation corrects the priority in the caller's block, so the value to use is the one
        // read after this call.
        EXPECT_EQ(ValidateSettings(read.get(), list.get()), 1);
        EXPECT_EQ(read->Priority, c.used);
        // Bounded even when the ids do not validate.
        Block empty = MakeBlock(c.stored, 1, {});
        EXPECT_EQ(ValidateSettings(empty.get(), list.get()), 0);
        EXPECT_EQ(empty->Priority, c.used);
    }
}

TEST_F(HostSettings, AliasesAreNamedByHexIdAndCutTo31Characters) {
    // Names are lowercase hex without prefix or padding: 0x00F0 gives f0, and zero still gives one
    // digit.
    struct NameCase {
        uint32_t id;
        const char* value_name;
    } names[] = {{0x0, "0"}, {0x1A2B, "1a2b"}, {0x00F0, "f0"}, {0xABCDEF01, "abcdef01"}};
    for (const auto& c : names) {
        SCOPED_TRACE(c.value_name);
        EXPECT_EQ(AliasValueName(c.id), c.value_name);
    }

    const std::string long_alias(40, 'x');
    // An alias can arrive through the writer or directly in the registry, because both sides cut
    // to 31 characters. The stored row bypasses the writer and so shows the reader's own cut from
    // 40 to 31.
    struct Case {
        const char* label;
        std::optional<std::string> written;  // through WriteDeviceAlias
        std::optional<std::string> stored;   // straight into the registry
        std::string expected;
    } cases[] = {
        {"none", std::nullopt, std::nullopt, "MADI 1/2"},
        {"short", std::string("Drums"), std::nullopt, "Drums"},
        {"31", std::string(31, 'y'), std::nullopt, std::string(31, 'y')},
        {"written long", long_alias, std::nullopt, std::string(31, 'x')},
        {"stored long", std::nullopt, long_alias, std::string(31, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        sim::RegDeleteTree(ControlPath(name_));
        if (c.written) {
            ASSERT_EQ(WriteDeviceAlias(name_, 0x1A2B, *c.written), 1);
        }
        // 1a2b is the value name that AliasValueName gives for the id 0x1A2B used in the calls
        // around it.
        if (c.stored) sim::RegSetString(ControlPath(name_), "1a2b", *c.stored);
        if (c.written) {
            // Looks at the raw registry value, since the reader's cut would hide a writer that
            // stored too much.
            EXPECT_LE(sim::RegGetString(ControlPath(name_), "1a2b").value_or("").size(), 31u);
        }
        EXPECT_EQ(ReadDeviceAlias(name_, 0x1A2B, "MADI 1/2"), c.expected);
    }
}

TEST_F(HostSettings, KeyThatCannotBeOpenedLeavesDefaultsAndWritersFail) {
    // No key for an empty name; a host whose key was never written reads
    // defaults without creating it.
    struct Case {
        const char* label;
        std::string name;
        bool writable;
    } cases[] = {{"empty name", "", false}, {"never written", name_, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // With true as the second argument a missing key gives null and is not created. The check
        // after the readers confirms that none of them created it either.
        EXPECT_EQ(OpenSettingsKey(c.name, true), nullptr);
        EXPECT_EQ(ReadSettings(c.name), nullptr);
        EXPECT_EQ(ReadPrefSampleRate(c.name), 44100u);
        EXPECT_EQ(ReadPrefClockSource(c.name), -1);
        EXPECT_EQ(ReadDevSelMode(c.name), 0u);
        EXPECT_EQ(ReadDeviceAlias(c.name, 7, "own"), "own");
        EXPECT_FALSE(sim::RegKeyExists(ControlPath(name_)));
        // Nothing is written under the real host name, so the key stays absent. The writers are
        // tried only with the empty name, where each must return 0.
        if (c.writable) continue;
        Block block = MakeBlock(1, 1, {1});
        EXPECT_EQ(WriteSettings(c.name, block.get()), 0);
        EXPECT_EQ(WritePrefSampleRate(c.name, 48000), 0);
        EXPECT_EQ(WritePrefClockSource(c.name, 1), 0);
        EXPECT_EQ(WriteDevSelMode(c.name, 1), 0);
        EXPECT_EQ(WriteEmuAsioFormat18(c.name, 1), 0);
        EXPECT_EQ(WriteDeviceAlias(c.name, 7, "a"), 0);
    }
    // The name is usable here, so the failure comes from the null block alone.
    EXPECT_EQ(WriteSettings(name_, nullptr), 0);
}

}  // namespace
