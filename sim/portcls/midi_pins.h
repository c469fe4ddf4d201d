#pragma once
// Test and machine view of the MIDI port's pins: a client opening a pin of
// a MIDI filter, setting its state, writing bytes to a render pin, and
// collecting what the port's service path read from a capture pin.
//
// Open calls the miniport's NewStream (with the pin's first data range as
// format); a stream handed back with a service group gets a sink there,
// and each service request reads the stream until it has no more bytes.
#include <cstdint>
#include <vector>

#include "portcls.h"

// The client's routines are exported from the library (built hidden).
#pragma GCC visibility push(default)
namespace sim::portcls {

struct MidiPin;

// STATUS_INVALID_PARAMETER for a port that is not a MIDI port, a pin that
// the filter does not have, or a bridge pin; STATUS_INVALID_DEVICE_STATE
// for a port not bound to a miniport; else the miniport's answer (*out null
// on failure). PASSIVE_LEVEL.
NTSTATUS MidiPinOpen(PPORT port, ULONG pin, MidiPin** out);
NTSTATUS MidiPinSetState(MidiPin* pin, KSSTATE state);
// One call of the stream's Write; *written: the bytes it took.
NTSTATUS MidiPinWrite(MidiPin* pin, const std::vector<uint8_t>& bytes, ULONG* written);
// The bytes the service path has read since the last call.
std::vector<uint8_t> MidiPinTake(MidiPin* pin);
// Leaves the service group and closes the stream.
void MidiPinClose(MidiPin* pin);

}  // namespace sim::portcls
#pragma GCC visibility pop
