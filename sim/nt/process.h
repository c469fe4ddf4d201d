#pragma once
// Inside the stand-in: the process object. Its lifetime is counted by the
// object manager (object.h); its address space is the list of views of arena
// pages mapped into it (view.h).
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "control/process.h"

namespace sim::nt {

// Who made a view decides who may take it away: ZwUnmapViewOfSection unmaps
// section views, MmUnmapLockedPages the views of locked pages.
enum class ViewKind { Section, LockedPages };

struct ProcessView {
    sim::UserView view;
    ViewKind kind;
};

// Run at the start of every EndProcess, before the process's handles are
// closed (user mode ends the process's threads here). Registered from
// static initialisers.
using ProcessEndHook = void (*)(PEPROCESS process);
bool AddProcessEndHook(ProcessEndHook hook);
// Run last in EndProcess, when nothing of the process runs its code any
// more: user mode unloads the process's modules here. One hook.
bool SetProcessUnloadHook(ProcessEndHook hook);

}  // namespace sim::nt

struct _EPROCESS {
    ULONG Id;
    std::string Name;
    std::atomic<bool> Ended{false};
    std::mutex ViewsLock;
    std::vector<sim::nt::ProcessView> Views;  // views of kernel pages mapped into this process
};
