// A small in-process COM server: one class (a widget built on CUnknown, so
// it can be aggregated), a class factory with a server lock, and the two
// entry points a server module exports.
#include <atomic>

#include "com_base.h"
#include "widget.h"

namespace {

// Shared by the whole module and read by DllCanUnloadNow; atomic because factories may be used
// from several threads.
std::atomic<LONG> server_locks{0};
std::atomic<LONG> live_factories{0};

// The public IUnknown methods go to the owner, which is the outer object under aggregation, while
// the non-delegating ones act on the widget itself. Swapping them would break identity or
// lifetime.
class Widget final : public IWidget, public CUnknown {
public:
    explicit Widget(IUnknown* outer) : CUnknown("Widget", outer) {}

    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID id, PVOID* object) override {
        return GetOwner()->QueryInterface(id, object);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return GetOwner()->AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return GetOwner()->Release(); }

    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID id, PVOID* object) override {
        // A null `object` falls through to the base class, as does any other id.
        if (object && id == IID_IWidget) return GetInterface(static_cast<IWidget*>(this), object);
        return CUnknown::NonDelegatingQueryInterface(id, object);
    }

    LONG STDMETHODCALLTYPE Value() override { return kWidgetValue; }
};

class Factory final : public IClassFactory {
public:
    Factory() { ++live_factories; }
    ~Factory() { --live_factories; }

    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID id, PVOID* object) override {
        if (!object) return E_POINTER;
        if (id == IID_IUnknown || id == IID_IClassFactory) {
            *object = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++references_); }
    ULONG STDMETHODCALLTYPE Release() override {
        // The new count is kept in a local because the member is gone after `delete this`.
        const LONG left = --references_;
        if (left == 0) delete this;
        return ULONG(left);
    }

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID id, PVOID* object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        // An outer object needs the inner unknown to control the widget, and any other interface
        // would delegate back to it.
        if (outer && !(id == IID_IUnknown)) return CLASS_E_NOAGGREGATION;
        auto* widget = new Widget(outer);
        // Holds the widget during the query. A granted query leaves one reference after the
        // release below; a refused one leaves none, so the widget is destroyed and nothing leaks.
        widget->NonDelegatingAddRef();
        const HRESULT result = widget->NonDelegatingQueryInterface(id, object);
        widget->NonDelegatingRelease();
        return result;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        server_locks += lock ? 1 : -1;
        return S_OK;
    }

private:
    std::atomic<LONG> references_{0};
};

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID id, PVOID* object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!(clsid == CLSID_TestWidget)) return CLASS_E_CLASSNOTAVAILABLE;
    if (!(id == IID_IUnknown) && !(id == IID_IClassFactory)) return E_NOINTERFACE;
    // Starts with no references; the query adds the first. The id was checked above, so the query
    // cannot refuse and strand the factory.
    auto* factory = new Factory;
    return factory->QueryInterface(id, object);
}

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
    return server_locks.load() > 0 || live_factories.load() > 0 || CUnknown::ObjectCount() > 0 ? S_FALSE : S_OK;
}
