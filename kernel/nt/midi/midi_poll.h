#pragma once
// The periodic timer's MIDI input poll: the MIDI ports registered in the
// card's adapter are asked whether input is waiting.
struct CardObject;

// Runs each registered port's input poll. DISPATCH_LEVEL, from the
// periodic timer's DPC under the timer-list lock.
void CardPollMidiPorts(CardObject* card);
