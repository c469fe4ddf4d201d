// The installed system's folders as user mode asks for them: Windows is
// installed in C:\Windows, its system folder is C:\Windows\System32.
#include <atomic>
#include <string_view>

#include "control/system_info.h"
#include "user_mode.h"

namespace sim {
namespace {

std::atomic<bool> g_folders_fail{false};

// Copies `folder` with its null when it fits; else answers the size needed.
UINT CopyFolder(std::u16string_view folder, LPWSTR buffer, UINT size) {
    if (g_folders_fail) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return 0;
    }
    if (!buffer || size < folder.size() + 1) return UINT(folder.size() + 1);
    folder.copy(buffer, folder.size());
    buffer[folder.size()] = u'\0';
    return UINT(folder.size());
}

}  // namespace

void SetSystemFoldersFail(bool fail) { g_folders_fail = fail; }

}  // namespace sim

extern "C" {

UINT WINAPI GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize) {
    return sim::CopyFolder(u"C:\\Windows\\System32", lpBuffer, uSize);
}

UINT WINAPI GetWindowsDirectoryW(LPWSTR lpBuffer, UINT uSize) {
    return sim::CopyFolder(u"C:\\Windows", lpBuffer, uSize);
}

}  // extern "C"
