// The registry and its INI face, as the registry export shows them.
#include <gtest/gtest.h>

#include "vcl/registry.h"
#include "vcl_fixture.h"

namespace {

using VclRegistry = vcltest::UserProcess;
// The sim:: helpers take the root key as part of the path, while TRegistryIniFile gets it as an
// argument or goes without, so this path and the ones given to the ini objects must name the same
// branch.
constexpr const char* kBranch = "HKEY_CURRENT_USER\\software\\quobix\\Nixora K4";

TEST_F(VclRegistry, TheIniFaceStoresSectionsAsKeysAndEntriesAsValues) {
    {
        // The inner scope destroys this writer before the checks, so what they find is in the
        // registry itself and not in the object.
        TRegistryIniFile ini(HKEY_CURRENT_USER, "software\\quobix\\Nixora K4");
        ini.WriteString("General", "Title", "x");
        ini.WriteInteger("General", "MaxWndClsInstances", 3);
        ini.WriteBool("General", "bReOpenWindows", true);
        ini.WriteFloat("General\\Fader", "Gain", -1.5);
        ini.WriteInt64("General", "Big", int64_t(1) << 40);
    }
    EXPECT_EQ(sim::RegGetString(std::string(kBranch) + "\\General", "Title"), "x");
    EXPECT_EQ(sim::RegGetDword(std::string(kBranch) + "\\General", "MaxWndClsInstances"), 3u);
    // A bool is stored as the text "1", unlike the integer above, which becomes a DWORD.
    EXPECT_EQ(sim::RegGetString(std::string(kBranch) + "\\General", "bReOpenWindows"), "1");
    EXPECT_EQ(sim::RegGet(std::string(kBranch) + "\\General\\Fader", "Gain")->type, uint32_t(REG_BINARY));
    // 2^40 does not fit a 32-bit DWORD; it is stored as decimal text.
    EXPECT_EQ(sim::RegGetString(std::string(kBranch) + "\\General", "Big"), "1099511627776");

    // Built without a root key, the object still finds what was written under HKEY_CURRENT_USER.
    TRegistryIniFile ini("software\\quobix\\Nixora K4");
    EXPECT_EQ(ini.ReadInteger("general", "maxwndclsinstances", 0), 3);
    EXPECT_TRUE(ini.ReadBool("General", "bReOpenWindows", false));
    EXPECT_EQ(ini.ReadFloat("General\\Fader", "Gain", 0), -1.5);
    EXPECT_EQ(ini.ReadInt64("General", "Big", 0), int64_t(1) << 40);
    EXPECT_EQ(ini.ReadString("Missing", "x", "d"), "d");
    EXPECT_EQ(ini.ReadInteger("General", "Missing", 9), 9);
    EXPECT_FALSE(sim::RegKeyExists(std::string(kBranch) + "\\Missing"));  // reading creates nothing
    // A default covers a missing entry only: a DWORD read as a string throws.
    EXPECT_THROW(ini.ReadString("General", "MaxWndClsInstances", ""), ERegistryException);
}

TEST_F(VclRegistry, AnIntegerBesideAnExistingTextStaysText) {
    sim::RegSetString(std::string(kBranch) + "\\General", "Count", "7");
    TRegistryIniFile ini("software\\quobix\\Nixora K4");
    EXPECT_EQ(ini.ReadInteger("General", "Count", 0), 7);
    // The type already stored decides: a new entry would become a DWORD, but "7" is text, so 8 is
    // written as "8".
    ini.WriteInteger("General", "Count", 8);
    EXPECT_EQ(sim::RegGetString(std::string(kBranch) + "\\General", "Count"), "8");
    sim::RegSetString(std::string(kBranch) + "\\General", "Bad", "x");
    // Text that is no number yields the default, without an exception.
    EXPECT_EQ(ini.ReadInteger("General", "Bad", 5), 5);
}

TEST_F(VclRegistry, ErasingASectionTakesEverythingBelowIt) {
    TRegistryIniFile ini("software\\quobix\\Nixora K4");
    ini.WriteString("General\\OpenWindows", "Status#1", "1");
    ini.WriteString("General\\OpenWindows\\Deeper\\Still", "x", "1");
    ini.WriteString("General", "kept", "1");
    TStringList values;
    ini.ReadSectionValues("General\\OpenWindows", values);
    // Only the section's own values are listed, not the one under Deeper\Still.
    EXPECT_EQ(values.Text(), "Status#1=1\r\n");
    TStringList sections;
    ini.ReadSections(sections);
    // Only keys directly below the branch count as sections, so General\OpenWindows is absent.
    EXPECT_EQ(sections.Text(), "General\r\n");
    ini.EraseSection("General\\OpenWindows");
    EXPECT_FALSE(sim::RegKeyExists(std::string(kBranch) + "\\General\\OpenWindows"));
    EXPECT_EQ(sim::RegGetString(std::string(kBranch) + "\\General", "kept"), "1");
    EXPECT_TRUE(ini.ValueExists("General", "kept"));
    ini.DeleteKey("General", "kept");
    EXPECT_FALSE(ini.ValueExists("General", "kept"));
    // Deleting its last value leaves the key General in place.
    EXPECT_TRUE(ini.RegIniFile().KeyExists("General"));
    EXPECT_FALSE(ini.RegIniFile().KeyExists("General\\OpenWindows"));
}

}  // namespace
