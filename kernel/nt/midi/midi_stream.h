#pragma once
// A stream of a card's MIDI port: the render pin's bytes to the output
// record, the capture pin's from the input record.
#include "nt/midi/midi_port.h"

class CMidiStream final : public IMiniportMidiStream, public PcObject {
public:
    // References the adapter and the port; the stream uses the port's input
    // record when `capture`, else its output record.
    CMidiStream(PUNKNOWN outer_unknown, CardAdapter* adapter, CMidiPort* port, bool capture);
    ~CMidiStream() override;

    PC_DELEGATING_UNKNOWN

    NTSTATUS STDMETHODCALLTYPE SetFormat(PKSDATAFORMAT DataFormat) override;
    NTSTATUS STDMETHODCALLTYPE SetState(KSSTATE State) override;
    NTSTATUS STDMETHODCALLTYPE Read(PVOID BufferAddress, ULONG BufferLength, PULONG BytesRead) override;
    NTSTATUS STDMETHODCALLTYPE Write(PVOID BufferAddress, ULONG BytesToWrite, PULONG BytesWritten) override;

    // Takes the record under PortMutex (State 0 -> 1, one more open channel
    // on the card). False when the record is missing or in use. PASSIVE_LEVEL.
    bool Open();

protected:
    PVOID FindInterface(REFIID interface_id) override;

private:
    // The record while the port still has it (null after card teardown).
    MidiPort* Record() const;

    CardAdapter* m_Adapter;  // referenced
    ULONG m_Open = 0;
    CMidiPort* m_Port;  // referenced
    bool m_Capture;
};
