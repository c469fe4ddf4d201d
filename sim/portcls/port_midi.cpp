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
        // TODO: query the miniport for IMiniportMidi and call its Init with
        // this port (and its service group), failing the bind with its
        // status, once the miniport interfaces exist.
        return binding_.Bind(DeviceObject, UnknownMiniport, UnknownAdapter, ResourceList);
    }
};

}  // namespace

PPORT NewPortMidi() { return PortMidi::New(NonPagedPool, kPortMidiTag); }

}  // namespace sim::portcls
