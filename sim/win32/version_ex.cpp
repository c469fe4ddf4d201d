// What user mode learns about the system: its version (ANSI and wide, the
// extended record with the product type) and the product type setting.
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

namespace {

// The machine's version (the one the kernel reports), platform NT, no
// service pack text: the part the ANSI and wide records share.
template <typename Record>
void FillVersion(Record* record) {
    ULONG major = 0, minor = 0, build = 0;
    PsGetVersion(&major, &minor, &build, nullptr);
    record->dwMajorVersion = major;
    record->dwMinorVersion = minor;
    record->dwBuildNumber = build;
    record->dwPlatformId = VER_PLATFORM_WIN32_NT;
    std::memset(record->szCSDVersion, 0, sizeof record->szCSDVersion);
}

}  // namespace

extern "C" {

BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA lpVersionInformation) {
    if (!lpVersionInformation || lpVersionInformation->dwOSVersionInfoSize < sizeof(OSVERSIONINFOA))
        return sim::win32::Fail(ERROR_INSUFFICIENT_BUFFER);
    FillVersion(lpVersionInformation);
    return TRUE;
}

BOOL WINAPI GetVersionExW(LPOSVERSIONINFOW lpVersionInformation) {
    if (!lpVersionInformation) return sim::win32::Fail(ERROR_INVALID_PARAMETER);
    const DWORD size = lpVersionInformation->dwOSVersionInfoSize;
    if (size != sizeof(OSVERSIONINFOW) && size != sizeof(OSVERSIONINFOEXW))
        return sim::win32::Fail(ERROR_INSUFFICIENT_BUFFER);
    FillVersion(lpVersionInformation);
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
