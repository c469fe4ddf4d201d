#pragma once
// The COM base of the ASIO development kit: an object's non-delegating
// IUnknown, over an outer unknown that all its interfaces delegate to.
//
// Contract: a class derives from its interfaces and from CUnknown; its
// interfaces' QueryInterface/AddRef/Release forward to GetOwner(); its
// NonDelegatingQueryInterface answers its own ids (through GetInterface) and
// leaves the rest to CUnknown's. Not aggregated, the owner is the object's own
// non-delegating unknown; aggregated, the owner is the outer object, and
// IID_IUnknown (asked through NonDelegatingQueryInterface) gives the outer
// object the inner unknown that controls this object's lifetime. The
// reference count starts at 0; the creator takes the first reference. At 0
// the object deletes itself.
#include <atomic>

#include "objbase.h"

struct INonDelegatingUnknown {
    virtual HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Object) = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingAddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingRelease() = 0;

protected:
    ~INonDelegatingUnknown() = default;
};
typedef INonDelegatingUnknown* PNDUNKNOWN;

class CUnknown : public INonDelegatingUnknown {
public:
    // Name is for diagnostics only. Result is left alone: the derived
    // constructor reports its own failures there.
    CUnknown(const char* Name, IUnknown* Outer, HRESULT* Result = nullptr);
    virtual ~CUnknown();
    CUnknown(const CUnknown&) = delete;
    CUnknown& operator=(const CUnknown&) = delete;

    // IID_IUnknown: the non-delegating unknown; anything else E_NOINTERFACE.
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Object) override;
    ULONG STDMETHODCALLTYPE NonDelegatingAddRef() override;
    ULONG STDMETHODCALLTYPE NonDelegatingRelease() override;

    IUnknown* GetOwner() const { return owner_; }
    const char* Name() const { return name_; }
    // Live CUnknown objects in the process (all modules together).
    static LONG ObjectCount();

protected:
    // *Object := Interface, referenced through it (so through the owner).
    static HRESULT GetInterface(IUnknown* Interface, PVOID* Object);

private:
    // The non-delegating unknown as a real IUnknown, so the outer object (or
    // the object itself when not aggregated) calls it through IUnknown.
    class Inner final : public IUnknown {
    public:
        explicit Inner(CUnknown& self) : self_(self) {}
        NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID InterfaceId, PVOID* Object) override {
            return self_.NonDelegatingQueryInterface(InterfaceId, Object);
        }
        ULONG STDMETHODCALLTYPE AddRef() override { return self_.NonDelegatingAddRef(); }
        ULONG STDMETHODCALLTYPE Release() override { return self_.NonDelegatingRelease(); }

    private:
        CUnknown& self_;
    };

    const char* name_;
    Inner inner_;
    IUnknown* owner_;
    std::atomic<LONG> references_{0};
};
