// Files of the machine's C: drive through CreateFile and its dispositions,
// ReadFile and WriteFile, the file pointer, the size and the end, the share
// modes, deletes, moves and the read-only attribute.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "control/com.h"
#include "control/process.h"
#include "windows.h"

namespace {

// Runs Win32 file calls against a temporary host folder mounted as the simulated C: drive. SetUp
// builds a small tree with one ten-byte file and enters a simulated process; the tests then open,
// read, write, move and delete by Windows paths. Some results are checked from the other side,
// through std::filesystem and host streams on the same folder. Handles belong to the simulated
// process, so it must be entered before a file is opened and ended before the folder is removed.
class DiskFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The test's name is part of the folder name, so two tests of this class do not work in
        // the same tree.
        root_ = std::filesystem::temp_directory_path() /
                ("nxk4_disk_files_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(root_ / "Windows" / "System32");
        // Each digit equals its own offset, so the text of a read also tells where the file
        // pointer stood.
        std::ofstream(root_ / "Windows" / "System32" / "Data.bin", std::ios::binary) << "0123456789";
        sim::SetCDriveRoot(root_);
        process_ = sim::CreateProcess("disktest.exe");
        scope_ = std::make_unique<sim::ProcessScope>(process_);
    }
    // The order matters: the scope is left before its process ends, and the process ends before
    // the folder goes, so that no handle still holds a file in it. The drive is detached before
    // its files are deleted.
    void TearDown() override {
        scope_.reset();
        sim::EndProcess(process_);  // closes what a failed test left open
        sim::SetCDriveRoot({});
        std::filesystem::remove_all(root_);
    }
    // Shares reads only, neither writes nor deletes. The move and delete test relies on this: a
    // file opened here cannot be moved or deleted until it is closed.
    static HANDLE Open(const char16_t* path, DWORD access = GENERIC_READ, DWORD disposition = OPEN_EXISTING) {
        return CreateFileW(path, access, FILE_SHARE_READ, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    // Makes a single ReadFile call and cuts the text to the count it reports, so a short or empty
    // result means that the end was reached. It starts at the current file pointer and moves it.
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
    // The pointer stands at 4, so only six of the 100 bytes asked for are left.
    EXPECT_EQ(ReadAll(file, 100), "456789");
    EXPECT_EQ(ReadAll(file, 4), "");  // at the end: success with nothing

    LARGE_INTEGER size{};
    ASSERT_TRUE(GetFileSizeEx(file, &size));
    EXPECT_EQ(size.QuadPart, 10);
    // Starts at 1 so that the 0 expected below must have been written by the call.
    DWORD high = 1;
    EXPECT_EQ(GetFileSize(file, &high), 10u);
    EXPECT_EQ(high, 0u);

    LARGE_INTEGER distance{}, pointer{};
    // Counted from the end: 10 - 3 = 7. Reading two bytes there gives "78" and leaves the pointer
    // at 9.
    distance.QuadPart = -3;
    ASSERT_TRUE(SetFilePointerEx(file, distance, &pointer, FILE_END));
    EXPECT_EQ(pointer.QuadPart, 7);
    EXPECT_EQ(ReadAll(file, 2), "78");
    // 9 - 5 = 4. The one-byte read that follows moves the pointer to 5, and the absolute seek to 2
    // then ignores that position.
    EXPECT_EQ(SetFilePointer(file, -5, nullptr, FILE_CURRENT), 4u);
    EXPECT_EQ(ReadAll(file, 1), "4");
    EXPECT_EQ(SetFilePointer(file, 2, nullptr, FILE_BEGIN), 2u);
    EXPECT_EQ(ReadAll(file, 1), "2");

    // Before the start is refused and the pointer stays.
    EXPECT_EQ(SetFilePointer(file, -10, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NEGATIVE_SEEK));
    EXPECT_EQ(ReadAll(file, 1), "3");
    EXPECT_TRUE(CloseHandle(file));
    // With no buffer and no bytes to read, the closed handle is what remains to be refused.
    EXPECT_FALSE(ReadFile(file, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

TEST_F(DiskFiles, PathsMatchWithoutCaseAndNeverLeaveTheDrive) {
    const std::string outside = (root_.parent_path() / "outside.bin").string();
    // The Temp folder in one of the paths does not exist in the test tree, so that path opens only
    // if ".." is resolved on the text and not by walking the folders.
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
        // Narrows the path one character at a time for the trace, which works because these paths
        // are plain ASCII.
        SCOPED_TRACE(std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path)));
        HANDLE file = Open(c.path);
        EXPECT_EQ(file != INVALID_HANDLE_VALUE, c.opens);
        if (file != INVALID_HANDLE_VALUE) {
            // The contents show that every accepted spelling leads to the same file.
            EXPECT_EQ(ReadAll(file, 3), "012");
            CloseHandle(file);
        }
    }
    // The table checks only whether a path opens; the error code for a missing file is checked
    // here on its own.
    EXPECT_EQ(Open(u"C:\\Windows\\System32\\Missing.bin"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

TEST_F(DiskFiles, DispositionsOpenCreateAndTruncateAsWindowsDoes) {
    const auto data = root_ / "Windows" / "System32" / "Data.bin";
    struct Case {
        const char* label;
        DWORD disposition;
        bool exists;
        bool opens;
        DWORD error;           // the last error after the call
        const char* contents;  // after "ab" is written (or the call failed); null: no file
    } cases[] = {
        {"CREATE_NEW on a new file", CREATE_NEW, false, true, ERROR_SUCCESS, "ab"},
        {"CREATE_NEW on a file", CREATE_NEW, true, false, ERROR_FILE_EXISTS, "0123456789"},
        {"CREATE_ALWAYS on a new file", CREATE_ALWAYS, false, true, ERROR_SUCCESS, "ab"},
        {"CREATE_ALWAYS on a file", CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "ab"},
        {"OPEN_EXISTING on a missing file", OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
        {"OPEN_EXISTING on a file", OPEN_EXISTING, true, true, ERROR_SUCCESS, "ab23456789"},
        {"OPEN_ALWAYS on a new file", OPEN_ALWAYS, false, true, ERROR_SUCCESS, "ab"},
        {"OPEN_ALWAYS on a file", OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "ab23456789"},
        {"TRUNCATE_EXISTING on a missing file", TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
        {"TRUNCATE_EXISTING on a file", TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, "ab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each row sets up its own starting state, since the row before may have left a file
        // behind. Removing a missing file is no error here.
        std::filesystem::remove(data);
        if (c.exists) std::ofstream(data, std::ios::binary) << "0123456789";
        HANDLE file = Open(u"C:\\Windows\\System32\\Data.bin", GENERIC_READ | GENERIC_WRITE, c.disposition);
        // Checked after successful opens too. CREATE_ALWAYS and OPEN_ALWAYS give a valid handle
        // and still report ERROR_ALREADY_EXISTS for an existing file. The other successes must
        // clear the old code: the second row leaves ERROR_FILE_EXISTS and the third expects
        // ERROR_SUCCESS.
        EXPECT_EQ(GetLastError(), c.error);
        ASSERT_EQ(file != INVALID_HANDLE_VALUE, c.opens);
        if (file != INVALID_HANDLE_VALUE) {
            DWORD written = 0;
            // Two bytes at offset 0 tell truncation from a plain open: the old digits become
            // "ab23456789" if they were kept and just "ab" if the open emptied the file.
            EXPECT_TRUE(WriteFile(file, "ab", 2, &written, nullptr));
            EXPECT_EQ(written, 2u);
            EXPECT_TRUE(FlushFileBuffers(file));
            // Closed before the host stream below reads the file, so that the check sees the
            // finished contents.
            EXPECT_TRUE(CloseHandle(file));
        }
        // Asserted because contents must not be used when it is null; a null there stands for no
        // file on the disk.
        ASSERT_EQ(std::filesystem::exists(data), c.contents != nullptr);
        if (c.contents) {
            std::ifstream in(data, std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.contents);
        }
    }

    // The pointer moves with writes; the end can be set below it.
    HANDLE file = Open(u"C:\\Windows\\System32\\Data.bin", GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file, "hello world", 11, &written, nullptr));
    // Writing 11 bytes left the pointer at 11. SetEndOfFile cuts at the pointer, so it is moved to
    // 5 first, which keeps "hello".
    EXPECT_EQ(SetFilePointer(file, 5, nullptr, FILE_BEGIN), 5u);
    EXPECT_TRUE(SetEndOfFile(file));
    EXPECT_EQ(GetFileSize(file, nullptr), 5u);
    // The pointer still stands at the new end, where a read would return nothing.
    EXPECT_EQ(SetFilePointer(file, 0, nullptr, FILE_BEGIN), 0u);
    EXPECT_EQ(ReadAll(file, 20), "hello");
    CloseHandle(file);

    // A read-only handle writes nothing; a new file needs its folder; a
    // bad disposition is refused.
    file = Open(u"C:\\Windows\\System32\\Data.bin");
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(WriteFile(file, "x", 1, &written, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    // Changing the length counts as writing, so the read-only handle is refused here as well.
    EXPECT_FALSE(SetEndOfFile(file));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    CloseHandle(file);
    // CREATE_ALWAYS makes the file but not the folders above it, hence the path error and not the
    // file error.
    EXPECT_EQ(Open(u"C:\\Windows\\Missing\\New.bin", GENERIC_WRITE, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
    // The file exists, but truncating needs GENERIC_WRITE. The call is refused as a bad
    // combination of arguments, not as a denied access.
    EXPECT_EQ(Open(u"C:\\Windows\\System32\\Data.bin", GENERIC_READ, TRUNCATE_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(Open(u"C:\\Windows\\System32\\Data.bin", GENERIC_READ, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));

    // With no folder behind the drive the path itself is missing, even for a file that was there a
    // moment ago. This call also takes the narrow-character entry point.
    sim::SetCDriveRoot({});
    EXPECT_EQ(CreateFileA("C:\\Windows\\System32\\Data.bin", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
}

TEST_F(DiskFiles, AnOpenFileRefusesWhatItsShareModeDoesNotAllow) {
    const DWORD rw = GENERIC_READ | GENERIC_WRITE;
    // Sharing is checked both ways: the first open must share what the second wants to do, and the
    // second must share what the first already does. A first reader that shares only reads stops a
    // writer; a first writer that shares everything still stops a reader that does not share
    // writes.
    struct Case {
        const char* label;
        DWORD first_access, first_share;
        DWORD second_access, second_share;
        bool second_opens;
    } cases[] = {
        {"a reader sharing reads, a second reader", GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, true},
        {"a reader sharing reads, a writer", GENERIC_READ, FILE_SHARE_READ, rw, FILE_SHARE_READ, false},
        {"a reader sharing writes, a writer", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, GENERIC_WRITE,
         FILE_SHARE_READ, true},
        {"a writer, a reader not sharing writes", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, GENERIC_READ,
         FILE_SHARE_READ, false},
        {"a writer, a reader sharing writes", GENERIC_WRITE, FILE_SHARE_READ, GENERIC_READ,
         FILE_SHARE_READ | FILE_SHARE_WRITE, true},
        {"an exclusive open, a reader", GENERIC_READ, 0, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        HANDLE first = CreateFileW(u"C:\\Windows\\System32\\Data.bin", c.first_access, c.first_share, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(first, INVALID_HANDLE_VALUE);
        // The path differs in case from the first one, so the two opens must be recognised as the
        // same file for the share modes to meet.
        HANDLE second = CreateFileW(u"c:\\windows\\system32\\DATA.bin", c.second_access, c.second_share, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
        EXPECT_EQ(second != INVALID_HANDLE_VALUE, c.second_opens);
        if (second != INVALID_HANDLE_VALUE)
            CloseHandle(second);
        else
            EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
        // Frees the file for the next row, whose first open has to succeed.
        CloseHandle(first);
    }
    // Once closed, the file is free again, also from another process.
    HANDLE held = CreateFileW(u"C:\\Windows\\System32\\Data.bin", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    PEPROCESS other = sim::CreateProcess("other.exe");
    {
        sim::ProcessScope scope(other);
        // The holder shares nothing, and this applies across processes: even a plain read from
        // another one is refused.
        EXPECT_EQ(Open(u"C:\\Windows\\System32\\Data.bin"), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
    }
    CloseHandle(held);
    {
        sim::ProcessScope scope(other);
        // Left open on purpose, so that ending the process is what has to release the file.
        HANDLE file = Open(u"C:\\Windows\\System32\\Data.bin");
        EXPECT_NE(file, INVALID_HANDLE_VALUE);
    }
    sim::EndProcess(other);  // its handle goes with it
    // An open that shares nothing would fail against any other handle, so its success shows that
    // the ended process left none.
    held = CreateFileW(u"C:\\Windows\\System32\\Data.bin", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(held, INVALID_HANDLE_VALUE);
    CloseHandle(held);
}

TEST_F(DiskFiles, DeletesMovesAndAttributesHonourOpenAndReadOnlyFiles) {
    const auto folder = root_ / "Windows" / "System32";
    // Written through the host, so the drive has to show files that were not created by its own
    // calls.
    std::ofstream(folder / "New.bin", std::ios::binary) << "new";
    EXPECT_EQ(GetFileAttributesW(u"C:\\Windows\\System32\\Data.bin"), DWORD(FILE_ATTRIBUTE_ARCHIVE));
    EXPECT_EQ(GetFileAttributesW(u"C:\\Windows"), DWORD(FILE_ATTRIBUTE_DIRECTORY));
    // The folder exists and the last part does not, which gives the file error. In the next query
    // the folder is missing too, which gives the path error.
    EXPECT_EQ(GetFileAttributesW(u"C:\\Windows\\Nothing.bin"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(GetFileAttributesW(u"C:\\Nothing\\Nothing.bin"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));

    // Moves: an existing target only with MOVEFILE_REPLACE_EXISTING; a file
    // open without FILE_SHARE_DELETE stays where it is.
    EXPECT_FALSE(MoveFileExW(u"C:\\Windows\\System32\\New.bin", u"C:\\Windows\\System32\\Data.bin", 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    // Open does not share deletes, and both moving a file away and deleting it need that.
    HANDLE open = Open(u"C:\\Windows\\System32\\New.bin");
    EXPECT_FALSE(
        MoveFileExW(u"C:\\Windows\\System32\\New.bin", u"C:\\Windows\\System32\\Data.bin", MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(DeleteFileW(u"C:\\Windows\\System32\\New.bin"));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
    CloseHandle(open);
    // Now the target is held instead of the source. The same move fails with ERROR_ACCESS_DENIED,
    // where a held source gave ERROR_SHARING_VIOLATION.
    open = Open(u"C:\\Windows\\System32\\Data.bin");
    EXPECT_FALSE(
        MoveFileExW(u"C:\\Windows\\System32\\New.bin", u"C:\\Windows\\System32\\Data.bin", MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));  // the target is in use
    CloseHandle(open);
    EXPECT_TRUE(MoveFileExW(u"C:\\Windows\\System32\\New.bin", u"C:\\Windows\\System32\\Data.bin",
                            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
    EXPECT_FALSE(std::filesystem::exists(folder / "New.bin"));
    HANDLE file = Open(u"C:\\Windows\\System32\\Data.bin");
    // Data.bin now holds the three bytes of the moved file and nothing of the ten digits it had
    // before.
    EXPECT_EQ(ReadAll(file, 10), "new");
    CloseHandle(file);
    EXPECT_FALSE(MoveFileExW(u"C:\\Windows\\System32\\New.bin", u"C:\\Windows\\System32\\Other.bin", 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));

    // A read-only file is read, but not written, truncated, replaced or deleted.
    ASSERT_TRUE(SetFileAttributesW(u"C:\\Windows\\System32\\Data.bin", FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(GetFileAttributesW(u"C:\\Windows\\System32\\Data.bin"),
              DWORD(FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY));
    file = Open(u"C:\\Windows\\System32\\Data.bin");
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);
    // CREATE_ALWAYS is refused even with read access, because it would empty the file.
    // TRUNCATE_EXISTING is given GENERIC_WRITE, since without it the call fails earlier with
    // ERROR_INVALID_PARAMETER and the attribute goes untested.
    struct Refused {
        const char* label;
        DWORD access, disposition;
    } refused[] = {{"a writer", GENERIC_WRITE, OPEN_EXISTING},
                   {"CREATE_ALWAYS", GENERIC_READ, CREATE_ALWAYS},
                   {"TRUNCATE_EXISTING", GENERIC_WRITE, TRUNCATE_EXISTING}};
    for (const auto& r : refused) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(Open(u"C:\\Windows\\System32\\Data.bin", r.access, r.disposition), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    }
    // Creates a fresh source, as the earlier move used up the first New.bin. The source is
    // writable and closed, so the read-only target is what stops this move.
    std::ofstream(folder / "New.bin", std::ios::binary) << "newer";
    EXPECT_FALSE(
        MoveFileExW(u"C:\\Windows\\System32\\New.bin", u"C:\\Windows\\System32\\Data.bin", MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(DeleteFileW(u"C:\\Windows\\System32\\Data.bin"));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    // FILE_ATTRIBUTE_NORMAL clears the read-only bit, and the delete that failed just before now
    // succeeds.
    ASSERT_TRUE(SetFileAttributesW(u"C:\\Windows\\System32\\Data.bin", FILE_ATTRIBUTE_NORMAL));
    EXPECT_TRUE(DeleteFileW(u"C:\\Windows\\System32\\Data.bin"));
    EXPECT_FALSE(std::filesystem::exists(folder / "Data.bin"));
    EXPECT_FALSE(DeleteFileW(u"C:\\Windows\\System32\\Data.bin"));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    // DeleteFileW does not remove folders, and it reports this as a denied access, not as a
    // missing file.
    EXPECT_FALSE(DeleteFileW(u"C:\\Windows"));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
}

}  // namespace
