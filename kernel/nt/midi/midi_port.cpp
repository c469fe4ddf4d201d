// The MIDI miniport: a card's MIDI port as a port-class MIDI filter, and
// the making and unlinking of a card's ports.
#include "nt/midi/midi_port.h"

#include <initializer_list>

#include "card/card.h"
#include "midi/midi.h"
#include "nt/driver/card_instance.h"
#include "nt/midi/midi_registers.h"
#include "nt/midi/midi_stream.h"
#include "nt/wdm/adapter.h"
#include "nt/wdm/service_group.h"

namespace {

// Wraps the card's MIDI port records of one index, an input, an output or both, in a port-class
// miniport. CreateMidiPorts makes the object and binds it to a framework port; enabling it puts it
// into the adapter's slot, where the timer's poll finds it. Each linked record holds one reference
// and points back through PortObject, so the port stays alive until MidiPortUnlink has run for its
// records. Waiting input raises a service request on the port's own group, which NewStream hands
// out with capture streams.
constexpr WCHAR DriverName[] = u"nixorak4";
constexpr WCHAR ProductName[] = u"Nixora K4";
constexpr WCHAR MadiNameSuffix[] = u" (MADI)";

}  // namespace

CMidiPort::CMidiPort(PUNKNOWN outer_unknown, PDEVICE_OBJECT fdo, CardAdapter* adapter, ULONG index, MidiPort* input,
                     MidiPort* output)
    : CSubdevice(outer_unknown, adapter),
      m_InputRecord(input),
      m_OutputRecord(output),
      m_NameRecord(output ? output : input),
      m_Index(index) {
    UNREFERENCED_PARAMETER(fdo);  // the adapter carries the functional device object
    // PortObject is stored as the CSubdevice base, which OfRecord relies on. A port over both
    // records takes two references here, one dropped by each MidiPortUnlink.
    for (MidiPort* record : {input, output}) {
        if (!record) continue;
        NonDelegatingAddRef();
        record->PortObject = static_cast<CSubdevice*>(this);
    }
    const ULONG card_number = m_NameRecord && m_NameRecord->Card ? m_NameRecord->Card->CardNumber : 0;
    // Card 1, index 2 gives nixorak4_midi_0102, so the string differs by card and index.
    RtlStringCchPrintfW(m_ReferenceString, SubdeviceNameChars, u"%s%s%.2X%.2X", DriverName, u"_midi_", card_number,
                        index);
    PCWSTR suffix = u"";
    if (m_NameRecord && (m_NameRecord->Kind == 4 || m_NameRecord->Kind == 5)) suffix = MidiInternalNameSuffix;
    if (m_NameRecord && (m_NameRecord->Kind == 6 || m_NameRecord->Kind == 7)) suffix = MadiNameSuffix;
    // Numbers run on across cards, four to a card and starting at 1: card 1, index 2 is Midi 7.
    RtlStringCchPrintfW(m_FriendlyName, SubdeviceNameChars, u"%s Midi %d%s", ProductName,
                        int(index + 4 * card_number + 1), suffix);
}

CMidiPort::~CMidiPort() {
    if (m_ServiceGroupInterface) m_ServiceGroupInterface->Release();
    if (m_ServiceGroup) m_ServiceGroup->NonDelegatingRelease();
    if (m_MidiPort) m_MidiPort->Release();
}

CMidiPort* CMidiPort::Create(PDEVICE_OBJECT fdo, CardAdapter* adapter, ULONG index, MidiPort* input, MidiPort* output) {
    auto* port = new (NonPagedPool) CMidiPort(nullptr, fdo, adapter, index, input, output);
    if (!port) return nullptr;
    // The records hold their references from here; the caller gets one more.
    port->m_ServiceGroup = ServiceGroup::Create(nullptr);
    PVOID group = nullptr;
    if (!port->m_ServiceGroup ||
        !NT_SUCCESS(port->m_ServiceGroup->NonDelegatingQueryInterface(IID_IServiceGroup, &group))) {
        // The constructor has already linked the records, so they must be unlinked before the
        // caller's reference goes; otherwise PortObject would be left pointing at a freed port.
        for (MidiPort* record : {input, output})
            if (record) MidiPortUnlink(record);
        port->NonDelegatingRelease();
        return nullptr;
    }
    port->m_ServiceGroupInterface = static_cast<IServiceGroup*>(group);
    return port;
}

