// The library's file routines over the Win32 file API: a file is read and
// written whole through a handle, replaced by a move, and asked about by
// its attributes, so the share modes and read-only files hold for the
// library as for any program.
#include "disk.h"

#include "vcl/ioutils.h"
#include "vcl/sysutils.h"
#include "win32/user_mode.h"
#include "windows.h"

namespace sim::vcl {
namespace {

std::u16string Wide(const std::string& path) { return sim::win32::Utf8ToUtf16(path); }

DWORD AttributesOf(const std::string& path) { return GetFileAttributesW(Wide(path).c_str()); }

}  // namespace

std::optional<std::string> ReadWholeFile(const std::string& windows_path) {
    HANDLE file = CreateFileW(Wide(windows_path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    std::string bytes;
    char buffer[8192];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
            CloseHandle(file);
            return std::nullopt;
        }
        if (got == 0) break;
        bytes.append(buffer, got);
    }
    CloseHandle(file);
    return bytes;
}

bool WriteWholeFile(const std::string& windows_path, const std::string& bytes) {
    HANDLE file = CreateFileW(Wide(windows_path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    size_t done = 0;
    bool written = true;
    while (written && done < bytes.size()) {
        const DWORD chunk = DWORD(std::min<size_t>(bytes.size() - done, 1u << 20));
        DWORD put = 0;
        written = WriteFile(file, bytes.data() + done, chunk, &put, nullptr) && put == chunk;
        done += put;
    }
    const bool flushed = written && FlushFileBuffers(file);
    return CloseHandle(file) && flushed;
}

bool ReplaceWith(const std::string& from, const std::string& to) {
    return MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

}  // namespace sim::vcl

bool FileExists(const String& file_name) {
    const DWORD attributes = sim::vcl::AttributesOf(file_name);
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool DirectoryExists(const String& folder_name) {
    const DWORD attributes = sim::vcl::AttributesOf(folder_name);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool DeleteFile(const String& file_name) { return DeleteFileW(sim::vcl::Wide(file_name).c_str()); }

bool RenameFile(const String& old_name, const String& new_name) {
    // MoveFile does not replace an existing file.
    return MoveFileExW(sim::vcl::Wide(old_name).c_str(), sim::vcl::Wide(new_name).c_str(), 0);
}

void TFile::Move(const String& source, const String& destination) {
    if (!RenameFile(source, destination))
        throw EInOutError("Cannot move file \"" + source + "\" to \"" + destination + "\"", 5);
}

void TFile::Replace(const String& source, const String& destination) {
    // The move puts the new file in the old one's place in one step.
    if (!FileExists(source) || !FileExists(destination) || !sim::vcl::ReplaceWith(source, destination))
        throw EInOutError("Cannot replace file \"" + destination + "\" by \"" + source + "\"", 5);
}
