#pragma once
// This library's module handle and the platform it runs on, looked up once.
#include "windows.h"

// The handle of "QBASIO9-32" (null while it cannot be found; a failed
// lookup is tried again on the next call).
HINSTANCE GetModuleInstance();
// VER_PLATFORM_WIN32_NT or VER_PLATFORM_WIN32_WINDOWS (the latter when the
// version cannot be read).
DWORD GetPlatformId();
