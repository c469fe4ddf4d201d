// Files and devices of user mode: CreateFile on a device's DOS name (or on a
// file of the C: drive, file_system.cpp), device controls and reads
// (synchronous, overlapped, or with a completion routine run as an APC),
// their results, cancellation, and CloseHandle.
#include <memory>
#include <string>

#include "device_file.h"
#include "event_object.h"
#include "file_system.h"
#include "km/io.h"
#include "nt/file_requests.h"
#include "nt/io_manager.h"
#include "nt/process_handles.h"
#include "nt/thread.h"
#include "ntstatus.h"
#include "threads.h"
#include "user_mode.h"
#include "windows.h"
#include "winternl.h"

namespace sim::win32 {
namespace {

// Serves the Win32 calls on device handles, and passes C: paths and disk-file reads on to the
// disk-file code. CreateFileW resolves a device name, sends the driver a create request and stores
// a DeviceFile in the handle table. Device controls and reads look that object up, check the
// access granted at the open, fill a RequestSpec and issue it; Answer turns the status into a
// return value and last error. Overlapped requests are followed up through the OVERLAPPED itself,
// by GetOverlappedResult, or by a completion routine queued to the thread that asked.
constexpr DWORD kFileReadData = 0x0001;
constexpr DWORD kFileWriteData = 0x0002;

// "\\.\X" and "\\?\X" name "\??\X" in the object namespace.
bool ObjectName(const std::u16string& path, std::u16string* name) {
    if (path.size() > 4 && path[0] == u'\\' && path[1] == u'\\' && (path[2] == u'.' || path[2] == u'?') &&
        path[3] == u'\\') {
        *name = u"\\??\\" + path.substr(4);
        return true;
    }
    return false;
}

std::shared_ptr<DeviceFile> FileOf(PEPROCESS process, HANDLE handle) {
    return nt::LookupProcessHandleAs<DeviceFile>(process, handle);
}

// The OVERLAPPED's event, or null; false when hEvent is not an event of the process.
bool EventOf(PEPROCESS process, LPOVERLAPPED overlapped, std::shared_ptr<EventObject>* event) {
    event->reset();
    // Having no event is a valid answer: the request then goes out without one. Only an hEvent
    // that fails the lookup makes the caller give up, before anything is issued.
    if (!overlapped || !overlapped->hEvent) return true;
    *event = nt::LookupProcessHandleAs<EventObject>(process, overlapped->hEvent);
    return *event != nullptr;
}

LARGE_INTEGER OffsetOf(LPOVERLAPPED overlapped) {
    LARGE_INTEGER offset;
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // OffsetHigh 1 with Offset 0x10 gives 0x100000010.
    offset.QuadPart = LONGLONG(ULONGLONG(overlapped->OffsetHigh) << 32 | overlapped->Offset);
    return offset;
}

// The answer of a Win32 request call: pending, success with the bytes, or
// the failure's error.
BOOL Answer(NTSTATUS status, ULONG_PTR information, LPDWORD bytes) {
    // Pending is tested first because NT_SUCCESS also accepts STATUS_PENDING, which would
    // otherwise be answered with TRUE.
    if (status == STATUS_PENDING) return Fail(ERROR_IO_PENDING);
    if (bytes && !IsErrorStatus(status)) *bytes = DWORD(information);  // a warning still hands back its bytes
    // A warning is not NT_SUCCESS, so STATUS_BUFFER_OVERFLOW returns FALSE although the byte count
    // was stored above.
    return NT_SUCCESS(status) ? TRUE : FailStatus(status);
}

}  // namespace
}  // namespace sim::win32

using namespace sim::win32;

