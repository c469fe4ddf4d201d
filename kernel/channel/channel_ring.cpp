// Where a channel's copy and silence stand after attach, rewind and reset.
#include "channel/channel_ring.h"

#include "channel/channel.h"

namespace {

PULONG RingAt(const Channel* channel, ULONG offset) {
    return channel->RingAddress ? channel->RingAddress + offset : nullptr;
}

// An output ring as at attach: copy and silence from the ring's start, the
// whole ring owed silence.
void ResetOutputRing(Channel* channel) {
    const ULONG length = ChannelRingLength(channel);
    channel->RingPointer = RingAt(channel, 0);
    channel->Pending = LONG(length);
    channel->ToRingEnd = length;
    channel->SilencePointer = RingAt(channel, 0);
    channel->SilenceOwed = length;
    channel->Realign = 0;
    channel->Stopped = 0;
    channel->Prepared = 0;
    channel->SampleCounter = 0;
}

// An input ring reads InputLeadSamples behind the hardware.
void RewindInputRing(Channel* channel) {
    const ULONG length = ChannelRingLength(channel);
    const ULONG lead = length > ULONG(InputLeadSamples) ? ULONG(InputLeadSamples) : 0;
    channel->RingPointer = RingAt(channel, lead);
    channel->Pending = -LONG(lead);
    channel->ToRingEnd = length - lead;
}

// Close of a prepared channel: stop it if it runs, then unprepare it.
void StopAndUnprepare(Channel* channel) {
    if (!channel->Open || !channel->Prepared) return;
    if (channel->Started) ChannelStop(channel);
    ChannelUnprepare(channel);
}

}  // namespace

ULONG OutChannelAttach(Channel* channel, const ChannelOpenRequest* request) {
    if (!channel) return 0;
    ResetOutputRing(channel);
    channel->Transfer = OutChannelTransfer;
    channel->Serviced = 1;
    return ChannelSelectConverter(channel, request);
}

ULONG InChannelAttach(Channel* channel, const ChannelOpenRequest* request) {
    if (!channel) return 0;
    RewindInputRing(channel);
    channel->Stopped = 1;
    channel->Prepared = 0;
    channel->SampleCounter = 0;
    channel->Transfer = InChannelTransfer;
    channel->Serviced = 1;
    return ChannelSelectConverter(channel, request);
}

void OutChannelRefill(Channel* channel) {
    if (channel) ChannelSilenceRing(channel);
}

void InChannelRelease(Channel* channel) { UNREFERENCED_PARAMETER(channel); }

void OutChannelRewind(Channel* channel) {
    if (!channel) return;
    if (!channel->Prepared) {
        ResetOutputRing(channel);
        return;
    }
    // A prepared output restarts at the hardware position before its next
    // copy; until then the ring plays silence.
    channel->SilencePointer = RingAt(channel, 0);
    channel->SilenceOwed = ChannelRingLength(channel);
    ChannelSilenceRing(channel);
    channel->Realign = 1;
}

void InChannelRewind(Channel* channel) {
    if (channel) RewindInputRing(channel);
}

void OutChannelReset(Channel* channel) {
    if (!channel) return;
    StopAndUnprepare(channel);
    ResetOutputRing(channel);
}

void InChannelReset(Channel* channel) {
    if (!channel) return;
    StopAndUnprepare(channel);
    RewindInputRing(channel);
    channel->Stopped = 1;
    channel->SampleCounter = 0;
}

void RingFillSilence(Channel* channel, PULONG at, ULONG samples) {
    if (!channel || !channel->RingAddress || !at || at < channel->RingAddress) return;
    const ULONG length = ChannelRingLength(channel);
    RingSpan spans[2];
    const ULONG count = RingSplit(ULONG(at - channel->RingAddress), samples, length, spans);
    for (ULONG side = 0; side < 2; ++side)
        for (ULONG i = 0; i < count; ++i)
            RtlZeroMemory(channel->RingAddress + side * length + spans[i].Offset, spans[i].Length * sizeof(ULONG));
}

void ChannelSilenceRing(Channel* channel) {
    if (!channel || !channel->RingAddress) return;
    RingSilenceRoutine silence = channel->Silence ? channel->Silence : RingFillSilence;
    silence(channel, channel->RingAddress, ChannelRingLength(channel));
}
