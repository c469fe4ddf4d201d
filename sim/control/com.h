#pragma once
// Machine and test control of the COM stand-in: where the C: drive is, how a
// registered module path becomes a file, which servers are loaded.
#include <filesystem>
#include <string>
#include <vector>

namespace sim {

// The folder that Windows paths on C: ("C:\Windows\...") refer to; empty
// (the default) means there is no C: drive and such paths do not resolve.
// Sets the user-mode loader's C: drive too (SetCDrive).
void SetCDriveRoot(const std::filesystem::path& root);
std::filesystem::path CDriveRoot();

// A module path as registered: a path on C: maps below the C: root, its
// components matched without case as Windows matches file names (with
// %SystemRoot% / %windir% expanded to C:\Windows); other drives give an empty
// path; anything else is taken as a path of this system.
std::filesystem::path ResolveModulePath(const std::string& registered_path);

// The servers COM has loaded now (resolved paths, in load order).
std::vector<std::filesystem::path> ComLoadedModules();

}  // namespace sim