extern "C" {

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
    (void)lpSecurityAttributes;
    (void)hTemplateFile;
    PEPROCESS process = CallingProcess("CreateFileW");
    if (!lpFileName) {
        Fail(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // Files of the C: drive (file_system.cpp); everything else names a device.
    if (IsDiskPath(lpFileName))
        return OpenDiskFile(process, lpFileName, dwDesiredAccess, dwShareMode, dwCreationDisposition,
                            dwFlagsAndAttributes);
    // Devices here are shared as their driver decides at IRP_MJ_CREATE.
    std::u16string name;
    // A device can be opened but not created, so any disposition other than OPEN_EXISTING is
    // refused, along with names outside the two prefixes.
    if (!ObjectName(lpFileName, &name) || dwCreationDisposition != OPEN_EXISTING) {
        Fail(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    PDEVICE_OBJECT device = nullptr;
    std::u16string file_name;
    NTSTATUS status = sim::nt::ResolveDevicePath(name, &device, &file_name);
    if (!NT_SUCCESS(status)) {
        FailStatus(status);
        return INVALID_HANDLE_VALUE;
    }
    PFILE_OBJECT file = sim::nt::CreateFileObject(device, file_name);
    status = sim::nt::SendFileRequest(file, IRP_MJ_CREATE, UserMode);
    if (!NT_SUCCESS(status)) {
        // The driver refused the open, so no DeviceFile takes the file object over; the reference
        // has to be dropped here.
        ObDereferenceObject(file);
        FailStatus(status);
        return INVALID_HANDLE_VALUE;
    }
    // These two flags are what the handle keeps of the requested access; later calls test them
    // before a request is issued.
    const bool can_read = dwDesiredAccess & (DWORD(GENERIC_READ) | DWORD(GENERIC_ALL) | kFileReadData);
    const bool can_write = dwDesiredAccess & (DWORD(GENERIC_WRITE) | DWORD(GENERIC_ALL) | kFileWriteData);
    auto object =
        std::make_shared<DeviceFile>(file, (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0, can_read, can_write);
    HANDLE handle = sim::nt::InsertProcessHandle(process, object);
    if (!handle) {  // the process ended meanwhile
        // No handle exists that CloseHandle could be given, so the same Closed call is made here.
        object->Closed();
        Fail(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
    CallingProcess("CreateFileA");
    if (!lpFileName) {
        Fail(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    const std::u16string name = Utf8ToUtf16(lpFileName);
    return CreateFileW(name.c_str(), dwDesiredAccess, dwShareMode, lpSecurityAttributes, dwCreationDisposition,
                       dwFlagsAndAttributes, hTemplateFile);
}

BOOL WINAPI CloseHandle(HANDLE hObject) {
    PEPROCESS process = CallingProcess("CloseHandle");
    // Removing comes before Closed: a second close of the same handle finds nothing, so Closed is
    // not run again for it.
    auto object = sim::nt::RemoveProcessHandle(process, hObject);
    if (!object) return Fail(ERROR_INVALID_HANDLE);
    object->Closed();
    return TRUE;
}

BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                            LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                            LPOVERLAPPED lpOverlapped) {
    PEPROCESS process = CallingProcess("DeviceIoControl");
    auto file = FileOf(process, hDevice);
    if (!file) return Fail(ERROR_INVALID_HANDLE);
    // The access the code asks for must have been granted at the open.
    const ULONG access = (dwIoControlCode >> 14) & 3;
    // Bits 14 and 15 of the code hold the access it requires: 0x00226004 gives 1, read access. A
    // code with 0 there passes on any open device handle.
    if (((access & FILE_READ_ACCESS) && !file->can_read()) || ((access & FILE_WRITE_ACCESS) && !file->can_write()))
        return Fail(ERROR_ACCESS_DENIED);
    RequestSpec spec;
    spec.major = IRP_MJ_DEVICE_CONTROL;
    spec.code = dwIoControlCode;
    spec.input = lpInBuffer;
    spec.input_length = nInBufferSize;
    spec.output = lpOutBuffer;
    spec.output_length = nOutBufferSize;
    spec.overlapped = lpOverlapped;
    if (!EventOf(process, lpOverlapped, &spec.event)) return Fail(ERROR_INVALID_HANDLE);
    // Only an overlapped handle together with an OVERLAPPED lets the call go on without waiting;
    // an overlapped handle without one still waits.
    spec.wait = !(file->overlapped() && lpOverlapped);
    ULONG_PTR information = 0;
    const NTSTATUS status = file->Issue(spec, &information);
    return Answer(status, information, lpBytesReturned);
}

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                     LPOVERLAPPED lpOverlapped) {
    PEPROCESS process = CallingProcess("ReadFile");
    // Cleared first, so that the early failures below report zero bytes.
    if (lpNumberOfBytesRead) *lpNumberOfBytesRead = 0;
    // Disk files and devices share this entry point; the type of the handle's object decides the
    // path.
    if (auto disk = sim::nt::LookupProcessHandleAs<DiskFile>(process, hFile)) {
        if (lpOverlapped) return Fail(ERROR_NOT_SUPPORTED);  // positioned file reads: not modelled
        return disk->Read(lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead);
    }
    auto file = FileOf(process, hFile);
    if (!file) return Fail(ERROR_INVALID_HANDLE);
    if (!file->can_read()) return Fail(ERROR_ACCESS_DENIED);
    // An overlapped handle has no current position: the caller names the offset.
    if (file->overlapped() && !lpOverlapped) return Fail(ERROR_INVALID_PARAMETER);
    RequestSpec spec;
    spec.major = IRP_MJ_READ;
    spec.output = lpBuffer;
    spec.output_length = nNumberOfBytesToRead;
    spec.overlapped = lpOverlapped;
    if (!EventOf(process, lpOverlapped, &spec.event)) return Fail(ERROR_INVALID_HANDLE);
    // An OVERLAPPED on a synchronous handle also sets the offset, and then the handle's own
    // position is neither used nor advanced.
    if (lpOverlapped)
        spec.offset = OffsetOf(lpOverlapped);
    else
        spec.offset.QuadPart = file->CurrentOffset();
    // An overlapped handle without an OVERLAPPED was turned away above, so the handle's mode alone
    // decides here.
    spec.wait = !file->overlapped();
    ULONG_PTR information = 0;
    const NTSTATUS status = file->Issue(spec, &information);
    if (!lpOverlapped && NT_SUCCESS(status)) file->Advance(information);
    return Answer(status, information, lpNumberOfBytesRead);
}

BOOL WINAPI ReadFileEx(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPOVERLAPPED lpOverlapped,
                       LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
    PEPROCESS process = CallingProcess("ReadFileEx");
    auto file = FileOf(process, hFile);
    if (!file) return Fail(ERROR_INVALID_HANDLE);
    if (!file->can_read()) return Fail(ERROR_ACCESS_DENIED);
    if (!file->overlapped() || !lpOverlapped || !lpCompletionRoutine) return Fail(ERROR_INVALID_PARAMETER);
    RequestSpec spec;
    spec.major = IRP_MJ_READ;
    spec.output = lpBuffer;
    spec.output_length = nNumberOfBytesToRead;
    spec.overlapped = lpOverlapped;  // hEvent is the caller's: not signalled
    spec.offset = OffsetOf(lpOverlapped);
    spec.wait = false;
    // The routine runs on the posting thread, in its alertable waits.
    spec.completion = [poster = ApcQueueOf(sim::nt::CurrentThread().Id), lpOverlapped,
                       lpCompletionRoutine](const IO_STATUS_BLOCK& status) {
        // The status arrives by reference, so the error and byte count are copied out before the
        // routine is queued to run later. The queue was looked up on the calling thread, so the
        // routine goes there whichever thread completes the request.
        const DWORD error = IsErrorStatus(status.Status) ? RtlNtStatusToDosError(status.Status) : ERROR_SUCCESS;
        const auto bytes = DWORD(status.Information);
        QueueApc(poster, [=] { lpCompletionRoutine(error, bytes, lpOverlapped); });
    };
    ULONG_PTR information = 0;
    const NTSTATUS status = file->Issue(spec, &information);
    // Pending or completed at once, the routine is queued either way.
    if (status == STATUS_PENDING || !IsErrorStatus(status)) {
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    return FailStatus(status);
}

BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                                BOOL bWait) {
    PEPROCESS process = CallingProcess("GetOverlappedResult");
    auto file = FileOf(process, hFile);
    if (!file) return Fail(ERROR_INVALID_HANDLE);
    if (!lpOverlapped) return Fail(ERROR_INVALID_PARAMETER);
    // Internal holds the request's status and InternalHigh its byte count. The acquire load keeps
    // the later read of InternalHigh from moving ahead of it.
    if (NTSTATUS(__atomic_load_n(&lpOverlapped->Internal, __ATOMIC_ACQUIRE)) == STATUS_PENDING) {
        if (!bWait) return Fail(ERROR_IO_INCOMPLETE);
        if (lpOverlapped->hEvent) {
            auto event = sim::nt::LookupProcessHandleAs<EventObject>(process, lpOverlapped->hEvent);
            if (!event) return Fail(ERROR_INVALID_HANDLE);
            KeWaitForSingleObject(&event->event, UserRequest, UserMode, FALSE, nullptr);
        } else if (auto request = file->FindInFlight(lpOverlapped)) {
            // Without an event the wait is on the request itself. If it finished since the check
            // above, nothing is found in flight and the status is simply read again.
            KeWaitForSingleObject(&request->done, UserRequest, UserMode, FALSE, nullptr);
        }
    }
    // Read again because the first value may be stale after the wait.
    const auto status = NTSTATUS(__atomic_load_n(&lpOverlapped->Internal, __ATOMIC_ACQUIRE));
    if (lpNumberOfBytesTransferred) *lpNumberOfBytesTransferred = DWORD(lpOverlapped->InternalHigh);
    // The event can be signalled by something other than this request, so a wait that returned
    // does not prove completion.
    if (status == STATUS_PENDING) return Fail(ERROR_IO_INCOMPLETE);
    return NT_SUCCESS(status) ? TRUE : FailStatus(status);
}

BOOL WINAPI CancelIo(HANDLE hFile) {
    PEPROCESS process = CallingProcess("CancelIo");
    auto file = FileOf(process, hFile);
    if (!file) return Fail(ERROR_INVALID_HANDLE);
    // The cancel is tied to the calling thread. TRUE is returned whether or not anything was in
    // flight; the outcome of a request is read from its OVERLAPPED.
    file->Cancel(KeGetCurrentThread());
    return TRUE;
}

}  // extern "C"
