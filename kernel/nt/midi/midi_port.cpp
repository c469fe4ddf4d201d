#include "nt/midi/midi_port.h"

#include <iterator>

#include "card/card.h"
#include "midi/midi.h"
#include "nt/driver/card_instance.h"
#include "nt/driver/driver_globals.h"
#include "nt/wdm/adapter.h"
#include "nt/wdm/service_group.h"

namespace {

constexpr WCHAR DriverName[] = u"nixorak4";
constexpr WCHAR ProductName[] = u"Nixora K4";
constexpr WCHAR MadiNameSuffix[] = u" (MADI)";

// A run of an internal input discards what waits in its FIFO; a card that
// reads all ones (gone from the bus) would report bytes forever.
constexpr ULONG MidiDiscardBytes = 1024;

// ---- The filter descriptor: render pin 0 -> bridge 1, bridge 3 -> capture 2.

KSDATARANGE_MUSIC MidiStreamRange = {
    {sizeof(KSDATARANGE_MUSIC), 0, 0, 0, KSDATAFORMAT_TYPE_MUSIC, KSDATAFORMAT_SUBTYPE_MIDI,
     KSDATAFORMAT_SPECIFIER_NONE},
    KSMUSIC_TECHNOLOGY_PORT, 0, 0, 0xFFFF};
KSDATARANGE_MUSIC MidiBusRange = {
    {sizeof(KSDATARANGE_MUSIC), 0, 0, 0, KSDATAFORMAT_TYPE_MUSIC, KSDATAFORMAT_SUBTYPE_MIDI_BUS,
     KSDATAFORMAT_SPECIFIER_NONE},
    KSMUSIC_TECHNOLOGY_PORT, 0, 0, 0xFFFF};
const PKSDATARANGE MidiStreamRanges[] = {&MidiStreamRange.DataRange};
const PKSDATARANGE MidiBusRanges[] = {&MidiBusRange.DataRange};

constexpr PCPIN_DESCRIPTOR StreamPin(KSPIN_DATAFLOW flow, KSPIN_COMMUNICATION communication) {
    return {1, 1, 0, nullptr,
            {0, nullptr, 0, nullptr, ULONG(std::size(MidiStreamRanges)), MidiStreamRanges, flow, communication,
             &KSCATEGORY_AUDIO, &KSAUDFNAME_MIDI, 0, nullptr}};
}
constexpr PCPIN_DESCRIPTOR BridgePin(KSPIN_DATAFLOW flow) {
    return {0, 0, 0, nullptr,
            {0, nullptr, 0, nullptr, ULONG(std::size(MidiBusRanges)), MidiBusRanges, flow, KSPIN_COMMUNICATION_BRIDGE,
             nullptr, nullptr, 0, nullptr}};
}

const PCPIN_DESCRIPTOR MidiPins[] = {
    StreamPin(KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK),     // 0: render
    BridgePin(KSPIN_DATAFLOW_OUT),                              // 1: to the MIDI output
    StreamPin(KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SOURCE),  // 2: capture
    BridgePin(KSPIN_DATAFLOW_IN),                               // 3: from the MIDI input
};
const PCCONNECTION_DESCRIPTOR MidiConnections[] = {
    {PCFILTER_NODE, 0, PCFILTER_NODE, 1},
    {PCFILTER_NODE, 3, PCFILTER_NODE, 2},
};

// ---- Register access of one record (status: the card's MIDI status register).

ULONG Status(const MidiPort* record) { return CardReadReg(record->Card, MidiStatusReg); }
bool AllSet(ULONG value, ULONG mask) { return (value & mask) == mask; }
bool ByteWaiting(const MidiPort* record) { return AllSet(Status(record), record->ByteWaiting); }

// Strobes the next input byte into the data register and takes it; false
// when the card does not acknowledge within MidiAckPolls.
bool FetchByte(MidiPort* record, UCHAR* byte) {
    CardWriteReg(record->Card, record->RequestReg, MidiInputFetch);
    for (ULONG poll = 0; !AllSet(Status(record), record->ByteReady); ++poll) {
        if (poll == MidiAckPolls) return false;
        KeStallExecutionProcessor(MidiWaitPollMicroseconds);
    }
    *byte = UCHAR(CardReadReg(record->Card, record->DataReg) & MidiDataMask);
    return true;
}

class PortMutexLock {
public:
    PortMutexLock() { KeWaitForSingleObject(&g_DriverGlobals->PortMutex, Executive, KernelMode, FALSE, nullptr); }
    ~PortMutexLock() { KeReleaseMutex(&g_DriverGlobals->PortMutex, FALSE); }
    PortMutexLock(const PortMutexLock&) = delete;
    PortMutexLock& operator=(const PortMutexLock&) = delete;
};

}  // namespace

