// The unhandled-exception filter of each process, and the control hook
// that runs it as a crash would.
#include <cstdio>
#include <map>
#include <mutex>

#include "control/process.h"
#include "control/programs.h"
#include "nt/process.h"
#include "user_mode.h"

namespace {

// Keeps one top-level exception filter for each process id and calls it on demand with a made-up
// exception record. SetUnhandledExceptionFilter swaps the entry under the lock;
// RaiseUnhandledException reads it under the same lock and returns the filter's verdict.
std::mutex g_lock;
std::map<ULONG, LPTOP_LEVEL_EXCEPTION_FILTER> g_filters;  // by process id

}  // namespace

namespace sim {

long RaiseUnhandledException(PEPROCESS process, unsigned long code) {
    LPTOP_LEVEL_EXCEPTION_FILTER filter = nullptr;
    {
        // The lock ends with this block, before the filter runs: a filter that calls
        // SetUnhandledExceptionFilter takes the same non-recursive mutex.
        std::lock_guard guard(g_lock);
        auto it = g_filters.find(process->Id);
        if (it != g_filters.end()) filter = it->second;
    }
    if (!filter) {
        std::fprintf(stderr, "unhandled exception 0x%08lX in %s, no filter set\n", code, ProcessName(process).c_str());
        return EXCEPTION_CONTINUE_SEARCH;
    }
    EXCEPTION_RECORD record{DWORD(code), 0, nullptr};
    EXCEPTION_POINTERS pointers{&record, nullptr};
    ProcessScope scope(process);
    return filter(&pointers);
}

}  // namespace sim

extern "C" {

LPTOP_LEVEL_EXCEPTION_FILTER WINAPI
SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER lpTopLevelExceptionFilter) {
    PEPROCESS process = sim::win32::CallingProcess("SetUnhandledExceptionFilter");
    std::lock_guard guard(g_lock);
    // A first call creates a null entry, so null is returned as the previous filter.
    LPTOP_LEVEL_EXCEPTION_FILTER& slot = g_filters[process->Id];
    LPTOP_LEVEL_EXCEPTION_FILTER previous = slot;
    slot = lpTopLevelExceptionFilter;
    return previous;
}

}  // extern "C"
