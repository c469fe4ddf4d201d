#pragma once
// Inside the user-mode layer: modules (shared objects) as Win32 sees them.
// A module handle is the module's load address (dladdr's base), so code in
// a module finds its own handle from any of its addresses.
#include <string>

#include "km/memory.h"
#include "windows.h"

namespace sim::win32 {

// The module holding `address`, or null.
HMODULE ModuleOfAddress(const void* address);
// The host path of a loaded module, or empty.
std::string ModuleHostPath(HMODULE module);
// "C:\..." on the machine's C: drive (case-insensitive), else the path
// itself with '\' as '/'.
std::string HostPathOf(const std::string& windows_path);
// A host path under the C: drive as "C:\...", else the path unchanged.
std::string WindowsPathOf(const std::string& host_path);

// dlopen through the module table for `process` (counted; FreeLibrary
// drops a count). Null with the last error set when it cannot be loaded.
HMODULE LoadModule(PEPROCESS process, const std::string& path, void** dl_handle = nullptr);
// The program module of a simulated process (StartProgram), or null.
HMODULE ProgramModuleOf(PEPROCESS process);
void SetProgramModule(PEPROCESS process, HMODULE module);

// resources.cpp: a module that unloads takes its resources with it.
void DropModuleResources(HMODULE module);

// Run when a module is about to unload (its code and data still there), so
// that the library drops what the module registered with it. Registered
// from static initialisers.
using ModuleUnloadHook = void (*)(HMODULE module);
bool AddModuleUnloadHook(ModuleUnloadHook hook);

}  // namespace sim::win32
