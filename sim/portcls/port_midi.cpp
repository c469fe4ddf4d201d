// The MIDI port: the framework's half of a MIDI subdevice whose miniport
// moves bytes through the card's MIDI ports, and the pins opened on it.
#include "midi_pins.h"
#include "port.h"

namespace sim::portcls {
namespace {

// Joins a MIDI miniport to the framework: Init binds the miniport and keeps the service group it
// returns, and MidiPinOpen later asks Miniport() for the interface that describes the pins and
// creates streams. Binding, events and reference counting come from PortObject.
class PortMidi final : public PortObject<PortMidi, IPortMidi> {
public:
    static constexpr const GUID& kInterfaceId = IID_IPortMidi;

    NTSTATUS STDMETHODCALLTYPE Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport,
                                    PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList) override {
        sim::nt::RequireIrqlAtMost(PASSIVE_LEVEL, "IPortMidi::Init");
        UNREFERENCED_PARAMETER(Irp);
        // A miniport without IMiniportMidi still binds with success, but the lambda never runs;
        // MidiPinOpen then answers STATUS_INVALID_DEVICE_STATE because Miniport() finds no
        // interface.
        return BindAndInit<IMiniportMidi>(DeviceObject, UnknownMiniport, UnknownAdapter, ResourceList,
                                          IID_IMiniportMidi, [&](IMiniportMidi* miniport) {
                                              PSERVICEGROUP group = nullptr;
                                              const NTSTATUS status =
                                                  miniport->Init(UnknownAdapter, ResourceList, this, &group);
                                              // On failure this stores null, and a group the
                                              // miniport handed out anyway is released on the next
                                              // line, so no reference to it is left behind.
                                              KeepServiceGroup(NT_SUCCESS(status) ? group : nullptr);
                                              if (!NT_SUCCESS(status) && group) group->Release();
                                              return status;
                                          });
    }
    // Runs before the base class destroys binding_, so the group is let go before the port's
    // remaining hold on the miniport.
    ~PortMidi() { KeepServiceGroup(nullptr); }

    // The bound miniport's IMiniportMidi (referenced), or null.
    IMiniportMidi* Miniport() {
        PUNKNOWN unknown = binding_.Miniport();
        PVOID found = nullptr;
        if (!unknown || !NT_SUCCESS(unknown->QueryInterface(IID_IMiniportMidi, &found))) return nullptr;
        return static_cast<IMiniportMidi*>(found);
    }

private:
    // The group of the miniport's Init (referenced). Streams are serviced
    // through the groups their NewStream hands back (see MidiPin).
    void KeepServiceGroup(PSERVICEGROUP group) {
        // Takes over the caller's reference without an AddRef and releases the group it replaces;
        // null just drops the current one.
        if (PSERVICEGROUP previous = std::exchange(service_group_, group)) previous->Release();
    }
    PSERVICEGROUP service_group_ = nullptr;
};

bool IsStreamingPin(const PCPIN_DESCRIPTOR& pin) {
    const KSPIN_COMMUNICATION communication = pin.KsPinDescriptor.Communication;
    return communication == KSPIN_COMMUNICATION_SINK || communication == KSPIN_COMMUNICATION_SOURCE ||
           communication == KSPIN_COMMUNICATION_BOTH;
}

}  // namespace

// A pin instance: its stream, and the sink that reads it when its service
// group asks for service.
struct MidiPin final : PoolServiceSink<MidiPin> {
    // Takes over the reference NewStream returned for the stream, but adds its own to the port, so
    // the port outlives every pin opened on it.
    MidiPin(PortMidi* port, PMINIPORTMIDISTREAM stream) : port_(port), stream_(stream) { port_->AddRef(); }
    ~MidiPin() { port_->Release(); }

    // The port's service path: up to DISPATCH_LEVEL, from whoever asked the
    // group for service (the driver's periodic timer).
    void STDMETHODCALLTYPE RequestService() override {
        sim::nt::RequireIrqlAtMost(DISPATCH_LEVEL, "IServiceSink::RequestService (MIDI pin)");
        // Held across the reads, so MidiPinClose cannot take the stream away in the middle of one.
        // A request arriving after the close finds stream_ null and returns.
        std::lock_guard guard(lock_);
        if (!stream_) return;
        // A stream that always has bytes (a card reading all ones) is read
        // for a bounded number of rounds per request.
        for (int round = 0; round < kReadRounds; ++round) {
            uint8_t chunk[64];
            ULONG read = 0;
            // With 100 bytes waiting and full reads, the rounds take 64, then 36, then 0, which
            // ends the loop. The limit is 64 rounds of 64 bytes, 4096 bytes per request.
            if (!NT_SUCCESS(stream_->Read(chunk, sizeof chunk, &read)) || read == 0) break;
            // Must come before the insert, which would otherwise copy from beyond the end of
            // chunk.
            if (read > sizeof chunk)
                nt::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "MIDI_READ_OVERRUN",
                             "Read answered more bytes than asked", read);
            captured_.insert(captured_.end(), chunk, chunk + read);
        }
    }

    static constexpr int kReadRounds = 64;
    PortMidi* port_;                 // referenced
    PMINIPORTMIDISTREAM stream_;     // referenced until the close
    PSERVICEGROUP group_ = nullptr;  // referenced, with this sink a member
    std::mutex lock_;
    std::vector<uint8_t> captured_;
};

