// Class objects of in-process servers: the registry names the module, the
// module is loaded once and kept until its DllCanUnloadNow lets it go.
#include <dlfcn.h>

#include <cstdio>
#include <list>
#include <mutex>

#include "com/apartment.h"
#include "control/com.h"
#include "control/registry.h"
#include "objbase.h"

namespace sim::com {
namespace {

struct Server {
    std::filesystem::path path;
    void* handle = nullptr;
    LPFNGETCLASSOBJECT get_class_object = nullptr;
    LPFNCANUNLOADNOW can_unload_now = nullptr;  // none: never unloaded
    unsigned busy = 0;                          // calls into DllGetClassObject under way
};

std::mutex servers_lock;
std::list<Server> servers;  // stable addresses: a busy server is used unlocked

std::string RegistryForm(REFCLSID clsid) {
    OLECHAR text[39];
    StringFromGUID2(clsid, text, 39);
    return std::string(text, text + 38);
}

// The server's entry, loaded on first use and marked busy; the caller
// unmarks it. Null with the failure in *result.
Server* Acquire(const std::string& registered, HRESULT* result) {
    const std::filesystem::path path = sim::ResolveModulePath(registered);
    std::error_code error;
    const std::filesystem::path file = std::filesystem::weakly_canonical(path, error);
    std::lock_guard guard(servers_lock);
    for (auto& server : servers) {
        if (server.path == file) {
            ++server.busy;
            return &server;
        }
    }
    if (file.empty() || !std::filesystem::is_regular_file(file, error)) {
        std::fprintf(stderr, "CoGetClassObject: no module \"%s\" (\"%s\")\n", registered.c_str(),
                     path.string().c_str());
        *result = CO_E_DLLNOTFOUND;
        return nullptr;
    }
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "CoGetClassObject: %s\n", dlerror());
        *result = CO_E_DLLNOTFOUND;
        return nullptr;
    }
    auto get_class_object = reinterpret_cast<LPFNGETCLASSOBJECT>(dlsym(handle, "DllGetClassObject"));
    if (!get_class_object) {
        std::fprintf(stderr, "CoGetClassObject: %s has no DllGetClassObject\n", file.c_str());
        dlclose(handle);
        *result = CO_E_ERRORINDLL;
        return nullptr;
    }
    Server& server = servers.emplace_back();
    server.path = file;
    server.handle = handle;
    server.get_class_object = get_class_object;
    server.can_unload_now = reinterpret_cast<LPFNCANUNLOADNOW>(dlsym(handle, "DllCanUnloadNow"));
    server.busy = 1;
    return &server;
}

void ReleaseBusy(Server* server) {
    std::lock_guard guard(servers_lock);
    --server->busy;
}

}  // namespace
}  // namespace sim::com

namespace sim {

std::vector<std::filesystem::path> ComLoadedModules() {
    std::lock_guard guard(com::servers_lock);
    std::vector<std::filesystem::path> paths;
    for (const auto& server : com::servers) paths.push_back(server.path);
    return paths;
}

}  // namespace sim

extern "C" {

HRESULT WINAPI CoGetClassObject(REFCLSID Clsid, DWORD ClsContext, PVOID /*ServerInfo*/, REFIID InterfaceId,
                                PVOID* Object) {
    using namespace sim::com;
    if (!Object) return E_POINTER;
    *Object = nullptr;
    if (!ThreadInitialised()) return CO_E_NOTINITIALIZED;
    if (!(ClsContext & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
    const auto registered =
        sim::RegGetString("HKEY_CLASSES_ROOT\\CLSID\\" + RegistryForm(Clsid) + "\\InprocServer32", "");
    if (!registered || registered->empty()) return REGDB_E_CLASSNOTREG;
    HRESULT result = S_OK;
    Server* server = Acquire(*registered, &result);
    if (!server) return result;
    result = server->get_class_object(Clsid, InterfaceId, Object);
    if (FAILED(result)) *Object = nullptr;
    ReleaseBusy(server);
    return result;
}

HRESULT WINAPI CoCreateInstance(REFCLSID Clsid, LPUNKNOWN Outer, DWORD ClsContext, REFIID InterfaceId, PVOID* Object) {
    if (!Object) return E_POINTER;
    *Object = nullptr;
    PVOID factory_object = nullptr;
    HRESULT result = CoGetClassObject(Clsid, ClsContext, nullptr, IID_IClassFactory, &factory_object);
    if (FAILED(result)) return result;
    auto* factory = static_cast<IClassFactory*>(factory_object);
    result = factory->CreateInstance(Outer, InterfaceId, Object);
    factory->Release();
    if (FAILED(result)) *Object = nullptr;
    return result;
}

// The lock is held while servers answer, so no class object can be handed
// out of a module that is being unloaded; a server busy in DllGetClassObject
// is not asked.
void WINAPI CoFreeUnusedLibraries(void) {
    using namespace sim::com;
    std::lock_guard guard(servers_lock);
    for (auto server = servers.begin(); server != servers.end();) {
        if (server->busy == 0 && server->can_unload_now && server->can_unload_now() == S_OK) {
            dlclose(server->handle);
            server = servers.erase(server);
        } else {
            ++server;
        }
    }
}

}  // extern "C"
