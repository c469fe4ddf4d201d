#include "midi/midi.h"

#include "card/card.h"
#include "nt/midi/midi_port.h"
#include "os/os.h"

namespace {

constexpr PCWSTR ProductName = u"Nixora K4";

ULONG HardwarePortOf(ULONG port) { return port < 2 ? port + 2 : port - 2; }

}  // namespace

ULONG MidiCreatePorts(CardObject* card) {
    if (!card) return 0;
    for (ULONG p = 0; p < MidiPortsPerDirection; ++p) {
        ULONG m = HardwarePortOf(p);
        ULONG number = card->CardNumber * 4 + p + 1;

        auto in = static_cast<MidiPort*>(OsAllocZeroed(sizeof(MidiPort)));
        if (!in) return 0;
        card->MidiIn[p] = in;
        in->Kind = p < 2 ? MidiInExternal : MidiInInternal;
        in->Card = card;
        in->Port = p;
        in->HardwarePort = m;
        RtlStringCchPrintfW(in->Name, MidiNameChars, u"%s Midi In %d", ProductName, number);
        in->DataReg = MidiInputDataReg(m);
        in->RequestReg = MidiInputFetchReg(m);
        in->ByteWaiting = MidiStatusOf(m, MidiStatusInputWaiting);
        in->ByteReady = MidiStatusOf(m, MidiStatusInputReady);
        in->KeptBit = MidiStatusOf(m, MidiStatusInputKept);
        in->PortCode = 0xB0;

        auto out = static_cast<MidiPort*>(OsAllocZeroed(sizeof(MidiPort)));
        if (!out) return 0;
        card->MidiOut[p] = out;
        out->Kind = p < 2 ? MidiOutExternal : MidiOutInternal;
        out->Card = card;
        out->Port = p;
        out->HardwarePort = m;
        RtlStringCchPrintfW(out->Name, MidiNameChars, u"%s Midi Out %d", ProductName, number);
        out->DataReg = MidiOutputDataReg(m);
        out->Busy = MidiStatusOf(m, MidiStatusOutputBusy);
        out->PortCode = 0xB1;
        out->Value = -1;
    }
    return 1;
}

void MidiReleasePorts(CardObject* card) {
    if (!card) return;
    for (ULONG p = 0; p < MidiPortsPerDirection; ++p) {
        // A record that holds a MIDI port object disables the port and
        // releases it, so the port never looks at a freed record.
        if (card->MidiIn[p]) MidiPortUnlink(card->MidiIn[p]);
        if (card->MidiOut[p]) MidiPortUnlink(card->MidiOut[p]);
        OsFreePtr(&card->MidiIn[p]);
        OsFreePtr(&card->MidiOut[p]);
    }
}

// Every card of this family has the internal MIDI ports wired (the card
// makes four records of each direction): no register reports otherwise.
bool MidiExtensionPresent(const CardObject* card) { return card && card->MidiIn[MidiPortsPerDirection - 1]; }
