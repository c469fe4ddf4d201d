// A program module for the user-mode tests. ProgramMain does what its
// first argument names and answers through its exit code; the module
// declares a string table and version information, and exports one
// function besides its entry, also as ordinal 3, a counter of its own
// data and the run-time type of its class.
#include <cstdlib>
#include <cstring>

#include "module_ordinals.h"
#include "module_resources.h"
#include "program_entry.h"
#include "vcl/rtti.h"
#include "windows.h"

// A class of the module with its run-time type.
class TTestModuleClass : public TObject {
    VCL_CLASS(TTestModuleClass, TObject)
};

TClass TTestModuleClass::ClassInfo() {
    static const TTypeInfo& info = TClassDecl<TTestModuleClass>("TTestModuleClass", TObject::ClassInfo()).Build();
    return &info;
}

namespace {

const sim::win32::ResourceString kStrings[] = {
    {101, u"Hello from the program"},
    {102, u"Gr\u00fc\u00dfe"},
};
const sim::win32::VersionString kVersionStrings[] = {
    {"FileVersion", "1.2.3.4"},
    {"ProductName", "Test program"},
};
const sim::win32::VersionResource kVersion = {
    {VS_FFI_SIGNATURE, 0x00010000, 0x00010002, 0x00030004, 0x00010002, 0x00030004, 0x3F, 0, 0x40004, 1, 0, 0, 0},
    "040904b0",
    kVersionStrings,
    sizeof kVersionStrings / sizeof kVersionStrings[0],
};
const sim::win32::ResourceTable kResources = {kStrings, sizeof kStrings / sizeof kStrings[0], &kVersion};
const bool kRegistered = sim::win32::RegisterModuleResources(&kResources, kResources);

DWORD WINAPI AnswerProcessId(LPVOID) { return GetCurrentProcessId(); }

constexpr int kEndedWithTheSession = 23;

LRESULT CALLBACK SessionWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_ENDSESSION && wp) {
        DestroyWindow(hwnd);
        PostQuitMessage(kEndedWithTheSession);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

// A top-level window and its message loop, until the session ends.
int RunUntilTheSessionEnds() {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = SessionWindowProc;
    window_class.lpszClassName = u"TestProgramWindow";
    if (!RegisterClassW(&window_class)) return 4;
    if (!CreateWindowExW(0, u"TestProgramWindow", u"Test program", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr,
                         nullptr, nullptr, nullptr))
        return 5;
    MSG message{};
    while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
    return int(message.wParam);
}

int g_count = 0;

}  // namespace

extern "C" __attribute__((visibility("default"))) int TestModuleAnswer() { return kRegistered ? 42 : 0; }

// This copy's run-time type of its class.
extern "C" __attribute__((visibility("default"))) TClass TestModuleClass() { return TTestModuleClass::ClassInfo(); }

// Counts the calls into this copy of the module.
extern "C" __attribute__((visibility("default"))) int TestModuleCount() { return ++g_count; }

// Ordinal 4 names no export of the module.
extern "C" __attribute__((visibility("default")))
const ModuleOrdinal ModuleOrdinals[] = {{3, "TestModuleAnswer"}, {4, "NoSuchExport"}, {0, nullptr}};

// "exit N": N. "self": 0 when the program's module handle finds its own
// string table. "thread": 0 when a thread it creates runs in its process.
// "process": the process id. "count": the module's count after one more.
// "window": 23 once its window got WM_ENDSESSION.
extern "C" int ProgramMain(int argc, char** argv) {
    if (argc < 2) return -1;
    if (std::strcmp(argv[1], "exit") == 0 && argc > 2) return std::atoi(argv[2]);
    if (std::strcmp(argv[1], "self") == 0) {
        char text[64];
        const int length = LoadStringA(GetModuleHandleA(nullptr), 101, text, sizeof text);
        return length > 0 && std::strcmp(text, "Hello from the program") == 0 ? 0 : 1;
    }
    if (std::strcmp(argv[1], "thread") == 0) {
        HANDLE thread = CreateThread(nullptr, 0, AnswerProcessId, nullptr, 0, nullptr);
        if (!thread || WaitForSingleObject(thread, INFINITE) != WAIT_OBJECT_0) return 2;
        DWORD code = 0;
        GetExitCodeThread(thread, &code);
        CloseHandle(thread);
        return code == GetCurrentProcessId() ? 0 : 3;
    }
    if (std::strcmp(argv[1], "process") == 0) return int(GetCurrentProcessId());
    if (std::strcmp(argv[1], "count") == 0) return TestModuleCount();
    if (std::strcmp(argv[1], "window") == 0) return RunUntilTheSessionEnds();
    return -2;
}
