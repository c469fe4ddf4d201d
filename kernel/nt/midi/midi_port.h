#pragma once
// A card's MIDI port as a port-class MIDI filter: one render pin (bytes to
// the card's MIDI output FIFO) and one capture pin (bytes from its MIDI
// input), over the card's MIDI port records of one index. Output is written
// synchronously by the stream's Write; input is polled by the periodic
// timer (MidiPoll), which asks the port's own service group for service,
// and the framework then calls the capture stream's Read.
#include "ksmedia.h"
#include "nt/wdm/subdevice.h"

struct CardObject;
struct MidiPort;
class ServiceGroup;

// The second suffix of internal MIDI ports (kinds 4 and 5) in their
// friendly names: the module that carries them.
inline constexpr WCHAR MidiInternalNameSuffix[] = u" (Sync Module)";

// Bounds of the two waits on the card: the acknowledge of a strobed input
// byte, and the FIFO of an output that filled before a 4-byte boundary.
// Each poll is followed by MidiWaitPollMicroseconds of stall, so a card
// that stops answering holds the processor at most ~2 ms per wait (a
// working FIFO frees the rest of a group within three MIDI byte times,
// under 1 ms).
inline constexpr ULONG MidiAckPolls = 100;
inline constexpr ULONG MidiFullPolls = 2000;
inline constexpr ULONG MidiWaitPollMicroseconds = 1;

// The one filter descriptor every MIDI port answers.
extern PCFILTER_DESCRIPTOR MidiFilterDescriptor;

class CMidiPort final : public IMiniportMidi, public IServiceSink, public CSubdevice {
public:
    // References the adapter, links each present record to this port
    // (referenced), builds the names and the port's own service group.
    CMidiPort(PUNKNOWN outer_unknown, PDEVICE_OBJECT fdo, CardAdapter* adapter, ULONG index, MidiPort* input,
              MidiPort* output);
    ~CMidiPort() override;

    // A new port (one reference held by the caller) with its service group;
    // null without pool.
    static CMidiPort* Create(PDEVICE_OBJECT fdo, CardAdapter* adapter, ULONG index, MidiPort* input, MidiPort* output);
    static CMidiPort* OfRecord(const MidiPort* record);

    PC_DELEGATING_UNKNOWN

    // IMiniportMidi
    NTSTATUS STDMETHODCALLTYPE GetDescription(PPCFILTER_DESCRIPTOR* Description) override;
    NTSTATUS STDMETHODCALLTYPE DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange,
                                                     PKSDATARANGE MatchingDataRange, ULONG OutputBufferLength,
                                                     PVOID ResultantFormat, PULONG ResultantFormatLength) override;
    NTSTATUS STDMETHODCALLTYPE Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTMIDI Port,
                                    PSERVICEGROUP* ServiceGroup) override;
    NTSTATUS STDMETHODCALLTYPE NewStream(PMINIPORTMIDISTREAM* Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
                                         ULONG Pin, BOOLEAN Capture, PKSDATAFORMAT DataFormat,
                                         PSERVICEGROUP* ServiceGroup) override;

    // IServiceSink: nothing; the port's streams are serviced through its
    // own group.
    void STDMETHODCALLTYPE RequestService() override {}

    // CSubdevice
    PCWSTR CaptureName() override { return u""; }
    PCWSTR RenderName() override { return u""; }
    BOOLEAN HasCapture() override { return m_InputRecord != nullptr; }
    BOOLEAN HasRender() override { return m_OutputRecord != nullptr; }
    void Poll() override { MidiPoll(); }
    NTSTATUS EnableSubdevice() override;
    NTSTATUS DisableSubdevice() override;

    // The periodic timer's input poll. DISPATCH_LEVEL.
    void MidiPoll();

    MidiPort* InputRecord() const { return m_InputRecord; }
    MidiPort* OutputRecord() const { return m_OutputRecord; }
    ULONG Index() const { return m_Index; }

    // Card teardown: the record is about to be freed; the port lets go of it.
    void ForgetRecord(MidiPort* record);

protected:
    PVOID FindInterface(REFIID interface_id) override;

private:
    PPORTMIDI m_MidiPort = nullptr;  // referenced, kept by Init
    MidiPort* m_InputRecord;
    MidiPort* m_OutputRecord;
    MidiPort* m_NameRecord;
    ULONG m_Index;
    ServiceGroup* m_ServiceGroup = nullptr;
    IServiceGroup* m_ServiceGroupInterface = nullptr;
};

// Card teardown (MidiReleasePorts): a record holding a MIDI port object
// disables the port, unlinks it from the record and drops the record's
// reference. PASSIVE_LEVEL.
void MidiPortUnlink(MidiPort* record);

// Device start: the card's MIDI ports (over the larger of its input and
// output port counts, or over the first `entries` entries of its records
// whatever the counts when `entries` is not 0: a card that did not start
// has no counts), bound to MIDI ports of the framework and linked to their
// records. STATUS_INSUFFICIENT_RESOURCES or the framework's status.
// PASSIVE_LEVEL.
NTSTATUS CreateMidiPorts(CardAdapter* adapter, CardObject* card, ULONG entries = 0);
