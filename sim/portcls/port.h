#pragma once
// Inside the port-class stand-in: what every port type shares, its binding
// to an adapter device, a miniport and the resources of the start.
#include "framework.h"

namespace sim::portcls {

// The references a port holds once IPort::Init bound it; released when the
// port goes.
class PortBinding {
public:
    PortBinding() = default;
    ~PortBinding();
    PortBinding(const PortBinding&) = delete;
    PortBinding& operator=(const PortBinding&) = delete;

    NTSTATUS Bind(PDEVICE_OBJECT device, PUNKNOWN miniport, PUNKNOWN adapter, PRESOURCELIST resources);

    PDEVICE_OBJECT Device() const { return device_; }
    PUNKNOWN Miniport() const { return miniport_; }

private:
    std::mutex lock_;
    bool bound_ = false;
    PDEVICE_OBJECT device_ = nullptr;  // referenced
    PUNKNOWN miniport_ = nullptr;
    PUNKNOWN adapter_ = nullptr;
    PRESOURCELIST resources_ = nullptr;
};

// IUnknown and IPort of a port type: Derived names its own interface in
// kInterfaceId and adds what the type does.
template <typename Derived, typename Interface>
class PortObject : public Interface, public PoolObject<Derived> {
public:
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID InterfaceId, PVOID* Object) override {
        if (!Object) return STATUS_INVALID_PARAMETER;
        if (InterfaceId == IID_IUnknown || InterfaceId == IID_IPort || InterfaceId == Derived::kInterfaceId) {
            AddRef();
            *Object = static_cast<Interface*>(this);
            return STATUS_SUCCESS;
        }
        *Object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return this->AddReference(); }
    ULONG STDMETHODCALLTYPE Release() override { return this->ReleaseReference(); }

protected:
    PortBinding binding_;
};

// One port of each type, with the caller's reference; null without pool.
PPORT NewPortWaveCyclic();
PPORT NewPortMidi();

}  // namespace sim::portcls
