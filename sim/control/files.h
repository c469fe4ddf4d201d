#pragma once
// Requests from files, as a kernel-mode caller makes them: a device opened
// by name, device-control requests through the opened file, and closing it.
// PASSIVE_LEVEL; each call waits for its request to finish.
#include <string_view>

#include "wdm.h"

namespace sim {

// Opens `path`: "\Device\X[\rest]", "\??\link[\rest]" or
// "\DosDevices\link[\rest]" ("\\?\" counts as "\??\"). The longest prefix
// (up to a backslash) that names a device, directly or through symbolic
// links, is the device; the rest, with its leading backslash, is the file
// name. The file object (its DeviceObject the named device) is sent with
// IRP_MJ_CREATE to the top of that device's stack. STATUS_OBJECT_NAME_NOT_FOUND
// when no prefix names a device; on any failure no file object is left
// and *file is null.
NTSTATUS OpenDeviceFile(std::u16string_view path, PFILE_OBJECT* file);

// Opens `name` relative to an open file (a kernel-streaming pin below its
// filter: the name is the object type's string and its create parameters):
// the new file object's RelatedFileObject is `related`, its device
// `related`'s, and IRP_MJ_CREATE goes to the top of that device's stack.
// On failure no file object is left and *file is null.
NTSTATUS OpenRelatedDeviceFile(PFILE_OBJECT related, std::u16string_view name, PFILE_OBJECT* file);

// IRP_MJ_CLEANUP, then IRP_MJ_CLOSE, then the file object is dropped,
// whatever the driver answered; the first failure is the answer.
NTSTATUS CloseDeviceFile(PFILE_OBJECT file);

// A device-control request on the file (kernel-mode requestor):
// METHOD_BUFFERED through a system buffer of the larger length, METHOD_NEITHER
// with the caller's addresses (Type3InputBuffer, UserBuffer). Pended
// requests are waited for. `information` (may be null) takes the byte count.
NTSTATUS DeviceIoControlFile(PFILE_OBJECT file, ULONG code, const void* in, ULONG in_bytes, void* out, ULONG out_bytes,
                             ULONG_PTR* information);

}  // namespace sim
