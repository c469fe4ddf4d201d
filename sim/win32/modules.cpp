// Modules of user mode: LoadLibrary, GetProcAddress, FreeLibrary, module
// handles and file names, and the machine's C: drive as paths name it.
#include "modules.h"

#include <dlfcn.h>
#include <link.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "control/programs.h"
#include "module_ordinals.h"
#include "nt/hook_list.h"
#include "nt/process.h"
#include "system_modules.h"
#include "threads.h"
#include "user_mode.h"

namespace sim::win32 {
namespace {

// Each simulated process has a copy of its own of a module it loads by path,
// as every Windows process has its own copy of a module's data: the first
// process loads the file itself, each further process a copy of the file.
// Loads within a process are counted. A module loaded outside the table
// (linked into the host by name, or by the driver loader) is one copy that
// every process shares.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileId&) const = default;
};

struct LoadedModule {
    void* dl = nullptr;
    std::string path;  // as loaded (the copy's original)
    std::string copy;  // the host file of a process's copy, else empty
    FileId file;       // of the original
    bool shared = false;
    std::map<ULONG, ULONG> counts;  // by process id
};

std::mutex& ModulesLock() {
    static auto* lock = new std::mutex;  // modules may be freed during static teardown
    return *lock;
}
std::map<HMODULE, LoadedModule>& Loaded() {
    static auto* loaded = new std::map<HMODULE, LoadedModule>;
    return *loaded;
}
std::map<ULONG, HMODULE>& ProgramModules() {  // by process id
    static auto* programs = new std::map<ULONG, HMODULE>;
    return *programs;
}
// Loads run one at a time, so two processes loading one file at once
// still get a copy each (a module's initialisers may load others).
std::recursive_mutex& LoadsLock() {
    static auto* lock = new std::recursive_mutex;
    return *lock;
}
std::string& CDriveRoot() {
    static auto* root = new std::string;
    return *root;
}

HMODULE BaseOfHandle(void* dl) {
    link_map* map = nullptr;
    if (dlinfo(dl, RTLD_DI_LINKMAP, &map) != 0 || !map) return nullptr;
    Dl_info info{};
    if (!dladdr(map->l_ld, &info)) return nullptr;
    return static_cast<HMODULE>(info.dli_fbase);
}

// Every object loaded in the host process: its base and path.
struct ObjectSearch {
    HMODULE base = nullptr;   // in: match by base (or out)
    std::string name;         // in: match by file name, case-insensitive
    std::string path;         // out
    bool first_only = false;  // in: the host executable
};

// A process's copy, or a module the table unloaded that stayed mapped: no
// longer a module of any process.
bool IsRetired(const std::string& path);

int VisitObject(dl_phdr_info* info, size_t, void* data) {
    auto* search = static_cast<ObjectSearch*>(data);
    ElfW(Addr) lowest = ~ElfW(Addr)(0);
    for (int i = 0; i < info->dlpi_phnum; ++i)
        if (info->dlpi_phdr[i].p_type == PT_LOAD) lowest = std::min(lowest, info->dlpi_phdr[i].p_vaddr);
    if (lowest == ~ElfW(Addr)(0)) return 0;
    auto* base = reinterpret_cast<HMODULE>(info->dlpi_addr + (lowest & ~ElfW(Addr)(getpagesize() - 1)));
    std::string path = info->dlpi_name ? info->dlpi_name : "";
    if (search->first_only) {
        char exe[4096];
        const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
        search->base = base;
        search->path = length > 0 ? std::string(exe, size_t(length)) : path;
        return 1;
    }
    if (search->base) {
        if (base != search->base) return 0;
        search->path = path;
        return 1;
    }
    const std::string file = std::filesystem::path(path).filename().string();
    if (!file.empty() && strcasecmp(file.c_str(), search->name.c_str()) == 0 && !IsRetired(path)) {
        search->base = base;
        search->path = path;
        return 1;
    }
    return 0;
}

HMODULE HostExecutable(std::string* path = nullptr) {
    ObjectSearch search;
    search.first_only = true;
    dl_iterate_phdr(VisitObject, &search);
    if (path) *path = search.path;
    return search.base;
}

bool IsDrivePath(const std::string& path) {
    return path.size() >= 2 && (path[0] == 'C' || path[0] == 'c') && path[1] == ':';
}

// Follows `relative` below `root` component by component, matching each
// case-insensitively as Windows does.
std::filesystem::path ResolveCaseless(const std::filesystem::path& root, const std::string& relative) {
    std::filesystem::path at = root;
    size_t start = 0;
    while (start <= relative.size()) {
        size_t end = relative.find('\\', start);
        if (end == std::string::npos) end = relative.size();
        const std::string part = relative.substr(start, end - start);
        start = end + 1;
        if (part.empty()) continue;
        std::filesystem::path next = at / part;
        std::error_code error;
        if (!std::filesystem::exists(next, error) && std::filesystem::is_directory(at, error)) {
            for (const auto& entry : std::filesystem::directory_iterator(at, error))
                if (strcasecmp(entry.path().filename().c_str(), part.c_str()) == 0) {
                    next = entry.path();
                    break;
                }
        }
        at = next;
    }
    return at;
}

std::string WithDllExtension(const std::string& name) {
    const std::string file =
        name.substr(name.find_last_of("\\/") == std::string::npos ? 0 : name.find_last_of("\\/") + 1);
    return file.find('.') == std::string::npos ? name + ".dll" : name;
}

bool FileIdOf(const std::string& path, FileId* id) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return false;
    *id = FileId{info.st_dev, info.st_ino};
    return true;
}

