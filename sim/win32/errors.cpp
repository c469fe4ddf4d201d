// Windows errors: the calling thread's last error and the conversion of a
// request's status to the error user mode sees.
#include <algorithm>
#include <iterator>

#include "ntstatus.h"
#include "windows.h"
#include "winternl.h"

namespace {

thread_local DWORD t_last_error = ERROR_SUCCESS;

struct Pairing {
    ULONG status;
    ULONG error;
};

// Sorted by status.
constexpr Pairing kPairings[] = {
    {0x00000103, ERROR_IO_PENDING},               // STATUS_PENDING
    {0x80000002, ERROR_NOACCESS},                 // STATUS_DATATYPE_MISALIGNMENT
    {0x80000005, ERROR_MORE_DATA},                // STATUS_BUFFER_OVERFLOW
    {0x8000001A, ERROR_NO_MORE_ITEMS},            // STATUS_NO_MORE_ENTRIES
    {0xC0000001, ERROR_GEN_FAILURE},              // STATUS_UNSUCCESSFUL
    {0xC0000002, ERROR_CALL_NOT_IMPLEMENTED},     // STATUS_NOT_IMPLEMENTED
    {0xC0000004, ERROR_BAD_LENGTH},               // STATUS_INFO_LENGTH_MISMATCH
    {0xC0000005, ERROR_NOACCESS},                 // STATUS_ACCESS_VIOLATION
    {0xC0000008, ERROR_INVALID_HANDLE},           // STATUS_INVALID_HANDLE
    {0xC000000D, ERROR_INVALID_PARAMETER},        // STATUS_INVALID_PARAMETER
    {0xC0000010, ERROR_INVALID_FUNCTION},         // STATUS_INVALID_DEVICE_REQUEST
    {0xC0000017, ERROR_NOT_ENOUGH_MEMORY},        // STATUS_NO_MEMORY
    {0xC0000018, ERROR_INVALID_ADDRESS},          // STATUS_CONFLICTING_ADDRESSES
    {0xC0000022, ERROR_ACCESS_DENIED},            // STATUS_ACCESS_DENIED
    {0xC0000023, ERROR_INSUFFICIENT_BUFFER},      // STATUS_BUFFER_TOO_SMALL
    {0xC0000024, ERROR_INVALID_HANDLE},           // STATUS_OBJECT_TYPE_MISMATCH
    {0xC0000033, ERROR_INVALID_NAME},             // STATUS_OBJECT_NAME_INVALID
    {0xC0000034, ERROR_FILE_NOT_FOUND},           // STATUS_OBJECT_NAME_NOT_FOUND
    {0xC0000035, ERROR_ALREADY_EXISTS},           // STATUS_OBJECT_NAME_COLLISION
    {0xC000003A, ERROR_PATH_NOT_FOUND},           // STATUS_OBJECT_PATH_NOT_FOUND
    {0xC0000043, ERROR_SHARING_VIOLATION},        // STATUS_SHARING_VIOLATION
    {0xC0000087, ERROR_OUTOFMEMORY},              // STATUS_SECTION_NOT_EXTENDED
    {0xC000009A, ERROR_NO_SYSTEM_RESOURCES},      // STATUS_INSUFFICIENT_RESOURCES
    {0xC00000A3, ERROR_NOT_READY},                // STATUS_DEVICE_NOT_READY
    {0xC00000AF, ERROR_INVALID_FUNCTION},         // STATUS_ILLEGAL_FUNCTION
    {0xC00000BB, ERROR_NOT_SUPPORTED},            // STATUS_NOT_SUPPORTED
    {0xC00000C0, ERROR_DEV_NOT_EXIST},            // STATUS_DEVICE_DOES_NOT_EXIST
    {0xC00000D9, ERROR_NO_DATA},                  // STATUS_PIPE_EMPTY
    {0xC0000108, ERROR_DEVICE_IN_USE},            // STATUS_CONNECTION_IN_USE
    {0xC000010E, ERROR_SERVICE_ALREADY_RUNNING},  // STATUS_IMAGE_ALREADY_LOADED
    {0xC0000120, ERROR_OPERATION_ABORTED},        // STATUS_CANCELLED
    {0xC0000121, ERROR_ACCESS_DENIED},            // STATUS_CANNOT_DELETE
    {0xC000014C, ERROR_BADDB},                    // STATUS_REGISTRY_CORRUPT
    {0xC000017C, ERROR_KEY_DELETED},              // STATUS_KEY_DELETED
    {0xC0000184, ERROR_INVALID_STATE},            // STATUS_INVALID_DEVICE_STATE
    {0xC0000225, ERROR_NOT_FOUND},                // STATUS_NOT_FOUND
};
static_assert(std::is_sorted(std::begin(kPairings), std::end(kPairings),
                             [](const Pairing& a, const Pairing& b) { return a.status < b.status; }));

// Severity error, no customer bit, facility 7 (FACILITY_NTWIN32): the low
// word is a Windows error carried through a status.
constexpr ULONG kWin32FacilityMask = 0xFFFF0000;
constexpr ULONG kWin32FacilityErrors = 0xC0070000;

}  // namespace

extern "C" {

ULONG NTAPI RtlNtStatusToDosError(NTSTATUS Status) {
    const auto status = ULONG(Status);
    if (status == 0) return ERROR_SUCCESS;
    if ((status & kWin32FacilityMask) == kWin32FacilityErrors) return status & 0xFFFF;
    auto it = std::lower_bound(std::begin(kPairings), std::end(kPairings), status,
                               [](const Pairing& pairing, ULONG value) { return pairing.status < value; });
    if (it != std::end(kPairings) && it->status == status) return it->error;
    return ERROR_MR_MID_NOT_FOUND;
}

DWORD WINAPI GetLastError(void) { return t_last_error; }

void WINAPI SetLastError(DWORD dwErrCode) { t_last_error = dwErrCode; }

}  // extern "C"
