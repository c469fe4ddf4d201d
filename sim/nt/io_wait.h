#pragma once
// Inside the stand-in: sending an IRP the caller allocated and waiting for
// it, as the PnP manager and the file layer do.
#include "km/io.h"

namespace sim::nt {

// Sends `irp` (its next location filled in by the caller) to `device` with
// a completion routine of its own in that location, waits at PASSIVE_LEVEL
// when it is pending, and answers its final status; the IRP comes back
// finished for the caller to read and free. A dispatch routine that returns
// without completing or pending the IRP bug-checks.
NTSTATUS CallDriverAndWait(PDEVICE_OBJECT device, PIRP irp, const char* routine);

}  // namespace sim::nt
