// Programs in their own processes, modules loaded by path, and the
// unhandled-exception filter of a process.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "control/process.h"
#include "control/programs.h"
#include "support/test_support.h"
#include "vcl/rtti.h"
#include "windows.h"

namespace {

const std::string kModule = NXK4_TEST_PROGRAM_MODULE;

TEST(Programs, AProgramModuleRunsInItsOwnProcessAndAnswersItsExitCode) {
    test::Watchdog watchdog(std::chrono::seconds(20));
    struct Case {
        std::vector<std::string> args;
        int exit_code;
    } cases[] = {
        {{"exit", "17"}, 17},
        {{"self"}, 0},    // GetModuleHandleA(null) is the program's module, with its strings
        {{"thread"}, 0},  // a thread it creates runs in its process
        {{}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args[0]);
        sim::ProgramRef program = sim::StartProgram(kModule, c.args);
        ASSERT_NE(program, nullptr);
        EXPECT_EQ(sim::ProcessName(sim::ProgramProcess(program)), "w32prog.exe");
        EXPECT_EQ(sim::WaitProgram(program), c.exit_code);
        EXPECT_EQ(sim::WaitProgram(program), c.exit_code);  // asking again changes nothing
    }
}

TEST(Programs, EachProgramGetsAProcessOfItsOwn) {
    test::Watchdog watchdog(std::chrono::seconds(20));
    sim::ProgramRef first = sim::StartProgram(kModule, {"process"});
    sim::ProgramRef second = sim::StartProgram(kModule, {"process"});
    ASSERT_TRUE(first && second);
    const int first_id = sim::WaitProgram(first), second_id = sim::WaitProgram(second);
    EXPECT_NE(first_id, second_id);
    EXPECT_GT(first_id, 0);
}

TEST(Programs, AModuleThatDoesNotLoadOrHasNoEntryStartsNothing) {
    EXPECT_EQ(sim::StartProgram("/nonexistent/none.exe"), nullptr);
    EXPECT_EQ(sim::StartProgram(kModule + ".missing"), nullptr);
    EXPECT_EQ(sim::StartProgram(nullptr, "x.exe"), nullptr);
}

int LinkedEntry(int argc, char** argv) { return argc == 2 && std::string(argv[1]) == "go" ? 5 : 6; }

TEST(Programs, AProgramLinkedIntoTheCallerRunsTheSameWay) {
    test::Watchdog watchdog(std::chrono::seconds(20));
    sim::ProgramRef program = sim::StartProgram(LinkedEntry, "linked.exe", {"go"});
    ASSERT_NE(program, nullptr);
    EXPECT_EQ(sim::WaitProgram(program), 5);
}

class ModuleProcess : public ::testing::Test {
protected:
    void SetUp() override {
        process_ = sim::CreateProcess("modules.exe");
        scope_ = std::make_unique<sim::ProcessScope>(process_);
    }
    void TearDown() override {
        scope_.reset();
        sim::EndProcess(process_);
        sim::SetCDrive("");
    }
    PEPROCESS process_ = nullptr;
    std::unique_ptr<sim::ProcessScope> scope_;
};

TEST_F(ModuleProcess, LoadLibraryFindsExportsNamesAndTheCDrivePathOfAModule) {
    // A C: drive holding a copy of the module under another case.
    const auto drive = std::filesystem::temp_directory_path() / ("w32drive-" + std::to_string(getpid()));
    std::filesystem::create_directories(drive / "Windows" / "System32");
    std::filesystem::copy_file(kModule, drive / "Windows" / "System32" / "W32Prog.exe",
                               std::filesystem::copy_options::overwrite_existing);
    sim::SetCDrive(drive.string());

    HMODULE module = LoadLibraryA("c:\\windows\\system32\\w32prog.exe");
    ASSERT_NE(module, nullptr);
    auto answer = reinterpret_cast<int (*)()>(GetProcAddress(module, "TestModuleAnswer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(GetProcAddress(module, "NoSuchExport"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PROC_NOT_FOUND));
    // What the module links is not its export.
    EXPECT_EQ(GetProcAddress(module, "GetLastError"), nullptr);
    // By ordinal: the module's table names the export.
    auto ordinal = [&](uintptr_t n) { return GetProcAddress(module, reinterpret_cast<LPCSTR>(n)); };
    EXPECT_EQ(ordinal(3), reinterpret_cast<FARPROC>(answer));
    for (uintptr_t missing : {uintptr_t(1), uintptr_t(4), uintptr_t(0xFFFF)}) {
        SCOPED_TRACE(missing);
        EXPECT_EQ(ordinal(missing), nullptr);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_PROC_NOT_FOUND));
    }

    char name[512];
    const DWORD length = GetModuleFileNameA(module, name, sizeof name);
    EXPECT_EQ(std::string(name, length), "C:\\Windows\\System32\\W32Prog.exe");
    char16_t wide[512];
    EXPECT_EQ(GetModuleFileNameW(module, wide, 512), length);
    EXPECT_EQ(std::u16string(wide), u"C:\\Windows\\System32\\W32Prog.exe");
    char small[8];
    EXPECT_EQ(GetModuleFileNameA(module, small, sizeof small), DWORD(sizeof small));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(std::string(small), "C:\\Wind");

    EXPECT_EQ(GetModuleHandleA("W32PROG.EXE"), module);
    EXPECT_EQ(GetModuleHandleA("w32prog"), nullptr);  // ".dll" implied, and it is an .exe
    EXPECT_NE(GetModuleHandleA(nullptr), module);     // not this process's program

    // Counted: the second load is the same module, two frees unload it.
    EXPECT_EQ(LoadLibraryA("W32Prog.exe"), module);
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_FALSE(FreeLibrary(module));
    EXPECT_EQ(LoadLibraryA("C:\\Windows\\System32\\none.dll"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
    std::filesystem::remove_all(drive);
}

using CountFn = int (*)();

CountFn CounterOf(HMODULE module) { return reinterpret_cast<CountFn>(GetProcAddress(module, "TestModuleCount")); }

// The host objects mapped under the module's file name: the original and
// every process's copy.
int MappedCopies() {
    struct Search {
        std::string name;
        int found = 0;
    } search{std::filesystem::path(kModule).filename().string()};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto* s = static_cast<Search*>(data);
            if (info->dlpi_name && std::filesystem::path(info->dlpi_name).filename() == s->name) ++s->found;
            return 0;
        },
        &search);
    return search.found;
}

// A 32-bit program's system folder is SysWOW64: a bare name found only
// there loads from there; one in System32 still loads from System32.
TEST_F(ModuleProcess, ABareNameFoundOnlyInTheThirtyTwoBitSystemFolderLoadsFromThere) {
    const auto drive = std::filesystem::temp_directory_path() / ("w32wow-" + std::to_string(getpid()));
    for (const char* folder : {"System32", "SysWOW64"}) std::filesystem::create_directories(drive / "Windows" / folder);
    std::filesystem::copy_file(kModule, drive / "Windows" / "SysWOW64" / "wowonly.dll",
                               std::filesystem::copy_options::overwrite_existing);
    sim::SetCDrive(drive.string());
    HMODULE module = LoadLibraryA("wowonly.dll");
    ASSERT_NE(module, nullptr);
    char name[512];
    const DWORD length = GetModuleFileNameA(module, name, sizeof name);
    EXPECT_EQ(std::string(name, length), "C:\\Windows\\SysWOW64\\wowonly.dll");
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_EQ(LoadLibraryA("nowhere.dll"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
    std::filesystem::remove_all(drive);
}

// The copies' folder of a host that ended without removing it (a crash)
// goes when another host makes its own.
TEST_F(ModuleProcess, TheCopiesLeftByAHostThatEndedAreRemoved) {
    // A pid above the system's limit belongs to no process.
    const auto left = std::filesystem::temp_directory_path() / "nxk4-module-copies-99999999";
    std::filesystem::create_directories(left / "0");
    std::ofstream(left / "0" / "left.dll") << "copy";
    HMODULE mine = LoadLibraryA(kModule.c_str());
    ASSERT_NE(mine, nullptr);
    PEPROCESS other = sim::CreateProcess("other.exe");
    {
        sim::ProcessScope scope(other);
        ASSERT_NE(LoadLibraryA(kModule.c_str()), nullptr);  // a copy: this host's folder is made
    }
    EXPECT_FALSE(std::filesystem::exists(left));
    sim::EndProcess(other);
    EXPECT_TRUE(FreeLibrary(mine));
    std::error_code ignored;
    std::filesystem::remove_all(left, ignored);
}

TEST_F(ModuleProcess, EachProcessLoadingAModuleHasItsOwnCopyOfItsData) {
    test::Watchdog watchdog(std::chrono::seconds(20));
    const int mapped_before = MappedCopies();
    HMODULE mine = LoadLibraryA(kModule.c_str());
    ASSERT_NE(mine, nullptr);
    CountFn count = CounterOf(mine);
    ASSERT_NE(count, nullptr);
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(count(), i);

    // A second process: a copy of its own, found under the same file name,
    // with its own exports and resources.
    PEPROCESS other = sim::CreateProcess("other.exe");
    HMODULE theirs = nullptr;
    {
        sim::ProcessScope scope(other);
        theirs = LoadLibraryA(kModule.c_str());
        ASSERT_NE(theirs, nullptr);
        EXPECT_NE(theirs, mine);
        EXPECT_EQ(GetModuleHandleA(std::filesystem::path(kModule).filename().c_str()), theirs);
        char name[4096];
        const DWORD length = GetModuleFileNameA(theirs, name, sizeof name);
        EXPECT_EQ(std::string(name, length), kModule);
        char text[64];
        EXPECT_GT(LoadStringA(theirs, 101, text, sizeof text), 0);
        ASSERT_NE(CounterOf(theirs), nullptr);
        EXPECT_EQ(CounterOf(theirs)(), 1);
        // Loaded again in that process: the same copy.
        EXPECT_EQ(LoadLibraryA(kModule.c_str()), theirs);
        EXPECT_EQ(CounterOf(theirs)(), 2);
    }
    EXPECT_EQ(MappedCopies(), mapped_before + 2);
    EXPECT_EQ(count(), 6);

    // A program of the module runs on a copy of its own and leaves nothing.
    sim::ProgramRef program = sim::StartProgram(kModule, {"count"});
    ASSERT_NE(program, nullptr);
    EXPECT_EQ(sim::WaitProgram(program), 1);
    EXPECT_EQ(MappedCopies(), mapped_before + 2);

    // The end of the process takes its copy, both loads of it.
    sim::EndProcess(other);
    EXPECT_EQ(MappedCopies(), mapped_before + 1);
    EXPECT_EQ(count(), 7);
    EXPECT_TRUE(FreeLibrary(mine));
    EXPECT_EQ(MappedCopies(), mapped_before);
}

// The host's loader keeps an object mapped after its last dlclose while
// it must (thread-local objects awaiting their destructors, or a pin as
// here): a process loading the file again still gets new data.
TEST_F(ModuleProcess, AModuleThatStaysMappedAfterItsLastFreeIsNotTakenForOneLinkedIntoTheHost) {
    HMODULE first = LoadLibraryA(kModule.c_str());
    ASSERT_NE(first, nullptr);
    ASSERT_NE(CounterOf(first), nullptr);
    CounterOf(first)();
    CounterOf(first)();
    void* pin = dlopen(kModule.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    ASSERT_NE(pin, nullptr);
    dlclose(pin);  // the object stays: RTLD_NODELETE
    EXPECT_TRUE(FreeLibrary(first));
    const std::string file = std::filesystem::path(kModule).filename().string();
    EXPECT_EQ(GetModuleHandleA(file.c_str()), nullptr);  // no module of this process any more
    PEPROCESS other = sim::CreateProcess("other.exe");
    for (PEPROCESS process : {process_, other}) {
        SCOPED_TRACE(sim::ProcessName(process));
        sim::ProcessScope scope(process);
        HMODULE again = LoadLibraryA(kModule.c_str());
        ASSERT_NE(again, nullptr);
        EXPECT_NE(again, first);
        ASSERT_NE(CounterOf(again), nullptr);
        EXPECT_EQ(CounterOf(again)(), 1);
    }
    sim::EndProcess(other);
}

// The run-time types a module builds hold its code: each copy has its own,
// and they go with the copy.
TEST_F(ModuleProcess, AModulesRunTimeTypesAreItsCopysAndGoWithIt) {
    using ClassFn = TClass (*)();
    auto type_of = [](HMODULE module) {
        auto get = reinterpret_cast<ClassFn>(GetProcAddress(module, "TestModuleClass"));
        return get ? get() : nullptr;
    };
    HMODULE mine = LoadLibraryA(kModule.c_str());
    ASSERT_NE(mine, nullptr);
    const TTypeInfo* my_type = type_of(mine);
    ASSERT_NE(my_type, nullptr);
    EXPECT_EQ(FindTypeInfo("TTestModuleClass"), my_type);
    PEPROCESS other = sim::CreateProcess("other.exe");
    const TTypeInfo* their_type = nullptr;
    {
        sim::ProcessScope scope(other);
        their_type = type_of(LoadLibraryA(kModule.c_str()));
    }
    ASSERT_NE(their_type, nullptr);
    EXPECT_NE(their_type, my_type);
    EXPECT_TRUE(their_type->InheritsFrom(TObject::ClassInfo()));
    EXPECT_TRUE(FreeLibrary(mine));
    EXPECT_EQ(FindTypeInfo("TTestModuleClass"), their_type);
    sim::EndProcess(other);
    EXPECT_EQ(FindTypeInfo("TTestModuleClass"), nullptr);
}

// The platform library is linked into the host: loading it by path and
// freeing it again leaves it and the types it built as they were.
TEST_F(ModuleProcess, ALibraryLinkedIntoTheHostKeepsItsRunTimeTypesWhenFreedByPath) {
    Dl_info platform{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&LoadLibraryA), &platform), 0);
    // The type is built the first time it is asked for (alone, this test is the first).
    const TTypeInfo* object_type = TObject::ClassInfo();
    ASSERT_EQ(FindTypeInfo("TObject"), object_type);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        HMODULE library = LoadLibraryA(platform.dli_fname);
        ASSERT_EQ(library, reinterpret_cast<HMODULE>(platform.dli_fbase));
        EXPECT_TRUE(FreeLibrary(library));
        EXPECT_EQ(FindTypeInfo("TObject"), object_type);
    }
}

TEST(Programs, AProgramStartedAgainStartsWithItsDataAsNew) {
    test::Watchdog watchdog(std::chrono::seconds(20));
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        sim::ProgramRef program = sim::StartProgram(kModule, {"count"});
        ASSERT_NE(program, nullptr);
        EXPECT_EQ(sim::WaitProgram(program), 1);
    }
}

