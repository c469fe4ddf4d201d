// The registry API of user mode over the machine's registry.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "control/process.h"
#include "control/registry.h"
#include "windows.h"

namespace {

// Drives the Reg* functions from inside a simulated process and checks what they leave in the
// machine's registry. Tests open or create keys with a handle, change them through it, and confirm
// the outcome through the same functions or through the sim:: control functions, which take a full
// path instead of a handle. The registry is shared state outside the process, so it is reset both
// before and after a test, while the process and its scope exist for one test.
class RegistryApi : public ::testing::Test {
protected:
    void SetUp() override {
        sim::RegReset();
        process_ = sim::CreateProcess("regtest.exe");
        scope_ = std::make_unique<sim::ProcessScope>(process_);
    }
    void TearDown() override {
        // The scope was built on process_, so it is left before that process is ended.
        scope_.reset();
        sim::EndProcess(process_);
        sim::RegReset();
    }
    // Opens the key when it already exists, so the same path may be passed repeatedly, and root
    // may be an ordinary open key as well as a predefined one. A failure is reported with the path
    // but does not stop the test, which then goes on with a null handle. The caller closes the
    // returned handle.
    HKEY Create(HKEY root, const char* path, REGSAM sam = KEY_ALL_ACCESS) {
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExA(root, path, 0, nullptr, 0, sam, nullptr, &key, nullptr), ERROR_SUCCESS) << path;
        return key;
    }
    PEPROCESS process_ = nullptr;
    std::unique_ptr<sim::ProcessScope> scope_;
};

TEST_F(RegistryApi, ThePredefinedKeysNameTheMachinesRoots) {
    struct Case {
        HKEY root;
        // Where the control functions must find the key that was created through root.
        // HKEY_CLASSES_ROOT already stands for Machine\SOFTWARE\Classes, so the relative path
        // SOFTWARE\Nxk ends up as Classes\SOFTWARE\Nxk below it.
        std::string control_path;
    } cases[] = {
        {HKEY_LOCAL_MACHINE, "\\Registry\\Machine\\SOFTWARE\\Nxk"},
        {HKEY_CURRENT_USER, std::string("\\Registry\\User\\") + sim::kCurrentUserSid + "\\SOFTWARE\\Nxk"},
        {HKEY_CLASSES_ROOT, "\\Registry\\Machine\\SOFTWARE\\Classes\\SOFTWARE\\Nxk"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.control_path);
        HKEY key = Create(c.root, "SOFTWARE\\Nxk");
        const DWORD value = 0x1234;
        ASSERT_EQ(RegSetValueExA(key, "Level", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4), ERROR_SUCCESS);
        EXPECT_EQ(sim::RegGetDword(c.control_path, "Level"), 0x1234u);
        EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    }
}

