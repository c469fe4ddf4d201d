#pragma once
// How a module declares its resources on this platform. A shared object
// has no resource section, so a module registers its tables from a static
// initialiser with an address inside itself; LoadString and the version
// routines find them again by the module that holds that address:
//
//     static const sim::win32::ResourceString kStrings[] = {{101, u"Hello"}};
//     static const sim::win32::ResourceTable kResources = {kStrings, 1, &kVersion};
//     static const bool kRegistered = sim::win32::RegisterModuleResources(&kResources, kResources);
//
// The tables must outlive the module (static storage in it); unloading the
// module drops its registration.
#include <cstddef>

#include "winver.h"

namespace sim::win32 {

struct ResourceString {
    UINT id;
    const char16_t* text;
};

struct VersionString {
    const char* name;  // "FileVersion", "ProductName", ...
    const char* value;
};

struct VersionResource {
    VS_FIXEDFILEINFO fixed;
    const char* translation;  // "040904b0": language and code page, as in "\StringFileInfo\040904b0\..."
    const VersionString* strings;
    size_t string_count;
};

struct ResourceTable {
    const ResourceString* strings;
    size_t string_count;
    const VersionResource* version;  // null: no version information
};

// Answers true (for a static initialiser); a later registration from the
// same module replaces the earlier.
bool RegisterModuleResources(const void* address_in_module, const ResourceTable& table);

}  // namespace sim::win32
