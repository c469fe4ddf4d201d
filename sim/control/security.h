#pragma once
// Test control of process tokens: which privileges a process has enabled,
// and faults of the token routines.
#include <string_view>

#include "km/memory.h"

namespace sim {

enum class TokenFault {
    kNone,
    kOpenTokenDenied,   // OpenProcessToken fails with ERROR_ACCESS_DENIED
    kPrivilegeNotHeld,  // tokens hold no privileges: AdjustTokenPrivileges answers ERROR_NOT_ALL_ASSIGNED
    kAdjustDenied,      // AdjustTokenPrivileges fails with ERROR_ACCESS_DENIED
};
// For every process until set back to kNone.
void SetTokenFault(TokenFault fault);

// Whether `process`'s token has the privilege ("SeShutdownPrivilege") enabled.
bool PrivilegeEnabled(PEPROCESS process, std::u16string_view name);

}  // namespace sim
