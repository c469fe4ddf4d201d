#include "module_instance.h"

#include <atomic>

namespace {

constexpr char kModuleName[] = "QBASIO9-32";

std::atomic<HINSTANCE> g_instance{nullptr};
std::atomic<DWORD> g_platform{0};

}  // namespace

HINSTANCE GetModuleInstance() {
    HINSTANCE instance = g_instance.load();
    if (instance) return instance;
    instance = GetModuleHandleA(kModuleName);
    // Only a found module is remembered: a host that asks before the
    // library is known by name gets null now and the handle later.
    if (instance) g_instance.store(instance);
    return instance;
}

DWORD GetPlatformId() {
    DWORD platform = g_platform.load();
    if (platform) return platform;
    OSVERSIONINFOA version = {};
    version.dwOSVersionInfoSize = sizeof(version);
    platform = GetVersionExA(&version) ? version.dwPlatformId : DWORD(VER_PLATFORM_WIN32_WINDOWS);
    g_platform.store(platform);
    return platform;
}
