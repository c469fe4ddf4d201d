#pragma once
// Inside the stand-in: the checks behind ProbeForRead/ProbeForWrite and
// MmProbeAndLockPages.
#include "km/memory.h"

namespace sim::nt {

// What ProbeForRead decides for a user range: STATUS_SUCCESS,
// STATUS_DATATYPE_MISALIGNMENT or STATUS_ACCESS_VIOLATION (null, wrapping,
// above the user half, or touching the kernel arena). Length 0 passes.
NTSTATUS CheckUserRange(const volatile void* address, SIZE_T length, ULONG alignment);

// Whether the range can be accessed as asked in `process`: a part that lies in
// one of its views by the view's protection, any other part by whether its
// pages are mapped at all. The range must not wrap.
bool RangeAccessible(PEPROCESS process, const void* address, SIZE_T length, bool write);

}  // namespace sim::nt
