// The security of registry keys from user mode: a protected key refuses
// what its access list does not grant, an entry added for the current user
// and inherited opens the subkeys, the saved descriptor written back closes
// them again; volatile keys made from user mode.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "aclapi.h"
#include "control/process.h"
#include "control/registry.h"
#include "windows.h"

namespace {

// Checks how a registry branch's access list decides what a user-mode process may do, both by
// opening keys with a requested mask and by rewriting the list itself. The fixture resets the
// registry, builds two device keys, protects the branch above them and enters a process scope, so
// the Win32 calls of a test run as that process. Tests change security through the Win32 calls and
// read the outcome back through the sim functions, which take a path rather than an opened handle.
// The last test leaves the access list aside and follows a volatile key into the registry export.
constexpr char kPci[] = "HKLM\\SYSTEM\\CurrentControlSet\\Enum\\PCI";
// The branch of kPci again without its root: RegOpenKeyExW gets the root as HKEY_LOCAL_MACHINE,
// while the sim functions expect it in the path.
constexpr char16_t kPciPath[] = u"SYSTEM\\CurrentControlSet\\Enum\\PCI";
constexpr char16_t kCardKey[] = u"SYSTEM\\CurrentControlSet\\Enum\\PCI\\VEN_1A2B&DEV_0004&SUBSYS_00041A2B&REV_01";
constexpr char16_t kOtherKey[] = u"SYSTEM\\CurrentControlSet\\Enum\\PCI\\VEN_8086&DEV_1234&SUBSYS_00000000&REV_02";

// The enumeration branch as Windows protects it: the system may do
// everything, everyone may read, the administrators own it.
sim::RegKeySecurity Protected() {
    // No entry names the current user, so the process gets KEY_READ through the entry for everyone
    // and nothing more. CONTAINER_INHERIT_ACE carries both entries down to the device keys, which
    // get no list of their own.
    return {sim::kAdministratorsSid,
            {{true, sim::kLocalSystemSid, KEY_ALL_ACCESS, CONTAINER_INHERIT_ACE},
             {true, sim::kEveryoneSid, KEY_READ, CONTAINER_INHERIT_ACE}}};
}

class KeySecurity : public ::testing::Test {
protected:
    void SetUp() override {
        sim::RegReset();
        sim::RegCreateKey(std::string(kPci) + "\\VEN_1A2B&DEV_0004&SUBSYS_00041A2B&REV_01\\4&1&0");
        sim::RegCreateKey(std::string(kPci) + "\\VEN_8086&DEV_1234&SUBSYS_00000000&REV_02\\3&0&0");
        sim::RegSetSecurity(kPci, Protected());
        process_ = sim::CreateProcess("setup.exe");
        scope_ = std::make_unique<sim::ProcessScope>(process_);
    }
    void TearDown() override {
        // The scope refers to the process, so it has to go before the process is ended.
        scope_.reset();
        sim::EndProcess(process_);
        sim::RegReset();
    }
    static LSTATUS Open(const char16_t* path, REGSAM sam, HKEY* key) {
        return RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, sam, key);
    }
    // Opens, answers the error and closes again.
    static LSTATUS TryOpen(const char16_t* path, REGSAM sam) {
        // Starts as null so that a refused open leaves nothing to close.
        HKEY key = nullptr;
        const LSTATUS error = Open(path, sam, &key);
        if (key) RegCloseKey(key);
        return error;
    }
    static std::vector<uint8_t> Descriptor(HKEY key, SECURITY_INFORMATION parts) {
        DWORD size = 0;
        // The first call passes no buffer and a size of 0, fails on purpose and leaves the needed
        // size in size; the second fills a vector of that size. The checks are EXPECT because
        // ASSERT returns without a value and cannot be used in a function that returns one.
        EXPECT_EQ(RegGetKeySecurity(key, parts, nullptr, &size), ERROR_INSUFFICIENT_BUFFER);
        std::vector<uint8_t> bytes(size);
        EXPECT_EQ(RegGetKeySecurity(key, parts, bytes.data(), &size), ERROR_SUCCESS);
        return bytes;
    }

