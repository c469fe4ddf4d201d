#pragma once
// Register access of one MIDI port record: the card's MIDI status register
// and the record's own request and data registers.
#include "card/card.h"
#include "card/card_regs.h"
#include "midi/midi.h"
#include "nt/midi/midi_port.h"

inline ULONG MidiStatus(const MidiPort* record) { return CardReadReg(record->Card, MidiStatusReg); }
inline bool MidiAllSet(ULONG value, ULONG mask) { return (value & mask) == mask; }
inline bool MidiByteWaiting(const MidiPort* record) { return MidiAllSet(MidiStatus(record), record->ByteWaiting); }

// Strobes the next input byte into the data register and takes it; false
// when the card does not acknowledge within MidiAckPolls.
inline bool MidiFetchByte(MidiPort* record, UCHAR* byte) {
    CardWriteReg(record->Card, record->RequestReg, MidiInputFetch);
    for (ULONG poll = 0; !MidiAllSet(MidiStatus(record), record->ByteReady); ++poll) {
        if (poll == MidiAckPolls) return false;
        KeStallExecutionProcessor(MidiWaitPollMicroseconds);
    }
    *byte = UCHAR(CardReadReg(record->Card, record->DataReg) & MidiDataMask);
    return true;
}
