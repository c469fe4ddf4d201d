#pragma once
// User-mode COM: result codes, the class-factory interface, apartments per
// thread, creation of in-process servers through the registry, class ids as
// strings and task memory. IUnknown is the one of unknown.h: its
// QueryInterface answers a 32-bit status, which is what HRESULT is.
#include "unknown.h"
#include "windows.h"

typedef LONG HRESULT;
typedef WCHAR OLECHAR;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;
typedef CLSID* LPCLSID;
typedef IUnknown* LPUNKNOWN;

#ifndef SUCCEEDED
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#endif
#ifndef FAILED
#define FAILED(hr) (((HRESULT)(hr)) < 0)
#endif

#ifndef S_OK
#define S_OK ((HRESULT)0L)
#endif
#ifndef S_FALSE
#define S_FALSE ((HRESULT)1L)
#endif
#ifndef E_NOTIMPL
#define E_NOTIMPL ((HRESULT)0x80004001L)
#endif
#ifndef E_NOINTERFACE
#define E_NOINTERFACE ((HRESULT)0x80004002L)
#endif
#ifndef E_POINTER
#define E_POINTER ((HRESULT)0x80004003L)
#endif
#ifndef E_FAIL
#define E_FAIL ((HRESULT)0x80004005L)
#endif
#ifndef E_UNEXPECTED
#define E_UNEXPECTED ((HRESULT)0x8000FFFFL)
#endif
#ifndef E_OUTOFMEMORY
#define E_OUTOFMEMORY ((HRESULT)0x8007000EL)
#endif
#ifndef E_INVALIDARG
#define E_INVALIDARG ((HRESULT)0x80070057L)
#endif
#ifndef CLASS_E_NOAGGREGATION
#define CLASS_E_NOAGGREGATION ((HRESULT)0x80040110L)
#endif
#ifndef CLASS_E_CLASSNOTAVAILABLE
#define CLASS_E_CLASSNOTAVAILABLE ((HRESULT)0x80040111L)
#endif
#ifndef REGDB_E_CLASSNOTREG
#define REGDB_E_CLASSNOTREG ((HRESULT)0x80040154L)
#endif
#ifndef RPC_E_CHANGED_MODE
#define RPC_E_CHANGED_MODE ((HRESULT)0x80010106L)
#endif
#ifndef CO_E_NOTINITIALIZED
#define CO_E_NOTINITIALIZED ((HRESULT)0x800401F0L)
#endif
#ifndef CO_E_CLASSSTRING
#define CO_E_CLASSSTRING ((HRESULT)0x800401F3L)
#endif
#ifndef CO_E_DLLNOTFOUND
#define CO_E_DLLNOTFOUND ((HRESULT)0x800401F8L)
#endif
#ifndef CO_E_ERRORINDLL
#define CO_E_ERRORINDLL ((HRESULT)0x800401F9L)
#endif

// Execution contexts of CoCreateInstance / CoGetClassObject; only in-process
// servers are served here.
#define CLSCTX_INPROC_SERVER 0x1
#define CLSCTX_INPROC_HANDLER 0x2
#define CLSCTX_LOCAL_SERVER 0x4
#define CLSCTX_REMOTE_SERVER 0x10
#define CLSCTX_ALL (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)

// Apartment models of CoInitializeEx.
#define COINIT_MULTITHREADED 0x0
#define COINIT_APARTMENTTHREADED 0x2

// {00000001-0000-0000-C000-000000000046}
inline constexpr GUID IID_IClassFactory = {
    0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
#define CLSID_NULL GUID_NULL

struct IClassFactory : IUnknown {
    // A new object of the factory's class, asked for InterfaceId. With an
    // outer unknown the object is aggregated and only IID_IUnknown may be asked.
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* Outer, REFIID InterfaceId, PVOID* Object) = 0;
    // Keeps the server loaded while locked (counted).
    virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL Lock) = 0;

protected:
    ~IClassFactory() = default;
};
typedef IClassFactory* LPCLASSFACTORY;

// The entry points of an in-process server module.
typedef HRESULT(STDMETHODCALLTYPE* LPFNGETCLASSOBJECT)(REFCLSID, REFIID, PVOID*);
typedef HRESULT(STDMETHODCALLTYPE* LPFNCANUNLOADNOW)(void);

extern "C" {

// Per thread and counted: the first call of a thread answers S_OK, further
// calls S_FALSE (each needs its CoUninitialize); another apartment model
// than the thread's answers RPC_E_CHANGED_MODE and is not counted.
HRESULT WINAPI CoInitialize(LPVOID Reserved);
HRESULT WINAPI CoInitializeEx(LPVOID Reserved, DWORD CoInit);
void WINAPI CoUninitialize(void);

// The class object of an in-process server: HKEY_CLASSES_ROOT\CLSID\{clsid}
// \InprocServer32 names the module; it is loaded once and asked through its
// DllGetClassObject. CO_E_NOTINITIALIZED on a thread without CoInitialize,
// REGDB_E_CLASSNOTREG when not registered (or not for an in-process context),
// CO_E_DLLNOTFOUND when the module does not load, CO_E_ERRORINDLL when it has
// no DllGetClassObject; otherwise what the server answers.
HRESULT WINAPI CoGetClassObject(REFCLSID Clsid, DWORD ClsContext, PVOID ServerInfo, REFIID InterfaceId, PVOID* Object);
// CoGetClassObject for IID_IClassFactory, then CreateInstance(Outer,
// InterfaceId). *Object is null on every failure.
HRESULT WINAPI CoCreateInstance(REFCLSID Clsid, LPUNKNOWN Outer, DWORD ClsContext, REFIID InterfaceId, PVOID* Object);
// Asks each loaded server's DllCanUnloadNow and unloads those answering S_OK.
void WINAPI CoFreeUnusedLibraries(void);

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}", hex digits in either case;
// anything else is CO_E_CLASSSTRING (with *Clsid zeroed).
HRESULT WINAPI CLSIDFromString(LPCOLESTR Text, LPCLSID Clsid);
// The registry form in upper case with its terminator: 39 characters, or 0
// when Max is smaller.
int WINAPI StringFromGUID2(REFGUID Guid, LPOLESTR Text, int Max);

LPVOID WINAPI CoTaskMemAlloc(SIZE_T Bytes);
void WINAPI CoTaskMemFree(LPVOID Memory);

}  // extern "C"