PCFILTER_DESCRIPTOR MidiFilterDescriptor = {
    0, nullptr, sizeof(PCPIN_DESCRIPTOR), ULONG(std::size(MidiPins)), MidiPins, 0, 0, nullptr,
    ULONG(std::size(MidiConnections)), MidiConnections, 0, nullptr};

// ---- CMidiPort

CMidiPort::CMidiPort(PUNKNOWN outer_unknown, PDEVICE_OBJECT fdo, CardAdapter* adapter, ULONG index,
                     MidiPort* input, MidiPort* output)
    : CSubdevice(outer_unknown, adapter),
      m_InputRecord(input),
      m_OutputRecord(output),
      m_NameRecord(output ? output : input),
      m_Index(index) {
    UNREFERENCED_PARAMETER(fdo);  // the adapter carries the functional device object
    for (MidiPort* record : {input, output}) {
        if (!record) continue;
        NonDelegatingAddRef();
        record->PortObject = static_cast<CSubdevice*>(this);
    }
    const ULONG card_number = m_NameRecord && m_NameRecord->Card ? m_NameRecord->Card->CardNumber : 0;
    RtlStringCchPrintfW(m_ReferenceString, SubdeviceNameChars, u"%s%s%.2X%.2X", DriverName, u"_midi_", card_number,
                        index);
    PCWSTR suffix = u"";
    if (m_NameRecord && (m_NameRecord->Kind == 4 || m_NameRecord->Kind == 5)) suffix = MidiInternalNameSuffix;
    if (m_NameRecord && (m_NameRecord->Kind == 6 || m_NameRecord->Kind == 7)) suffix = MadiNameSuffix;
    RtlStringCchPrintfW(m_FriendlyName, SubdeviceNameChars, u"%s Midi %d%s", ProductName,
                        int(index + 4 * card_number + 1), suffix);
}

CMidiPort::~CMidiPort() {
    if (m_ServiceGroupInterface) m_ServiceGroupInterface->Release();
    if (m_ServiceGroup) m_ServiceGroup->NonDelegatingRelease();
    if (m_MidiPort) m_MidiPort->Release();
}

CMidiPort* CMidiPort::Create(PDEVICE_OBJECT fdo, CardAdapter* adapter, ULONG index, MidiPort* input,
                             MidiPort* output) {
    auto* port = new (NonPagedPool) CMidiPort(nullptr, fdo, adapter, index, input, output);
    if (!port) return nullptr;
    // The records hold their references from here; the caller gets one more.
    port->m_ServiceGroup = ServiceGroup::Create(nullptr);
    PVOID group = nullptr;
    if (!port->m_ServiceGroup ||
        !NT_SUCCESS(port->m_ServiceGroup->NonDelegatingQueryInterface(IID_IServiceGroup, &group))) {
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
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CMidiPort::Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTMIDI Port,
                         PSERVICEGROUP* ServiceGroup) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(UnknownAdapter);
    UNREFERENCED_PARAMETER(ResourceList);
    if (ServiceGroup) *ServiceGroup = nullptr;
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
    if (NT_SUCCESS(status)) m_Adapter->SetMidiPort(m_Index, this);
    return status;
}

NTSTATUS CMidiPort::DisableSubdevice() {
    PAGED_CODE();
    if (!m_Adapter) return STATUS_UNSUCCESSFUL;
    // The adapter's reference may be the last but the caller's: keep one
    // across the base's work.
    NonDelegatingAddRef();
    if (m_Adapter->MidiPort(m_Index) == this) m_Adapter->SetMidiPort(m_Index, nullptr);
    const NTSTATUS status = CSubdevice::DisableSubdevice();
    NonDelegatingRelease();
    return status;
}

