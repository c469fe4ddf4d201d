/*
 * Finds the user process behind a Win32 call, and turns error codes or NTSTATUS values into a last
 * error plus FALSE.
 */
#include "user_mode.h"

#include <string>

#include "control/process.h"
#include "nt/bugcheck.h"
#include "nt/thread.h"
#include "winternl.h"

namespace sim::win32 {

PEPROCESS CallingProcess(const char* routine) {
    nt::RequireIrqlAtMost(PASSIVE_LEVEL, routine);
    PEPROCESS process = nt::CurrentThread().OwnProcess;
    // Threads of the system process count as having no user process.
    if (!process || process == sim::SystemProcess())
        nt::NotModelled(std::string(routine) + " from a thread of no user process (see sim::ProcessScope)");
    return process;
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

BOOL FailStatus(NTSTATUS status) { return Fail(RtlNtStatusToDosError(status)); }

}  // namespace sim::win32
