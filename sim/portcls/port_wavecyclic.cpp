// The WaveCyclic port: the framework's half of a wave subdevice whose
// miniport streams through a cyclic DMA buffer.
#include "port_wavecyclic.h"

#include "dma_channel.h"
#include "wave_filter.h"

namespace sim::portcls {

NTSTATUS STDMETHODCALLTYPE PortWaveCyclic::Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport,
                                                PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList) {
    sim::nt::RequireIrqlAtMost(PASSIVE_LEVEL, "IPortWaveCyclic::Init");
    UNREFERENCED_PARAMETER(Irp);
    return BindAndInit<IMiniportWaveCyclic>(
        DeviceObject, UnknownMiniport, UnknownAdapter, ResourceList, IID_IMiniportWaveCyclic,
        [&](IMiniportWaveCyclic* miniport) { return miniport->Init(UnknownAdapter, ResourceList, this); });
}

// The real framework defers the group's service to a DPC when called below
// DISPATCH_LEVEL; here the members run at once, in the caller's context.
void STDMETHODCALLTYPE PortWaveCyclic::Notify(PSERVICEGROUP ServiceGroup) {
    sim::nt::RequireIrqlAtMost(DISPATCH_LEVEL, "IPortWaveCyclic::Notify");
    if (ServiceGroup) ServiceGroup->RequestService();
}

NTSTATUS STDMETHODCALLTYPE PortWaveCyclic::NewMasterDmaChannel(PDMACHANNEL* DmaChannel, PUNKNOWN OuterUnknown,
                                                               PRESOURCELIST ResourceList, ULONG MaximumLength,
                                                               BOOLEAN Dma32BitAddresses, BOOLEAN Dma64BitAddresses,
                                                               DMA_WIDTH DmaWidth, DMA_SPEED DmaSpeed) {
    sim::nt::RequireIrqlAtMost(PASSIVE_LEVEL, "IPortWaveCyclic::NewMasterDmaChannel");
    // A master's width and speed mean nothing to the framework; the
    // resource list names no DMA channel for a bus master.
    UNREFERENCED_PARAMETER(ResourceList);
    UNREFERENCED_PARAMETER(DmaWidth);
    UNREFERENCED_PARAMETER(DmaSpeed);
    if (!DmaChannel) return STATUS_INVALID_PARAMETER;
    *DmaChannel = nullptr;
    if (OuterUnknown) sim::nt::NotModelled("IPortWaveCyclic::NewMasterDmaChannel (aggregation)");
    AdapterDevice* adapter = FindAdapterDevice(binding_.Device());
    if (!adapter) return STATUS_INVALID_DEVICE_STATE;
    return sim::portcls::NewMasterDmaChannel(adapter->pdo, MaximumLength, Dma32BitAddresses, Dma64BitAddresses,
                                             DmaChannel);
}

IMiniportWaveCyclic* PortWaveCyclic::Miniport() {
    PUNKNOWN unknown = binding_.Miniport();
    PVOID found = nullptr;
    if (!unknown || !NT_SUCCESS(unknown->QueryInterface(IID_IMiniportWaveCyclic, &found))) return nullptr;
    return static_cast<IMiniportWaveCyclic*>(found);
}

NTSTATUS PortWaveCyclic::OpenFilter(PFILE_OBJECT file) {
    IMiniportWaveCyclic* miniport = Miniport();
    if (!miniport) return STATUS_INVALID_DEVICE_STATE;
    const NTSTATUS status = OpenWaveFilter(this, miniport, file);
    miniport->Release();
    return status;
}

bool PortWaveCyclic::TakeGlobalInstance(ULONG pin, ULONG maximum) {
    std::lock_guard guard(instances_lock_);
    if (instances_.size() <= pin) instances_.resize(pin + 1);
    if (instances_[pin] >= maximum) return false;
    ++instances_[pin];
    return true;
}

void PortWaveCyclic::ReturnGlobalInstance(ULONG pin) {
    std::lock_guard guard(instances_lock_);
    --instances_[pin];
}

PPORT NewPortWaveCyclic() { return PortWaveCyclic::New(NonPagedPool, kPortWaveCyclicTag); }

}  // namespace sim::portcls
