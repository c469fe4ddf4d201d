// What user mode learns about the system: its version.
#include <cstring>

#include "km/pnp.h"
#include "user_mode.h"

extern "C" {

// Fills the caller's version record from PsGetVersion, the kernel's own answer; a null record, or
// one whose size field is below the full structure, fails before anything is written.
BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA lpVersionInformation) {
    if (!lpVersionInformation || lpVersionInformation->dwOSVersionInfoSize < sizeof(OSVERSIONINFOA))
        return sim::win32::Fail(ERROR_INSUFFICIENT_BUFFER);
    ULONG major = 0, minor = 0, build = 0;
    PsGetVersion(&major, &minor, &build, nullptr);
    lpVersionInformation->dwMajorVersion = major;
    lpVersionInformation->dwMinorVersion = minor;
    lpVersionInformation->dwBuildNumber = build;
    lpVersionInformation->dwPlatformId = VER_PLATFORM_WIN32_NT;
    // An empty string means no service pack.
    std::memset(lpVersionInformation->szCSDVersion, 0, sizeof lpVersionInformation->szCSDVersion);
    return TRUE;
}

}  // extern "C"
