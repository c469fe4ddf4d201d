// Process tokens: each process's token holds the privileges of an
// administrator, disabled until a program enables them. A token handle is
// a handle of the process like any other.

#include <algorithm>
#include <atomic>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "control/security.h"
#include "nt/process.h"
#include "nt/process_handles.h"
#include "user_mode.h"

namespace sim::win32 {
namespace {

// Models process tokens as a set of enabled privilege numbers per process id, shared by all the
// tokens of that process. OpenProcessToken makes a handle that remembers its process and the
// access asked for, LookupPrivilegeValueW turns a name into its number, and AdjustTokenPrivileges
// uses both to change the set. PrivilegeEnabled is how the rest of the simulation asks about the
// result. A settable fault makes chosen steps fail. The sets are guarded by g_lock, while the
// fault is a separate atomic.
struct Privilege {
    const char16_t* name;
    DWORD luid;  // the local system's identifier (high part 0)
};
constexpr Privilege kPrivileges[] = {
    {u"SeLoadDriverPrivilege", 10},
    {u"SeSystemtimePrivilege", 12},
    {u"SeShutdownPrivilege", 19},
    {u"SeDebugPrivilege", 20},
};

// Folds only A to Z, which is enough for the ASCII names in the table.
bool SameWithoutCase(std::u16string_view a, std::u16string_view b) {
    auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char16_t x, char16_t y) { return lower(x) == lower(y); });
}

const Privilege* PrivilegeNamed(std::u16string_view name) {
    for (const auto& privilege : kPrivileges)
        if (SameWithoutCase(privilege.name, name)) return &privilege;
    return nullptr;
}

// The high part must be 0, as LookupPrivilegeValueW writes it; a matching low part alone is not
// accepted.
bool IsKnownLuid(const LUID& luid) {
    return luid.HighPart == 0 && std::any_of(std::begin(kPrivileges), std::end(kPrivileges),
                                             [&](const Privilege& p) { return p.luid == luid.LowPart; });
}

std::atomic<sim::TokenFault> g_fault{sim::TokenFault::kNone};

// Enabled privileges by process id.
std::mutex g_lock;
// Call with g_lock held, and keep it while using the reference. A process without an entry has
// nothing enabled.
std::map<ULONG, std::set<DWORD>>& Enabled() {
    static auto* enabled = new std::map<ULONG, std::set<DWORD>>;
    return *enabled;
}

// Holds no privileges itself, only the process id that selects the set, so two tokens of one
// process see each other's changes.
struct TokenObject : nt::ProcessObject {
    TokenObject(ULONG owner_process_id, DWORD granted) : process_id(owner_process_id), access(granted) {}
    const char* TypeName() const override { return "Token"; }
    ULONG process_id;
    DWORD access;
};

}  // namespace
}  // namespace sim::win32

namespace sim {

void SetTokenFault(TokenFault fault) { win32::g_fault = fault; }

// An unknown name or a null process counts as not enabled. It uses find, so asking does not create
// an entry for the process.
bool PrivilegeEnabled(PEPROCESS process, std::u16string_view name) {
    const auto* privilege = win32::PrivilegeNamed(name);
    if (!process || !privilege) return false;
    std::lock_guard guard(win32::g_lock);
    auto it = win32::Enabled().find(process->Id);
    return it != win32::Enabled().end() && it->second.count(privilege->luid) != 0;
}

}  // namespace sim

using namespace sim::win32;

extern "C" {

BOOL WINAPI OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle) {
    PEPROCESS process = CallingProcess("OpenProcessToken");
    if (!TokenHandle) return Fail(ERROR_INVALID_PARAMETER);
    *TokenHandle = nullptr;
    // Only the pseudo handle from GetCurrentProcess is accepted. The output was cleared first, so
    // this and later failures leave a null handle.
    if (ProcessHandle != GetCurrentProcess()) return Fail(ERROR_INVALID_HANDLE);  // other processes: not modelled
    if (g_fault == sim::TokenFault::kOpenTokenDenied) return Fail(ERROR_ACCESS_DENIED);
    // The requested access is stored as granted without a check here; AdjustTokenPrivileges tests
    // it later.
    HANDLE handle = sim::nt::InsertProcessHandle(process, std::make_shared<TokenObject>(process->Id, DesiredAccess));
    if (!handle) return Fail(ERROR_ACCESS_DENIED);
    *TokenHandle = handle;
    return TRUE;
}

