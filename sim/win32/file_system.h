#pragma once
// Inside the user-mode layer: files of the machine's C: drive. A file
// handle is a process handle object like a device file; the file is a host
// file below the C: drive's folder, opened for reading.
#include <cstdint>
#include <mutex>
#include <string>

#include "nt/process_handles.h"
#include "windows.h"

namespace sim::win32 {

class DiskFile : public nt::ProcessObject {
public:
    explicit DiskFile(int descriptor) : descriptor_(descriptor) {}
    ~DiskFile() override;
    const char* TypeName() const override { return "File"; }

    // Reads at the file pointer and moves it by what was read (0 at the end).
    BOOL Read(void* buffer, DWORD bytes, LPDWORD bytes_read);
    // FILE_BEGIN, FILE_CURRENT or FILE_END; a negative result is refused
    // (ERROR_NEGATIVE_SEEK) and the pointer stays.
    BOOL Seek(LONGLONG distance, DWORD method, LONGLONG* new_pointer);
    BOOL Size(LONGLONG* size);

private:
    std::mutex lock_;
    int descriptor_;
    LONGLONG pointer_ = 0;
};

// "C:..." (either case): a path of the C: drive rather than a device.
bool IsDiskPath(std::u16string_view path);

// CreateFileW for a path of the C: drive.
HANDLE OpenDiskFile(PEPROCESS process, std::u16string_view path, DWORD access, DWORD disposition, DWORD flags);

}  // namespace sim::win32
