// Module resources: the string table and version information a module
// registers, found again through its module handle or file name.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "control/process.h"
#include "module_resources.h"
#include "windows.h"
#include "winver.h"

namespace {

// Reads the string table and version information of the test program module and checks sizes,
// truncation and misses. SetUp enters a simulated process and loads the module there; the string
// test then asks by module handle, while the version test asks by file name. TearDown frees the
// module while the process scope is still in force, and only then leaves the scope and ends the
// process.
class ModuleResources : public ::testing::Test {
protected:
    void SetUp() override {
        process_ = sim::CreateProcess("resources.exe");
        scope_ = std::make_unique<sim::ProcessScope>(process_);
        module_ = LoadLibraryA(NXK4_TEST_PROGRAM_MODULE);
        ASSERT_NE(module_, nullptr);
    }
    void TearDown() override {
        // TearDown also runs when the ASSERT in SetUp has failed, and then there is no module to
        // free.
        if (module_) FreeLibrary(module_);
        scope_.reset();
        sim::EndProcess(process_);
    }
    PEPROCESS process_ = nullptr;
    std::unique_ptr<sim::ProcessScope> scope_;
    HMODULE module_ = nullptr;
};

TEST_F(ModuleResources, LoadStringCopiesWhatFitsAndAlwaysTerminates) {
    struct Case {
        UINT id;
        // Room in the buffer including the terminator, so 6 gives the five letters of Hello.
        int chars;
        std::string narrow;  // what LoadStringA gives
        std::u16string wide;
    } cases[] = {
        {101, 64, "Hello from the program", u"Hello from the program"},
        {101, 6, "Hello", u"Hello"},
        {102, 64,
         "Gr\xC3\xBC\xC3\x9F"
         "e",
         u"Gr\u00fc\u00dfe"},
        {102, 4, "Gr", u"Gr\u00fc"},  // no half of a UTF-8 character
        {999, 64, "", u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.id) + "/" + std::to_string(c.chars));
        // Sized exactly to the room announced and filled with a visible character, so a terminator
        // that was not written shows up in the comparison.
        std::vector<char> narrow(size_t(c.chars), '?');
        EXPECT_EQ(LoadStringA(module_, c.id, narrow.data(), c.chars), int(c.narrow.size()));
        EXPECT_EQ(std::string(narrow.data()), c.narrow);
        std::vector<char16_t> wide(size_t(c.chars), u'?');
        EXPECT_EQ(LoadStringW(module_, c.id, wide.data(), c.chars), int(c.wide.size()));
        EXPECT_EQ(std::u16string(wide.data()), c.wide);
        if (c.narrow.empty()) {
            EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_NAME_NOT_FOUND));
        }
    }
    // A module that registered nothing (the test program itself) has no strings.
    char text[8] = "x";
    EXPECT_EQ(LoadStringA(GetModuleHandleA(nullptr), 101, text, sizeof text), 0);
    // The buffer started as "x", so an empty string proves that a failed load still writes the
    // terminator.
    EXPECT_STREQ(text, "");
    // Size 0: a pointer to the string itself.
    const char16_t* direct = nullptr;
    EXPECT_EQ(LoadStringW(module_, 101, reinterpret_cast<LPWSTR>(&direct), 0), 22);
    // The length is given explicitly, so the check does not rely on a terminator after the 22
    // characters.
    EXPECT_EQ(std::u16string(direct, 22), u"Hello from the program");
}

TEST_F(ModuleResources, VersionInformationGivesTheFixedRecordAndItsStrings) {
    // A nonzero start shows that the call itself sets the handle to 0.
    DWORD handle = 7;
    const DWORD size = GetFileVersionInfoSizeA("C:\\Program Files\\Test\\w32prog.exe", &handle);
    ASSERT_GT(size, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(handle, 0u);
    std::vector<uint8_t> block(size);
    // A buffer one byte short is refused, not filled with a shortened block.
    EXPECT_FALSE(GetFileVersionInfoA(NXK4_TEST_PROGRAM_MODULE, 0, size - 1, block.data()));
    ASSERT_TRUE(GetFileVersionInfoA(NXK4_TEST_PROGRAM_MODULE, 0, size, block.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    // The pointer returned leads into block, so block must outlive fixed and the values queried
    // below.
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\", reinterpret_cast<LPVOID*>(&fixed), &length));
    EXPECT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(fixed->dwSignature, DWORD(VS_FFI_SIGNATURE));
    // Each half holds two 16-bit parts: 1 and 2 here, 3 and 4 in the low half, the same version as
    // the string 1.2.3.4.
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00010002u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0x00030004u);

    struct Query {
        // The middle part picks the language and code page, and the last one the string. The
        // second row varies the case of both.
        const char* path;
        const char* value;  // null: not found
    } queries[] = {
        {"\\StringFileInfo\\040904b0\\FileVersion", "1.2.3.4"},
        {"\\StringFileInfo\\040904B0\\productname", "Test program"},
        {"\\StringFileInfo\\040904b0\\Comments", nullptr},
        {"\\StringFileInfo\\04070000\\FileVersion", nullptr},
    };
    for (const auto& q : queries) {
        SCOPED_TRACE(q.path);
        char* value = nullptr;
        const BOOL found = VerQueryValueA(block.data(), q.path, reinterpret_cast<LPVOID*>(&value), &length);
        EXPECT_EQ(found, q.value ? TRUE : FALSE);
        if (q.value && found) {
            EXPECT_STREQ(value, q.value);
            // The length counts the terminator: 8 for 1.2.3.4.
            EXPECT_EQ(length, std::strlen(q.value) + 1);
        }
    }
    EXPECT_EQ(GetFileVersionInfoSizeA("C:\\Windows\\none.dll", nullptr), 0u);
}

}  // namespace
