// The MIDI stream: bytes written to the card's MIDI output FIFO and read
// from its input, and the record's open state.
#include "nt/midi/midi_stream.h"

#include "card/card.h"
#include "midi/midi.h"
#include "nt/driver/driver_globals.h"
#include "nt/midi/midi_registers.h"
#include "nt/wdm/adapter.h"

namespace {

// A run of an internal input discards what waits in its FIFO; a card that
// reads all ones (gone from the bus) would report bytes forever.
constexpr ULONG MidiDiscardBytes = 1024;

class PortMutexLock {
public:
    PortMutexLock() { KeWaitForSingleObject(&g_DriverGlobals->PortMutex, Executive, KernelMode, FALSE, nullptr); }
    ~PortMutexLock() { KeReleaseMutex(&g_DriverGlobals->PortMutex, FALSE); }
    PortMutexLock(const PortMutexLock&) = delete;
    PortMutexLock& operator=(const PortMutexLock&) = delete;
};

}  // namespace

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
        while (taken < BufferLength && MidiByteWaiting(record) && MidiFetchByte(record, &buffer[taken])) ++taken;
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
            if (MidiAllSet(MidiStatus(record), record->Busy)) {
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