PEPROCESS g_filter_process = nullptr;
LONG WINAPI FirstFilter(PEXCEPTION_POINTERS pointers) {
    g_filter_process = nullptr;
    return pointers->ExceptionRecord->ExceptionCode == 0xC0000005 ? EXCEPTION_EXECUTE_HANDLER
                                                                  : EXCEPTION_CONTINUE_SEARCH;
}
LONG WINAPI SecondFilter(PEXCEPTION_POINTERS) { return EXCEPTION_CONTINUE_EXECUTION; }

TEST_F(ModuleProcess, TheUnhandledExceptionFilterIsTheProcessesOwnAndRunsAsACrashWould) {
    EXPECT_EQ(sim::RaiseUnhandledException(process_), EXCEPTION_CONTINUE_SEARCH);  // none set
    EXPECT_EQ(SetUnhandledExceptionFilter(FirstFilter), nullptr);
    EXPECT_EQ(sim::RaiseUnhandledException(process_, 0xC0000005), EXCEPTION_EXECUTE_HANDLER);
    EXPECT_EQ(sim::RaiseUnhandledException(process_, 0xC0000094), EXCEPTION_CONTINUE_SEARCH);
    EXPECT_EQ(SetUnhandledExceptionFilter(SecondFilter), FirstFilter);
    EXPECT_EQ(sim::RaiseUnhandledException(process_), EXCEPTION_CONTINUE_EXECUTION);

    PEPROCESS other = sim::CreateProcess("other.exe");
    EXPECT_EQ(sim::RaiseUnhandledException(other), EXCEPTION_CONTINUE_SEARCH);
    sim::EndProcess(other);
}

}  // namespace