// Copies of modules live in a folder of the host process's own, each in a
// folder of its own under the module's file name.
constexpr char kCopiesPrefix[] = "nxk4-module-copies-";

// The folders of host processes that ended without removing theirs (a
// crash, a kill) are removed whenever a host makes its folder.
void RemoveFoldersOfEndedHosts(const std::filesystem::path& temp) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(temp, error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(kCopiesPrefix, 0) != 0) continue;
        const std::string pid = name.substr(sizeof kCopiesPrefix - 1);
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        if (std::filesystem::exists("/proc/" + pid, error)) continue;
        std::filesystem::remove_all(entry.path(), error);
    }
}

std::filesystem::path CopiesFolder() {
    static const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / (kCopiesPrefix + std::to_string(getpid()));
    return folder;
}

std::string CopyOfModule(const std::string& path) {
    static std::atomic<unsigned> next{0};
    std::error_code error;
    if (!std::filesystem::exists(CopiesFolder(), error)) RemoveFoldersOfEndedHosts(CopiesFolder().parent_path());
    const auto folder = CopiesFolder() / std::to_string(next.fetch_add(1));
    std::filesystem::create_directories(folder, error);
    const auto copy = folder / std::filesystem::path(path).filename();
    if (error || !std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing, error))
        return {};
    return copy.string();
}

void RemoveCopy(const std::string& copy) {
    if (copy.empty()) return;
    std::error_code error;
    std::filesystem::remove_all(std::filesystem::path(copy).parent_path(), error);
    std::filesystem::remove(CopiesFolder(), error);  // once it holds no copy
}

// Files whose module stayed mapped after the table unloaded it (the host's
// loader keeps an object whose thread-local objects still await their
// destructors): its data is not new, so a process loading the file again
// gets a copy, not that one taken for a module linked into the host.
std::vector<FileId>& StaleFiles() {
    static auto* files = new std::vector<FileId>;
    return *files;
}
bool IsStaleLocked(const FileId& file) {
    return std::find(StaleFiles().begin(), StaleFiles().end(), file) != StaleFiles().end();
}

bool IsRetired(const std::string& path) {
    const std::string copies = CopiesFolder().string() + "/";
    if (path.compare(0, copies.size(), copies) == 0) return true;
    FileId file;
    if (!FileIdOf(path, &file)) return false;
    std::lock_guard guard(ModulesLock());
    return IsStaleLocked(file);
}

