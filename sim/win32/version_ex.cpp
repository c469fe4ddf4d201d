// The extended version query: the machine's version (PsGetVersion) with the
// product type tests choose; no service pack, no suites.
#include <atomic>
#include <cstring>

#include "control/system_info.h"
#include "km/pnp.h"
#include "user_mode.h"

namespace sim {
namespace {

std::atomic<uint8_t> g_product_type{VER_NT_WORKSTATION};

}  // namespace

void SetOsProductType(uint8_t product_type) { g_product_type = product_type; }

}  // namespace sim

extern "C" {

BOOL WINAPI GetVersionExW(LPOSVERSIONINFOW lpVersionInformation) {
    if (!lpVersionInformation) return sim::win32::Fail(ERROR_INVALID_PARAMETER);
    const DWORD size = lpVersionInformation->dwOSVersionInfoSize;
    if (size != sizeof(OSVERSIONINFOW) && size != sizeof(OSVERSIONINFOEXW))
        return sim::win32::Fail(ERROR_INSUFFICIENT_BUFFER);
    ULONG major = 0, minor = 0, build = 0;
    PsGetVersion(&major, &minor, &build, nullptr);
    lpVersionInformation->dwMajorVersion = major;
    lpVersionInformation->dwMinorVersion = minor;
    lpVersionInformation->dwBuildNumber = build;
    lpVersionInformation->dwPlatformId = VER_PLATFORM_WIN32_NT;
    std::memset(lpVersionInformation->szCSDVersion, 0, sizeof lpVersionInformation->szCSDVersion);
    if (size == sizeof(OSVERSIONINFOEXW)) {
        auto* extended = reinterpret_cast<LPOSVERSIONINFOEXW>(lpVersionInformation);
        extended->wServicePackMajor = 0;
        extended->wServicePackMinor = 0;
        extended->wSuiteMask = 0;
        extended->wProductType = sim::g_product_type;
        extended->wReserved = 0;
    }
    return TRUE;
}

}  // extern "C"
