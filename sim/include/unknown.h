#pragma once
// Kernel-mode COM: the IUnknown interface that port-class objects and
// miniports implement.
#include "guiddef.h"
#include "ntdef.h"

#ifndef STDMETHODCALLTYPE
#define STDMETHODCALLTYPE
#endif
typedef const GUID& REFIID;
typedef const GUID& REFCLSID;
typedef const GUID& REFGUID;

// {00000000-0000-0000-C000-000000000046}
inline constexpr GUID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

struct IUnknown {
    // STATUS_SUCCESS with a referenced interface, or STATUS_INVALID_PARAMETER
    // (null *Object) when the object does not have it.
    virtual NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID InterfaceId, PVOID* Object) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;

protected:
    ~IUnknown() = default;
};
typedef IUnknown* PUNKNOWN;
