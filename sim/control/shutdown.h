#pragma once
// The shutdown, restart and log-off requests programs made (ExitWindowsEx):
// the machine records them and goes on running.
#include <cstdint>
#include <vector>

namespace sim {

struct ExitWindowsRequest {
    uint32_t process_id;
    uint32_t flags;  // EWX_*
    uint32_t reason;
};

// In the order they were made.
std::vector<ExitWindowsRequest> ExitWindowsRequests();
void ClearExitWindowsRequests();

}  // namespace sim
