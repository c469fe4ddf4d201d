#pragma once
// Structured exception handling, as far as kernel code uses it: a routine that
// raises (ExRaiseStatus, MmProbeAndLockPages, ProbeForRead/Write) throws, and
// a guarded region catches. The filter expression of __except is not
// evaluated: every guarded region of the package handles every exception
// (EXCEPTION_EXECUTE_HANDLER).
#include "../ntdef.h"

namespace sim_seh {
struct Exception {
    NTSTATUS Code;
};
}  // namespace sim_seh

#define EXCEPTION_EXECUTE_HANDLER 1
#ifndef __try
#define __try try
#endif
// The formatter takes __except for the keyword it stands for and would
// part the macro from its parameter.
// clang-format off
#define __except(filter) catch (const ::sim_seh::Exception& sim_seh_exception_)
// clang-format on
#define GetExceptionCode() (sim_seh_exception_.Code)

extern "C" [[noreturn]] void NTAPI ExRaiseStatus(NTSTATUS Status);
