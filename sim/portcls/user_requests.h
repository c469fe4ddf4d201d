#pragma once
// Inside the port-class stand-in: kernel-streaming requests of a user-mode
// requestor. Their buffers are the requestor's own (METHOD_NEITHER), so
// before a filter or pin sees them they are probed and captured into pool
// (properties), or the stream headers captured and each header's data
// locked (streams); the request then carries the captured copies. At its
// completion what the requestor is owed goes back (a property's value, a
// capture header's DataUsed) and the captures are released.
#include "km/io.h"

namespace sim::portcls {

// Captures the buffers of the current device control of `irp`
// (IOCTL_KS_PROPERTY, IOCTL_KS_ENABLE_EVENT, IOCTL_KS_DISABLE_EVENT,
// IOCTL_KS_WRITE_STREAM, IOCTL_KS_READ_STREAM):
// STATUS_SUCCESS with the request's buffers replaced by the captures, or
// the error to complete it with (a null, short, wrapping, kernel or
// unmapped range, headers of a wrong size), with nothing left captured.
NTSTATUS CaptureUserRequest(PIRP irp);

// The requestor's own input and output addresses of the request (a
// captured request's, or the buffers as they are): an enabled event is
// named by its client's KSEVENTDATA address. Never dereferenced.
const void* RequestorInput(PIRP irp);
const void* RequestorOutput(PIRP irp);

// Completing a captured request: copies back what the requestor is owed,
// restores its own buffers in the request and frees the captures. A range
// that can no longer be written turns a success into
// STATUS_ACCESS_VIOLATION. No effect on a request without captures.
void ReleaseUserRequest(PIRP irp);

}  // namespace sim::portcls