    PEPROCESS process_ = nullptr;
    // Held by pointer so that TearDown can end the scope before EndProcess; as a plain member it
    // would last until the fixture is destroyed, which is later.
    std::unique_ptr<sim::ProcessScope> scope_;
};

TEST_F(KeySecurity, AProtectedBranchRefusesWhatItsAccessListDoesNotGrant) {
    // The rows tell the sources of a right apart: reading comes from the entry for everyone,
    // WRITE_DAC on the branch from owning it, and a key above the branch is not under its list. A
    // mask is granted whole or not at all: KEY_ALL_ACCESS on the device key fails although
    // KEY_READ, a part of it, would be granted.
    struct Case {
        const char* label;
        const char16_t* path;
        REGSAM sam;
        LSTATUS error;
    } cases[] = {
        {"read the branch", kPciPath, KEY_READ, ERROR_SUCCESS},
        {"write the branch", kPciPath, KEY_WRITE, ERROR_ACCESS_DENIED},
        {"all of a device key", kCardKey, KEY_ALL_ACCESS, ERROR_ACCESS_DENIED},
        {"read a device key", kCardKey, KEY_READ, ERROR_SUCCESS},
        {"the owner changes the access list", kPciPath, READ_CONTROL | WRITE_DAC, ERROR_SUCCESS},
        {"not of a key it does not own", kCardKey, WRITE_DAC, ERROR_ACCESS_DENIED},
        {"a key outside the branch", u"SYSTEM\\CurrentControlSet", KEY_ALL_ACCESS, ERROR_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(TryOpen(c.path, c.sam), c.error);
    }
    HKEY key = nullptr;
    ASSERT_EQ(Open(kCardKey, KEY_READ, &key), ERROR_SUCCESS);
    // Neither deleting nor creating a subkey is part of KEY_READ, so both are refused.
    EXPECT_EQ(RegDeleteKeyW(key, u"4&1&0"), ERROR_ACCESS_DENIED);
    HKEY created = nullptr;
    EXPECT_EQ(RegCreateKeyExW(key, u"5&0&0", 0, nullptr, 0, KEY_READ, nullptr, &created, nullptr), ERROR_ACCESS_DENIED);
    RegCloseKey(key);
    // Asks the registry itself, since an error code alone would not show that the subkey survived.
    EXPECT_TRUE(sim::RegKeyExists(std::string(kPci) + "\\VEN_1A2B&DEV_0004&SUBSYS_00041A2B&REV_01\\4&1&0"));
}

TEST_F(KeySecurity, AnEntryForTheCurrentUserOpensTheSubkeysUntilTheSavedListIsWrittenBack) {
    HKEY branch = nullptr;
    // KEY_READ includes READ_CONTROL, which reading the descriptor needs, and WRITE_DAC allows
    // both later writes through this one handle.
    ASSERT_EQ(Open(kPciPath, KEY_READ | WRITE_DAC, &branch), ERROR_SUCCESS);
    std::vector<uint8_t> saved = Descriptor(branch, DACL_SECURITY_INFORMATION);

    // The grant: the old list with one entry more, set into a new descriptor.
    BOOL present = FALSE, defaulted = FALSE;
    PACL old_acl = nullptr;
    // old_acl points into saved, so that vector must stay alive and unchanged while the list is in
    // use.
    ASSERT_TRUE(GetSecurityDescriptorDacl(saved.data(), &present, &old_acl, &defaulted));
    ASSERT_TRUE(present);
    EXPLICIT_ACCESS_W access{};
    char16_t trustee[] = u"CURRENT_USER";
    BuildExplicitAccessWithNameW(&access, trustee, GENERIC_ALL, GRANT_ACCESS, SUB_CONTAINERS_AND_OBJECTS_INHERIT);
    PACL new_acl = nullptr;
    // Builds a separate list from the old entries and the new one; the caller owns it and releases
    // it with LocalFree.
    ASSERT_EQ(SetEntriesInAclW(1, &access, old_acl, &new_acl), DWORD(ERROR_SUCCESS));
    SECURITY_DESCRIPTOR descriptor{};
    ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
    // The descriptor only points at new_acl, so the list may be freed only after RegSetKeySecurity
    // has used it.
    ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, new_acl, FALSE));
    ASSERT_EQ(RegSetKeySecurity(branch, DACL_SECURITY_INFORMATION, &descriptor), ERROR_SUCCESS);
    LocalFree(new_acl);

    // The new entry is expected last, with its mask still GENERIC_ALL.
    // SUB_CONTAINERS_AND_OBJECTS_INHERIT (3) appears as CONTAINER_INHERIT_ACE (2) together with
    // OBJECT_INHERIT_ACE (1).
    auto granted = Protected();
    granted.dacl.push_back(
        sim::RegAce{true, sim::kCurrentUserSid, GENERIC_ALL, CONTAINER_INHERIT_ACE | OBJECT_INHERIT_ACE});
    EXPECT_EQ(sim::RegGetSecurity(kPci), granted);
    EXPECT_EQ(TryOpen(kCardKey, KEY_ALL_ACCESS), ERROR_SUCCESS);
    EXPECT_EQ(TryOpen(kOtherKey, KEY_ALL_ACCESS), ERROR_SUCCESS);  // inherited by every device

    // The saved descriptor (self-relative, as read) written back.
    ASSERT_EQ(RegSetKeySecurity(branch, DACL_SECURITY_INFORMATION, saved.data()), ERROR_SUCCESS);
    EXPECT_EQ(sim::RegGetSecurity(kPci), Protected());
    EXPECT_EQ(TryOpen(kOtherKey, KEY_ALL_ACCESS), ERROR_ACCESS_DENIED);
    RegCloseKey(branch);
}