struct Unloading {
    HMODULE module;
    LoadedModule entry;  // its dl handle among the rest
};

constinit nt::HookList<ModuleUnloadHook, 4> g_unload_hooks;

void Unload(const Unloading& unloading) {
    const LoadedModule& entry = unloading.entry;
    if (entry.shared) {
        // The host's one copy stays loaded: only the table's reference goes.
        dlclose(entry.dl);
        return;
    }
    DropModuleResources(unloading.module);
    g_unload_hooks.Run(unloading.module);
    dlclose(entry.dl);
    RemoveCopy(entry.copy);
    if (!entry.copy.empty()) return;
    if (void* still = dlopen(entry.path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
        dlclose(still);
        std::lock_guard guard(ModulesLock());
        if (!IsStaleLocked(entry.file)) StaleFiles().push_back(entry.file);
    }
}

// The end of a process drops its loads; a module no process holds any more
// is unloaded once the process's threads have left its code.
void UnloadProcessModules(PEPROCESS process) {
    std::vector<Unloading> unloading;
    {
        std::lock_guard guard(ModulesLock());
        for (auto it = Loaded().begin(); it != Loaded().end();) {
            if (it->second.counts.erase(process->Id) && it->second.counts.empty()) {
                unloading.push_back({it->first, it->second});
                it = Loaded().erase(it);
            } else {
                ++it;
            }
        }
        ProgramModules().erase(process->Id);
    }
    WaitForEndedThreads(process, !unloading.empty());
    for (const auto& module : unloading) Unload(module);
}
[[maybe_unused]] const bool kUnloadHookSet = nt::SetProcessUnloadHook(UnloadProcessModules);

}  // namespace

bool AddModuleUnloadHook(ModuleUnloadHook hook) { return g_unload_hooks.Add(hook); }

HMODULE ModuleOfAddress(const void* address) {
    Dl_info info{};
    if (!address || !dladdr(address, &info)) return nullptr;
    return static_cast<HMODULE>(info.dli_fbase);
}

std::string ModuleHostPath(HMODULE module) {
    if (!module) return {};
    {
        std::lock_guard guard(ModulesLock());
        auto it = Loaded().find(module);
        if (it != Loaded().end()) return it->second.path;  // a copy answers its original
    }
    std::string exe;
    if (module == HostExecutable(&exe)) return exe;
    ObjectSearch search;
    search.base = module;
    dl_iterate_phdr(VisitObject, &search);
    return search.path;
}

