#pragma once
// The wave filters' private node interface: what the driver's property and
// event handlers ask a filter (the request's miniport) about its nodes and
// pins. `side` is a channel number of the node; -1 means every channel.
#include "ksmedia.h"
#include "portcls.h"

struct Channel;

// {9A1215C9-036F-4A84-917B-1A51A0683434}
inline constexpr GUID IID_IWaveNodeInterface = {
    0x9A1215C9, 0x036F, 0x4A84, {0x91, 0x7B, 0x1A, 0x51, 0xA0, 0x68, 0x34, 0x34}};

struct IWaveNodeInterface : IUnknown {
    // 16.16 dB.
    virtual NTSTATUS GetVolume(ULONG node, LONG side, LONG* value) = 0;
    virtual NTSTATUS SetVolume(ULONG node, LONG side, LONG value) = 0;
    // {step, 0, minimum, maximum} in 16.16 dB.
    virtual NTSTATUS VolumeRange(ULONG node, KSPROPERTY_STEPPING_LONG* range) = 0;
    virtual NTSTATUS GetMute(ULONG node, LONG side, ULONG* value) = 0;
    virtual NTSTATUS SetMute(ULONG node, LONG side, ULONG value) = 0;
    // The pin's current sample-rate range and the pair behind it.
    virtual NTSTATUS GetPinRateRange(ULONG pin, ULONG* minimum, ULONG* maximum, Channel** pair) = 0;
    virtual ULONG ChannelCount(ULONG direction) = 0;
    virtual ULONG NodeChannelCount(ULONG node) = 0;
    virtual NTSTATUS GetChannelConfig(ULONG* config) = 0;
    virtual NTSTATUS SetChannelConfig(ULONG config) = 0;
    // The port's events interface, referenced; null when the filter's port
    // has none.
    virtual PPORTEVENTS GetPortEvents() = 0;
};
