#pragma once
// Inside the port-class stand-in: the WaveCyclic port, as its filters and
// pins see it.
#include <vector>

#include "port.h"

namespace sim::portcls {

class PortWaveCyclic final : public PortObject<PortWaveCyclic, IPortWaveCyclic> {
public:
    static constexpr const GUID& kInterfaceId = IID_IPortWaveCyclic;

    NTSTATUS STDMETHODCALLTYPE Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport,
                                    PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList) override;
    void STDMETHODCALLTYPE Notify(PSERVICEGROUP ServiceGroup) override;
    NTSTATUS STDMETHODCALLTYPE NewMasterDmaChannel(PDMACHANNEL* DmaChannel, PUNKNOWN OuterUnknown,
                                                   PRESOURCELIST ResourceList, ULONG MaximumLength,
                                                   BOOLEAN Dma32BitAddresses, BOOLEAN Dma64BitAddresses,
                                                   DMA_WIDTH DmaWidth, DMA_SPEED DmaSpeed) override;

    // The bound miniport's IMiniportWaveCyclic (referenced), or null.
    IMiniportWaveCyclic* Miniport();
    // IRP_MJ_CREATE of the subdevice's name: a filter on the file object.
    NTSTATUS OpenFilter(PFILE_OBJECT file);

    PortEventList& Events() { return events_; }
    // Pin instances over every filter of the port: one more of `pin`
    // unless `maximum` are open already (false).
    bool TakeGlobalInstance(ULONG pin, ULONG maximum);
    void ReturnGlobalInstance(ULONG pin);

private:
    std::mutex instances_lock_;
    std::vector<ULONG> instances_;
};

}  // namespace sim::portcls
