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
    // Drops what Bind kept: a failed miniport Init, or the subdevice taken
    // off its adapter device (a later Init binds the port anew).
    void Unbind();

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

// The events enabled on a port, signalled by GenerateEventList: each
// matching entry's count goes up and its client's event object is set.
class PortEventList {
public:
    void Add(PKSEVENT_ENTRY entry);
    // Takes the entry off the list; nothing when it is not on it.
    void Remove(PKSEVENT_ENTRY entry);
    void Generate(const GUID* set, ULONG event_id, BOOLEAN pin_event, ULONG pin_id, BOOLEAN node_event, ULONG node_id);

private:
    std::mutex lock_;
    LIST_ENTRY entries_{&entries_, &entries_};
};

// Not an interface: what a port of this framework answers (with a
// reference on the port, which the caller drops through the unknown it
// asked) as the address of its PortBinding, so the framework finds a
// registered port's miniport whatever the port's type.
inline constexpr GUID kPortBindingId = {0x5c1e0b7a, 0x28f4, 0x4d0e, {0x9b, 0x61, 0x3a, 0x7d, 0x0c, 0x52, 0xe4, 0x19}};

// IUnknown, IPort, IUnregisterSubdevice and IPortEvents of a port type:
// Derived names its own interface in kInterfaceId and adds what the type
// does.
template <typename Derived, typename Interface>
class PortObject : public Interface, public IUnregisterSubdevice, public IPortEvents, public PoolObject<Derived> {
public:
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID InterfaceId, PVOID* Object) override {
        if (!Object) return STATUS_INVALID_PARAMETER;
        if (InterfaceId == IID_IUnknown || InterfaceId == IID_IPort || InterfaceId == Derived::kInterfaceId) {
            AddRef();
            *Object = static_cast<Interface*>(this);
            return STATUS_SUCCESS;
        }
        if (InterfaceId == IID_IUnregisterSubdevice) {
            AddRef();
            *Object = static_cast<IUnregisterSubdevice*>(this);
            return STATUS_SUCCESS;
        }
        if (InterfaceId == IID_IPortEvents) {
            AddRef();
            *Object = static_cast<IPortEvents*>(this);
            return STATUS_SUCCESS;
        }
        if (InterfaceId == kPortBindingId) {
            AddRef();
            *Object = &binding_;
            return STATUS_SUCCESS;
        }
        *Object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return this->AddReference(); }
    ULONG STDMETHODCALLTYPE Release() override { return this->ReleaseReference(); }

    NTSTATUS STDMETHODCALLTYPE UnregisterSubdevice(PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown) override {
        sim::nt::RequireIrqlAtMost(PASSIVE_LEVEL, "IUnregisterSubdevice::UnregisterSubdevice");
        AdapterDevice* adapter = FindAdapterDevice(DeviceObject);
        if (!adapter || !Unknown) return STATUS_INVALID_PARAMETER;
        AddRef();  // the framework's reference may be the last
        const NTSTATUS status = RemoveSubdevice(*adapter, Unknown);
        if (NT_SUCCESS(status)) binding_.Unbind();
        Release();
        return status;
    }

    void STDMETHODCALLTYPE AddEventToEventList(PKSEVENT_ENTRY EventEntry) override {
        sim::nt::RequireNonNull(EventEntry, "IPortEvents::AddEventToEventList", "EventEntry");
        events_.Add(EventEntry);
    }
    void STDMETHODCALLTYPE GenerateEventList(const GUID* Set, ULONG EventId, BOOLEAN PinEvent, ULONG PinId,
                                             BOOLEAN NodeEvent, ULONG NodeId) override {
        sim::nt::RequireIrqlAtMost(DISPATCH_LEVEL, "IPortEvents::GenerateEventList");
        events_.Generate(Set, EventId, PinEvent, PinId, NodeEvent, NodeId);
    }

protected:
    // Binds, then runs the miniport's Init of the port type when the
    // miniport has MiniportInterface; its failure unbinds the port again.
    template <typename MiniportInterface, typename CallInit>
    NTSTATUS BindAndInit(PDEVICE_OBJECT device, PUNKNOWN miniport, PUNKNOWN adapter, PRESOURCELIST resources,
                         const GUID& miniport_id, CallInit call_init) {
        NTSTATUS status = binding_.Bind(device, miniport, adapter, resources);
        if (!NT_SUCCESS(status)) return status;
        PVOID found = nullptr;
        if (!NT_SUCCESS(miniport->QueryInterface(miniport_id, &found)) || !found) return STATUS_SUCCESS;
        auto* typed = static_cast<MiniportInterface*>(found);
        status = call_init(typed);
        typed->Release();
        if (!NT_SUCCESS(status)) binding_.Unbind();
        return status;
    }

    PortBinding binding_;
    PortEventList events_;
};

// One port of each type, with the caller's reference; null without pool.
PPORT NewPortWaveCyclic();
PPORT NewPortMidi();

}  // namespace sim::portcls