TEST_F(RegistryApi, StringsWrittenNarrowReadBackWideAndNarrow) {
    HKEY key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO\\Nxk");
    // The literal is split because a hex escape takes as many hex digits as follow: joined, \x9F
    // would swallow the final e. The text is 7 UTF-8 bytes, 8 with the terminator.
    const char text[] =
        "Gr\xC3\xBC\xC3\x9F"
        "e";
    // The size passed counts the terminator, so it becomes part of the stored string.
    ASSERT_EQ(RegSetValueExA(key, "Description", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text),
              ERROR_SUCCESS);
    EXPECT_EQ(sim::RegGetString("HKLM\\SOFTWARE\\ASIO\\Nxk", "Description"), std::string(text));

    DWORD type = 0, size = 0;
    // A null data pointer asks for the type and size alone. The lower-case name also shows that
    // value names are matched without case.
    ASSERT_EQ(RegQueryValueExW(key, u"description", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, DWORD(REG_SZ));
    // The size is in bytes of the wide form: five characters and the terminator make 12, although
    // 8 bytes were written.
    EXPECT_EQ(size, 6 * sizeof(char16_t));
    char16_t wide[8] = {};
    // size still holds 12 from the query above, which fits the 16 bytes of the buffer.
    ASSERT_EQ(RegQueryValueExW(key, u"Description", nullptr, nullptr, reinterpret_cast<BYTE*>(wide), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(wide), u"Gr\u00fc\u00dfe");

    char narrow[16] = {};
    // 4 bytes cannot hold the 8 of the narrow form. The refused call still stores the needed size,
    // and the next call succeeds because it passes that 8 back in.
    size = 4;
    EXPECT_EQ(RegQueryValueExA(key, "Description", nullptr, nullptr, reinterpret_cast<BYTE*>(narrow), &size),
              ERROR_MORE_DATA);
    EXPECT_EQ(size, sizeof text);
    ASSERT_EQ(RegQueryValueExA(key, "Description", nullptr, nullptr, reinterpret_cast<BYTE*>(narrow), &size),
              ERROR_SUCCESS);
    EXPECT_STREQ(narrow, text);
    RegCloseKey(key);
}

TEST_F(RegistryApi, ErrorsComeBackAsWindowsErrors) {
    HKEY key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nxk");
    // The subkey stays after its handle is closed; it is what makes the deletion of its parent
    // fail in the table below.
    HKEY child = Create(key, "Child");
    RegCloseKey(child);
    HKEY read_only = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nxk", 0, KEY_READ, &read_only), ERROR_SUCCESS);
    const DWORD one = 1;
    DWORD size = 4;
    HKEY unused = nullptr;
    struct Case {
        const char* label;
        // The calls run in the loop, not while the table is built, and capture by reference, so a
        // row sees whatever the earlier rows left behind.
        std::function<LSTATUS()> call;
        LSTATUS error;
    } cases[] = {
        {"open a missing key",
         [&] { return RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\None", 0, KEY_READ, &unused); },
         ERROR_FILE_NOT_FOUND},
        {"open below a missing key",
         [&] { return RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\None\\Deeper", 0, KEY_READ, &unused); },
         ERROR_FILE_NOT_FOUND},
        {"query a missing value", [&] { return RegQueryValueExA(key, "None", nullptr, nullptr, nullptr, &size); },
         ERROR_FILE_NOT_FOUND},
        {"write through a read-only handle",
         [&] { return RegSetValueExA(read_only, "X", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4); },
         ERROR_ACCESS_DENIED},
        {"a dword of the wrong size",
         [&] { return RegSetValueExA(key, "X", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 2); },
         ERROR_INVALID_PARAMETER},
        {"delete a key with subkeys", [&] { return RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nxk"); },
         ERROR_ACCESS_DENIED},
        {"delete a missing value", [&] { return RegDeleteValueA(key, "None"); }, ERROR_FILE_NOT_FOUND},
        {"a handle that is not a key",
         [&] {
             return RegQueryValueExA(reinterpret_cast<HKEY>(uintptr_t(0x4440)), "X", nullptr, nullptr, nullptr, &size);
         },
         ERROR_INVALID_HANDLE},
        {"close a handle twice",
         [&] {
             // A second handle to the existing key, so that closing it leaves key open for the
             // code after the loop.
             HKEY twice = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nxk");
             RegCloseKey(twice);
             return RegCloseKey(twice);
         },
         ERROR_INVALID_HANDLE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.call(), c.error);
    }
    // A key deleted under an open handle refuses every use of the handle.
    HKEY doomed = Create(key, "Doomed");
    ASSERT_EQ(RegDeleteKeyA(key, "Doomed"), ERROR_SUCCESS);
    // The handle itself is still known, so the answer is ERROR_KEY_DELETED and not the
    // ERROR_INVALID_HANDLE given for a closed one.
    EXPECT_EQ(RegSetValueExA(doomed, "X", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4), ERROR_KEY_DELETED);
    EXPECT_FALSE(sim::RegKeyExists("HKLM\\SOFTWARE\\Nxk\\Doomed"));
    for (HKEY handle : {doomed, read_only, key}) RegCloseKey(handle);
}

TEST_F(RegistryApi, EnumerationWalksValuesInWriteOrderAndSubkeysUntilNoMoreItems) {
    HKEY key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO");
    // Created in reverse alphabetical order, so the expected Alpha, Beta shows that subkeys come
    // sorted by name and not in order of creation.
    for (const char* name : {"Beta", "Alpha"}) RegCloseKey(Create(key, name));
    const char clsid[] = "{00000000-0000-0000-0000-000000000001}";
    RegSetValueExA(key, "CLSID", 0, REG_SZ, reinterpret_cast<const BYTE*>(clsid), sizeof clsid);
    const DWORD value = 5;
    RegSetValueExA(key, "Count", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);

    std::vector<std::string> names;
    // The index has no upper limit: ERROR_NO_MORE_ITEMS ends the loop, here at index 2, and any
    // other failure leaves the test through the ASSERT.
    for (DWORD index = 0;; ++index) {
        char name[32];
        // Set again on each pass because the call replaces the buffer size with the length of the
        // name without its terminator: 32 goes in and 5 comes out for CLSID.
        DWORD chars = sizeof name, type = 0;
        const LSTATUS status = RegEnumValueA(key, index, name, &chars, nullptr, &type, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(status, ERROR_SUCCESS);
        EXPECT_EQ(chars, std::strlen(name));
        names.push_back(name + std::string(":") + std::to_string(type));
    }
    // The number after the colon is the value type: 1 is REG_SZ and 4 is REG_DWORD.
    EXPECT_EQ(names, (std::vector<std::string>{"CLSID:1", "Count:4"}));

    std::vector<std::string> keys;
    for (DWORD index = 0;; ++index) {
        char name[32];
        DWORD chars = sizeof name;
        const LSTATUS status = RegEnumKeyExA(key, index, name, &chars, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(status, ERROR_SUCCESS);
        keys.push_back(name);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"Alpha", "Beta"}));
    char small[3];
    // Alpha needs 6 characters with its terminator, so a buffer of 3 is refused.
    DWORD chars = sizeof small;
    EXPECT_EQ(RegEnumKeyExA(key, 0, small, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);

    DWORD disposition = 0;
    HKEY again = nullptr;
    // Creating a key that exists opens it, and the disposition is the way to tell the two apart.
    ASSERT_EQ(RegCreateKeyExA(key, "Alpha", 0, nullptr, 0, KEY_READ, nullptr, &again, &disposition), ERROR_SUCCESS);
    EXPECT_EQ(disposition, DWORD(REG_OPENED_EXISTING_KEY));
    RegCloseKey(again);
    EXPECT_EQ(RegDeleteValueA(key, "CLSID"), ERROR_SUCCESS);
    EXPECT_EQ(sim::RegValueNames("HKLM\\SOFTWARE\\ASIO"), (std::vector<std::string>{"Count"}));
    RegCloseKey(key);
}

}  // namespace
