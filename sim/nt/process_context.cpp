// The process a thread runs in: its own process (ProcessScope) and the one
// it is attached to (KeStackAttachProcess). Kernel code sees the latter.
#include <string>
#include <vector>

#include "bugcheck.h"
#include "km/bugcheck.h"
#include "km/irql.h"
#include "process.h"
#include "thread.h"

namespace sim {
namespace {

// The attached process of each open ProcessScope, restored when it closes.
thread_local std::vector<PEPROCESS> t_scope_saved_current;
// Depth of KeStackAttachProcess on this thread; detaches must come in reverse order.
thread_local ULONG_PTR t_attach_depth = 0;

constexpr ULONG_PTR kAttachedMark = 0x41747461636865ull;  // "Attache": a state that KeStackAttachProcess filled

}  // namespace

ProcessScope::ProcessScope(PEPROCESS process) {
    auto& thread = nt::CurrentThread();
    saved_ = thread.OwnProcess;
    t_scope_saved_current.push_back(thread.Process);
    thread.OwnProcess = process;
    thread.Process = process;
}

ProcessScope::~ProcessScope() {
    auto& thread = nt::CurrentThread();
    thread.OwnProcess = saved_;
    thread.Process = t_scope_saved_current.back();
    t_scope_saved_current.pop_back();
}

}  // namespace sim

extern "C" {

PEPROCESS NTAPI PsGetCurrentProcess(void) { return sim::nt::CurrentThread().Process; }

PEPROCESS NTAPI IoGetCurrentProcess(void) { return sim::nt::CurrentThread().Process; }

HANDLE NTAPI PsGetProcessId(PEPROCESS Process) { return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(Process->Id)); }

HANDLE NTAPI PsGetCurrentProcessId(void) { return PsGetProcessId(PsGetCurrentProcess()); }

VOID NTAPI KeStackAttachProcess(PRKPROCESS Process, PRKAPC_STATE ApcState) {
    sim::nt::RequireIrqlAtMost(DISPATCH_LEVEL, "KeStackAttachProcess");
    if (!Process || !ApcState)
        sim::nt::BugCheck(INVALID_PROCESS_ATTACH_ATTEMPT, "INVALID_PROCESS_ATTACH_ATTEMPT",
                          "KeStackAttachProcess without a process or a state", ULONG_PTR(Process), ULONG_PTR(ApcState));
    auto& thread = sim::nt::CurrentThread();
    ApcState->SavedProcess = thread.Process;
    ApcState->Reserved[0] = sim::kAttachedMark;
    ApcState->Reserved[1] = ++sim::t_attach_depth;
    thread.Process = Process;
}

VOID NTAPI KeUnstackDetachProcess(PRKAPC_STATE ApcState) {
    sim::nt::RequireIrqlAtMost(DISPATCH_LEVEL, "KeUnstackDetachProcess");
    if (ApcState->Reserved[0] != sim::kAttachedMark || ApcState->Reserved[1] != sim::t_attach_depth)
        sim::nt::BugCheck(INVALID_PROCESS_DETACH_ATTEMPT, "INVALID_PROCESS_DETACH_ATTEMPT",
                          "KeUnstackDetachProcess with a state that is not the latest attach of this thread",
                          ULONG_PTR(ApcState), ApcState->Reserved[1], sim::t_attach_depth);
    ApcState->Reserved[0] = 0;
    --sim::t_attach_depth;
    sim::nt::CurrentThread().Process = ApcState->SavedProcess;
}

}  // extern "C"
