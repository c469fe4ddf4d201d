#pragma once
// The records of a card's MIDI ports: hardware port numbers, registers and
// names. The MIDI port objects (nt/midi_port.h) run them.
#include "wdm.h"

struct CardObject;

enum MidiPortKind : ULONG {
    MidiInExternal = 6,   // inputs 0 and 1
    MidiInInternal = 4,   // inputs 2 and 3
    MidiOutExternal = 7,  // outputs 0 and 1
    MidiOutInternal = 5,  // outputs 2 and 3
};

constexpr ULONG MidiNameChars = 64;

struct MidiPort {
    ULONG Kind;
    CardObject* Card;
    ULONG Port;          // 0..3 within its direction
    ULONG HardwarePort;  // m: p + 2 for p = 0 and 1, p - 2 for p = 2 and 3
    WCHAR Name[MidiNameChars];
    ULONG DataReg;      // input: MidiInputDataReg(m) (read); output: MidiOutputDataReg(m) (written)
    ULONG RequestReg;   // input: MidiInputFetchReg(m), written 0 to fetch a byte
    ULONG ByteWaiting;  // MidiStatusReg bits of this port
    ULONG ByteReady;
    ULONG KeptBit;
    ULONG Busy;           // output: set while the port takes no byte
    ULONG PortCode;       // 0xB0 input, 0xB1 output
    LONG Value;           // output: -1 until set
    PVOID PortObject;     // the MIDI port's CSubdevice (referenced), once made
    volatile LONG State;  // MidiPortState; interlocked
};

// A record's stream state: 0 <-> 1 under the driver's PortMutex, the rest
// interlocked. Only running input is polled.
enum MidiPortState : LONG {
    MidiClosed = 0,
    MidiOpen = 1,
    MidiStopped = 2,
    MidiPaused = 3,
    MidiRunning = 4,
};

// The four input and four output records of a card (card number x 4 + p + 1
// numbers them in their names).
ULONG MidiCreatePorts(CardObject* card);
// Whether the card carries the MIDI extension (ports 2 and 3 of each
// direction, the internal ones) besides its two external ports.
bool MidiExtensionPresent(const CardObject* card);
void MidiReleasePorts(CardObject* card);
