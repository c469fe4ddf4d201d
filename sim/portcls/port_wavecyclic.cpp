// The WaveCyclic port: the framework's half of a wave subdevice whose
// miniport streams through a cyclic DMA buffer.
#include "port.h"

namespace sim::portcls {
namespace {

class PortWaveCyclic final : public PortObject<PortWaveCyclic, IPortWaveCyclic> {
public:
    static constexpr const GUID& kInterfaceId = IID_IPortWaveCyclic;

    NTSTATUS STDMETHODCALLTYPE Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport,
                                    PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList) override {
        sim::nt::RequireIrqlAtMost(PASSIVE_LEVEL, "IPortWaveCyclic::Init");
        UNREFERENCED_PARAMETER(Irp);
        return BindAndInit<IMiniportWaveCyclic>(
            DeviceObject, UnknownMiniport, UnknownAdapter, ResourceList, IID_IMiniportWaveCyclic,
            [&](IMiniportWaveCyclic* miniport) { return miniport->Init(UnknownAdapter, ResourceList, this); });
    }
};

}  // namespace

PPORT NewPortWaveCyclic() { return PortWaveCyclic::New(NonPagedPool, kPortWaveCyclicTag); }

}  // namespace sim::portcls
