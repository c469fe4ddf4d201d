// The kernel-streaming user library: a pin created below an open filter.
// The create names the pin object type and carries the connection and its
// format as the rest of the name, relative to the filter's file.
#include <cstring>
#include <string>

#include "device_file.h"
#include "ks.h"
#include "nt/file_requests.h"
#include "nt/io_manager.h"
#include "nt/process_handles.h"
#include "ntstatus.h"
#include "user_mode.h"
#include "winternl.h"

namespace sim::win32 {
namespace {

// A format larger than this is no wave format: refused before it is copied.
constexpr ULONG kMaxFormatBytes = 0x10000;

}  // namespace
}  // namespace sim::win32

using namespace sim::win32;

extern "C" ULONG NTAPI KsCreatePin(HANDLE FilterHandle, PKSPIN_CONNECT Connect, ACCESS_MASK DesiredAccess,
                                   PHANDLE ConnectionHandle) {
    PEPROCESS process = CallingProcess("KsCreatePin");
    if (!ConnectionHandle || !Connect) return ERROR_INVALID_PARAMETER;
    *ConnectionHandle = nullptr;
    auto filter = sim::nt::LookupProcessHandleAs<DeviceFile>(process, FilterHandle);
    if (!filter) return ERROR_INVALID_HANDLE;
    const auto* format = reinterpret_cast<const KSDATAFORMAT*>(Connect + 1);
    if (format->FormatSize < sizeof(KSDATAFORMAT) || format->FormatSize > kMaxFormatBytes)
        return ERROR_INVALID_PARAMETER;
    const size_t bytes = sizeof(KSPIN_CONNECT) + format->FormatSize;
    std::u16string name = KSSTRING_Pin u"\\";
    const size_t at = name.size();
    name.resize(at + (bytes + 1) / 2, u'\0');
    std::memcpy(name.data() + at, Connect, bytes);

    PFILE_OBJECT related = filter->ReferenceFileObject();
    if (!related) return ERROR_INVALID_HANDLE;
    PFILE_OBJECT file = sim::nt::CreateRelatedFileObject(related, name);
    ObDereferenceObject(related);
    const NTSTATUS status = sim::nt::SendFileRequest(file, IRP_MJ_CREATE, UserMode);
    if (!NT_SUCCESS(status)) {
        ObDereferenceObject(file);
        return RtlNtStatusToDosError(status);
    }
    const bool can_read = DesiredAccess & (DWORD(GENERIC_READ) | DWORD(GENERIC_ALL));
    const bool can_write = DesiredAccess & (DWORD(GENERIC_WRITE) | DWORD(GENERIC_ALL));
    auto object = std::make_shared<DeviceFile>(file, true, can_read, can_write);
    HANDLE handle = sim::nt::InsertProcessHandle(process, object);
    if (!handle) {  // the process ended meanwhile
        object->Closed();
        return ERROR_ACCESS_DENIED;
    }
    *ConnectionHandle = handle;
    return ERROR_SUCCESS;
}
