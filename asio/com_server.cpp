#include "com_server.h"

#include <new>

#include "com_base.h"
#include "driver_object.h"
#include "module_instance.h"

namespace {

constexpr DWORD kProcessAttach = 1;

std::atomic<LONG> g_lock_count{0};
std::atomic<LONG> g_factory_count{0};

bool IsFactoryInterface(REFIID id) { return id == IID_IUnknown || id == IID_IClassFactory; }

}  // namespace

CClassFactory::CClassFactory(const ProductEntry& entry) : entry_(entry) { ++g_factory_count; }
CClassFactory::~CClassFactory() { --g_factory_count; }

LONG CClassFactory::LiveCount() { return g_factory_count.load(); }

HRESULT STDMETHODCALLTYPE CClassFactory::QueryInterface(REFIID InterfaceId, PVOID* Object) {
    if (!Object) return E_POINTER;
    if (!IsFactoryInterface(InterfaceId)) {
        *Object = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    *Object = static_cast<IClassFactory*>(this);
    return S_OK;
}

ULONG STDMETHODCALLTYPE CClassFactory::AddRef() { return ++references_; }

ULONG STDMETHODCALLTYPE CClassFactory::Release() {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
}

HRESULT STDMETHODCALLTYPE CClassFactory::CreateInstance(IUnknown* Outer, REFIID InterfaceId, PVOID* Object) {
    if (!Object) return E_POINTER;
    *Object = nullptr;
    // An aggregating host may only ask for the inner unknown.
    if (Outer && !(InterfaceId == IID_IUnknown)) return E_NOINTERFACE;

    HRESULT result = S_OK;
    CUnknown* object = CreateDriverObject(Outer, entry_, &result);
    if (!object) return FAILED(result) ? result : E_OUTOFMEMORY;
    if (FAILED(result)) {
        delete object;
        return result;
    }
    // The first reference holds the object across the query; the query's
    // own reference is what the host gets (none when it fails).
    object->NonDelegatingAddRef();
    result = object->NonDelegatingQueryInterface(InterfaceId, Object);
    object->NonDelegatingRelease();
    return result;
}

HRESULT STDMETHODCALLTYPE CClassFactory::LockServer(BOOL Lock) {
    if (Lock) {
        ++g_lock_count;
    } else {
        // An unlock without a lock is ignored, so it cannot cancel a later
        // host's lock.
        LONG count = g_lock_count.load();
        while (count > 0 && !g_lock_count.compare_exchange_weak(count, count - 1)) {}
    }
    return S_OK;
}

LONG ServerLockCount() { return g_lock_count.load(); }

extern "C" HRESULT STDMETHODCALLTYPE DllGetClassObject(REFCLSID ClassId, REFIID InterfaceId, PVOID* Object) {
    if (!Object) return E_POINTER;
    *Object = nullptr;
    if (!IsFactoryInterface(InterfaceId)) return E_NOINTERFACE;

    const HINSTANCE module = GetModuleInstance();
    ULONG rows = 0;
    if (!LoadProductCount(module, &rows)) return CLASS_E_CLASSNOTAVAILABLE;
    for (ULONG row = 0; row < rows; ++row) {
        ProductEntry entry;
        if (!LoadProductEntry(module, row, &entry) || !(entry.ClassId == ClassId)) continue;
        auto* factory = new (std::nothrow) CClassFactory(entry);
        if (!factory) return E_OUTOFMEMORY;
        factory->AddRef();
        *Object = static_cast<IClassFactory*>(factory);
        return S_OK;
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

// Live factories count as well as locks and objects: a host holding a
// factory without a lock still calls into this library.
extern "C" HRESULT STDMETHODCALLTYPE DllCanUnloadNow(void) {
    if (g_lock_count.load() > 0 || g_factory_count.load() > 0 || CUnknown::ObjectCount() > 0) return S_FALSE;
    return S_OK;
}

extern "C" BOOL WINAPI DllEntryPoint(HINSTANCE Module, DWORD Reason, LPVOID Reserved) {
    (void)Module;
    (void)Reserved;
    // The platform sends a library no thread notifications, so there are
    // none to turn off; the module handle is looked up by name.
    if (Reason == kProcessAttach) GetModuleInstance();
    return TRUE;
}
