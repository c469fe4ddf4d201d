// Files of the machine's C: drive: opened read-only by path, read
// synchronously at a file pointer, sized and positioned. Paths are
// normalised as Windows does ('/' is '\', "." and ".." components, never
// above the root) and then matched without case below the C: folder.
#include "file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "control/com.h"
#include "km/object.h"
#include "modules.h"
#include "user_mode.h"

namespace sim::win32 {
namespace {

constexpr DWORD kFileReadData = 0x0001;
constexpr DWORD kFileWriteData = 0x0002;
constexpr DWORD kFileAppendData = 0x0004;

// "C:\a\..\b" -> "C:\b"; false for a path that is not absolute on C:.
bool NormalisedDrivePath(std::u16string_view path, std::string* normalised) {
    if (path.size() < 3 || (path[2] != u'\\' && path[2] != u'/')) return false;  // "C:x" is relative
    std::vector<std::string> parts;
    const std::string text = Utf16ToUtf8(path.substr(3));
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find_first_of("\\/", start);
        if (end == std::string::npos) end = text.size();
        const std::string part = text.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    *normalised = "C:";
    for (const auto& part : parts) *normalised += "\\" + part;
    if (parts.empty()) *normalised += "\\";
    return true;
}

DWORD ErrorOfErrno(int error) {
    switch (error) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR: return ERROR_ACCESS_DENIED;
    default: return ERROR_GEN_FAILURE;
    }
}

}  // namespace

DiskFile::~DiskFile() {
    if (descriptor_ >= 0) close(descriptor_);
}

BOOL DiskFile::Read(void* buffer, DWORD bytes, LPDWORD bytes_read) {
    std::lock_guard guard(lock_);
    DWORD done = 0;
    while (done < bytes) {
        const ssize_t got = pread(descriptor_, static_cast<char*>(buffer) + done, bytes - done, pointer_ + done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            pointer_ += done;
            if (bytes_read) *bytes_read = done;
            return Fail(ERROR_GEN_FAILURE);
        }
        if (got == 0) break;  // the end of the file: a short read, not an error
        done += DWORD(got);
    }
    pointer_ += done;
    if (bytes_read) *bytes_read = done;
    return TRUE;
}

BOOL DiskFile::Seek(LONGLONG distance, DWORD method, LONGLONG* new_pointer) {
    std::lock_guard guard(lock_);
    LONGLONG base = 0;
    switch (method) {
    case FILE_BEGIN: break;
    case FILE_CURRENT: base = pointer_; break;
    case FILE_END: {
        struct stat status {};
        if (fstat(descriptor_, &status) != 0) return Fail(ERROR_GEN_FAILURE);
        base = status.st_size;
        break;
    }
    default: return Fail(ERROR_INVALID_PARAMETER);
    }
    if (__builtin_add_overflow(base, distance, &base) || base < 0) return Fail(ERROR_NEGATIVE_SEEK);
    pointer_ = base;  // beyond the end is allowed; reads there give nothing
    if (new_pointer) *new_pointer = base;
    return TRUE;
}

BOOL DiskFile::Size(LONGLONG* size) {
    struct stat status {};
    if (fstat(descriptor_, &status) != 0) return Fail(ERROR_GEN_FAILURE);
    *size = status.st_size;
    return TRUE;
}

bool IsDiskPath(std::u16string_view path) {
    return path.size() >= 2 && (path[0] == u'C' || path[0] == u'c') && path[1] == u':';
}

HANDLE OpenDiskFile(PEPROCESS process, std::u16string_view path, DWORD access, DWORD disposition, DWORD flags) {
    // Reading existing files is what programs here do; creating, writing and
    // overlapped file handles are not modelled.
    const DWORD writes = DWORD(GENERIC_WRITE) | DWORD(GENERIC_ALL) | kFileWriteData | kFileAppendData;
    if (disposition != OPEN_EXISTING || (access & writes) || (flags & FILE_FLAG_OVERLAPPED)) {
        Fail(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    std::string normalised;
    if (sim::CDriveRoot().empty() || !NormalisedDrivePath(path, &normalised)) {
        Fail(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    const std::string host = HostPathOf(normalised);
    const int descriptor = open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        Fail(ErrorOfErrno(errno));
        return INVALID_HANDLE_VALUE;
    }
    struct stat status {};
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {  // a folder is not a file to read
        close(descriptor);
        Fail(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = nt::InsertProcessHandle(process, std::make_shared<DiskFile>(descriptor));
    if (!handle) {  // the process ended meanwhile
        Fail(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return handle;
}

}  // namespace sim::win32

using namespace sim::win32;

namespace {

std::shared_ptr<DiskFile> DiskFileOf(HANDLE handle, const char* routine) {
    return sim::nt::LookupProcessHandleAs<DiskFile>(CallingProcess(routine), handle);
}

}  // namespace

extern "C" {

DWORD WINAPI SetFilePointer(HANDLE hFile, LONG lDistanceToMove, LPLONG lpDistanceToMoveHigh, DWORD dwMoveMethod) {
    auto file = DiskFileOf(hFile, "SetFilePointer");
    if (!file) {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_SET_FILE_POINTER;
    }
    // Without a high word the distance is a signed 32-bit number.
    const LONGLONG distance = lpDistanceToMoveHigh
                                  ? LONGLONG(ULONGLONG(DWORD(*lpDistanceToMoveHigh)) << 32 | DWORD(lDistanceToMove))
                                  : LONGLONG(lDistanceToMove);
    LONGLONG pointer = 0;
    if (!file->Seek(distance, dwMoveMethod, &pointer)) return INVALID_SET_FILE_POINTER;
    if (lpDistanceToMoveHigh) {
        *lpDistanceToMoveHigh = LONG(ULONGLONG(pointer) >> 32);
    } else if (ULONGLONG(pointer) >> 32) {
        SetLastError(ERROR_INVALID_PARAMETER);  // the pointer moved but cannot be told in 32 bits
        return INVALID_SET_FILE_POINTER;
    }
    SetLastError(ERROR_SUCCESS);
    return DWORD(pointer);
}

BOOL WINAPI SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                             DWORD dwMoveMethod) {
    auto file = DiskFileOf(hFile, "SetFilePointerEx");
    if (!file) return Fail(ERROR_INVALID_HANDLE);
    LONGLONG pointer = 0;
    if (!file->Seek(liDistanceToMove.QuadPart, dwMoveMethod, &pointer)) return FALSE;
    if (lpNewFilePointer) lpNewFilePointer->QuadPart = pointer;
    return TRUE;
}

DWORD WINAPI GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) {
    auto file = DiskFileOf(hFile, "GetFileSize");
    LONGLONG size = 0;
    if (!file) {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_FILE_SIZE;
    }
    if (!file->Size(&size)) return INVALID_FILE_SIZE;
    if (lpFileSizeHigh) *lpFileSizeHigh = DWORD(ULONGLONG(size) >> 32);
    SetLastError(ERROR_SUCCESS);
    return DWORD(size);
}

BOOL WINAPI GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize) {
    auto file = DiskFileOf(hFile, "GetFileSizeEx");
    if (!file) return Fail(ERROR_INVALID_HANDLE);
    if (!lpFileSize) return Fail(ERROR_INVALID_PARAMETER);
    LONGLONG size = 0;
    if (!file->Size(&size)) return FALSE;
    lpFileSize->QuadPart = size;
    return TRUE;
}

}  // extern "C"
