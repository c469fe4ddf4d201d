#pragma once
// The wave filters' descriptors: render pin 0 -> volume node 0 -> mute
// node 1 -> render bridge pin 1, capture bridge pin 3 -> volume node 2 ->
// capture pin 2. The stereo filters: 512 descriptors for Windows 6 and
// later (one per stereo device index, differing only in the Name GUIDs of
// their bridge pins) and one for the versions before. The multichannel
// filters: 9 for Windows 6 and later (entry 0 of the stereo shape, then one
// per card number) and 2 before (by group number).
#include "portcls.h"

enum WavePin : ULONG {
    WavePinRender = 0,
    WavePinRenderBridge = 1,
    WavePinCapture = 2,
    WavePinCaptureBridge = 3,
    WavePinCount = 4,
};

// A node descriptor's Flags: the direction its node acts on.
enum WaveNodeKind : ULONG {
    WaveNodeCapture = 1,  // the input pair
    WaveNodeRender = 2,   // the output pair
};

constexpr ULONG StereoDescriptorCount = 512;
constexpr ULONG MultichannelDescriptorCount = 9;
constexpr ULONG MultichannelLegacyDescriptorCount = 2;
constexpr ULONG MultichannelMaxChannels = 128;

// Null past the table.
PCFILTER_DESCRIPTOR* StereoDescriptor(ULONG index);
PCFILTER_DESCRIPTOR* StereoLegacyDescriptor();
PCFILTER_DESCRIPTOR* MultichannelDescriptor(ULONG index);
PCFILTER_DESCRIPTOR* MultichannelLegacyDescriptor(ULONG index);

// The Name GUID of the render (capture = false) or capture bridge pin of
// stereo device `index`, and of multichannel card `card`. The installation
// registers a media-category name under each.
GUID StereoBridgeName(ULONG index, bool capture);
GUID MultichannelBridgeName(ULONG card, bool capture);