std::string HostPathOf(const std::string& windows_path) {
    std::string root;
    {
        std::lock_guard guard(ModulesLock());
        root = CDriveRoot();
    }
    if (IsDrivePath(windows_path) && !root.empty()) return ResolveCaseless(root, windows_path.substr(2)).string();
    std::string path = windows_path;
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

std::string WindowsPathOf(const std::string& host_path) {
    std::string root;
    {
        std::lock_guard guard(ModulesLock());
        root = CDriveRoot();
    }
    if (root.empty()) return host_path;
    std::error_code error;
    const auto canonical_root = std::filesystem::weakly_canonical(root, error);
    const auto canonical = std::filesystem::weakly_canonical(host_path, error);
    const auto relative = canonical.lexically_relative(canonical_root);
    if (relative.empty() || *relative.begin() == "..") return host_path;
    std::string text = "C:\\" + relative.string();
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

HMODULE LoadModule(PEPROCESS process, const std::string& path, void** dl_handle) {
    std::lock_guard loads(LoadsLock());
    FileId file;
    if (!FileIdOf(path, &file)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    bool taken = false;  // another process has its copy of the file
    {
        std::lock_guard guard(ModulesLock());
        for (auto& [module, entry] : Loaded()) {
            if (entry.file != file) continue;
            if (entry.shared || entry.counts.count(process->Id)) {
                ++entry.counts[process->Id];
                if (dl_handle) *dl_handle = entry.dl;
                return module;
            }
            taken = true;
        }
        taken = taken || IsStaleLocked(file);
    }
    std::string copy;
    void* dl = nullptr;
    bool shared = false;
    if (taken) {
        copy = CopyOfModule(path);
        dl = copy.empty() ? nullptr : dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    } else {
        // Loaded before outside the table: the host's one copy.
        dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
        shared = dl != nullptr;
        if (!dl) dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    if (!dl) {
        RemoveCopy(copy);
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return nullptr;
    }
    HMODULE module = BaseOfHandle(dl);
    if (!module) {
        dlclose(dl);
        RemoveCopy(copy);
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return nullptr;
    }
    std::lock_guard guard(ModulesLock());
    auto& entry = Loaded()[module];
    entry.dl = dl;
    entry.path = path;
    entry.copy = copy;
    entry.file = file;
    entry.shared = shared;
    ++entry.counts[process->Id];
    if (dl_handle) *dl_handle = entry.dl;
    return module;
}

HMODULE ProgramModuleOf(PEPROCESS process) {
    std::lock_guard guard(ModulesLock());
    auto it = ProgramModules().find(process->Id);
    return it == ProgramModules().end() ? nullptr : it->second;
}

void SetProgramModule(PEPROCESS process, HMODULE module) {
    std::lock_guard guard(ModulesLock());
    if (module)
        ProgramModules()[process->Id] = module;
    else
        ProgramModules().erase(process->Id);
}

}  // namespace sim::win32

namespace sim {

void SetCDrive(const std::string& host_path) {
    std::lock_guard guard(win32::ModulesLock());
    win32::CDriveRoot() = host_path;
}

}  // namespace sim

using namespace sim::win32;

extern "C" {

HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName) {
    PEPROCESS process = CallingProcess("LoadLibraryA");
    if (!lpLibFileName || !*lpLibFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string name = WithDllExtension(lpLibFileName);
    if (HMODULE system = SystemModuleNamed(name)) return system;
    std::string path;
    if (name.find_first_of("\\/") == std::string::npos) {
        // A bare name: a module already loaded, else the system folder. The
        // package's programs are 32-bit, and a 32-bit program's System32 is
        // SysWOW64: a module found only there is taken from there.
        if (HMODULE loaded = GetModuleHandleA(name.c_str())) return LoadModule(process, ModuleHostPath(loaded));
        path = HostPathOf("C:\\Windows\\System32\\" + name);
        std::error_code error;
        if (!std::filesystem::exists(path, error)) {
            const std::string wow = HostPathOf("C:\\Windows\\SysWOW64\\" + name);
            if (std::filesystem::exists(wow, error)) path = wow;
        }
    } else {
        path = HostPathOf(name);
    }
    return LoadModule(process, path);
}

HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName) {
    if (!lpLibFileName) return LoadLibraryA(nullptr);
    return LoadLibraryA(Utf16ToUtf8(lpLibFileName).c_str());
}

BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
    PEPROCESS process = CallingProcess("FreeLibrary");
    if (IsSystemModule(hLibModule)) return TRUE;  // system modules stay
    std::optional<Unloading> unloading;
    {
        std::lock_guard guard(ModulesLock());
        auto it = Loaded().find(hLibModule);
        if (it == Loaded().end()) return Fail(ERROR_MOD_NOT_FOUND);
        auto count = it->second.counts.find(process->Id);
        if (count == it->second.counts.end()) return Fail(ERROR_MOD_NOT_FOUND);
        if (--count->second == 0) it->second.counts.erase(count);
        if (it->second.counts.empty()) {
            unloading = Unloading{hLibModule, it->second};
            Loaded().erase(it);
        }
    }
    if (unloading) Unload(*unloading);
    return TRUE;
}

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    if (!hModule || !lpProcName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const uintptr_t ordinal = reinterpret_cast<uintptr_t>(lpProcName);
    if (ordinal < 0x10000) {
        // By ordinal: the module's own table names the export.
        const auto* table = reinterpret_cast<const ModuleOrdinal*>(GetProcAddress(hModule, MODULE_ORDINALS_EXPORT));
        for (; table && table->ordinal; ++table)
            if (table->ordinal == ordinal) return table->name ? GetProcAddress(hModule, table->name) : nullptr;
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    if (IsSystemModule(hModule)) {
        FARPROC address = SystemModuleExport(hModule, lpProcName);
        if (!address) SetLastError(ERROR_PROC_NOT_FOUND);
        return address;
    }
    void* dl = nullptr;
    {
        std::lock_guard guard(ModulesLock());
        auto it = Loaded().find(hModule);
        if (it != Loaded().end()) dl = it->second.dl;
    }
    bool borrowed = false;
    if (!dl) {  // a module loaded some other way (linked, or by the loader of drivers)
        const std::string path = ModuleHostPath(hModule);
        if (path.empty()) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        dl = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        borrowed = true;
        if (!dl) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
    }
    void* symbol = dlsym(dl, lpProcName);
    // Only the module's own exports count, not what it links.
    if (symbol && ModuleOfAddress(symbol) != hModule) symbol = nullptr;
    if (borrowed) dlclose(dl);
    if (!symbol) SetLastError(ERROR_PROC_NOT_FOUND);
    return reinterpret_cast<FARPROC>(symbol);
}

HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName) {
    PEPROCESS process = CallingProcess("GetModuleHandleA");
    if (!lpModuleName) {
        if (HMODULE program = ProgramModuleOf(process)) return program;
        return HostExecutable();
    }
    std::string name = WithDllExtension(lpModuleName);
    name = name.substr(name.find_last_of("\\/") == std::string::npos ? 0 : name.find_last_of("\\/") + 1);
    {
        std::lock_guard guard(ModulesLock());
        for (const auto& [module, entry] : Loaded()) {
            const std::string file = std::filesystem::path(entry.path).filename().string();
            if (entry.counts.count(process->Id) && strcasecmp(file.c_str(), name.c_str()) == 0) return module;
        }
        // Another process's module is not this one's.
        for (const auto& [module, entry] : Loaded()) {
            const std::string file = std::filesystem::path(entry.path).filename().string();
            if (strcasecmp(file.c_str(), name.c_str()) == 0) {
                SetLastError(ERROR_MOD_NOT_FOUND);
                return nullptr;
            }
        }
    }
    ObjectSearch search;
    search.name = name;
    dl_iterate_phdr(VisitObject, &search);
    if (!search.base) SetLastError(ERROR_MOD_NOT_FOUND);
    return search.base;
}

// Characters copied without the terminator; a short buffer gets a cut,
// terminated name, the answer nSize and ERROR_INSUFFICIENT_BUFFER.
DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize) {
    PEPROCESS process = CallingProcess("GetModuleFileNameA");
    if (!hModule) hModule = ProgramModuleOf(process) ? ProgramModuleOf(process) : HostExecutable();
    const std::string host = ModuleHostPath(hModule);
    if (host.empty()) return Fail(ERROR_MOD_NOT_FOUND);
    const std::string name = WindowsPathOf(host);
    if (nSize == 0 || !lpFilename) return Fail(ERROR_INSUFFICIENT_BUFFER);
    if (name.size() >= nSize) {
        std::memcpy(lpFilename, name.data(), nSize - 1);
        lpFilename[nSize - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return nSize;
    }
    std::memcpy(lpFilename, name.c_str(), name.size() + 1);
    SetLastError(ERROR_SUCCESS);
    return DWORD(name.size());
}

DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
    char narrow[4096];
    const DWORD length = GetModuleFileNameA(hModule, narrow, sizeof narrow);
    if (length == 0) return 0;
    const std::u16string name = Utf8ToUtf16(std::string(narrow, length));
    if (nSize == 0 || !lpFilename) return Fail(ERROR_INSUFFICIENT_BUFFER);
    if (name.size() >= nSize) {
        std::memcpy(lpFilename, name.data(), (nSize - 1) * sizeof(WCHAR));
        lpFilename[nSize - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return nSize;
    }
    std::memcpy(lpFilename, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
    SetLastError(ERROR_SUCCESS);
    return DWORD(name.size());
}

}  // extern "C"
