/*
 * Loads a library by name, asks its DllGetVersion entry and packs the answer into one number; a
 * failed step leaves by exception.
 */
#include "DllVersion.h"

#include "shellapi.h"
#include "vcl/format.h"
#include "wide_text.h"
#include "windows.h"

namespace {

[[noreturn]] void Failed(const String& step) { throw EDllVersion(Format("DllVersion: %s failed. %s", step, "")); }

}  // namespace

uint32_t GetDllVersion(const String& Name) {
    HMODULE library = LoadLibraryW(WideOf(Name).c_str());
    if (!library) Failed("LoadLibrary " + Name);
    // Made only after the load succeeded, so the library is also freed when a later Failed throws.
    struct Freed {
        HMODULE library;
        ~Freed() { FreeLibrary(library); }
    } freed{library};
    const auto get_version = reinterpret_cast<DLLGETVERSIONPROC>(GetProcAddress(library, "DllGetVersion"));
    if (!get_version) Failed("GetProcAddress");
    DLLVERSIONINFO info{};
    // The library reads cbSize to learn which structure layout it was given.
    info.cbSize = sizeof(info);
    if (get_version(&info) != S_OK) Failed("DllGetVersion");
    return info.dwMajorVersion * 100 + info.dwMinorVersion;
}