CMidiPort* CMidiPort::OfRecord(const MidiPort* record) {
    if (!record || !record->PortObject) return nullptr;
    // The cast back goes through CSubdevice, the type that was stored: with several bases, its
    // address need not be that of the whole object.
    return static_cast<CMidiPort*>(static_cast<CSubdevice*>(record->PortObject));
}

PVOID CMidiPort::FindInterface(REFIID interface_id) {
    if (interface_id == IID_IMiniport || interface_id == IID_IMiniportMidi) return static_cast<IMiniportMidi*>(this);
    if (interface_id == IID_IServiceSink) return static_cast<IServiceSink*>(this);
    return nullptr;
}

NTSTATUS CMidiPort::GetDescription(PPCFILTER_DESCRIPTOR* Description) {
    if (!Description) return STATUS_INVALID_PARAMETER;
    *Description = &MidiFilterDescriptor;
    return STATUS_SUCCESS;
}

NTSTATUS CMidiPort::DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) {
    // With this status the port driver falls back on its own default intersection of the data
    // ranges.
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CMidiPort::Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTMIDI Port,
                         PSERVICEGROUP* ServiceGroup) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(UnknownAdapter);
    UNREFERENCED_PARAMETER(ResourceList);
    // No group is given here; a capture stream gets it from NewStream.
    if (ServiceGroup) *ServiceGroup = nullptr;
    // A repeated call succeeds without taking a second reference on the port, since the destructor
    // releases just one.
    if (Initialised) return STATUS_SUCCESS;
    if (!Port) return STATUS_INVALID_PARAMETER;
    Port->AddRef();
    m_MidiPort = Port;
    PVOID unregister = nullptr;
    if (!m_Unregister && NT_SUCCESS(Port->QueryInterface(IID_IUnregisterSubdevice, &unregister)))
        m_Unregister = static_cast<PUNREGISTERSUBDEVICE>(unregister);
    Initialised = 1;
    return STATUS_SUCCESS;
}