BOOL WINAPI LookupPrivilegeValueW(LPCWSTR lpSystemName, LPCWSTR lpName, PLUID lpLuid) {
    if (lpSystemName && *lpSystemName) return Fail(ERROR_NOT_SUPPORTED);  // remote systems: not modelled
    if (!lpName || !lpLuid) return Fail(ERROR_INVALID_PARAMETER);
    const Privilege* privilege = PrivilegeNamed(lpName);
    if (!privilege) return Fail(ERROR_NO_SUCH_PRIVILEGE);
    lpLuid->LowPart = privilege->luid;
    lpLuid->HighPart = 0;
    return TRUE;
}

BOOL WINAPI AdjustTokenPrivileges(HANDLE TokenHandle, BOOL DisableAllPrivileges, PTOKEN_PRIVILEGES NewState,
                                  DWORD BufferLength, PTOKEN_PRIVILEGES PreviousState, PDWORD ReturnLength) {
    PEPROCESS process = CallingProcess("AdjustTokenPrivileges");
    auto token = sim::nt::LookupProcessHandleAs<TokenObject>(process, TokenHandle);
    if (!token) return Fail(ERROR_INVALID_HANDLE);
    if (!(token->access & TOKEN_ADJUST_PRIVILEGES)) return Fail(ERROR_ACCESS_DENIED);
    // Handing back the old state counts as reading the token, so it needs the query right too.
    if (PreviousState && !(token->access & TOKEN_QUERY)) return Fail(ERROR_ACCESS_DENIED);
    if (!DisableAllPrivileges && !NewState) return Fail(ERROR_INVALID_PARAMETER);
    if (g_fault == sim::TokenFault::kAdjustDenied) return Fail(ERROR_ACCESS_DENIED);

    std::lock_guard guard(g_lock);
    std::set<DWORD>& enabled = Enabled()[token->process_id];
    // Taken before any change, both to work out PreviousState and to undo the call if that state
    // does not fit.
    const std::set<DWORD> before = enabled;
    bool all_assigned = true;
    if (DisableAllPrivileges) {
        enabled.clear();
    } else {
        for (DWORD i = 0; i < NewState->PrivilegeCount; ++i) {
            const LUID_AND_ATTRIBUTES& entry = NewState->Privileges[i];
            // An entry that cannot be assigned is skipped and the others still take effect; the
            // call then succeeds with ERROR_NOT_ALL_ASSIGNED as the last error.
            if (!IsKnownLuid(entry.Luid) || g_fault == sim::TokenFault::kPrivilegeNotHeld) {
                all_assigned = false;
                continue;
            }
            if (entry.Attributes & SE_PRIVILEGE_ENABLED)
                enabled.insert(entry.Luid.LowPart);
            else
                enabled.erase(entry.Luid.LowPart);
        }
    }
    if (PreviousState) {
        // The earlier state of each privilege the call changed.
        std::vector<std::pair<DWORD, bool>> changed;
        // Compares the sets before and after, so enabling a privilege that was already enabled is
        // not reported. Passing the result back as NewState restores the earlier state.
        for (const auto& privilege : kPrivileges) {
            const bool was = before.count(privilege.luid) != 0;
            if (was != (enabled.count(privilege.luid) != 0)) changed.push_back({privilege.luid, was});
        }
        // Room for one entry is asked even when nothing changed: with a 4-byte count and 12-byte
        // entries, none or one change needs 16 bytes and two need 28.
        const DWORD needed = DWORD(offsetof(TOKEN_PRIVILEGES, Privileges) +
                                   std::max<size_t>(changed.size(), 1) * sizeof(LUID_AND_ATTRIBUTES));
        if (ReturnLength) *ReturnLength = needed;
        if (BufferLength < needed) {
            enabled = before;  // nothing is changed when the old state cannot be handed back
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        }
        PreviousState->PrivilegeCount = DWORD(changed.size());
        for (size_t i = 0; i < changed.size(); ++i)
            PreviousState->Privileges[i] = {{changed[i].first, 0}, changed[i].second ? DWORD(SE_PRIVILEGE_ENABLED) : 0};
    }
    // Set on success too, because the return value is TRUE either way and a caller can learn of
    // skipped privileges only from the last error.
    SetLastError(all_assigned ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
    return TRUE;
}

}  // extern "C"
