// Shutdown, restart and log-off requests: the caller must have enabled the
// shutdown privilege; the machine records the request and keeps running.
#include <mutex>

#include "control/security.h"
#include "control/shutdown.h"
#include "nt/process.h"
#include "user_mode.h"

namespace sim {
namespace {

std::mutex g_lock;
std::vector<ExitWindowsRequest>& Requests() {
    static auto* requests = new std::vector<ExitWindowsRequest>;
    return *requests;
}

}  // namespace

std::vector<ExitWindowsRequest> ExitWindowsRequests() {
    std::lock_guard guard(g_lock);
    return Requests();
}

void ClearExitWindowsRequests() {
    std::lock_guard guard(g_lock);
    Requests().clear();
}

}  // namespace sim

extern "C" BOOL WINAPI ExitWindowsEx(UINT uFlags, DWORD dwReason) {
    PEPROCESS process = sim::win32::CallingProcess("ExitWindowsEx");
    // Logging off is the user's own right; the rest needs the privilege.
    const bool needs_privilege = (uFlags & (EWX_SHUTDOWN | EWX_REBOOT | EWX_POWEROFF)) != 0;
    if (needs_privilege && !sim::PrivilegeEnabled(process, SE_SHUTDOWN_NAME))
        return sim::win32::Fail(ERROR_PRIVILEGE_NOT_HELD);
    std::lock_guard guard(sim::g_lock);
    sim::Requests().push_back({process->Id, uFlags, dwReason});
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
