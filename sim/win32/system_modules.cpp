// System modules of the library: a handle per module (the address of its
// table entry, which no loaded object shares) and its exports by name.
#include "system_modules.h"

#include <strings.h>

#include <cstring>
#include <vector>

namespace sim::win32 {
namespace {

struct SystemModule {
    const char* file_name;
    std::span<const SystemExport> exports;
};

std::vector<SystemModule>& Modules() {
    static auto* modules = new std::vector<SystemModule>;
    modules->reserve(8);  // entries never move: their addresses are the handles
    return *modules;
}

const SystemModule* Of(HMODULE module) {
    for (const SystemModule& entry : Modules())
        if (reinterpret_cast<HMODULE>(const_cast<SystemModule*>(&entry)) == module) return &entry;
    return nullptr;
}

}  // namespace

bool AddSystemModule(const char* file_name, std::span<const SystemExport> exports) {
    if (Modules().size() == Modules().capacity()) return false;
    Modules().push_back(SystemModule{file_name, exports});
    return true;
}

HMODULE SystemModuleNamed(const std::string& file_name) {
    std::string name = file_name;
    const size_t slash = name.find_last_of("\\/");
    if (slash != std::string::npos) return nullptr;  // a path names a file, not a system module
    if (name.find('.') == std::string::npos) name += ".dll";
    for (const SystemModule& entry : Modules())
        if (strcasecmp(entry.file_name, name.c_str()) == 0)
            return reinterpret_cast<HMODULE>(const_cast<SystemModule*>(&entry));
    return nullptr;
}

bool IsSystemModule(HMODULE module) { return Of(module) != nullptr; }

FARPROC SystemModuleExport(HMODULE module, const char* name) {
    const SystemModule* entry = Of(module);
    if (!entry) return nullptr;
    for (const SystemExport& e : entry->exports)
        if (std::strcmp(e.name, name) == 0) return e.address;
    return nullptr;
}

}  // namespace sim::win32