void CMidiPort::MidiPoll() {
    MidiPort* record = m_InputRecord;
    if (!record || record->State != MidiRunning || !m_ServiceGroupInterface || !ByteWaiting(record)) return;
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

// ---- CMidiStream

CMidiStream::CMidiStream(PUNKNOWN outer_unknown, CardAdapter* adapter, CMidiPort* port, bool capture)
    : PcObject(outer_unknown), m_Adapter(adapter), m_Port(port), m_Capture(capture) {
    if (m_Adapter) m_Adapter->NonDelegatingAddRef();
    m_Port->NonDelegatingAddRef();
}

CMidiStream::~CMidiStream() {
    if (m_Open && g_DriverGlobals) {
        PortMutexLock lock;
        MidiPort* record = Record();
        if (record && InterlockedExchange(&record->State, MidiClosed) != MidiClosed && record->Card &&
            record->Card->OpenStreams)
            InterlockedDecrementU(&record->Card->OpenStreams);
    }
    if (m_Adapter) m_Adapter->NonDelegatingRelease();
    m_Port->NonDelegatingRelease();
}

PVOID CMidiStream::FindInterface(REFIID interface_id) {
    if (interface_id == IID_IMiniportMidiStream) return static_cast<IMiniportMidiStream*>(this);
    return nullptr;
}

MidiPort* CMidiStream::Record() const { return m_Capture ? m_Port->InputRecord() : m_Port->OutputRecord(); }

bool CMidiStream::Open() {
    PAGED_CODE();
    MidiPort* record = Record();
    if (!record || !record->Card || !g_DriverGlobals) return false;
    PortMutexLock lock;
    if (record->State != MidiClosed) return false;
    InterlockedExchange(&record->State, MidiOpen);
    InterlockedIncrementU(&record->Card->OpenStreams);
    m_Open = 1;
    return true;
}

NTSTATUS CMidiStream::SetFormat(PKSDATAFORMAT DataFormat) {
    UNREFERENCED_PARAMETER(DataFormat);
    return STATUS_SUCCESS;
}

NTSTATUS CMidiStream::SetState(KSSTATE State) {
    MidiPort* record = Record();
    if (!record) return STATUS_SUCCESS;
    switch (State) {
    case KSSTATE_STOP: InterlockedExchange(&record->State, MidiStopped); break;
    case KSSTATE_PAUSE: InterlockedExchange(&record->State, MidiPaused); break;
    case KSSTATE_RUN:
        // Internal inputs start without what piled up while nobody listened.
        if (record->Kind == MidiInInternal) {
            UCHAR discarded[4];
            ULONG read = 0;
            for (ULONG total = 0; total < MidiDiscardBytes; total += read) {
                Read(discarded, sizeof discarded, &read);
                if (read == 0) break;
            }
        }
        InterlockedExchange(&record->State, MidiRunning);
        break;
    default: break;  // acquire changes nothing
    }
    return STATUS_SUCCESS;
}

NTSTATUS CMidiStream::Read(PVOID BufferAddress, ULONG BufferLength, PULONG BytesRead) {
    ULONG taken = 0;
    MidiPort* record = Record();
    auto* buffer = static_cast<PUCHAR>(BufferAddress);
    if (record && record->Card && buffer) {
        while (taken < BufferLength && ByteWaiting(record) && FetchByte(record, &buffer[taken])) ++taken;
    }
    if (BytesRead) *BytesRead = taken;
    return STATUS_SUCCESS;
}

NTSTATUS CMidiStream::Write(PVOID BufferAddress, ULONG BytesToWrite, PULONG BytesWritten) {
    ULONG written = 0;
    MidiPort* record = Record();
    auto* buffer = static_cast<const UCHAR*>(BufferAddress);
    if (record && record->Card && buffer) {
        // A write ends complete or on a 4-byte boundary: once the FIFO fills
        // inside a group, only the rest of that group is waited for.
        ULONG limit = BytesToWrite;
        ULONG polls = 0;
        while (written < limit) {
            if (AllSet(Status(record), record->Busy)) {
                if (written % 4 == 0) break;
                const ULONG group_end = written + (4 - written % 4);
                if (group_end < limit) limit = group_end;
                if (polls++ == MidiFullPolls) break;  // the card stopped taking bytes
                KeStallExecutionProcessor(MidiWaitPollMicroseconds);
                continue;
            }
            CardWriteReg(record->Card, record->DataReg, buffer[written]);
            ++written;
        }
    }
    if (BytesWritten) *BytesWritten = written;
    return STATUS_SUCCESS;
}

// ---- Creation and teardown

void MidiPortUnlink(MidiPort* record) {
    PAGED_CODE();
    CMidiPort* port = CMidiPort::OfRecord(record);
    if (!port) return;
    port->NonDelegatingAddRef();
    if (port->Registered) port->DisableSubdevice();
    port->ForgetRecord(record);
    record->PortObject = nullptr;
    port->NonDelegatingRelease();  // the record's
    port->NonDelegatingRelease();  // ours
}

NTSTATUS CreateMidiPorts(CardAdapter* adapter, CardObject* card) {
    PAGED_CODE();
    if (!adapter || !card) return STATUS_UNSUCCESSFUL;
    const ULONG ports = card->MidiInCount > card->MidiOutCount ? card->MidiInCount : card->MidiOutCount;
    for (ULONG i = 0; i < ports && i < MidiPortsPerDirection && i < AdapterMidiPorts; ++i) {
        MidiPort* input = i < card->MidiInCount ? card->MidiIn[i] : nullptr;
        MidiPort* output = i < card->MidiOutCount ? card->MidiOut[i] : nullptr;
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
        port->Release();  // the subdevice keeps its own
        midi->NonDelegatingRelease();  // the records keep theirs
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}
