#pragma once
// Channel streams: the card's stereo group, its channel pairs and its DMA
// transport, and the operations the WDM streams and the ASIO layer drive
// channels with. Results are CardInitCode values (1 success).
//
// Order of calls on a channel: open -> prepare -> start <-> stop ->
// unprepare -> close. Open, close, prepare, unprepare, start and stop run at
// PASSIVE_LEVEL under the caller's driver mutex; the deferred procedure runs
// concurrently and takes the card lock, under which this code delivers the
// start and stop events.
#include "channel/stream.h"

// ---- construction (InitOsIndependent steps 14-16, ReleaseOsIndependent) ----

// The transport from its row (id 0, domain 0), entered in the domain's
// transport list; also stored in the card.
DmaTransport* TransportCreate(CardObject* card, ClockDomain* domain);
void TransportRelease(DmaTransport** transport);
// The stereo group from its row; also stored in the card.
StreamGroup* StereoGroupCreate(CardObject* card);
// The group's channel pairs, inputs first, each initialised (ChannelInit).
// 1, or 0 when one could not be had.
ULONG ChannelsCreate(CardObject* card, StreamGroup* group);
ULONG ChannelInit(Channel* channel);
// A stereo group frees its channels; a multichannel group only itself.
void StreamGroupRelease(StreamGroup** group);

// (DbMax - DbMin) / (RawMax - RawMin) into Scale: 1, or 0 (scale 1.0) when
// either span is 0.
ULONG RangeComputeScale(LevelRange* range);

// The output pair with that number over the card's groups, or none.
Channel* MixerGetPair(CardObject* card, ULONG index);

// ---- channel operations ----

LONG ChannelOpen(Channel* channel, const ChannelOpenRequest* request, PULONG in_out_rate);
LONG ChannelClose(Channel* channel);
// 1 when this prepare prepared the transport.
LONG ChannelPrepare(Channel* channel);
void ChannelUnprepare(Channel* channel);
// 1 when it started the transport, 0 when it joined a running one,
// ic_DmaNotReady when the engine did not start (nothing changed then).
LONG ChannelStart(Channel* channel);
// 1 when it stopped the transport.
LONG ChannelStop(Channel* channel);

// Events (ChannelEvent) to one channel or to every member of a transport;
// each then goes on to the enable counting.
void ChannelNotify(Channel* channel, ULONG event, ULONG value);
void TransportNotifyChannels(DmaTransport* transport, ULONG event, ULONG value);
void ChannelEnableCount(Channel* channel, ULONG event);
// Whether the card's clock mode carries the pair: its enable bits are
// allowed (the faster the frames, the fewer pairs a MADI link carries). The
// card neither records nor plays a pair it does not carry, enabled or not.
bool ChannelCarried(const Channel* channel);

// Input pairs at stop and start (not ASIO-owned).
void InChannelSuspend(Channel* channel);
void InChannelResume(Channel* channel);

// ---- transport ----

LONG TransportAttachChannel(DmaTransport* transport, Channel* channel, ULONG rate, PULONG in_out_rate);
void TransportDetachChannel(DmaTransport* transport, Channel* channel);
// The hardware position in samples; *advance: samples the hardware moved
// since the last deferred-procedure pass.
ULONG TransportSnapshotPosition(DmaTransport* transport, ULONG direction, PULONG advance);
bool TransportAddMember(DmaTransport* transport, Channel* channel);
void TransportRemoveMember(DmaTransport* transport, Channel* channel);

// ---- clocks and formats ----

ClockSource* ChannelGetClock(Channel* channel);
void ChannelGetRateRange(Channel* channel, PULONG min_rate, PULONG max_rate);
ULONG ChannelIsRateSupported(Channel* channel, ULONG rate);
ULONG ChannelIsFormatSupported(Channel* channel, const ChannelFormat* format);
