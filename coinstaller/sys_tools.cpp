#include "sys_tools.h"

#include <cstdio>

#include "text.h"

std::u16string GetWindowsFolder() {
    WCHAR buffer[512];
    const UINT length = GetWindowsDirectoryW(buffer, UINT(std::size(buffer)));
    // A length of the buffer or more is the size Windows would have needed:
    // nothing was written then.
    if (length == 0 || length >= std::size(buffer)) throw Exception("Could not retrieve Windows Folder");
    std::u16string folder(buffer, length);
    if (!folder.empty() && folder.back() == u'\\') folder.pop_back();
    char text[1200];
    std::snprintf(text, sizeof text, "WindowsFolder: %s", coinst::Utf8Of(folder).c_str());
    TraceOut(text);
    return folder;
}
