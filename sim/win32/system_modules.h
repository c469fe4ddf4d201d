#pragma once
// Inside the user-mode layer: system modules the library itself provides
// (the shell library's version query, for one). LoadLibrary of their bare
// name answers their handle in every process; GetProcAddress finds their
// exports; FreeLibrary of them does nothing.
#include <span>
#include <string>

#include "windows.h"

namespace sim::win32 {

struct SystemExport {
    const char* name;
    FARPROC address;
};

// At static initialisation: a module of that file name ("shell32.dll").
bool AddSystemModule(const char* file_name, std::span<const SystemExport> exports);
// Null when the name (".dll" implied) is not a system module.
HMODULE SystemModuleNamed(const std::string& file_name);
bool IsSystemModule(HMODULE module);
FARPROC SystemModuleExport(HMODULE module, const char* name);

// tray.cpp: the version the shell library answers (sim/control/tray.h).
void SetShellVersionLocked(DWORD major, DWORD minor, bool present);

}  // namespace sim::win32
