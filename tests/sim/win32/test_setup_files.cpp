// What device setup does with files: the shell opening a program, the
// search of a folder by pattern, and a read-only file that refuses
// deletion until its attribute is cleared.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "control/com.h"
#include "control/process.h"
#include "control/programs.h"
#include "shellapi.h"
#include "windows.h"
#include "winuser.h"

namespace {

class SetupFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep runs that happen at the same time out of each
        // other's folders.
        root_ =
            std::filesystem::temp_directory_path() / ("nxk4_setup_files_" + std::to_string(getpid()) + "_" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(root_ / "Windows" / "SysWOW64");
        sim::SetCDriveRoot(root_);
        sim::ClearShellExecutions();
        process_ = sim::CreateProcess("setup.exe");
        scope_ = std::make_unique<sim::ProcessScope>(process_);
    }
    void TearDown() override {
        scope_.reset();
        sim::EndProcess(process_);
        // Calls that started nothing have a null program and are passed over. The wait comes
        // before the records are cleared and before the folder holding the program's file is
        // removed.
        for (const auto& execution : sim::ShellExecutions())
            if (execution.program) sim::WaitProgram(execution.program);
        sim::ClearShellExecutions();
        sim::SetCDriveRoot({});
        std::filesystem::remove_all(root_);
    }
    // Writes in binary mode, so the file is exactly as long as text. The stream is a temporary,
    // closed at the end of the statement, so the content is written before a test looks at it. The
    // folder must already exist; a failed open is not reported.
    void Touch(const std::string& relative, const std::string& text = "x") {
        std::ofstream(root_ / relative, std::ios::binary) << text;
    }
    // Returns the names in the order the search yields them, which the tests rely on. If the
    // search cannot start, the list is empty and error receives the last error; otherwise error
    // becomes 0.
    std::vector<std::string> Find(const char16_t* pattern, DWORD* error = nullptr) {
        std::vector<std::string> names;
        WIN32_FIND_DATAW data{};
        HANDLE search = FindFirstFileW(pattern, &data);
        if (search == INVALID_HANDLE_VALUE) {
            if (error) *error = GetLastError();
            return names;
        }
        // The first match arrives with FindFirstFileW itself, so it is taken before FindNextFileW
        // is asked for another.
        do {
            std::string name;
            // Narrows unit by unit, which is right for the plain ASCII names used here and would
            // garble others.
            for (const char16_t* c = data.cFileName; *c; ++c) name += char(*c);
            names.push_back(name);
        } while (FindNextFileW(search, &data));
        // FindNextFileW answers FALSE for a failure as well as at the end, and the last error
        // tells them apart. It is read before FindClose can change it.
        EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_FILES));
        EXPECT_TRUE(FindClose(search));
        if (error) *error = 0;
        return names;
    }

    std::filesystem::path root_;
    PEPROCESS process_ = nullptr;
    std::unique_ptr<sim::ProcessScope> scope_;
};

