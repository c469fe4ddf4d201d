// Process objects: the System process and the user processes that tests and
// the machine create. Their lifetime is the object manager's reference count.
#include "process.h"

#include "bugcheck.h"
#include "hook_list.h"
#include "km/bugcheck.h"
#include "object.h"
#include "process_handles.h"
#include "thread.h"
#include "view.h"

namespace sim {
namespace {
// Process ids are multiples of 4, as on Windows; System is 4.
std::atomic<ULONG> g_next_process_id{0x100};

constinit nt::HookList<nt::ProcessEndHook, 4> g_end_hooks;
constinit nt::HookList<nt::ProcessEndHook, 1> g_unload_hook;
}  // namespace

namespace nt {
bool AddProcessEndHook(ProcessEndHook hook) { return g_end_hooks.Add(hook); }
bool SetProcessUnloadHook(ProcessEndHook hook) { return g_unload_hook.Add(hook); }
}  // namespace nt

PEPROCESS SystemProcess() {
    static _EPROCESS* system = [] {
        auto* process = new _EPROCESS;
        process->Id = 4;
        process->Name = "System";
        nt::ObRegisterObject(process, "Process", nullptr);  // never deleted
        return process;
    }();
    return system;
}

PEPROCESS CreateProcess(const std::string& name) {
    auto* process = new _EPROCESS;
    process->Id = g_next_process_id.fetch_add(4);
    process->Name = name;
    nt::ObRegisterObject(process, "Process", [process] {
        nt::UnmapAllViews(process);
        delete process;
    });
    return process;
}

void EndProcess(PEPROCESS process) {
    if (process == SystemProcess())
        nt::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "END_SYSTEM_PROCESS", "EndProcess of the System process");
    {
        std::lock_guard guard(process->ViewsLock);
        // Ending twice drops the creator's reference once.
        if (process->Ended.exchange(true)) return;
    }
    g_end_hooks.Run(process);
    nt::CloseProcessHandles(process);  // the driver's CLEANUP and CLOSE still see the process's views
    nt::UnmapAllViews(process);
    g_unload_hook.Run(process);
    ObDereferenceObject(process);
}

std::string ProcessName(PEPROCESS process) { return process->Name; }

bool ProcessHasEnded(PEPROCESS process) { return process->Ended; }

std::vector<UserView> ProcessViews(PEPROCESS process) {
    std::lock_guard guard(process->ViewsLock);
    std::vector<UserView> views;
    for (const auto& view : process->Views) views.push_back(view.view);
    return views;
}

}  // namespace sim
