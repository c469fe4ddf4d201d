// Files of the machine's C: drive through CreateFile, ReadFile, the file
// pointer and the size.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "control/com.h"
#include "control/process.h"
#include "windows.h"

namespace {

class DiskFiles : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() /
                ("nxk4_disk_files_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(root_ / "Windows" / "System32");
        std::ofstream(root_ / "Windows" / "System32" / "Data.bin", std::ios::binary) << "0123456789";
        sim::SetCDriveRoot(root_);
        process_ = sim::CreateProcess("disktest.exe");
        scope_ = std::make_unique<sim::ProcessScope>(process_);
    }
    void TearDown() override {
        scope_.reset();
        sim::EndProcess(process_);  // closes what a failed test left open
        sim::SetCDriveRoot({});
        std::filesystem::remove_all(root_);
    }
    static HANDLE Open(const char16_t* path, DWORD access = GENERIC_READ, DWORD disposition = OPEN_EXISTING) {
        return CreateFileW(path, access, FILE_SHARE_READ, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    std::string ReadAll(HANDLE file, DWORD bytes) {
        std::string text(bytes, '\0');
        DWORD got = 0;
        EXPECT_TRUE(ReadFile(file, text.data(), bytes, &got, nullptr));
        text.resize(got);
        return text;
    }

    std::filesystem::path root_;
    PEPROCESS process_ = nullptr;
    std::unique_ptr<sim::ProcessScope> scope_;
};

TEST_F(DiskFiles, ReadsMoveTheFilePointerAndStopShortAtTheEnd) {
    HANDLE file = Open(u"C:\\Windows\\System32\\Data.bin");
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(ReadAll(file, 4), "0123");
    EXPECT_EQ(ReadAll(file, 100), "456789");
    EXPECT_EQ(ReadAll(file, 4), "");  // at the end: success with nothing

    LARGE_INTEGER size{};
    ASSERT_TRUE(GetFileSizeEx(file, &size));
    EXPECT_EQ(size.QuadPart, 10);
    DWORD high = 1;
    EXPECT_EQ(GetFileSize(file, &high), 10u);
    EXPECT_EQ(high, 0u);

    LARGE_INTEGER distance{}, pointer{};
    distance.QuadPart = -3;
    ASSERT_TRUE(SetFilePointerEx(file, distance, &pointer, FILE_END));
    EXPECT_EQ(pointer.QuadPart, 7);
    EXPECT_EQ(ReadAll(file, 2), "78");
    EXPECT_EQ(SetFilePointer(file, -5, nullptr, FILE_CURRENT), 4u);
    EXPECT_EQ(ReadAll(file, 1), "4");
    EXPECT_EQ(SetFilePointer(file, 2, nullptr, FILE_BEGIN), 2u);
    EXPECT_EQ(ReadAll(file, 1), "2");

    // Before the start is refused and the pointer stays.
    EXPECT_EQ(SetFilePointer(file, -10, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NEGATIVE_SEEK));
    EXPECT_EQ(ReadAll(file, 1), "3");
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_FALSE(ReadFile(file, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

TEST_F(DiskFiles, PathsMatchWithoutCaseAndNeverLeaveTheDrive) {
    const std::string outside = (root_.parent_path() / "outside.bin").string();
    struct Case {
        const char16_t* path;
        bool opens;
    } cases[] = {
        {u"c:\\WINDOWS\\system32\\data.BIN", true},
        {u"C:/Windows/System32/Data.bin", true},
        {u"C:\\Windows\\.\\Temp\\..\\System32\\Data.bin", true},
        {u"C:\\..\\..\\Windows\\System32\\Data.bin", true},  // ".." stops at the root
        {u"C:\\Windows\\System32\\Missing.bin", false},
        {u"C:\\Windows\\System32", false},  // a folder
        {u"C:Data.bin", false},             // relative to a current folder: none here
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path)));
        HANDLE file = Open(c.path);
        EXPECT_EQ(file != INVALID_HANDLE_VALUE, c.opens);
        if (file != INVALID_HANDLE_VALUE) {
            EXPECT_EQ(ReadAll(file, 3), "012");
            CloseHandle(file);
        }
    }
    EXPECT_EQ(Open(u"C:\\Windows\\System32\\Missing.bin"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

TEST_F(DiskFiles, WritingCreatingAndAMissingDriveAreRefused) {
    EXPECT_EQ(Open(u"C:\\Windows\\System32\\Data.bin", GENERIC_READ | GENERIC_WRITE), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_SUPPORTED));
    EXPECT_EQ(Open(u"C:\\Windows\\System32\\New.bin", GENERIC_READ, 2 /* CREATE_ALWAYS */), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_SUPPORTED));
    EXPECT_FALSE(std::filesystem::exists(root_ / "Windows" / "System32" / "New.bin"));

    sim::SetCDriveRoot({});
    EXPECT_EQ(CreateFileA("C:\\Windows\\System32\\Data.bin", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
}

}  // namespace