NTSTATUS MidiPinOpen(PPORT port, ULONG pin, MidiPin** out) {
    sim::nt::RequireIrqlAtMost(PASSIVE_LEVEL, "MidiPinOpen");
    if (!out) return STATUS_INVALID_PARAMETER;
    *out = nullptr;
    PVOID found = nullptr;
    if (!port || !NT_SUCCESS(port->QueryInterface(IID_IPortMidi, &found)) || !found) return STATUS_INVALID_PARAMETER;
    // QueryInterface stored an IPortMidi pointer in the void pointer, so it has to be cast back to
    // that type first; only then can the downcast adjust it to the PortMidi object.
    auto* midi = static_cast<PortMidi*>(static_cast<IPortMidi*>(found));
    IMiniportMidi* miniport = midi->Miniport();
    NTSTATUS status = STATUS_INVALID_DEVICE_STATE;
    PPCFILTER_DESCRIPTOR filter = nullptr;
    if (miniport) status = miniport->GetDescription(&filter);
    // The order matters: the index is checked against PinCount before Pins[pin] is read, and a pin
    // without data ranges is refused before DataRanges[0] is dereferenced below.
    if (NT_SUCCESS(status) && (!filter || pin >= filter->PinCount || !IsStreamingPin(filter->Pins[pin]) ||
                               filter->Pins[pin].KsPinDescriptor.DataRangesCount == 0))
        status = STATUS_INVALID_PARAMETER;
    if (NT_SUCCESS(status)) {
        const KSPIN_DESCRIPTOR& descriptor = filter->Pins[pin].KsPinDescriptor;
        KSDATAFORMAT format = *descriptor.DataRanges[0];
        // Only the KSDATAFORMAT part of the range was copied. A range can be a longer structure,
        // so its own FormatSize could claim bytes the copy does not have.
        format.FormatSize = sizeof format;
        // Data flow is seen from the filter: OUT leaves it towards the client, which makes the pin
        // a capture pin.
        const BOOLEAN capture = descriptor.DataFlow == KSPIN_DATAFLOW_OUT;
        PMINIPORTMIDISTREAM stream = nullptr;
        PSERVICEGROUP group = nullptr;
        status = miniport->NewStream(&stream, nullptr, NonPagedPool, pin, capture, &format, &group);
        // Success without a stream becomes a failure here, so no pin is ever built around a null
        // stream.
        if (NT_SUCCESS(status) && !stream) status = STATUS_UNSUCCESSFUL;
        MidiPin* opened = nullptr;
        if (NT_SUCCESS(status)) {
            // Nonpaged, because RequestService touches the pin at up to DISPATCH_LEVEL, where a
            // page fault cannot be served.
            opened = MidiPin::New(NonPagedPool, kMidiPinTag, midi, stream);
            if (!opened) {
                stream->Release();
                status = STATUS_INSUFFICIENT_RESOURCES;
            }
        }
        if (NT_SUCCESS(status) && group) {
            // Joining comes last, once the pin can already serve requests. If it fails, group_ is
            // still null, so MidiPinClose skips RemoveMember and only releases the stream and the
            // pin.
            status = group->AddMember(opened);
            if (NT_SUCCESS(status))
                opened->group_ = std::exchange(group, nullptr);
            else
                MidiPinClose(std::exchange(opened, nullptr));
        }
        // Still set only when the pin did not take it over, that is, when NewStream, the
        // allocation or AddMember failed.
        if (group) group->Release();
        *out = opened;
    }
    if (miniport) miniport->Release();
    // Drops the reference from QueryInterface; an opened pin holds its own.
    midi->Release();
    return status;
}

NTSTATUS MidiPinSetState(MidiPin* pin, KSSTATE state) {
    std::lock_guard guard(pin->lock_);
    // The pin's lock keeps state changes from overlapping a service read or a write on the same
    // stream.
    return pin->stream_ ? pin->stream_->SetState(state) : STATUS_INVALID_DEVICE_STATE;
}

NTSTATUS MidiPinWrite(MidiPin* pin, const std::vector<uint8_t>& bytes, ULONG* written) {
    std::vector<uint8_t> copy = bytes;  // the stream's buffer is not const
    std::lock_guard guard(pin->lock_);
    *written = 0;
    return pin->stream_ ? pin->stream_->Write(copy.data(), ULONG(copy.size()), written) : STATUS_INVALID_DEVICE_STATE;
}

std::vector<uint8_t> MidiPinTake(MidiPin* pin) {
    std::lock_guard guard(pin->lock_);
    // Leaves an empty buffer behind, so each captured byte is returned once.
    return std::exchange(pin->captured_, {});
}

void MidiPinClose(MidiPin* pin) {
    if (!pin) return;
    // The group is left first, without holding the pin's lock, which RequestService takes for
    // itself.
    if (PSERVICEGROUP group = std::exchange(pin->group_, nullptr)) {
        group->RemoveMember(pin);
        group->Release();
    }
    PMINIPORTMIDISTREAM stream;
    {
        std::lock_guard guard(pin->lock_);
        stream = std::exchange(pin->stream_, nullptr);
    }
    // Released outside the lock, after stream_ is null, so the stream's teardown does not run with
    // the pin locked.
    if (stream) stream->Release();
    // Drops the opener's reference; the destructor, and with it the port's release, runs when the
    // last one goes.
    pin->Release();
}

PPORT NewPortMidi() { return PortMidi::New(NonPagedPool, kPortMidiTag); }

}  // namespace sim::portcls