NTSTATUS CMidiPort::NewStream(PMINIPORTMIDISTREAM* Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType, ULONG Pin,
                              BOOLEAN Capture, PKSDATAFORMAT DataFormat, PSERVICEGROUP* ServiceGroup) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Pin);
    UNREFERENCED_PARAMETER(DataFormat);
    if (ServiceGroup) *ServiceGroup = nullptr;
    if (!Stream) return STATUS_INVALID_PARAMETER;
    *Stream = nullptr;
    auto* stream = new (PoolType) CMidiStream(OuterUnknown, m_Adapter, this, Capture != FALSE);
    if (!stream) return STATUS_INSUFFICIENT_RESOURCES;
    if (!stream->Open()) {
        stream->NonDelegatingRelease();
        return STATUS_UNSUCCESSFUL;
    }
    *Stream = static_cast<IMiniportMidiStream*>(stream);
    // Only capture is driven by service requests, raised in MidiPoll. The reference added here
    // belongs to the caller.
    if (Capture && ServiceGroup && m_ServiceGroupInterface) {
        m_ServiceGroupInterface->AddRef();
        *ServiceGroup = m_ServiceGroupInterface;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CMidiPort::EnableSubdevice() {
    PAGED_CODE();
    if (!m_Adapter || !m_Adapter->Instance() || !m_Adapter->Instance()->Header) return STATUS_UNSUCCESSFUL;
    // Interfaces without endpoint format: the audio category with the
    // friendly name, then render and capture with their (empty) names.
    NTSTATUS status = RegisterSubdeviceInterfaces(m_Adapter, this);
    if (!NT_SUCCESS(status)) return status;
    Present = 1;
    status = CSubdevice::EnableSubdevice();
    // The slot is filled last, after the base has succeeded, so the timer does not poll a port
    // that failed to come up.
    if (NT_SUCCESS(status)) m_Adapter->SetMidiPort(m_Index, this);
    return status;
}

NTSTATUS CMidiPort::DisableSubdevice() {
    PAGED_CODE();
    if (!m_Adapter) return STATUS_UNSUCCESSFUL;
    // The adapter's reference may be the last but the caller's: keep one
    // across the base's work.
    NonDelegatingAddRef();
    // Emptying the slot first stops later polls from finding the port while the base takes it
    // down. A slot held by another port is left alone.
    if (m_Adapter->MidiPort(m_Index) == this) m_Adapter->SetMidiPort(m_Index, nullptr);
    const NTSTATUS status = CSubdevice::DisableSubdevice();
    NonDelegatingRelease();
    return status;
}

void CMidiPort::MidiPoll() {
    MidiPort* record = m_InputRecord;
    // The running state is tested before the card is asked for a byte, so an input that is not
    // running costs no MidiByteWaiting call.
    if (!record || record->State != MidiRunning || !m_ServiceGroupInterface || !MidiByteWaiting(record)) return;
    IServiceGroup* group = m_ServiceGroupInterface;
    group->AddRef();
    group->RequestService();
    group->Release();
}

void CMidiPort::ForgetRecord(MidiPort* record) {
    if (m_InputRecord == record) m_InputRecord = nullptr;
    if (m_OutputRecord == record) m_OutputRecord = nullptr;
    if (m_NameRecord == record) m_NameRecord = nullptr;
}

void MidiPortUnlink(MidiPort* record) {
    PAGED_CODE();
    CMidiPort* port = CMidiPort::OfRecord(record);
    if (!port) return;
    // Keeps the port alive through the disable and the drop of the record's reference, either of
    // which could otherwise be the last.
    port->NonDelegatingAddRef();
    if (port->Registered) port->DisableSubdevice();
    port->ForgetRecord(record);
    record->PortObject = nullptr;
    port->NonDelegatingRelease();  // the record's
    port->NonDelegatingRelease();  // ours
}

NTSTATUS CreateMidiPorts(CardAdapter* adapter, CardObject* card, ULONG entries) {
    PAGED_CODE();
    if (!adapter || !card) return STATUS_UNSUCCESSFUL;
    // One port covers the input and output of the same index, so the larger count decides: 1 input
    // and 2 outputs give two ports, the second without an input.
    const ULONG counted = card->MidiInCount > card->MidiOutCount ? card->MidiInCount : card->MidiOutCount;
    const ULONG ports = entries ? entries : counted;
    for (ULONG i = 0; i < ports && i < MidiPortsPerDirection && i < AdapterMidiPorts; ++i) {
        MidiPort* input = entries || i < card->MidiInCount ? card->MidiIn[i] : nullptr;
        MidiPort* output = entries || i < card->MidiOutCount ? card->MidiOut[i] : nullptr;
        // An index whose input or output is already linked is passed over, so a repeated call
        // makes no second port for it.
        if ((!input && !output) || (input && input->PortObject) || (output && output->PortObject)) continue;
        PPORT port = nullptr;
        NTSTATUS status = PcNewPort(&port, CLSID_PortMidi);
        if (!NT_SUCCESS(status)) return status;
        CMidiPort* midi = CMidiPort::Create(adapter->Fdo(), adapter, i, input, output);
        if (!midi) {
            port->Release();
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        status = midi->BindPort(port);
        port->Release();               // the subdevice keeps its own
        midi->NonDelegatingRelease();  // the records keep theirs
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}
