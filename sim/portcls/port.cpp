// Ports: creation by class, and the binding every port type shares.
#include "port.h"

namespace sim::portcls {

PortBinding::~PortBinding() {
    if (resources_) resources_->Release();
    if (adapter_) adapter_->Release();
    if (miniport_) miniport_->Release();
    if (device_) ObDereferenceObject(device_);
}

NTSTATUS PortBinding::Bind(PDEVICE_OBJECT device, PUNKNOWN miniport, PUNKNOWN adapter, PRESOURCELIST resources) {
    if (!FindAdapterDevice(device) || !miniport) return STATUS_INVALID_PARAMETER;
    {
        std::lock_guard guard(lock_);
        if (bound_) return STATUS_INVALID_DEVICE_STATE;
        bound_ = true;
        device_ = device;
        miniport_ = miniport;
        adapter_ = adapter;
        resources_ = resources;
    }
    // The device stays valid memory as long as a port refers to it, even
    // past its removal.
    ObReferenceObject(device);
    miniport->AddRef();
    if (adapter) adapter->AddRef();
    if (resources) resources->AddRef();
    return STATUS_SUCCESS;
}

}  // namespace sim::portcls

extern "C" NTSTATUS NTAPI PcNewPort(PPORT* OutPort, REFCLSID ClassId) {
    using namespace sim::portcls;
    sim::nt::RequireIrqlAtMost(PASSIVE_LEVEL, "PcNewPort");
    if (!OutPort) return STATUS_INVALID_PARAMETER;
    *OutPort = nullptr;
    PPORT port;
    if (ClassId == CLSID_PortWaveCyclic)
        port = NewPortWaveCyclic();
    else if (ClassId == CLSID_PortMidi)
        port = NewPortMidi();
    else
        return STATUS_NOT_SUPPORTED;
    if (!port) return STATUS_INSUFFICIENT_RESOURCES;
    *OutPort = port;
    return STATUS_SUCCESS;
}
