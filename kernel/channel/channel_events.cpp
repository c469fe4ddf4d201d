// What the transport's and the channel's own events do to a channel, and
// the counted enable bits of its DMA channels.
#include "channel/channel.h"
#include "channel/channel_ring.h"
#include "mixer/mixer.h"

namespace {

// Turns transport and channel events into changes of a channel's Prepared, Stopped, Realign and
// Serviced flags. ChannelNotify picks the action, then hands the event to ChannelEnableCount,
// which sets the DMA channel's enable bits at the first prepare and clears them at the last
// unprepare. An input that really starts or stops goes on to InChannelResume or InChannelSuspend,
// which work out its ring position and connect or cut its routes. ASIO-owned channels keep their
// flags and counts here, but their rings are left alone.
bool TransportRunningFor(const Channel* channel) {
    return channel->Transport && channel->Transport->State == TransportRunning;
}

// Without a transport a channel counts as autonomous, so transport starts and stops leave its
// Stopped flag as it is.
bool Autonomous(const Channel* channel) { return !channel->Transport || channel->Transport->StartStopMode == _Autonom; }

// The mixer word of output hardware channel `output` takes input `source`,
// or its playback stream again for -1.
void RouteSlotWrite(CardObject* card, ULONG output, LONG source) { MixerWriteRoute(card, output, source); }

// Outputs that take this input only while it runs follow it.
void ConnectRouteSlots(Channel* channel, bool connect) {
    if (!channel->RouteSlots) return;
    for (ULONG output = 0; output < RouteSlotCount; ++output) {
        const LONG source = channel->RouteSlots[output];
        // A cut writes -1 to the mixer but leaves the slot's source in place, so the next connect
        // finds it again.
        if (source >= 0) RouteSlotWrite(channel->Card, output, connect ? source : -1);
    }
}

// The channel's side of a start (event 49).
void StartChannel(Channel* channel) {
    if (channel->Prepared && !channel->AsioOwned && TransportRunningFor(channel)) channel->Realign = 1;
    // The flag keeps a repeated start from resuming twice, which would move the ring pointer of a
    // running input.
    if (channel->Stopped) {
        channel->Stopped = 0;
        if (channel->Direction == DirectionInput && !channel->AsioOwned) InChannelResume(channel);
    }
}

// The channel's side of a stop (event 51).
void StopChannel(Channel* channel) {
    if (!channel->Prepared || channel->Stopped) return;
    channel->Stopped = 1;
    if (channel->Direction == DirectionInput && !channel->AsioOwned) InChannelSuspend(channel);
}

}  // namespace

void ChannelNotify(Channel* channel, ULONG event, ULONG value) {
    UNREFERENCED_PARAMETER(value);
    if (!channel) return;
    switch (event) {
    case EventFirstPrepare:
        if (channel->Direction == DirectionOutput && !channel->AsioOwned) ChannelSilenceRing(channel);
        break;
    case EventTransportStart:
        if (!Autonomous(channel)) {
            StartChannel(channel);
        } else if (channel->Direction == DirectionOutput && channel->Prepared && channel->Stopped &&
                   !channel->AsioOwned) {
            // A stopped output keeps silence in its ring and joins at the
            // hardware position when it starts.
            ChannelSilenceRing(channel);
            channel->Realign = 1;
        }
        break;
    case EventTransportStop:
        if (!Autonomous(channel)) StopChannel(channel);
        break;
    case EventPrepare:
        // StartChannel sets Realign only on a prepared channel, so one prepared while the
        // transport already runs gets it here.
        if (!channel->AsioOwned && TransportRunningFor(channel)) channel->Realign = 1;
        channel->Prepared = 1;
        channel->Serviced = 1;
        break;
    case EventStart: StartChannel(channel); break;
    case EventStop: StopChannel(channel); break;
    case EventUnprepare: channel->Prepared = 0; break;
    default:  // 16, 17, 33, 38-41: nothing for a channel
        break;
    }
    ChannelEnableCount(channel, event);
}

void ChannelEnableCount(Channel* channel, ULONG event) {
    if (!channel || !channel->Card || channel->EnableReg >= CardRegisterCount) return;
    CardObject* card = channel->Card;
    const ULONG reg = channel->EnableReg;
    if (event == EventPrepare) {
        // Prepares nest: after two prepares and one unprepare the count is 1 and the bits stay
        // set. Building on Requested keeps the bits of other pairs in the same register.
        if (channel->EnableCount++ == 0)
            CardWriteMasked(card, reg, card->Registers[reg].Requested | channel->EnableMask);
    } else if (event == EventUnprepare && channel->EnableCount > 0) {
        if (--channel->EnableCount == 0)
            CardWriteMasked(card, reg, card->Registers[reg].Requested & ~channel->EnableMask);
    }
}

bool ChannelCarried(const Channel* channel) {
    // A zero mask is refused because the comparison below would hold for it whatever the register
    // contains.
    if (!channel || !channel->Card || channel->EnableReg >= CardRegisterCount || !channel->EnableMask) return false;
    return (channel->Card->Registers[channel->EnableReg].Mask & channel->EnableMask) == channel->EnableMask;
}

void InChannelSuspend(Channel* channel) {
    if (!channel) return;
    DmaTransport* transport = channel->Transport;
    const ULONG length = ChannelRingLength(channel);
    if (transport && length && channel->RingAddress && channel->RingPointer) {
        ULONG advance = 0;
        const ULONG position =
            transport->SnapshotValid ? transport->SnapshotPosition : TransportSnapshotPosition(transport, 0, &advance);
        const ULONG read = ULONG(channel->RingPointer - channel->RingAddress) % length;
        // The distance from the read position forward to the hardware. Adding length first keeps
        // the unsigned difference from going below zero: with length 1024, position 100 and read
        // 1000 it is 1124 - 1000 = 124.
        channel->Pending = LONG((position % length + length - read) % length);
    }
    channel->Serviced = 0;
    ConnectRouteSlots(channel, false);
}

void InChannelResume(Channel* channel) {
    if (!channel) return;
    DmaTransport* transport = channel->Transport;
    const ULONG length = ChannelRingLength(channel);
    if (transport && length && channel->RingAddress &&
        (transport->State == TransportPrepared || transport->State == TransportRunning)) {
        ULONG advance = 0;
        const ULONG position = TransportSnapshotPosition(transport, 0, &advance) % length;
        ULONG read;
        if (transport->State == TransportRunning) {
            // Half a ring behind the hardware: the half being recorded now.
            read = (length / 2 + position) % length;
            // With length 1024 and position 100, read is 612 and Pending is -512; half a ring
            // ahead and half a ring behind are the same place.
            channel->Pending = -LONG(length / 2);
        } else {
            read = position;
            channel->Pending = 0;
        }
        channel->RingPointer = channel->RingAddress + read;
        // Must change together with the pointer: read 612 of 1024 leaves 412 samples before the
        // wrap.
        channel->ToRingEnd = length - read;
    }
    channel->Serviced = 1;
    ConnectRouteSlots(channel, true);
}
