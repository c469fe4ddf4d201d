#pragma once
// Routing and volume stage of the card: the mixer word table (a saved copy
// of the words of the card's mixer window, byte 0x8800 of the first window),
// the route, volume, mute and gain operations of the channel pairs, the WDM
// level converters, the pairs' mixer values under the card's key, and the
// MADI interface device's mixer configuration.
//
// Word layout: words 0 to half - 1 are output words, indexed by output
// hardware channel (bits 0-15 volume, bits 16-22 source input channel, bit
// 31 take the source input instead of the playback stream); words half to
// count - 1 are input words, indexed by half + input hardware channel
// (bits 0-15 gain). 0x8000 is unity.
//
// Contract: everything here runs at PASSIVE_LEVEL, under the driver mutex
// (card properties, WDM properties, ASIO requests) or within card start and
// refresh; nothing takes a lock of its own except the MADI device writes,
// which take the serial-bus mutex inside SpiDevWrite.
#include "channel/stream.h"

constexpr ULONG MixerWindowOffset = 0x8800;
constexpr ULONG MixerUnity = 0x8000;
constexpr ULONG MixerMaxWords = 256;

enum : ULONG {
    MixerVolumeMask = 0xFFFF,
    MixerSourceShift = 16,
    MixerSourceMask = 0x7Fu << MixerSourceShift,
    MixerRouteInput = 0x80000000,
};

struct MixerWordTable {
    ULONG Valid;
    PULONG Window;      // the hardware words, or none when the window is not mapped
    ULONG IndexOffset;  // 0
    ULONG HalfCount;    // output words; the input words follow
    ULONG WordCount;    // 256, or 64 on the hardware variant with the small table
    ULONG Saved[MixerMaxWords];
    ULONG DeviceConfigured;  // the MADI interface device got its mixer configuration
};

// Route source types.
enum : ULONG {
    RouteNone = 0,
    RoutePlayback = 1,      // the output's own DMA stream
    RouteInput = 2,         // input channel SourceChannel, always
    RouteInputRunning = 3,  // input channel SourceChannel while that input runs
};

// Node numbers of a pair's WDM filter whose change events the stage raises.
enum : ULONG {
    NodeOutputVolume = 0,
    NodeOutputMute = 1,
    NodeInputVolume = 2,
};

constexpr LONG DbMinusInfinity = LONG(0x80000000);

// ---- the table (card creation, release and refresh) ----

// Makes the table with every saved and every hardware word at unity.
MixerWordTable* MixerTableCreate(CardObject* card, ULONG word_count);
void MixerTableFree(CardObject* card);
// Writes every saved word back to its hardware word.
void MixerTableWriteAll(CardObject* card);

// ---- mixer words: 1, or 0 when refused ----

// Source -1 clears the route bit and keeps the source bits; any other
// source (below twice the card's input pairs) sets them. An output outside
// the output half writes nothing.
ULONG MixerWriteRoute(CardObject* card, ULONG output, LONG source);
// Refused above 0x8000; in the float sample format nothing is written.
ULONG MixerWriteOutputVolume(CardObject* card, TSampleFormat format, ULONG output, ULONG volume);
ULONG MixerWriteInputGain(CardObject* card, ULONG input, ULONG gain);

// ---- output pairs ----

void ChannelWriteOutputVolume(Channel* channel, ULONG side, ULONG volume);
void ChannelSetOutputVolumeSide(Channel* channel, ULONG side, ULONG volume);
void ChannelSetOutputVolume(Channel* channel, const ULONG volumes[2]);
void ChannelSetOutputMute(Channel* channel, const ULONG mutes[2]);
// The channel a route takes from: the output itself, an input pair of the
// group, or none.
Channel* ChannelRouteSource(Channel* channel, const ChannelRoute* route);
// {left type, left channel, right type, right channel}: 1, -10 for a
// refused request, -62 when a source's clock cannot be had.
LONG ChannelSetRouting(Channel* channel, const ULONG routes[4]);
// The ASIO layer's open of an output pair: the first saves the mixer
// values and plays the pair's own stream at unity.
void ChannelMixerPushDefaults(Channel* channel);
// Undoes one push: the saved routing, volume and mute return with the last.
void ChannelMixerPopDefaults(Channel* channel);

// ---- input pairs ----

void ChannelWriteInputVolume(Channel* channel, ULONG side, ULONG gain);
void ChannelSetInputVolume(Channel* channel, const ULONG gains[2]);

// ---- WDM nodes (16.16 dB, DbMinusInfinity for minus infinity) ----

ULONG DbToGain(LONG db_16_16, const LevelRange* range);
LONG GainToDb(ULONG gain, const LevelRange* range);
void OutNodeSetVolume(Channel* channel, LONG db_left, LONG db_right);
void InNodeSetVolume(Channel* channel, LONG db_left, LONG db_right);
void InNodeSetVolumeSide(Channel* channel, ULONG side, LONG db);
// The node-change event of a node of the pair's WDM filter.
void ChannelRaiseNodeEvent(Channel* channel, ULONG node);

// ---- persistence ----

// The pair's name, "_", "Out_" or "Inp_", then the item, into name.
void Mixer_BuildValueName(const Channel* channel, PCWSTR item, PWCHAR name, ULONG chars);
// Stores the routes, volumes, mutes and gains of a stream group's pairs
// under the card's key.
void Mixer_SaveSettings(StreamGroup* group);
void Mixer_LoadSettings(StreamGroup* group);

// ---- MADI interface device and the group callbacks ----

void MixerDisable(StreamGroup* group);
void MixerEnable(StreamGroup* group);
// Run by the card's start and refresh.
void MixerStartCallback(StreamGroup* group);
void MixerRefreshCallback(StreamGroup* group);
