#pragma once
// Inside the user-mode layer: files of the machine's C: drive. A file
// handle is a process handle object like a device file; the file is a host
// file below the C: drive's folder. Every open file is listed machine-wide
// with its access and share mode, so a later open, a delete or a move is
// refused as Windows refuses it while the file is open.
#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "nt/process_handles.h"
#include "windows.h"

namespace sim::win32 {

// What an open of a file asks for and lets others do (FILE_SHARE_*).
struct FileUse {
    bool read = false, write = false, remove = false;
    DWORD share = 0;
};

class DiskFile : public nt::ProcessObject {
public:
    // Takes the descriptor; the file is listed as in use until destroyed.
    DiskFile(int descriptor, dev_t device, ino_t inode, FileUse use);
    ~DiskFile() override;
    const char* TypeName() const override { return "File"; }

    // Reads at the file pointer and moves it by what was read (0 at the end).
    BOOL Read(void* buffer, DWORD bytes, LPDWORD bytes_read);
    // Writes at the file pointer (the file grows) and moves it.
    BOOL Write(const void* buffer, DWORD bytes, LPDWORD written);
    // FILE_BEGIN, FILE_CURRENT or FILE_END; a negative result is refused
    // (ERROR_NEGATIVE_SEEK) and the pointer stays.
    BOOL Seek(LONGLONG distance, DWORD method, LONGLONG* new_pointer);
    BOOL Size(LONGLONG* size);
    // The file ends at the pointer.
    BOOL SetEnd();
    BOOL Flush();

    dev_t device() const { return device_; }
    ino_t inode() const { return inode_; }
    const FileUse& use() const { return use_; }

private:
    std::mutex lock_;
    int descriptor_;
    dev_t device_;
    ino_t inode_;
    FileUse use_;
    LONGLONG pointer_ = 0;
};

// "C:..." (either case): a path of the C: drive rather than a device.
bool IsDiskPath(std::u16string_view path);

// CreateFileW for a path of the C: drive.
HANDLE OpenDiskFile(PEPROCESS process, std::u16string_view path, DWORD access, DWORD share, DWORD disposition,
                    DWORD flags);

}  // namespace sim::win32
