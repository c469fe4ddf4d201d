// Files of the machine's C: drive: opened, created and truncated by path as
// CreateFile's dispositions say, read and written synchronously at a file
// pointer, sized, cut and flushed; deleted, moved and their attributes read
// and set. Paths are normalised as Windows does ('/' is '\', "." and ".."
// components, never above the root) and then matched without case below
// the C: folder. A file without its owner's write bit is read-only: it is
// checked here, since the host process may write it anyway (root).
#include "file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "control/com.h"
#include "km/object.h"
#include "modules.h"
#include "user_mode.h"

namespace sim::win32 {
namespace {

// Implements file handles, path operations and folder searches for the C: drive on top of POSIX
// calls. Resolve normalises a path, maps it to a host path and takes its stat; the calls then
// decide from that state before changing the host. OpenDiskFile registers each DiskFile in the
// shared Uses list, and SharingAllows checks new opens, deletes and moves against that list under
// UsesLock. Reads, writes and seeks work through the DiskFile's own pointer, guarded by its own
// lock.
constexpr DWORD kFileReadData = 0x0001;
constexpr DWORD kFileWriteData = 0x0002;
constexpr DWORD kFileAppendData = 0x0004;
constexpr DWORD kDelete = 0x00010000;
constexpr DWORD kGenericAll = 0x10000000;

// "C:\a\..\b" -> "C:\b"; false for a path that is not absolute on C:.
bool NormalisedDrivePath(std::u16string_view path, std::string* normalised) {
    // The letter and colon are not checked here: both callers test IsDiskPath first.
    if (path.size() < 3 || (path[2] != u'\\' && path[2] != u'/')) return false;  // "C:x" is relative
    std::vector<std::string> parts;
    const std::string text = Utf16ToUtf8(path.substr(3));
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find_first_of("\\/", start);
        // Without this, end + 1 below would wrap from npos to 0 and the loop would start over.
        if (end == std::string::npos) end = text.size();
        const std::string part = text.substr(start, end - start);
        start = end + 1;
        // Doubled and trailing separators give empty parts, so "C:\a\\b\" ends as "C:\a\b".
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // At the root there is nothing to pop: "C:\..\b" gives "C:\b".
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    *normalised = "C:";
    for (const auto& part : parts) *normalised += "\\" + part;
    // The root keeps its separator: it comes out as "C:\", not "C:".
    if (parts.empty()) *normalised += "\\";
    return true;
}

// Codes not listed become ERROR_GEN_FAILURE. EISDIR joins the permission errors, which matches the
// answer OpenDiskFile gives for a folder.
DWORD ErrorOfErrno(int error) {
    switch (error) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EEXIST: return ERROR_FILE_EXISTS;
    case ENOSPC: return ERROR_DISK_FULL;
    case EACCES:
    case EPERM:
    case EISDIR: return ERROR_ACCESS_DENIED;
    default: return ERROR_GEN_FAILURE;
    }
}

// Only the owner's write bit counts: mode 0464 is read-only here, 0644 is not.
bool ReadOnly(const struct stat& status) { return (status.st_mode & S_IWUSR) == 0; }

// A host file's Windows attributes: a folder or an archive, read-only when
// its owner may not write it.
DWORD AttributesOf(const struct stat& status) {
    DWORD attributes = S_ISDIR(status.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    if (ReadOnly(status)) attributes |= FILE_ATTRIBUTE_READONLY;
    return attributes;
}

// The open files of the machine. Opening, deleting and moving hold the lock
// from their checks to their change of the host's folders.
std::mutex& UsesLock() {
    static std::mutex lock;
    return lock;
}
std::vector<const DiskFile*>& Uses() {
    // Plain pointers that own nothing: OpenDiskFile adds an entry and the destructor removes it,
    // both under UsesLock, so an entry does not outlast its object.
    static std::vector<const DiskFile*> uses;
    return uses;
}

// Windows' sharing rule: every open so far lets this one do what it asks,
// and this one lets every open so far keep doing what it does. Caller
// holds UsesLock.
bool SharingAllows(dev_t device, ino_t inode, const FileUse& wanted) {
    for (const DiskFile* open : Uses()) {
        // Files are compared by device and inode rather than by path, so two spellings or two hard
        // links of one file still meet.
        if (open->device() != device || open->inode() != inode) continue;
        const FileUse& held = open->use();
        // The new open against the old one's sharing: if the file is held with FILE_SHARE_READ
        // alone, wanting to write fails here.
        if ((wanted.read && !(held.share & FILE_SHARE_READ)) || (wanted.write && !(held.share & FILE_SHARE_WRITE)) ||
            (wanted.remove && !(held.share & FILE_SHARE_DELETE)))
            return false;
        // The reverse direction: a new open that shares nothing fails if the file is already held
        // for reading.
        if ((held.read && !(wanted.share & FILE_SHARE_READ)) || (held.write && !(wanted.share & FILE_SHARE_WRITE)) ||
            (held.remove && !(wanted.share & FILE_SHARE_DELETE)))
            return false;
    }
    return true;
}

// A path of the C: drive resolved to its host file, with its state.
struct HostFile {
    std::string path;
    bool exists = false;
    // Meaningful only when exists is true.
    struct stat status {};
};

// False (with the last error) for a path that is not on the drive or whose
// folder is not there: ERROR_PATH_NOT_FOUND as Windows answers both.
bool Resolve(std::u16string_view path, HostFile* file) {
    std::string normalised;
    // A null path, which WideOf turns into an empty one, ends here as well, since it is no disk
    // path.
    if (sim::CDriveRoot().empty() || !IsDiskPath(path) || !NormalisedDrivePath(path, &normalised))
        return Fail(ERROR_PATH_NOT_FOUND);
    file->path = HostPathOf(normalised);
    // Any stat failure counts as absent, not just ENOENT; the folder check below then tells a
    // missing file from a missing folder.
    file->exists = stat(file->path.c_str(), &file->status) == 0;
    if (file->exists) return true;
    // The last separator splits off the file name: for "/x/a/b" the folder tested is "/x/a".
    const std::string folder = file->path.substr(0, file->path.find_last_of('/'));
    struct stat folder_status {};
    if (stat(folder.c_str(), &folder_status) != 0 || !S_ISDIR(folder_status.st_mode)) return Fail(ERROR_PATH_NOT_FOUND);
    return true;
}

// A file that may be removed or replaced: there, not a folder, not
// read-only, and not open without FILE_SHARE_DELETE. Caller holds UsesLock.
bool MayRemove(const HostFile& file, DWORD in_use_error) {
    if (!file.exists) return Fail(ERROR_FILE_NOT_FOUND);
    if (S_ISDIR(file.status.st_mode) || ReadOnly(file.status)) return Fail(ERROR_ACCESS_DENIED);
    FileUse remove;
    // Asks for removal while sharing everything, so the one thing that can refuse is an existing
    // open without FILE_SHARE_DELETE.
    remove.remove = true;
    remove.share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    // The caller picks the error: DeleteFileW reports a sharing violation, MoveFileExW denied
    // access for its target.
    if (!SharingAllows(file.status.st_dev, file.status.st_ino, remove)) return Fail(in_use_error);
    return true;
}

std::u16string WideOf(LPCWSTR text) { return text ? std::u16string(text) : std::u16string(); }

// '*' any run, '?' one character; letters without case (ASCII).
bool Matches(const char* pattern, const char* name) {
    const char* star = nullptr;
    const char* resume = nullptr;
    // The latest '*' is remembered and, on a mismatch, made to swallow one more character. For
    // "*b" against "abb" the star grows over 'a', then over the first 'b', and the last 'b'
    // matches at the end.
    while (*name) {
        if (*pattern == '*') {
            star = pattern++;
            resume = name;
        } else if (*pattern == '?' || (*pattern && std::tolower(static_cast<unsigned char>(*pattern)) ==
                                                       std::tolower(static_cast<unsigned char>(*name)))) {
            ++pattern;
            ++name;
        } else if (star) {
            pattern = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == '*') ++pattern;
    // The name is used up and trailing stars may match nothing, so "a*" accepts "a", while "a?"
    // does not.
    return *pattern == 0;
}

struct FoundFile {
    std::string name;
    DWORD attributes;
    uint64_t size;
};

// A search of FindFirstFileW: the matches as the folder held them then.
class FileSearch : public nt::ProcessObject {
public:
    explicit FileSearch(std::vector<FoundFile> found) : found_(std::move(found)) {}
    const char* TypeName() const override { return "FileSearch"; }
    // False when every match was handed out.
    bool Next(LPWIN32_FIND_DATAW data) {
        // Threads sharing the handle each take a different entry, since next_ moves only under
        // this lock.
        std::lock_guard guard(lock_);
        if (next_ >= found_.size()) return false;
        const FoundFile& file = found_[next_++];
        // The zeroed record also supplies the terminator for the name copied below, which is cut
        // at MAX_PATH - 1 units.
        std::memset(data, 0, sizeof(*data));
        data->dwFileAttributes = file.attributes;
        // A size of 0x100000005 is split into high 1 and low 5.
        data->nFileSizeHigh = DWORD(file.size >> 32);
        data->nFileSizeLow = DWORD(file.size);
        const std::u16string name = Utf8ToUtf16(file.name);
        const size_t chars = std::min(name.size(), size_t(MAX_PATH - 1));
        std::copy_n(name.data(), chars, data->cFileName);
        return true;
    }

private:
    std::mutex lock_;
    std::vector<FoundFile> found_;
    size_t next_ = 0;
};

}  // namespace

// Takes over the descriptor, which the destructor closes. Device and inode identify the file in
// the sharing checks.
DiskFile::DiskFile(int descriptor, dev_t device, ino_t inode, FileUse use)
    : descriptor_(descriptor), device_(device), inode_(inode), use_(use) {}

DiskFile::~DiskFile() {
    {
        std::lock_guard guard(UsesLock());
        // The entry goes before the descriptor is closed: while that is open, the host cannot give
        // the inode number to another file, so a listed entry does not come to name a wrong one.
        std::erase(Uses(), this);
    }
    if (descriptor_ >= 0) close(descriptor_);
}

BOOL DiskFile::Read(void* buffer, DWORD bytes, LPDWORD bytes_read) {
    // Held for the whole transfer, so two reads on one handle get consecutive ranges instead of
    // the same one.
    std::lock_guard guard(lock_);
    if (!use_.read) return Fail(ERROR_ACCESS_DENIED);
    DWORD done = 0;
    while (done < bytes) {
        // pread takes its position from pointer_ and leaves the descriptor's own offset alone.
        // After a short result the loop goes on for the rest.
        const ssize_t got = pread(descriptor_, static_cast<char*>(buffer) + done, bytes - done, pointer_ + done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // What was read before the error still counts: the pointer and the reported byte count
            // both include it.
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

BOOL DiskFile::Write(const void* buffer, DWORD bytes, LPDWORD written) {
    std::lock_guard guard(lock_);
    if (!use_.write) return Fail(ERROR_ACCESS_DENIED);
    DWORD done = 0;
    while (done < bytes) {
        const ssize_t put = pwrite(descriptor_, static_cast<const char*>(buffer) + done, bytes - done, pointer_ + done);
        if (put < 0 && errno == EINTR) continue;
        // A write that returns 0 sets no errno, so it is reported as a full disk; taking it for
        // progress would loop forever.
        if (put <= 0) {
            const int error = put < 0 ? errno : ENOSPC;
            pointer_ += done;
            if (written) *written = done;
            return Fail(ErrorOfErrno(error));
        }
        done += DWORD(put);
    }
    pointer_ += done;
    if (written) *written = done;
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
    // Overflow is caught in the same step as the sum, and a failure leaves pointer_ as it was.
    // From position 10 with FILE_CURRENT, -4 gives 6 and -11 is refused.
    if (__builtin_add_overflow(base, distance, &base) || base < 0) return Fail(ERROR_NEGATIVE_SEEK);
    pointer_ = base;  // beyond the end is allowed; reads there give nothing
    if (new_pointer) *new_pointer = base;
    return TRUE;
}

BOOL DiskFile::Size(LONGLONG* size) {
    // Asks the descriptor each time, as another open of the same file may have changed the size.
    // The pointer is not involved, so lock_ is not taken.
    struct stat status {};
    if (fstat(descriptor_, &status) != 0) return Fail(ERROR_GEN_FAILURE);
    *size = status.st_size;
    return TRUE;
}

BOOL DiskFile::SetEnd() {
    std::lock_guard guard(lock_);
    if (!use_.write) return Fail(ERROR_ACCESS_DENIED);
    // Cuts or extends: with the pointer at 100, a file of 300 bytes shrinks to 100 and one of 40
    // grows to it.
    if (ftruncate(descriptor_, pointer_) != 0) return Fail(ErrorOfErrno(errno));
    return TRUE;
}

BOOL DiskFile::Flush() {
    if (!use_.write) return Fail(ERROR_ACCESS_DENIED);
    if (fsync(descriptor_) != 0) return Fail(ErrorOfErrno(errno));
    return TRUE;
}

bool IsDiskPath(std::u16string_view path) {
    // Looks at the drive prefix only, so "C:x" passes here and is refused later by
    // NormalisedDrivePath. CreateFileW uses this test to choose between disk and device.
    return path.size() >= 2 && (path[0] == u'C' || path[0] == u'c') && path[1] == u':';
}

HANDLE OpenDiskFile(PEPROCESS process, std::u16string_view path, DWORD access, DWORD share, DWORD disposition,
                    DWORD flags) {
    if (flags & FILE_FLAG_OVERLAPPED) {  // overlapped file handles: not modelled
        Fail(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    FileUse use;
    use.read = access & (DWORD(GENERIC_READ) | kGenericAll | kFileReadData);
    use.write = access & (DWORD(GENERIC_WRITE) | kGenericAll | kFileWriteData | kFileAppendData);
    // Counts in the sharing checks: an open with delete access needs the other opens to share
    // deletion.
    use.remove = access & (kGenericAll | kDelete);
    use.share = share;
    // The dispositions are consecutive numbers from CREATE_NEW to TRUNCATE_EXISTING, so a range
    // test is enough.
    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING ||
        (disposition == TRUNCATE_EXISTING && !use.write)) {
        Fail(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // Taken before Resolve, so the state seen there still holds against opens, deletes and moves
    // made through these calls when the file is opened.
    std::unique_lock guard(UsesLock());
    HostFile file;
    if (!Resolve(path, &file)) return INVALID_HANDLE_VALUE;
    if (file.exists && S_ISDIR(file.status.st_mode)) {  // a folder is not a file to open
        Fail(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    // CREATE_ALWAYS is in both sets: it makes a missing file and empties an existing one.
    // OPEN_ALWAYS only creates, TRUNCATE_EXISTING only empties.
    const bool create = disposition == CREATE_NEW || disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS;
    const bool truncate = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
    if (file.exists) {
        if (disposition == CREATE_NEW) {
            Fail(ERROR_FILE_EXISTS);
            return INVALID_HANDLE_VALUE;
        }
        // A truncating disposition changes the file even when no write access is asked for, so it
        // is refused on a read-only file too.
        if ((use.write || truncate) && ReadOnly(file.status)) {
            Fail(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        if (!SharingAllows(file.status.st_dev, file.status.st_ino, use)) {
            Fail(ERROR_SHARING_VIOLATION);
            return INVALID_HANDLE_VALUE;
        }
    } else if (!create) {
        Fail(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    int mode = use.write ? O_RDWR : O_RDONLY;
    // O_EXCL covers host programs that do not take this lock: if the file appeared since Resolve,
    // the open fails instead of taking it over.
    if (!file.exists) mode |= O_CREAT | O_EXCL;
    if (file.exists && truncate) mode |= O_TRUNC;
    const int descriptor = open(file.path.c_str(), mode | O_CLOEXEC, 0644);
    if (descriptor < 0) {
        Fail(ErrorOfErrno(errno));
        return INVALID_HANDLE_VALUE;
    }
    // Set after the open, so this handle can still write the new file that later opens find
    // read-only.
    if (!file.exists && (flags & FILE_ATTRIBUTE_READONLY)) fchmod(descriptor, 0444);
    struct stat status {};
    // A new file had no inode when Resolve looked, so its identity is read from the descriptor.
    fstat(descriptor, &status);
    // Listed under the lock still held: no other open slips between the
    // check and the entry. The file leaves the list when destroyed.
    auto object = std::make_shared<DiskFile>(descriptor, status.st_dev, status.st_ino, use);
    Uses().push_back(object.get());
    // Released before object can be destroyed: on the failure path below, the DiskFile's
    // destructor takes UsesLock itself and would deadlock.
    guard.unlock();
    HANDLE handle = nt::InsertProcessHandle(process, object);
    if (!handle) {  // the process ended meanwhile
        Fail(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    // An existing file opened by a creating disposition says so.
    SetLastError(file.exists && create ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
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
    // The low word passes through DWORD above so that its sign does not spill into the high one:
    // high 1 with low -1 gives 0x1FFFFFFFF. Without a high word, -1 means one byte back.
    LONGLONG pointer = 0;
    if (!file->Seek(distance, dwMoveMethod, &pointer)) return INVALID_SET_FILE_POINTER;
    if (lpDistanceToMoveHigh) {
        *lpDistanceToMoveHigh = LONG(ULONGLONG(pointer) >> 32);
    } else if (ULONGLONG(pointer) >> 32) {
        SetLastError(ERROR_INVALID_PARAMETER);  // the pointer moved but cannot be told in 32 bits
        return INVALID_SET_FILE_POINTER;
    }
    // INVALID_SET_FILE_POINTER is also a possible low word, so success clears the last error to
    // let the caller tell them apart.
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
    // A size whose low word is 0xFFFFFFFF equals INVALID_FILE_SIZE; the cleared error marks it as
    // a real size.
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

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
                      LPOVERLAPPED lpOverlapped) {
    // Cleared before the checks, so a refused call reports zero bytes.
    if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = 0;
    auto file = DiskFileOf(hFile, "WriteFile");
    // Writes to devices are not modelled: no driver here takes IRP_MJ_WRITE.
    if (!file) return Fail(ERROR_INVALID_HANDLE);
    if (lpOverlapped) return Fail(ERROR_NOT_SUPPORTED);  // positioned file writes: not modelled
    // A null buffer is accepted for a write of zero bytes, which leaves the pointer where it is.
    if (!lpBuffer && nNumberOfBytesToWrite) return Fail(ERROR_INVALID_USER_BUFFER);
    return file->Write(lpBuffer, nNumberOfBytesToWrite, lpNumberOfBytesWritten);
}

BOOL WINAPI SetEndOfFile(HANDLE hFile) {
    auto file = DiskFileOf(hFile, "SetEndOfFile");
    if (!file) return Fail(ERROR_INVALID_HANDLE);
    return file->SetEnd();
}

BOOL WINAPI FlushFileBuffers(HANDLE hFile) {
    auto file = DiskFileOf(hFile, "FlushFileBuffers");
    if (!file) return Fail(ERROR_INVALID_HANDLE);
    return file->Flush();
}

BOOL WINAPI DeleteFileW(LPCWSTR lpFileName) {
    CallingProcess("DeleteFileW");
    std::lock_guard guard(UsesLock());
    HostFile file;
    if (!Resolve(WideOf(lpFileName), &file)) return FALSE;
    // A read-only file has to lose that attribute through SetFileAttributesW before it can be
    // deleted.
    if (!MayRemove(file, ERROR_SHARING_VIOLATION)) return FALSE;
    if (unlink(file.path.c_str()) != 0) return Fail(ErrorOfErrno(errno));
    return TRUE;
}

BOOL WINAPI MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags) {
    CallingProcess("MoveFileExW");
    // Flags beyond these two, such as MOVEFILE_COPY_ALLOWED, are refused rather than ignored.
    if (dwFlags & ~DWORD(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard guard(UsesLock());
    HostFile from, to;
    if (!Resolve(WideOf(lpExistingFileName), &from) || !Resolve(WideOf(lpNewFileName), &to)) return FALSE;
    if (!from.exists) return Fail(ERROR_FILE_NOT_FOUND);
    if (S_ISDIR(from.status.st_mode)) return Fail(ERROR_ACCESS_DENIED);  // moving folders: not modelled
    // The source must be free to go, but unlike in DeleteFileW it may be read-only, so MayRemove
    // is not used for it.
    FileUse move;
    move.remove = true;
    move.share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    if (!SharingAllows(from.status.st_dev, from.status.st_ino, move)) return Fail(ERROR_SHARING_VIOLATION);
    if (to.exists) {
        // Tested before the replace flag: a file moved onto itself succeeds without that flag, and
        // no rename is done.
        if (from.status.st_dev == to.status.st_dev && from.status.st_ino == to.status.st_ino)
            return TRUE;  // the same file (a change of case only)
        if (!(dwFlags & MOVEFILE_REPLACE_EXISTING)) return Fail(ERROR_ALREADY_EXISTS);
        // A target in use or read-only cannot be replaced.
        if (!MayRemove(to, ERROR_ACCESS_DENIED)) return FALSE;
    }
    // rename replaces an existing target in one step, so the target needs no separate delete that
    // could succeed before a failing move.
    if (std::rename(from.path.c_str(), to.path.c_str()) != 0) return Fail(ErrorOfErrno(errno));
    if (dwFlags & MOVEFILE_WRITE_THROUGH) {
        // The new name is stored in the folder, not in the file, so the folder is what gets
        // synced.
        const std::string folder = to.path.substr(0, to.path.find_last_of('/'));
        const int descriptor = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (descriptor >= 0) {
            fsync(descriptor);
            close(descriptor);
        }
    }
    return TRUE;
}

DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName) {
    CallingProcess("GetFileAttributesW");
    HostFile file;
    if (!Resolve(WideOf(lpFileName), &file)) return INVALID_FILE_ATTRIBUTES;
    if (!file.exists) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_FILE_ATTRIBUTES;
    }
    return AttributesOf(file.status);
}

BOOL WINAPI SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes) {
    CallingProcess("SetFileAttributesW");
    HostFile file;
    if (!Resolve(WideOf(lpFileName), &file)) return FALSE;
    if (!file.exists) return Fail(ERROR_FILE_NOT_FOUND);
    // Only the read-only attribute is kept (in the owner's write bit).
    const mode_t mode = (dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? (file.status.st_mode & ~mode_t(0222))
                                                                     : (file.status.st_mode | S_IWUSR);
    // The mask drops the file type bits that stat reports. Mode 0644 becomes 0444 when read-only
    // is set, and 0444 returns to 0644 when it is cleared.
    if (chmod(file.path.c_str(), mode & 07777) != 0) return Fail(ErrorOfErrno(errno));
    return TRUE;
}

HANDLE WINAPI FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData) {
    PEPROCESS process = CallingProcess("FindFirstFileW");
    if (!lpFindFileData) {
        Fail(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const std::u16string path = WideOf(lpFileName);
    const size_t slash = path.find_last_of(u"\\/");
    std::string normalised;
    // The last component is the pattern and the part before it the folder. The folder part keeps
    // its slash, so "C:\*" searches "C:\" instead of failing on a bare "C:".
    if (slash == std::u16string::npos || !IsDiskPath(path) || sim::CDriveRoot().empty() ||
        !NormalisedDrivePath(path.substr(0, slash + 1), &normalised)) {
        Fail(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    const std::string pattern = Utf16ToUtf8(path.substr(slash + 1));
    const std::string folder = HostPathOf(normalised);
    struct stat folder_status {};
    if (stat(folder.c_str(), &folder_status) != 0 || !S_ISDIR(folder_status.st_mode)) {
        Fail(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::vector<FoundFile> found;
    if (DIR* dir = opendir(folder.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == ".." || !Matches(pattern.c_str(), name.c_str())) continue;
            struct stat status {};
            // An entry that vanished since readdir, or a link that leads nowhere, is left out.
            if (stat((folder + "/" + name).c_str(), &status) != 0) continue;
            found.push_back({name, AttributesOf(status), S_ISDIR(status.st_mode) ? 0 : uint64_t(status.st_size)});
        }
        closedir(dir);
    }
    // A folder that cannot be listed ends here too, as does the empty pattern of "C:\dir\", which
    // matches no name.
    if (found.empty()) {
        Fail(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // readdir promises no order, so the matches are sorted by name without case before the first
    // is handed out.
    std::sort(found.begin(), found.end(),
              [](const FoundFile& a, const FoundFile& b) { return strcasecmp(a.name.c_str(), b.name.c_str()) < 0; });
    auto search = std::make_shared<FileSearch>(std::move(found));
    // The list is not empty here, so Next has an entry to give and its result needs no check.
    search->Next(lpFindFileData);
    HANDLE handle = sim::nt::InsertProcessHandle(process, search);
    if (!handle) {
        Fail(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

BOOL WINAPI FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData) {
    auto search = sim::nt::LookupProcessHandleAs<FileSearch>(CallingProcess("FindNextFileW"), hFindFile);
    if (!search) return Fail(ERROR_INVALID_HANDLE);
    if (!lpFindFileData) return Fail(ERROR_INVALID_PARAMETER);
    if (!search->Next(lpFindFileData)) return Fail(ERROR_NO_MORE_FILES);
    return TRUE;
}

BOOL WINAPI FindClose(HANDLE hFindFile) {
    PEPROCESS process = CallingProcess("FindClose");
    // The type is checked before the removal, so a handle of another kind passed here stays open.
    if (!sim::nt::LookupProcessHandleAs<FileSearch>(process, hFindFile)) return Fail(ERROR_INVALID_HANDLE);
    auto object = sim::nt::RemoveProcessHandle(process, hFindFile);
    // Null when another thread removed the handle since the check; then there is nothing left to
    // close.
    if (object) object->Closed();
    return TRUE;
}

}  // extern "C"
