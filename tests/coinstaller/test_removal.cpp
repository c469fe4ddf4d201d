// Removal of the package's registry entries and files.
#include <gtest/gtest.h>

#include "aclapi.h"
#include "removal_fixture.h"
#include "text.h"
#include "uinst.h"

namespace {

using namespace coinsttest;

// Plants registry keys and files in a simulated registry and drive, runs the removal and compares
// what is left. The tests of registry entries go through UninstallComponents, which works by the
// global CiWinVersion, so each sets that first; the file test calls RemoveDriverFiles directly and
// the last kind only builds ERemoveError. Where a test plays several rounds, the registry is reset
// before each one, because one removal would otherwise shape the next. Version 7 stands for the
// systems before Vista, where a card's device key goes too; from 8 on it stays.
constexpr const char* kPackageFiles[] = {"C:\\Windows\\SysWOW64\\nixorak4m.exe", "C:\\Windows\\System32\\nxk4ci.dll",
                                         "C:\\Windows\\System32\\drivers\\nixorak4.SYS", "C:\\Windows\\nixorak4m.exe"};
// Each of these lies in a folder that also holds a package file, so a removal that cleared whole
// folders or matched names loosely would be caught: nxk4usr.dll shares its first four letters with
// the package's nxk4ci.dll.
constexpr const char* kOtherFiles[] = {"C:\\Windows\\SysWOW64\\QBASIO9-32.dll",  // the ASIO driver stays
                                       "C:\\Windows\\System32\\nxk4usr.dll",     // so do the user-mode drivers
                                       "C:\\Windows\\System32\\drivers\\other.sys"};

class Removal : public CoinstTest {
protected:
    // Takes a half-open range, so arrays of different lengths can be passed as std::begin and
    // std::end; an empty range puts nothing.
    void PutFiles(const char* const* first, const char* const* last) const {
        for (; first != last; ++first) PutFile(*first);
    }
    // Each Windows version's round starts from an empty registry and drive
    // holding only other software's entries.
    void StartRound(uint8_t version) const {
        // Call this before planting anything for the round, since it wipes both the registry and
        // the Windows folder.
        coinst::CiWinVersion = version;
        sim::RegReset();
        // remove_all returns zero for a folder that does not exist, so the first round needs no
        // special case.
        std::filesystem::remove_all(root_ / "Windows");
        OtherSoftware();
    }
};

TEST_F(Removal, TheLastCardTakesThePackagesEntriesAndFilesAndLeavesEverythingElse) {
    for (uint8_t version : {7, 8}) {
        SCOPED_TRACE(int(version));
        StartRound(version);
        PutFiles(std::begin(kOtherFiles), std::end(kOtherFiles));
        // From Vista on Windows keeps the device keys below Enum\PCI.
        if (version >= 8) CardEnumKey(kCardA0);
        // Both snapshots are taken before any package entry exists. Equality afterwards therefore
        // shows two things at once: nothing of the package is left, and nothing else was lost.
        const std::string registry_after = sim::RegExportText();
        const auto files_after = DriveFiles(root_);
        // On version 7 the device key is planted after the snapshot, so the comparison demands
        // that it goes. On version 8 it is already part of the snapshot and must survive.
        if (version < 8) CardEnumKey(kCardA0);
        CardEntries(kCardA0, 0);
        PackageEntries();
        PutFiles(std::begin(kPackageFiles), std::end(kPackageFiles));

        // The second member tells whether other cards remain; false makes this the last card, so
        // the entries shared by the package go with it.
        const auto outcome = coinst::UninstallComponents({coinst::WideOf(kCardA0), false});
        EXPECT_EQ(outcome.error_code, 0);
        // A device key left in place is counted, not treated as a failure: error_code is 0 in both
        // rounds.
        EXPECT_EQ(outcome.enum_keys_kept, version >= 8 ? 1 : 0);
        EXPECT_EQ(sim::RegExportText(), registry_after);
        EXPECT_EQ(DriveFiles(root_), files_after);
        EXPECT_TRUE(outcome.files_not_deleted.empty());
    }
}

// Which part of an entry decides depends on its key. Under kDrivers32Path the data must be a
// package driver's whole file name and the value's name must start with wave or midi, so xwave,
// mixer and the .bak entry stay. Under kDescPath the value's name alone decides.
TEST_F(Removal, OnlyThePackagesLegacyDriverEntriesGo) {
    struct Case {
        const char* key;
        const char* name;
        const char* data;
        bool deleted;
    } cases[] = {
        {kDrivers32Path, "wave1", " nxk4usr.dll ", true},  // trimmed and case-folded
        {kDrivers32Path, "WAVE2", "NXK4USR.DLL", true},    // a second entry of the same driver
        {kDrivers32Path, "midimapper", "NXK4MID.dll", true},
        {kDrivers32Path, "wave3", "wdmaud.drv", false},  // another driver
        {kDrivers32Path, "wave4", "", false},            // empty data
        {kDrivers32Path, "xwave", "nxk4usr.dll", false},
        {kDrivers32Path, "mixer", "nxk4usr.dll", false},
        {kDrivers32Path, "midi9", "nxk4usr.dll.bak", false},
        {kDescPath, "nxk4usr.dll", "Nixora K4", true},
        {kDescPath, "Nxk4Mid.Dll", "", true},
        {kDescPath, "wdmaud.drv", "nxk4usr.dll", false},  // the name counts, not the data
    };
    coinst::CiWinVersion = 16;
    for (const auto& c : cases) sim::RegSetString(c.key, c.name, c.data);
    // These entries belong to the package and not to one card, so an empty target without an
    // instance identifier is enough to find them.
    const auto outcome = coinst::UninstallComponents({});
    EXPECT_EQ(outcome.error_code, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Presence is tested and not content, because wave4 has empty data and must still count as
        // kept.
        EXPECT_EQ(!sim::RegGet(c.key, c.name).has_value(), c.deleted);
    }
}

// Each row is planted below both the media class and the media categories, and the same answer is
// expected from both. The identifier is compared whole and without regard to case: 4b35 matches,
// while the longer PCI string that merely contains 4B34 does not.
TEST_F(Removal, MediaSubkeysGoOnlyWhenTheyNameTheCardsDeviceIdentifierExactly) {
    struct Case {
        const char* key;
        const char* value;
        const char* data;
        bool deleted;
    } cases[] = {
        {"\\0000", "MatchingDeviceId", "4B34", true},
        {"\\0001", "MatchingDeviceId", "4b35", true},
        {"\\0002", "MatchingDeviceId", "PCI\\VEN_1D1F&DEV_4B34", false},  // a full hardware identifier
        {"\\0003", "MatchingDeviceId", "4B36", false},
        {"\\0004", "DriverDesc", "4B34", false},
    };
    coinst::CiWinVersion = 16;
    for (const auto& c : cases) {
        sim::RegSetString(kMediaClass + std::string(c.key), c.value, c.data);
        // The identifier is called MatchingDeviceId below the class and QUOBIX_PID below the
        // categories, so the name is swapped here; DriverDesc keeps its name and stays a
        // non-match. The std::string makes == compare text instead of two pointers.
        sim::RegSetString(kMediaCategories + std::string(c.key),
                          c.value == std::string("MatchingDeviceId") ? "QUOBIX_PID" : c.value, c.data);
    }
    // An empty identifier must not pass for a match, so this extra subkey has to outlive the call.
    sim::RegSetString(kMediaCategories + std::string("\\0005"), "QUOBIX_PID", "");
    coinst::UninstallComponents({});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(!sim::RegKeyExists(kMediaClass + std::string(c.key)), c.deleted);
        EXPECT_EQ(!sim::RegKeyExists(kMediaCategories + std::string(c.key)), c.deleted);
    }
    EXPECT_TRUE(sim::RegKeyExists(kMediaCategories + std::string("\\0005")));
}

