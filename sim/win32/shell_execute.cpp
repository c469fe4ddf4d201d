// The shell's ShellExecuteW: every call is recorded; a file that is a
// program module of the C: drive starts as a program of its own, as the
// shell starts an executable, whatever the verb asked.
#include <filesystem>
#include <mutex>
#include <sstream>
#include <vector>

#include "control/programs.h"
#include "modules.h"
#include "shellapi.h"
#include "user_mode.h"

namespace sim {
namespace {

std::mutex g_lock;
std::vector<ShellExecution>& Executions() {
    static auto* executions = new std::vector<ShellExecution>;
    return *executions;
}

std::string TextOf(LPCWSTR text) { return text ? win32::Utf16ToUtf8(text) : std::string(); }

std::vector<std::string> ArgumentsOf(const std::string& parameters) {
    std::vector<std::string> args;
    std::istringstream in(parameters);
    for (std::string arg; in >> arg;) args.push_back(arg);
    return args;
}

}  // namespace

std::vector<ShellExecution> ShellExecutions() {
    std::lock_guard guard(g_lock);
    return Executions();
}

void ClearShellExecutions() {
    EndShellPrograms();  // a program dropped while it runs would be waited for forever
    std::lock_guard guard(g_lock);
    Executions().clear();
}

void EndShellPrograms() {
    std::vector<ProgramRef> programs;
    {
        std::lock_guard guard(g_lock);
        for (const ShellExecution& execution : Executions())
            if (execution.program) programs.push_back(execution.program);
    }
    for (const ProgramRef& program : programs) EndProgram(program);
}

}  // namespace sim

extern "C" HINSTANCE WINAPI ShellExecuteW(HWND, LPCWSTR lpOperation, LPCWSTR lpFile, LPCWSTR lpParameters,
                                          LPCWSTR lpDirectory, int nShowCmd) {
    using namespace sim;
    win32::CallingProcess("ShellExecuteW");
    ShellExecution execution{TextOf(lpOperation), TextOf(lpFile), TextOf(lpParameters),
                             TextOf(lpDirectory), nShowCmd,       nullptr};
    ULONG_PTR answer = 42;  // any value above 32 is success
    std::error_code error;
    const std::filesystem::path host = win32::HostPathOf(execution.file);
    if (execution.file.empty() || !std::filesystem::is_directory(host.parent_path(), error)) {
        answer = ERROR_PATH_NOT_FOUND;
    } else if (!std::filesystem::is_regular_file(host, error)) {
        answer = ERROR_FILE_NOT_FOUND;
    } else {
        execution.program = StartProgram(execution.file, ArgumentsOf(execution.parameters));
        if (!execution.program) answer = SE_ERR_NOASSOC;
    }
    {
        std::lock_guard guard(sim::g_lock);
        Executions().push_back(execution);
    }
    if (answer <= 32) SetLastError(DWORD(answer));
    return reinterpret_cast<HINSTANCE>(answer);
}
