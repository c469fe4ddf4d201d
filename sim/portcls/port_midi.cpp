// The MIDI port: the framework's half of a MIDI subdevice whose miniport
// moves bytes through the card's MIDI ports.
#include "port.h"

namespace sim::portcls {
namespace {

class PortMidi final : public PortObject<PortMidi, IPortMidi> {
public:
    static constexpr const GUID& kInterfaceId = IID_IPortMidi;

    NTSTATUS STDMETHODCALLTYPE Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport,
                                    PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList) override {
        sim::nt::RequireIrqlAtMost(PASSIVE_LEVEL, "IPortMidi::Init");
        UNREFERENCED_PARAMETER(Irp);
        return BindAndInit<IMiniportMidi>(DeviceObject, UnknownMiniport, UnknownAdapter, ResourceList,
                                          IID_IMiniportMidi, [&](IMiniportMidi* miniport) {
                                              PSERVICEGROUP group = nullptr;
                                              const NTSTATUS status =
                                                  miniport->Init(UnknownAdapter, ResourceList, this, &group);
                                              KeepServiceGroup(NT_SUCCESS(status) ? group : nullptr);
                                              if (!NT_SUCCESS(status) && group) group->Release();
                                              return status;
                                          });
    }
    ~PortMidi() { KeepServiceGroup(nullptr); }

private:
    // The group the miniport's streams are serviced through (referenced).
    // TODO: the port's service path (a sink in the group that calls the
    // capture stream's Read) comes with the MIDI streams.
    void KeepServiceGroup(PSERVICEGROUP group) {
        if (PSERVICEGROUP previous = std::exchange(service_group_, group)) previous->Release();
    }
    PSERVICEGROUP service_group_ = nullptr;
};

}  // namespace

PPORT NewPortMidi() { return PortMidi::New(NonPagedPool, kPortMidiTag); }

}  // namespace sim::portcls
