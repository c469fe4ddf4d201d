#pragma once
// The in-process COM server: the module's exports and its class factory.
#include <atomic>

#include "objbase.h"
#include "product_table.h"

// Serves the product table row it was made with.
class CClassFactory final : public IClassFactory {
public:
    explicit CClassFactory(const ProductEntry& entry);
    CClassFactory(const CClassFactory&) = delete;
    CClassFactory& operator=(const CClassFactory&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID InterfaceId, PVOID* Object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* Outer, REFIID InterfaceId, PVOID* Object) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL Lock) override;

    const ProductEntry& Entry() const { return entry_; }
    // Factories alive in this library; each keeps the library loaded.
    static LONG LiveCount();

private:
    ~CClassFactory();

    std::atomic<ULONG> references_{0};
    ProductEntry entry_;
};

// The server lock count of LockServer.
LONG ServerLockCount();

extern "C" {
HRESULT STDMETHODCALLTYPE DllGetClassObject(REFCLSID ClassId, REFIID InterfaceId, PVOID* Object);
HRESULT STDMETHODCALLTYPE DllCanUnloadNow(void);
// The library's start-up entry as hosts of other platforms call it; ours
// do not (the library starts through its static initialisers).
BOOL WINAPI DllEntryPoint(HINSTANCE Module, DWORD Reason, LPVOID Reserved);
}