TEST_F(Removal, ReadOnlyHiddenAndPrivateFirmwareFilesGoAndAFileInUseIsSkipped) {
    for (const char* file : kPackageFiles) PutFile(file);
    // The private firmware files of every folder go; other firmware stays.
    for (const char* file : {"C:\\Windows\\SysWOW64\\nxk4_v2.qfw", "C:\\Windows\\System32\\K4.QFW",
                             "C:\\Windows\\k4old.qfw", "C:\\Windows\\other.qfw", "C:\\Windows\\nxk4.bin"})
        PutFile(file);
    const std::u16string driver = u"C:\\Windows\\System32\\drivers\\nixorak4.SYS";
    // ASSERT and not EXPECT: if the attribute were not set, the file would be deleted like an
    // ordinary one and the later check would prove nothing.
    ASSERT_TRUE(SetFileAttributesW(driver.c_str(), FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(
        SetFileAttributesW(u"C:\\Windows\\System32\\nxk4ci.dll", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    ASSERT_TRUE(SetFileAttributesW(u"C:\\Windows\\k4old.qfw", FILE_ATTRIBUTE_READONLY));
    // The panel still running holds its program open without sharing deletion.
    HANDLE in_use = CreateFileW(u"C:\\Windows\\SysWOW64\\nixorak4m.exe", GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // The open file shares reading only, so a delete fails while this handle lives. Had the open
    // failed, nothing would hold the file and the test would lose its point.
    ASSERT_NE(in_use, INVALID_HANDLE_VALUE);
    coinst::RemovalOutcome outcome;
    coinst::RemoveDriverFiles(outcome);
    // Must come after the removal, as the handle is what keeps the file in place.
    CloseHandle(in_use);
    EXPECT_FALSE(FileThere("C:\\Windows\\System32\\drivers\\nixorak4.SYS"));
    EXPECT_FALSE(FileThere("C:\\Windows\\System32\\nxk4ci.dll"));
    EXPECT_FALSE(FileThere("C:\\Windows\\nixorak4m.exe"));  // the walk went on past the skipped file
    EXPECT_TRUE(FileThere("C:\\Windows\\SysWOW64\\nixorak4m.exe"));
    for (const char* file :
         {"C:\\Windows\\SysWOW64\\nxk4_v2.qfw", "C:\\Windows\\System32\\K4.QFW", "C:\\Windows\\k4old.qfw"})
        EXPECT_FALSE(FileThere(file)) << file;
    // Name and extension both count for firmware: other.qfw has only the extension and nxk4.bin
    // only the name, so both stay.
    EXPECT_TRUE(FileThere("C:\\Windows\\other.qfw"));
    EXPECT_TRUE(FileThere("C:\\Windows\\nxk4.bin"));
    // The list is compared as a whole: the file in use appears once with its full path, and none
    // of the deleted files does.
    EXPECT_EQ(outcome.files_not_deleted, std::vector<std::u16string>{u"C:\\Windows\\SysWOW64\\nixorak4m.exe"});
}

TEST_F(Removal, ACardRemovedBesideOthersTakesOnlyItsOwnEntries) {
    for (uint8_t version : {7, 8}) {
        SCOPED_TRACE(int(version));
        StartRound(version);
        for (const char* card : {kCardA0, kCardA1, kCardB0}) CardEnumKey(card);
        // The card to be removed is planted between two others, so entries on either side of its
        // own show whether the removal reached too far.
        CardEntries(kCardA0, 0);
        CardEntries(kCardA1, 1);
        CardEntries(kCardB0, 2);
        PackageEntries();
        PutFiles(std::begin(kPackageFiles), std::end(kPackageFiles));
        const std::string enum_a0 = std::string(kEnum) + kCardA0;

        // With true for other cards remaining, the package's files, service key and driver entries
        // are held back; compare the last-card test, which passes false.
        const auto outcome = coinst::UninstallComponents({coinst::WideOf(kCardA1), true});
        EXPECT_EQ(outcome.error_code, 0);
        // RemovingOneCardKeepsThePackageForTheOthers
        EXPECT_TRUE(sim::RegKeyExists(std::string(kService) + "\\parameters\\card0"));
        EXPECT_TRUE(sim::RegGet("HKLM\\SOFTWARE\\ASIO\\ASIO Nixora K4", "").has_value());
        EXPECT_TRUE(sim::RegGet(kDrivers32Path, "wave1").has_value());
        EXPECT_TRUE(sim::RegKeyExists(std::string(kMediaClass) + "\\0002"));
        for (const char* file : kPackageFiles) EXPECT_TRUE(FileThere(file)) << file;
        // The removed card's interface keys go, the others' stay.
        EXPECT_FALSE(sim::RegKeyExists(InterfaceKey(kCardA1, kWaveClass)));
        EXPECT_TRUE(sim::RegKeyExists(InterfaceKey(kCardA0, kWaveClass)));
        EXPECT_TRUE(sim::RegKeyExists(InterfaceKey(kCardB0, kWaveClass)));
        // Before Vista its own device key goes; no other device key is touched.
        EXPECT_EQ(sim::RegKeyExists(std::string(kEnum) + kCardA1), version >= 8);
        EXPECT_TRUE(sim::RegKeyExists(enum_a0));
        EXPECT_TRUE(sim::RegKeyExists(std::string(kEnum) + kCardB0));
        EXPECT_TRUE(sim::RegKeyExists(std::string(kEnum) + "PCI\\VEN_8086&DEV_1234&SUBSYS_00000000&REV_01"));
    }
}

// The message is a fixed opening followed by a sentence chosen by the code. Codes 1, 2, 3, 7 and 8
// put the name into it, 4 to 6 have no use for one, and a code without a sentence, such as 9,
// falls back to its number.
TEST(RemoveError, EachCodeNamesWhatFailed) {
    struct Case {
        int code;
        const char16_t* name;
        const char* text;
    } cases[] = {
        {1, u"K", "Could not open registry key K. Please logon as administrator."},
        {2, u"K", "Could not remove registry key K. Please logon as administrator."},
        {3, u"V", "Could not remove registry value V. Please logon as administrator."},
        {4, u"", "Could not remove all driver files."},
        {5, u"", "Could not update \"system.ini\"."},
        {6, u"", "Could not update \"control.ini\"."},
        {7, u"F", "Could not delete file F."},
        {8, u"K", "Could not set access value for registry key K. Please logon as administrator."},
        {9, u"", "Code: 9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(coinst::ERemoveError(c.code, c.name).Message,
                  std::string("Error while removing Nixora K4 components. ") + c.text);
    }
}

}  // namespace

namespace {

using namespace coinsttest;

class RemovalBeforeVista : public CoinstTest {};

// The enumeration branch as Windows keeps it: the system may change it,
// everyone else only reads it; the administrators own it.
const sim::RegKeySecurity kProtectedBranch{
    sim::kAdministratorsSid,
    {{true, sim::kLocalSystemSid, GENERIC_ALL, CONTAINER_INHERIT_ACE},
     {true, sim::kEveryoneSid, 0x80000000 /* GENERIC_READ */, CONTAINER_INHERIT_ACE}}};

// Runs as version 7 throughout, since that is where device keys are deleted and the protected
// branch has to be written to.
TEST_F(RemovalBeforeVista, OnlyTheCardsDeviceKeysAreOpenedAndTheBranchKeepsItsAccessList) {
    const std::string pci = std::string(kEnum) + "PCI";
    const std::string other_device = pci + "\\VEN_8086&DEV_1234&SUBSYS_00000000&REV_01\\3&1&0&08";
    struct Case {
        const char* label;
        const char* card;
        bool others_remain;
        // The last-card row expects all three cards' keys to go although the target names kCardA0
        // alone; with others remaining, only the named card's key goes.
        std::vector<const char*> deleted;
        std::vector<const char*> kept;
    } cases[] = {
        {"the last card", kCardA0, false, {kCardA0, kCardA1, kCardB0}, {}},
        {"one card beside others", kCardA1, true, {kCardA1}, {kCardA0, kCardB0}},
    };
    coinst::CiWinVersion = 7;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        sim::RegReset();
        OtherSoftware();
        for (const char* card : {kCardA0, kCardA1, kCardB0}) CardEnumKey(card);
        // Everyone may only read here, so this is the state the removal has to cope with and must
        // put back; the comparison after the call catches a branch left changed.
        sim::RegSetSecurity(pci, kProtectedBranch);
        coinst::RemovalTarget target;
        target.instance_id = coinst::WideOf(c.card);
        target.other_cards_remain = c.others_remain;
        const auto outcome = coinst::UninstallComponents(target);
        EXPECT_EQ(outcome.error_code, 0);
        // BranchAccessListRestoredAfterRemoval: no device of the machine
        // is left open to the user.
        EXPECT_EQ(sim::RegGetSecurity(pci), kProtectedBranch);
        // No value means that the key has no security of its own. One appearing here would show
        // that the removal had written an access list to a foreign device.
        EXPECT_EQ(sim::RegGetSecurity(other_device), std::nullopt);
        EXPECT_TRUE(sim::RegKeyExists(other_device));
        for (const char* card : c.deleted) EXPECT_FALSE(sim::RegKeyExists(std::string(kEnum) + card)) << card;
        for (const char* card : c.kept) {
            EXPECT_TRUE(sim::RegKeyExists(std::string(kEnum) + card)) << card;
            // A card that stays must not be opened on the way either, so its key too has to be
            // without an access list of its own.
            EXPECT_EQ(sim::RegGetSecurity(std::string(kEnum) + card), std::nullopt) << card;
        }
    }
}

}  // namespace