TEST_F(SetupFiles, ShellExecuteStartsAProgramModuleAndRecordsEveryCall) {
    // Stored in lower case but started as W32PROG.exe below, so the lookup has to ignore case even
    // where the host's file system does not.
    std::filesystem::copy_file(NXK4_TEST_PROGRAM_MODULE, root_ / "Windows" / "SysWOW64" / "w32prog.exe");
    Touch("Windows/SysWOW64/readme.txt");
    struct Case {
        const char* label;
        const char16_t* file;
        ULONG_PTR answer;  // 0: success (above 32)
    } cases[] = {
        {"program", u"C:\\Windows\\SysWOW64\\W32PROG.exe", 0},
        {"a file that is no program", u"C:\\Windows\\SysWOW64\\readme.txt", SE_ERR_NOASSOC},
        {"missing file", u"C:\\Windows\\SysWOW64\\none.exe", ERROR_FILE_NOT_FOUND},
        {"missing folder", u"C:\\Windows\\None\\w32prog.exe", ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The returned handle is really a number: above 32 means success, and a lower one is the
        // error code.
        const auto answer = reinterpret_cast<ULONG_PTR>(
            ShellExecuteW(nullptr, u"open", c.file, u"exit  17", u"C:\\Windows\\SysWOW64\\", SW_SHOW));
        if (c.answer == 0)
            EXPECT_GT(answer, 32u);
        else
            EXPECT_EQ(answer, c.answer);
    }
    const auto executions = sim::ShellExecutions();
    // Refused calls are recorded too, in the order they were made, so index 0 is the program and
    // the other three are the failures.
    ASSERT_EQ(executions.size(), std::size(cases));
    EXPECT_EQ(executions[0].verb, "open");
    EXPECT_EQ(executions[0].file, "C:\\Windows\\SysWOW64\\W32PROG.exe");
    // The double space survives: parameters are recorded as given, although the program still
    // reads 17 from them.
    EXPECT_EQ(executions[0].parameters, "exit  17");
    EXPECT_EQ(executions[0].directory, "C:\\Windows\\SysWOW64\\");
    EXPECT_EQ(executions[0].show, SW_SHOW);
    ASSERT_NE(executions[0].program, nullptr);
    EXPECT_EQ(sim::WaitProgram(executions[0].program), 17);  // the parameters were its arguments
    for (size_t i = 1; i < executions.size(); ++i) EXPECT_EQ(executions[i].program, nullptr) << i;
}

// A program the shell started is ended with the session (as the machine
// ends it when it shuts down or restarts): a running one through its
// window, one that has returned only waited for; none is left running on
// a thread whose process has gone.
TEST_F(SetupFiles, TheProgramsTheShellStartedEndWithTheSession) {
    std::filesystem::copy_file(NXK4_TEST_PROGRAM_MODULE, root_ / "Windows" / "SysWOW64" / "w32prog.exe");
    struct Case {
        const char16_t* parameters;
        int exit_code;
    } cases[] = {{u"window", 23}, {u"exit 17", 17}, {u"window", 23}};
    for (const Case& c : cases)
        ASSERT_GT(reinterpret_cast<ULONG_PTR>(ShellExecuteW(nullptr, u"open", u"C:\\Windows\\SysWOW64\\w32prog.exe",
                                                            c.parameters, nullptr, SW_SHOW)),
                  32u);
    // Taken before the session ends, so the programs can still be waited for and their exit codes
    // compared afterwards.
    const auto executions = sim::ShellExecutions();
    ASSERT_EQ(executions.size(), std::size(cases));
    sim::EndShellPrograms();
    for (size_t i = 0; i < executions.size(); ++i) {
        SCOPED_TRACE(executions[i].parameters);
        ASSERT_NE(executions[i].program, nullptr);
        EXPECT_EQ(sim::WaitProgram(executions[i].program), cases[i].exit_code);
    }
    // Dropping the records of a running program ends it first.
    ASSERT_GT(reinterpret_cast<ULONG_PTR>(
                  ShellExecuteW(nullptr, u"open", u"C:\\Windows\\SysWOW64\\w32prog.exe", u"window", nullptr, SW_SHOW)),
              32u);
    // Keeps a reference of its own, since clearing the records would otherwise leave nothing to
    // wait on. The exit code 23 shows that the program ended through its window.
    const sim::ProgramRef running = sim::ShellExecutions().back().program;
    sim::ClearShellExecutions();
    EXPECT_EQ(sim::WaitProgram(running), 23);
}

TEST_F(SetupFiles, FindFirstFileWalksTheMatchesOfAPatternWithoutCase) {
    // Near misses for *k4*.qfw: nixorak4m.exe has another extension, k4.qfw.bak and xk4y.qfwz go
    // on after .qfw, and other.qfw lacks k4. In k4.qfw both stars match nothing.
    for (const char* name : {"nixorak4m.exe", "Madi_K4_v2.QFW", "k4.qfw", "k4.qfw.bak", "other.qfw", "xk4y.qfwz"})
        Touch(std::string("Windows/SysWOW64/") + name);
    // A folder whose name fits the pattern is found like a file.
    std::filesystem::create_directories(root_ / "Windows" / "SysWOW64" / "sub_k4.qfw");
    struct Case {
        const char16_t* pattern;
        // Sorted without case: k4.qfw comes before Madi_K4_v2.QFW, although a plain byte
        // comparison would put the capital M first.
        std::vector<std::string> names;
        // A folder that exists but holds no match gives ERROR_FILE_NOT_FOUND; a folder that is
        // missing gives ERROR_PATH_NOT_FOUND.
        DWORD error;
    } cases[] = {
        {u"C:\\Windows\\SysWOW64\\*k4*.qfw", {"k4.qfw", "Madi_K4_v2.QFW", "sub_k4.qfw"}, 0},
        {u"c:\\windows\\syswow64\\?4.QFW", {"k4.qfw"}, 0},
        {u"C:\\Windows\\SysWOW64\\NIXORAK4M.EXE", {"nixorak4m.exe"}, 0},
        {u"C:\\Windows\\SysWOW64\\*.none", {}, ERROR_FILE_NOT_FOUND},
        {u"C:\\Windows\\Missing\\*.qfw", {}, ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern, c.pattern + std::char_traits<char16_t>::length(c.pattern)));
        DWORD error = 0;
        EXPECT_EQ(Find(c.pattern, &error), c.names);
        EXPECT_EQ(error, c.error);
    }
    // The folder's entry says what it is.
    WIN32_FIND_DATAW data{};
    HANDLE search = FindFirstFileW(u"C:\\Windows\\SysWOW64\\sub_*", &data);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    // The folder is the one entry that starts with sub_, so the search is already at its end.
    EXPECT_FALSE(FindNextFileW(search, &data));
    EXPECT_TRUE(FindClose(search));
    EXPECT_FALSE(FindClose(search));  // closed once
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

TEST_F(SetupFiles, AReadOnlyFileIsDeletedOnlyAfterItsAttributeIsCleared) {
    Touch("Windows/SysWOW64/nixorak4m.exe", "12345");
    const char16_t* path = u"C:\\Windows\\SysWOW64\\nixorak4m.exe";
    ASSERT_TRUE(SetFileAttributesW(path, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    WIN32_FIND_DATAW data{};
    HANDLE search = FindFirstFileW(path, &data);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(data.dwFileAttributes & FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(data.nFileSizeLow, 5u);
    // Closed before the deletion is tried, so an open search cannot be the cause of the refusal.
    FindClose(search);

    EXPECT_FALSE(DeleteFileW(path));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(std::filesystem::exists(root_ / "Windows/SysWOW64/nixorak4m.exe"));
    const DWORD attributes = GetFileAttributesW(path);
    // Clears just the three bits set above and keeps whatever else the file had. It is the cleared
    // read-only bit that lets the deletion below succeed.
    ASSERT_TRUE(SetFileAttributesW(
        path, attributes & ~DWORD(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)));
    EXPECT_TRUE(DeleteFileW(path));
    // Checked on the host side, so the file is really gone and not merely hidden from the
    // simulated calls.
    EXPECT_FALSE(std::filesystem::exists(root_ / "Windows/SysWOW64/nixorak4m.exe"));
}

}  // namespace
