// The service loader: a driver's module found by its service's ImagePath,
// its driver object, DriverEntry and unload. A builtin entry (a driver
// linked into the calling program) stands in for the module.
#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>

#include "bugcheck.h"
#include "control/pnp.h"
#include "io_manager.h"
#include "pnp_manager.h"
#include "registry_names.h"
#include "registry_tree.h"
#include "rtl_allocated_string.h"

#ifndef NXK4_MODULE_DIR
#define NXK4_MODULE_DIR "."
#endif

namespace sim::nt {
namespace {

struct LoadedService {
    PDRIVER_OBJECT driver = nullptr;
    void* module = nullptr;  // dlopen handle; null for a builtin driver
};

struct Loader {
    std::mutex lock;
    std::string module_directory = NXK4_MODULE_DIR;
    std::map<std::u16string, PDRIVER_INITIALIZE> builtins;  // by folded service name
    std::map<std::u16string, LoadedService> loaded;
};

Loader& TheLoader() {
    static Loader* loader = new Loader;  // drivers may be unloaded during static teardown
    return *loader;
}

std::u16string ServiceKeyPath(std::u16string_view service) {
    return u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\" + std::u16string(service);
}

// The file name of the service's image: the last component of ImagePath
// (REG_SZ or REG_EXPAND_SZ; "\SystemRoot\System32\drivers\x.sys",
// "System32\drivers\x.sys"), or "<service>.sys" without one, as Windows
// defaults it. Empty when ImagePath is of another type.
std::u16string ImageFileName(const registry::KeyPtr& key, std::u16string_view service) {
    registry::Value value;
    if (!NT_SUCCESS(registry::QueryValue(key, u"ImagePath", value))) return std::u16string(service) + u".sys";
    if (value.type != REG_SZ && value.type != REG_EXPAND_SZ) return {};
    std::u16string path = registry::WcharsOf(value.data);
    path = path.substr(0, path.find(u'\0'));
    const size_t slash = path.find_last_of(u"\\/");
    return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

// The module in the directory, its name compared without case as Windows
// compares file names; empty when there is none.
std::filesystem::path FindModule(const std::string& directory, const std::u16string& file_name) {
    const std::filesystem::path exact = std::filesystem::path(directory) / registry::Utf16ToUtf8(file_name);
    std::error_code error;
    if (std::filesystem::is_regular_file(exact, error)) return exact;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        if (registry::NamesEqual(registry::Utf8ToUtf16(entry.path().filename().string()), file_name))
            return entry.path();
    }
    return {};
}

NTSTATUS OpenModule(const std::string& directory, const std::u16string& file_name, void** module,
                    PDRIVER_INITIALIZE* entry) {
    if (file_name.empty()) {
        std::fprintf(stderr, "LoadDriver: the service's ImagePath is not a string\n");
        return STATUS_DRIVER_UNABLE_TO_LOAD;
    }
    const std::filesystem::path path = FindModule(directory, file_name);
    if (path.empty()) {
        std::fprintf(stderr, "LoadDriver: no module \"%s\" in %s\n", registry::Utf16ToUtf8(file_name).c_str(),
                     directory.c_str());
        return STATUS_DRIVER_UNABLE_TO_LOAD;
    }
    *module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!*module) {
        std::fprintf(stderr, "LoadDriver: %s\n", dlerror());
        return STATUS_DRIVER_UNABLE_TO_LOAD;
    }
    *entry = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(*module, "DriverEntry"));
    if (!*entry) {
        std::fprintf(stderr, "LoadDriver: %s has no DriverEntry\n", path.c_str());
        dlclose(*module);
        *module = nullptr;
        return STATUS_DRIVER_UNABLE_TO_LOAD;
    }
    return STATUS_SUCCESS;
}

}  // namespace
}  // namespace sim::nt

