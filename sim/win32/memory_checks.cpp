// Checks of a caller's memory: the rules the I/O manager applies to a
// caller's buffers (nt/probe.h), asked without touching the memory.
#include "nt/probe.h"
#include "user_mode.h"

namespace {

BOOL RangeBad(const void* address, UINT_PTR length, bool write, const char* routine) {
    if (length == 0) return FALSE;
    PEPROCESS process = sim::win32::CallingProcess(routine);
    if (!NT_SUCCESS(sim::nt::CheckUserRange(address, length, 1))) return TRUE;
    return sim::nt::RangeAccessible(process, address, length, write) ? FALSE : TRUE;
}

}  // namespace

extern "C" {

BOOL WINAPI IsBadReadPtr(const VOID* lp, UINT_PTR ucb) { return RangeBad(lp, ucb, false, "IsBadReadPtr"); }

BOOL WINAPI IsBadWritePtr(LPVOID lp, UINT_PTR ucb) { return RangeBad(lp, ucb, true, "IsBadWritePtr"); }

}  // extern "C"
