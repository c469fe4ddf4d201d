#include "nt/midi_poll.h"

#include "wdm.h"

// TODO: the port-class adapter keeps up to four MIDI port objects of the
// card; each running input port whose byte-waiting bits are set asks the
// framework to service it here. Until the MIDI miniport exists no input is
// polled.
void CardPollMidiPorts(CardObject* card) { UNREFERENCED_PARAMETER(card); }
