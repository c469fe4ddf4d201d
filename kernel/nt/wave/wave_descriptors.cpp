// The wave filters' descriptor tables.
// Tables laid out a row to a line, as they are read.
// clang-format off
#include "nt/wave/wave_descriptors.h"

#include <array>
#include <iterator>

#include "ksmedia.h"
#include "nt/wdm/component_property.h"

namespace {

// ---- Bridge-pin names: one GUID per bridge pin and device. The last word
// of Data4 numbers them: 2 x index for render, 2 x index + 1 for capture.

constexpr GUID NumberedName(ULONG base, ULONG number) {
    // The number is split over the last two bytes, high byte first: 300 (0x012C) becomes 0x01,
    // 0x2C. Numbers above 65535 would repeat earlier names.
    return {base, 0x6C3E, 0x4B91, {0xA7, 0x1D, 0x52, 0xE0, 0x9C, 0x4B, UCHAR(number >> 8), UCHAR(number)}};
}
constexpr ULONG StereoNameBase = 0x4E5A0D30;
constexpr ULONG MultichannelNameBase = 0x4E5A0D31;

// Kept as an array because the pin descriptors store pointers to these GUIDs, which must stay
// valid as long as the descriptors are in use.
constexpr auto StereoNames = [] {
    std::array<GUID, 2 * StereoDescriptorCount> names{};
    for (ULONG i = 0; i < names.size(); ++i) names[i] = NumberedName(StereoNameBase, i);
    return names;
}();
// Two names for each entry but the first: entry 0 of the multichannel table has unnamed bridge
// pins.
constexpr auto MultichannelNames = [] {
    std::array<GUID, 2 * (MultichannelDescriptorCount - 1)> names{};
    for (ULONG i = 0; i < names.size(); ++i) names[i] = NumberedName(MultichannelNameBase, i);
    return names;
}();

// ---- Data ranges: the audio ranges' frequencies are refreshed by
// GetDescription, so they are not constant.

KSDATARANGE_AUDIO AudioRange(const GUID& specifier, ULONG channels) {
    // After the channel maximum come the sample size limits, 8 to 32 bits, and the starting
    // frequency limits, 44100 to 384000 Hz.
    return {{sizeof(KSDATARANGE_AUDIO), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM, specifier},
            channels, 8, 32, 44100, 384000};
}
// These range objects are shared, not copied per device: a changed frequency limit shows in every
// descriptor whose pins point at the range.
KSDATARANGE_AUDIO StereoWaveRange = AudioRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 2);
KSDATARANGE_AUDIO StereoDsoundRange = AudioRange(KSDATAFORMAT_SPECIFIER_DSOUND, 2);
KSDATARANGE_AUDIO MultiWaveRange = AudioRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, MultichannelMaxChannels);
KSDATARANGE_AUDIO MultiDsoundRange = AudioRange(KSDATAFORMAT_SPECIFIER_DSOUND, MultichannelMaxChannels);
KSDATARANGE AnalogRange = {sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG,
                           KSDATAFORMAT_SPECIFIER_NONE};

// The tables point at the DataRange header inside the larger audio range; its size field tells a
// reader that the audio limits follow.
const PKSDATARANGE StereoRenderRanges[] = {&StereoWaveRange.DataRange, &StereoDsoundRange.DataRange};
const PKSDATARANGE StereoCaptureRanges[] = {&StereoWaveRange.DataRange};
const PKSDATARANGE MultiRanges[] = {&MultiWaveRange.DataRange, &MultiDsoundRange.DataRange};
const PKSDATARANGE BridgeRanges[] = {&AnalogRange};

// ---- Automation: every item is handled by the driver's one property and
// one event handler.

constexpr ULONG GetBasic = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT;
constexpr ULONG GetSetBasic = GetBasic | KSPROPERTY_TYPE_SET;

const PCPROPERTY_ITEM FilterProperties[] = {
    {&KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, GetBasic, ComponentIdProperty},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_CONSTRAINEDDATARANGES, GetBasic, ComponentIdProperty},
};
const PCPROPERTY_ITEM VolumeProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, GetSetBasic, ComponentIdProperty},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, GetBasic, ComponentIdProperty},
};
const PCPROPERTY_ITEM MuteProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, GetSetBasic, ComponentIdProperty},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, GetBasic, ComponentIdProperty},
};
const PCEVENT_ITEM NodeEvents[] = {
    {&KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE, KSEVENT_TYPE_ENABLE, PortEventHandler},
};

