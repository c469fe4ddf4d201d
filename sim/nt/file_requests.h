#pragma once
// Inside the stand-in: the building blocks of requests from files, shared
// by the kernel-mode file calls of control/files.h and the user-mode file
// layer.
#include <string>
#include <string_view>

#include "km/io.h"

namespace sim::nt {

// The device a path names and the file name below it: the longest prefix
// of `path` (up to a backslash) that LookupDeviceByName resolves; "\\?\"
// reads as "\??\". STATUS_OBJECT_NAME_INVALID for a relative or empty path,
// STATUS_OBJECT_NAME_NOT_FOUND when no prefix names a device.
NTSTATUS ResolveDevicePath(std::u16string_view path, PDEVICE_OBJECT* device, std::u16string* file_name);

// A request of `major` without data for `file`, sent to the top of its
// device's stack by a requestor of `mode` and waited for; its status.
NTSTATUS SendFileRequest(PFILE_OBJECT file, UCHAR major, KPROCESSOR_MODE mode);

}  // namespace sim::nt
