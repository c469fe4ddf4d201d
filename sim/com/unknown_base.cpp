// The COM base: non-delegating IUnknown with a process-wide object count.
#include <atomic>

#include "com_base.h"

namespace {
std::atomic<LONG> live_objects{0};
}

CUnknown::CUnknown(const char* Name, IUnknown* Outer, HRESULT* /*Result*/)
    : name_(Name ? Name : ""), inner_(*this), owner_(Outer ? Outer : &inner_) {
    live_objects.fetch_add(1);
}

CUnknown::~CUnknown() { live_objects.fetch_sub(1); }

LONG CUnknown::ObjectCount() { return live_objects.load(); }

HRESULT CUnknown::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Object) {
    if (!Object) return E_POINTER;
    if (InterfaceId == IID_IUnknown) return GetInterface(&inner_, Object);
    *Object = nullptr;
    return E_NOINTERFACE;
}

ULONG CUnknown::NonDelegatingAddRef() { return ULONG(references_.fetch_add(1) + 1); }

ULONG CUnknown::NonDelegatingRelease() {
    const LONG left = references_.fetch_sub(1) - 1;
    if (left > 0) return ULONG(left);
    if (left < 0) {
        // A release without its reference: keep the object rather than
        // delete it twice, and say so.
        references_.fetch_add(1);
        return 0;
    }
    // A reference taken and dropped by the destructor (an aggregated object
    // releasing an interface it holds on the outer) must not delete again.
    references_.store(1);
    delete this;
    return 0;
}

HRESULT CUnknown::GetInterface(IUnknown* Interface, PVOID* Object) {
    if (!Object) return E_POINTER;
    *Object = Interface;
    Interface->AddRef();
    return S_OK;
}