template <size_t Properties>
constexpr PCAUTOMATION_TABLE Automation(const PCPROPERTY_ITEM (&properties)[Properties], bool events) {
    // The item count is deduced from the array, so a new property row is counted by itself. Event
    // count and event pointer go together: 0 and null without events.
    return {sizeof(PCPROPERTY_ITEM), ULONG(Properties), properties, 0, 0, nullptr, sizeof(PCEVENT_ITEM),
            events ? ULONG(std::size(NodeEvents)) : 0, events ? NodeEvents : nullptr, 0};
}
const PCAUTOMATION_TABLE FilterAutomation = Automation(FilterProperties, false);
const PCAUTOMATION_TABLE VolumeAutomation = Automation(VolumeProperties, true);
const PCAUTOMATION_TABLE MuteAutomation = Automation(MuteProperties, true);

// A node's number is its position here: 0 render volume, 1 render mute, 2 capture volume.
// Connections uses these numbers, so moving a row means changing that table too.
const PCNODE_DESCRIPTOR Nodes[] = {
    {WaveNodeRender, &VolumeAutomation, &KSNODETYPE_VOLUME, &KSAUDFNAME_MASTER_VOLUME},
    {WaveNodeRender, &MuteAutomation, &KSNODETYPE_MUTE, &KSAUDFNAME_MASTER_MUTE},
    {WaveNodeCapture, &VolumeAutomation, &KSNODETYPE_VOLUME, &KSAUDFNAME_RECORDING_CONTROL},
};
// Columns are from node, from pin, to node, to pin; on a node, pin 1 is the input and pin 0 the
// output. Render runs from the stream pin through volume and mute to its bridge, capture from its
// bridge through volume to the stream pin.
const PCCONNECTION_DESCRIPTOR Connections[] = {
    {PCFILTER_NODE, WavePinRender, 0, 1},
    {0, 0, 1, 1},
    {1, 0, PCFILTER_NODE, WavePinRenderBridge},
    {PCFILTER_NODE, WavePinCaptureBridge, 2, 1},
    {2, 0, PCFILTER_NODE, WavePinCapture},
};

// ---- Pins

template <size_t Ranges>
constexpr PCPIN_DESCRIPTOR StreamPin(const PKSDATARANGE (&ranges)[Ranges], KSPIN_DATAFLOW flow) {
    // The leading 1, 1, 0 allow one open stream on the pin, globally and per filter, and require
    // none.
    return {1, 1, 0, nullptr,
            {0, nullptr, 0, nullptr, ULONG(Ranges), ranges, flow, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO,
             nullptr, 0, nullptr}};
}
constexpr PCPIN_DESCRIPTOR BridgePin(KSPIN_DATAFLOW flow, const GUID* category, const GUID* name) {
    // Zero instances and no communication: a bridge pin marks the physical end of the path and
    // cannot be opened.
    return {0, 0, 0, nullptr,
            {0, nullptr, 0, nullptr, ULONG(std::size(BridgeRanges)), BridgeRanges, flow, KSPIN_COMMUNICATION_NONE,
             category, name, 0, nullptr}};
}

using PinSet = std::array<PCPIN_DESCRIPTOR, WavePinCount>;

template <size_t Render, size_t Capture>
constexpr PinSet Pins(const PKSDATARANGE (&render)[Render], const PKSDATARANGE (&capture)[Capture],
                      const GUID* render_category, const GUID* render_name, const GUID* capture_name) {
    // The order must agree with the WavePin numbers used in Connections. Flow is seen from the
    // filter, so render data enters at the stream pin and leaves at the bridge, and capture runs
    // the other way.
    return {StreamPin(render, KSPIN_DATAFLOW_IN), BridgePin(KSPIN_DATAFLOW_OUT, render_category, render_name),
            StreamPin(capture, KSPIN_DATAFLOW_OUT), BridgePin(KSPIN_DATAFLOW_IN, &KSNODETYPE_LINE_CONNECTOR, capture_name)};
}

// Stores pins.data(), not a copy, so the pin set must outlive the descriptor. That is why the pin
// sets below are namespace-scope objects of their own; a temporary would leave a dangling pointer.
constexpr PCFILTER_DESCRIPTOR Descriptor(const PinSet& pins) {
    return {0, &FilterAutomation, sizeof(PCPIN_DESCRIPTOR), WavePinCount, pins.data(), sizeof(PCNODE_DESCRIPTOR),
            ULONG(std::size(Nodes)), Nodes, ULONG(std::size(Connections)), Connections, 0, nullptr};
}

