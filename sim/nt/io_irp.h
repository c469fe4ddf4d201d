#pragma once
// Inside the stand-in: what the I/O manager keeps beside each IRP.
#include "km/io.h"

namespace sim::nt {

// An IRP that the I/O manager built for a caller (IoBuildXxxRequest). At
// its final completion the I/O manager copies the buffered output back,
// fills UserIosb, signals UserEvent and frees the IRP and its buffer.
struct BuiltRequest {
    PVOID system_buffer = nullptr;  // owned: freed with the IRP
    PVOID output_buffer = nullptr;  // where buffered output goes back to
    ULONG output_length = 0;
};

void AdoptBuiltRequest(PIRP irp, const BuiltRequest& request);

// Bug-checks when `irp` is not a live IRP of IoAllocateIrp.
void RequireLiveIrp(PIRP irp, const char* routine);

}  // namespace sim::nt
