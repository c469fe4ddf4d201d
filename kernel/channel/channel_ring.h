#pragma once
// A channel's rings: where the copy and the silence stand after attach,
// rewind and reset, the silence filler, and the sample converters picked at
// attach. These run under the driver mutex with the deferred procedure idle
// (attach, rewind, reset) or inside the deferred procedure (silence,
// converters).
#include "channel/stream.h"

// Input pairs read this many samples behind the hardware.
constexpr LONG InputLeadSamples = 18;

// Attach routines (1 when a converter was picked) and the output's release.
ULONG OutChannelAttach(Channel* channel, const ChannelOpenRequest* request);
ULONG InChannelAttach(Channel* channel, const ChannelOpenRequest* request);
void OutChannelRefill(Channel* channel);
void InChannelRelease(Channel* channel);
// Rewind routines, run whenever the ring moves.
void OutChannelRewind(Channel* channel);
void InChannelRewind(Channel* channel);
// Close: stop if running, unprepare, then the ring as at attach.
void OutChannelReset(Channel* channel);
void InChannelReset(Channel* channel);

// The stream group's silence routine.
void RingFillSilence(Channel* channel, PULONG at, ULONG samples);
// The whole of both rings.
void ChannelSilenceRing(Channel* channel);

// By direction, the group's sample layout and the request's bytes per
// sample (1 to 4); 1 when one was picked, 0 (none) for any other width.
ULONG ChannelSelectConverter(Channel* channel, const ChannelOpenRequest* request);

// Transfer routines of the deferred procedure's WDM service.
ULONG OutChannelTransfer(Channel* channel);
ULONG InChannelTransfer(Channel* channel);

// A run of ring samples, [Offset, Offset + Length) within one ring.
struct RingSpan {
    ULONG Offset;
    ULONG Length;
};

// The one place where a ring wraps: `length` samples from `offset` (both
// already below / at most ring_length) as at most two spans.
inline ULONG RingSplit(ULONG offset, ULONG length, ULONG ring_length, RingSpan spans[2]) {
    if (ring_length == 0 || length == 0 || offset >= ring_length) return 0;
    if (length > ring_length) length = ring_length;
    const ULONG first = ring_length - offset < length ? ring_length - offset : length;
    spans[0] = {offset, first};
    if (first == length) return 1;
    spans[1] = {0, length - first};
    return 2;
}

// Samples per ring of the channel's transport (block count x 16).
inline ULONG ChannelRingLength(const Channel* channel) {
    if (channel->Transport) return channel->Transport->RingLength;
    return channel->Card ? channel->Card->Dma.BlockCount * DmaSamplesPerBlock : 0;
}

// The ring pointer's place in the ring (0 for a pointer before it or no ring).
inline ULONG ChannelRingOffset(const Channel* channel, const ULONG* pointer, ULONG length) {
    if (!channel->RingAddress || !pointer || pointer < channel->RingAddress || length == 0) return 0;
    return ULONG(pointer - channel->RingAddress) % length;
}

// Puts the ring pointer at `offset` (wrapped) and the count to the ring end
// with it.
inline void ChannelPlaceRingPointer(Channel* channel, ULONG offset, ULONG length) {
    if (!channel->RingAddress || length == 0) return;
    offset %= length;
    channel->RingPointer = channel->RingAddress + offset;
    channel->ToRingEnd = length - offset;
}