// Device i takes names 2 * i and 2 * i + 1, so device 3 has 6 for render and 7 for capture.
const auto StereoPins = [] {
    std::array<PinSet, StereoDescriptorCount> pins{};
    for (ULONG i = 0; i < StereoDescriptorCount; ++i)
        pins[i] = Pins(StereoRenderRanges, StereoCaptureRanges, &KSNODETYPE_LINE_CONNECTOR, &StereoNames[2 * i],
                       &StereoNames[2 * i + 1]);
    return pins;
}();
// Not const, because the lookup functions hand out writable pointers to the entries.
auto StereoDescriptors = [] {
    std::array<PCFILTER_DESCRIPTOR, StereoDescriptorCount> descriptors{};
    for (ULONG i = 0; i < StereoDescriptorCount; ++i) descriptors[i] = Descriptor(StereoPins[i]);
    return descriptors;
}();

// One descriptor serves all stereo devices on systems before major version 6, so its bridge names
// cannot tell devices apart: render has a fixed name, capture has none.
const PinSet StereoLegacyPins =
    Pins(StereoRenderRanges, StereoCaptureRanges, &KSNODETYPE_SPEAKER, &KSAUDFNAME_VOLUME_CONTROL, nullptr);
PCFILTER_DESCRIPTOR StereoLegacy = Descriptor(StereoLegacyPins);

const auto MultichannelPins = [] {
    std::array<PinSet, MultichannelDescriptorCount> pins{};
    // Entry 0 offers the stereo ranges; CMultiChannelFilter lands on it when it has no group.
    // Entries from 1 on belong to cards 0, 1 and so on: entry 3 is card 2, with names 4 and 5.
    pins[0] = Pins(StereoRenderRanges, StereoCaptureRanges, &KSNODETYPE_LINE_CONNECTOR, nullptr, nullptr);
    for (ULONG card = 0; card + 1 < MultichannelDescriptorCount; ++card)
        pins[card + 1] = Pins(MultiRanges, MultiRanges, &KSNODETYPE_LINE_CONNECTOR, &MultichannelNames[2 * card],
                              &MultichannelNames[2 * card + 1]);
    return pins;
}();
auto MultichannelDescriptors = [] {
    std::array<PCFILTER_DESCRIPTOR, MultichannelDescriptorCount> descriptors{};
    for (ULONG i = 0; i < MultichannelDescriptorCount; ++i) descriptors[i] = Descriptor(MultichannelPins[i]);
    return descriptors;
}();

const std::array<PinSet, MultichannelLegacyDescriptorCount> MultichannelLegacyPins = {
    Pins(StereoRenderRanges, StereoCaptureRanges, &KSNODETYPE_LINE_CONNECTOR, nullptr, nullptr),
    Pins(MultiRanges, MultiRanges, &KSNODETYPE_SPEAKER, &KSAUDFNAME_VOLUME_CONTROL, nullptr),
};
// Written out by hand, so it has to grow together with MultichannelLegacyDescriptorCount, which
// bounds the lookup below.
PCFILTER_DESCRIPTOR MultichannelLegacy[] = {Descriptor(MultichannelLegacyPins[0]),
                                            Descriptor(MultichannelLegacyPins[1])};

}  // namespace

// The result points into the static table and is not the caller's to free; an index past the table
// gives null.
PCFILTER_DESCRIPTOR* StereoDescriptor(ULONG index) {
    return index < StereoDescriptorCount ? &StereoDescriptors[index] : nullptr;
}
PCFILTER_DESCRIPTOR* StereoLegacyDescriptor() { return &StereoLegacy; }
PCFILTER_DESCRIPTOR* MultichannelDescriptor(ULONG index) {
    return index < MultichannelDescriptorCount ? &MultichannelDescriptors[index] : nullptr;
}
PCFILTER_DESCRIPTOR* MultichannelLegacyDescriptor(ULONG index) {
    return index < MultichannelLegacyDescriptorCount ? &MultichannelLegacy[index] : nullptr;
}

// Computes the GUID afresh by the numbering of StereoNames, so it equals the name on the device's
// bridge pin for an index inside the table. The index itself is not checked here.
GUID StereoBridgeName(ULONG index, bool capture) { return NumberedName(StereoNameBase, 2 * index + (capture ? 1 : 0)); }
// Takes the card position, not the descriptor index: card 2 gives numbers 4 and 5, the names used
// by entry 3.
GUID MultichannelBridgeName(ULONG card, bool capture) {
    return NumberedName(MultichannelNameBase, 2 * card + (capture ? 1 : 0));
}
// clang-format on