namespace sim {

void SetModuleDirectory(const std::string& directory) {
    auto& loader = nt::TheLoader();
    std::lock_guard guard(loader.lock);
    loader.module_directory = directory;
}

void SetBuiltinDriver(std::u16string_view service, PDRIVER_INITIALIZE entry) {
    auto& loader = nt::TheLoader();
    std::lock_guard guard(loader.lock);
    if (entry)
        loader.builtins[nt::registry::FoldName(service)] = entry;
    else
        loader.builtins.erase(nt::registry::FoldName(service));
}

PDRIVER_OBJECT LoadedDriver(std::u16string_view service) {
    auto& loader = nt::TheLoader();
    std::lock_guard guard(loader.lock);
    auto it = loader.loaded.find(nt::registry::FoldName(service));
    return it == loader.loaded.end() ? nullptr : it->second.driver;
}

// DriverEntry runs at PASSIVE_LEVEL with the service key's absolute path in
// a string that lives only for the call (a driver that keeps it must copy
// it). A driver whose DriverEntry fails must have deleted its devices.
NTSTATUS LoadDriver(std::u16string_view service) {
    nt::RequireIrqlAtMost(PASSIVE_LEVEL, "LoadDriver");
    auto& loader = nt::TheLoader();
    const std::u16string folded = nt::registry::FoldName(service);
    PDRIVER_INITIALIZE entry = nullptr;
    std::string directory;
    {
        std::lock_guard guard(loader.lock);
        if (loader.loaded.count(folded)) return STATUS_IMAGE_ALREADY_LOADED;
        auto builtin = loader.builtins.find(folded);
        if (builtin != loader.builtins.end()) entry = builtin->second;
        directory = loader.module_directory;
    }
    const std::u16string key_path = nt::ServiceKeyPath(service);
    nt::registry::KeyPtr key;
    if (!NT_SUCCESS(nt::registry::OpenKey(nullptr, key_path, key))) return STATUS_OBJECT_NAME_NOT_FOUND;

    void* module = nullptr;
    if (!entry) {
        NTSTATUS status = nt::OpenModule(directory, nt::ImageFileName(key, service), &module, &entry);
        if (!NT_SUCCESS(status)) return status;
    }
    UNICODE_STRING registry_path;
    NTSTATUS status = nt::AllocateUnicodeString(key_path, &registry_path);
    if (!NT_SUCCESS(status)) {
        if (module) dlclose(module);
        return status;
    }
    PDRIVER_OBJECT driver = nt::CreateDriverObject(std::u16string(service));
    driver->DriverInit = entry;
    driver->DriverSection = module;
    status = entry(driver, &registry_path);
    RtlFreeUnicodeString(&registry_path);
    if (!NT_SUCCESS(status)) {
        nt::DeleteDriverObject(driver);
        if (module) dlclose(module);
        return status;
    }
    std::lock_guard guard(loader.lock);
    loader.loaded[folded] = nt::LoadedService{driver, module};
    return status;
}

// A driver without an unload routine cannot be unloaded
// (STATUS_INVALID_DEVICE_REQUEST), as on Windows; STATUS_OBJECT_NAME_NOT_FOUND
// when it is not loaded. When the unload routine leaves devices behind the
// machine bug-checks and the module stays mapped: those devices' dispatch
// routines are still in it.
NTSTATUS UnloadDriver(std::u16string_view service) {
    nt::RequireIrqlAtMost(PASSIVE_LEVEL, "UnloadDriver");
    auto& loader = nt::TheLoader();
    const std::u16string folded = nt::registry::FoldName(service);
    nt::LoadedService loaded;
    {
        std::lock_guard guard(loader.lock);
        auto it = loader.loaded.find(folded);
        if (it == loader.loaded.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
        loaded = it->second;
    }
    if (nt::PnpServiceHasDevices(service)) return STATUS_DEVICE_BUSY;
    if (!loaded.driver->DriverUnload) return STATUS_INVALID_DEVICE_REQUEST;
    {
        std::lock_guard guard(loader.lock);
        loader.loaded.erase(folded);
    }
    loaded.driver->DriverUnload(loaded.driver);
    nt::DeleteDriverObject(loaded.driver);
    if (loaded.module) dlclose(loaded.module);
    return STATUS_SUCCESS;
}

}  // namespace sim
