// Programs: a program module's entry run on its own thread in a new
// simulated process, and the process's end when the entry returns.
#include "control/programs.h"

#include <dlfcn.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "control/desktop.h"
#include "control/input.h"
#include "control/process.h"
#include "desktop.h"
#include "modules.h"
#include "threads.h"
#include "windows.h"

namespace sim {

// Named in the control interface only as what a ProgramRef holds: its
// members stay inside the library.
struct __attribute__((visibility("hidden"))) Program {
    PEPROCESS process = nullptr;
    HMODULE module = nullptr;
    std::thread thread;
    std::mutex lock;
    bool waited = false;
    int exit_code = 0;
    std::atomic<uint32_t> thread_id{0};  // the entry's thread, once it runs
    std::atomic<bool> returned{false};   // the entry has returned

    // A program dropped without WaitProgram still ends its process; the
    // last reference may be the program thread's own.
    ~Program() {
        if (thread.joinable()) {
            if (thread.get_id() == std::this_thread::get_id())
                thread.detach();
            else
                thread.join();
        }
        if (!waited) {
            win32::SetProgramModule(process, nullptr);
            EndProcess(process);
        }
    }
};

namespace {

ProgramRef Run(PEPROCESS process, ProgramEntry entry, HMODULE module, std::vector<std::string> argv) {
    auto program = std::make_shared<Program>();
    program->process = process;
    program->module = module;
    if (module) win32::SetProgramModule(program->process, module);
    program->thread = std::thread([program, entry, argv = std::move(argv)]() mutable {
        std::vector<char*> pointers;
        for (auto& arg : argv) pointers.push_back(arg.data());
        pointers.push_back(nullptr);
        int code;
        {
            ProcessScope scope(program->process);
            program->thread_id = GetCurrentThreadId();
            code = entry(int(argv.size()), pointers.data());
        }
        program->exit_code = code;
        // A program's end is seen on the desktop (its windows are gone by now).
        program->returned = true;
        {
            auto& desktop = win32::TheDesktop();
            std::lock_guard guard(desktop.lock);
            win32::Changed(desktop);
        }
    });
    return program;
}

}  // namespace

ProgramRef StartProgram(const std::string& path, const std::vector<std::string>& args) {
    void* dl = nullptr;
    const std::string host = win32::HostPathOf(path);
    PEPROCESS process = CreateProcess(std::filesystem::path(host).filename().string());
    HMODULE module = win32::LoadModule(process, host, &dl);
    auto entry = module ? reinterpret_cast<ProgramEntry>(dlsym(dl, "ProgramMain")) : nullptr;
    if (!entry || win32::ModuleOfAddress(reinterpret_cast<void*>(entry)) != module) {
        EndProcess(process);  // unloads the module with the process
        return nullptr;
    }
    std::vector<std::string> argv{win32::WindowsPathOf(host)};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(process, entry, module, std::move(argv));
}

ProgramRef StartProgram(ProgramEntry entry, const std::string& name, const std::vector<std::string>& args) {
    if (!entry) return nullptr;
    std::vector<std::string> argv{name};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(CreateProcess(name), entry, nullptr, std::move(argv));
}

PEPROCESS ProgramProcess(const ProgramRef& program) { return program ? program->process : nullptr; }

int WaitProgram(const ProgramRef& program) {
    std::lock_guard guard(program->lock);
    if (!program->waited) {
        program->thread.join();
        win32::SetProgramModule(program->process, nullptr);
        // The process's copy of the module goes with it, once the threads
        // the program left running have left its code.
        EndProcess(program->process);
        program->waited = true;
    }
    return program->exit_code;
}

void EndProgram(const ProgramRef& program) {
    {
        std::lock_guard guard(program->lock);
        if (program->waited) return;
    }
    // Windows ends a session with WM_ENDSESSION to each top-level window of
    // the program, once it waits for messages (its windows made) or ended.
    const PEPROCESS session = CreateProcess("winlogon.exe");
    const uint32_t process_id = HandleToULong(PsGetProcessId(program->process));
    WaitForDesktop([&] {
        const uint32_t thread = program->thread_id;
        return program->returned || (thread && ThreadIsIdle(thread));
    });
    if (!program->returned)
        for (const WindowShown& window : DesktopWindows())
            if (window.process_id == process_id) PostFromProcess(session, window.hwnd, WM_ENDSESSION, TRUE, 0);
    WaitProgram(program);
    EndProcess(session);
}

}  // namespace sim
