#include "nt/midi/midi_poll.h"

#include "card/card.h"
#include "nt/wdm/adapter.h"
#include "nt/wdm/subdevice.h"

// The adapter's MIDI ports are those enabled; each polls its own input.
void CardPollMidiPorts(CardObject* card) {
    CardAdapter* adapter = CardAdapter::OfCard(card);
    if (!adapter) return;
    for (ULONG i = 0; i < AdapterMidiPorts; ++i)
        if (CSubdevice* port = adapter->MidiPort(i)) port->Poll();
}
