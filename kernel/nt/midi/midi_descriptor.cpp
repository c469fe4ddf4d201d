// The one filter descriptor every MIDI port answers.
// Tables laid out a row to a line, as they are read.
// clang-format off
#include <iterator>

#include "nt/midi/midi_port.h"

namespace {

// ---- The filter descriptor: render pin 0 -> bridge 1, bridge 3 -> capture 2.

KSDATARANGE_MUSIC MidiStreamRange = {
    {sizeof(KSDATARANGE_MUSIC), 0, 0, 0, KSDATAFORMAT_TYPE_MUSIC, KSDATAFORMAT_SUBTYPE_MIDI,
     KSDATAFORMAT_SPECIFIER_NONE},
    KSMUSIC_TECHNOLOGY_PORT, 0, 0, 0xFFFF};
KSDATARANGE_MUSIC MidiBusRange = {
    {sizeof(KSDATARANGE_MUSIC), 0, 0, 0, KSDATAFORMAT_TYPE_MUSIC, KSDATAFORMAT_SUBTYPE_MIDI_BUS,
     KSDATAFORMAT_SPECIFIER_NONE},
    KSMUSIC_TECHNOLOGY_PORT, 0, 0, 0xFFFF};
const PKSDATARANGE MidiStreamRanges[] = {&MidiStreamRange.DataRange};
const PKSDATARANGE MidiBusRanges[] = {&MidiBusRange.DataRange};

constexpr PCPIN_DESCRIPTOR StreamPin(KSPIN_DATAFLOW flow, KSPIN_COMMUNICATION communication) {
    return {1, 1, 0, nullptr,
            {0, nullptr, 0, nullptr, ULONG(std::size(MidiStreamRanges)), MidiStreamRanges, flow, communication,
             &KSCATEGORY_AUDIO, &KSAUDFNAME_MIDI, 0, nullptr}};
}
constexpr PCPIN_DESCRIPTOR BridgePin(KSPIN_DATAFLOW flow) {
    return {0, 0, 0, nullptr,
            {0, nullptr, 0, nullptr, ULONG(std::size(MidiBusRanges)), MidiBusRanges, flow, KSPIN_COMMUNICATION_BRIDGE,
             nullptr, nullptr, 0, nullptr}};
}

const PCPIN_DESCRIPTOR MidiPins[] = {
    StreamPin(KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK),     // 0: render
    BridgePin(KSPIN_DATAFLOW_OUT),                              // 1: to the MIDI output
    StreamPin(KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SOURCE),  // 2: capture
    BridgePin(KSPIN_DATAFLOW_IN),                               // 3: from the MIDI input
};
const PCCONNECTION_DESCRIPTOR MidiConnections[] = {
    {PCFILTER_NODE, 0, PCFILTER_NODE, 1},
    {PCFILTER_NODE, 3, PCFILTER_NODE, 2},
};

}  // namespace

PCFILTER_DESCRIPTOR MidiFilterDescriptor = {
    0, nullptr, sizeof(PCPIN_DESCRIPTOR), ULONG(std::size(MidiPins)), MidiPins, 0, 0, nullptr,
    ULONG(std::size(MidiConnections)), MidiConnections, 0, nullptr};
// clang-format on