TEST_F(KeySecurity, ChangingTheAccessListNeedsTheRightToOnTheHandle) {
    HKEY read_only = nullptr;
    ASSERT_EQ(Open(kPciPath, KEY_READ, &read_only), ERROR_SUCCESS);
    std::vector<uint8_t> saved = Descriptor(read_only, DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION);
    // The user owns the branch and could open it with WRITE_DAC, but what counts is the access
    // this handle was opened with.
    EXPECT_EQ(RegSetKeySecurity(read_only, DACL_SECURITY_INFORMATION, saved.data()), ERROR_ACCESS_DENIED);
    RegCloseKey(read_only);

    // A trustee that names nobody builds no list.
    EXPLICIT_ACCESS_W access{};
    char16_t nobody[] = u"NoSuchUser";
    BuildExplicitAccessWithNameW(&access, nobody, GENERIC_ALL, GRANT_ACCESS, NO_INHERITANCE);
    // A non-null start value, so that the null check below shows the failed call cleared the
    // pointer.
    PACL acl = reinterpret_cast<PACL>(1);
    EXPECT_EQ(SetEntriesInAclW(1, &access, nullptr, &acl), DWORD(ERROR_NONE_MAPPED));
    EXPECT_EQ(acl, nullptr);
}

TEST_F(KeySecurity, AVolatileKeyMadeFromUserModeIsNotKeptAcrossARestart) {
    HKEY windows = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Windows", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &windows, nullptr),
              ERROR_SUCCESS);
    HKEY mark = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExW(windows, u"GdiResPatched", 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr,
                              &mark, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, DWORD(REG_CREATED_NEW_KEY));
    RegCloseKey(mark);
    RegCloseKey(windows);
    const std::string key = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Windows\\GdiResPatched";
    EXPECT_TRUE(sim::RegKeyIsVolatile(key));
    // A restart keeps what was saved: the export leaves volatile keys out.
    const std::string text = sim::RegExportText();
    EXPECT_EQ(text.find("GdiResPatched"), std::string::npos);
    // Finding the parent key shows that the export did cover this place, so the missing volatile
    // key was left out and not lost with an empty text. The closing bracket ties the match to the
    // parent's own heading.
    EXPECT_NE(text.find("CurrentVersion\\Windows]"), std::string::npos);
}

}  // namespace
