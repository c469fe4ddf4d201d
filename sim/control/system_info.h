#pragma once
// Test control of what user mode learns about the installed system beyond
// its version number (control/version.h).
#include <cstdint>

namespace sim {

// The product type of GetVersionExW's extended record: VER_NT_WORKSTATION
// (1, the default), VER_NT_DOMAIN_CONTROLLER (2) or VER_NT_SERVER (3).
void SetOsProductType(uint8_t product_type);

// While set, GetSystemDirectoryW and GetWindowsDirectoryW fail
// (ERROR_PATH_NOT_FOUND), as on a system whose folders cannot be given.
void SetSystemFoldersFail(bool fail);

}  // namespace sim
