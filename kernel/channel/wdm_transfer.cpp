// The WDM buffer transfer: in the card's deferred procedure, every open WDM
// channel copies exactly the samples the hardware moved since the last pass,
// from the client buffer into the output rings and from the input rings into
// the client buffer. Output rings owe silence where client data has played.
#include "channel/wdm_transfer.h"

#include "channel/channel.h"
#include "channel/channel_ring.h"
#include "channel/sample_convert.h"

namespace {

bool Autonomous(const Channel* channel) { return channel->Transport->StartStopMode == _Autonom; }

RingSilenceRoutine SilenceOf(const Channel* channel) { return channel->Silence ? channel->Silence : RingFillSilence; }

// Copies while samples are pending, in runs that end at the client buffer's
// end, where the cursor goes back to the base. Output channels that are
// prepared owe silence for what they wrote.
void CopyPending(Channel* channel) {
    const ULONG length = ChannelRingLength(channel);
    const ULONG frame_bytes = ChannelClientFrameBytes(channel);
    const bool output = channel->Direction == DirectionOutput;
    if (!channel->Converter || !channel->ClientBase || !channel->RingAddress || frame_bytes == 0 ||
        channel->ClientSize < frame_bytes || length == 0) {
        // Nothing to copy from or to: what is pending cannot exceed a ring.
        if (channel->Pending > LONG(length)) channel->Pending = LONG(length);
        return;
    }
    PUCHAR const base = channel->ClientBase;
    PUCHAR const end = base + channel->ClientSize;
    while (channel->Pending > 0) {
        // A cursor outside the buffer, or less than a whole frame before its
        // end, starts again at the base.
        if (channel->ClientCursor < base || channel->ClientCursor >= end ||
            ULONG(end - channel->ClientCursor) < frame_bytes)
            channel->ClientCursor = base;
        const ULONG frames_to_end = ULONG(end - channel->ClientCursor) / frame_bytes;
        const ULONG frames = ULONG(channel->Pending) < frames_to_end ? ULONG(channel->Pending) : frames_to_end;
        channel->Converter(channel, &channel->ClientCursor, frames);
        if (output && channel->Prepared) {
            channel->SilenceOwed += frames;
            if (channel->SilenceOwed >= length) {
                // The whole ring holds client data; the oldest is where the
                // next copy goes.
                channel->SilenceOwed = length;
                channel->SilencePointer = channel->RingPointer;
            }
        }
        if (channel->ClientCursor >= end) channel->ClientCursor = base;
    }
}

// The `samples` ring samples the hardware moved over up to `position`.
void SilenceBehindHardware(Channel* channel, ULONG position, ULONG samples) {
    const ULONG length = ChannelRingLength(channel);
    if (!channel->RingAddress || length == 0 || samples == 0) return;
    if (samples > length) samples = length;
    const ULONG from = (position % length + length - samples) % length;
    SilenceOf(channel)(channel, channel->RingAddress + from, samples);
}

void ServeOutput(Channel* channel) {
    ULONG advance = 0;
    const ULONG position = TransportSnapshotPosition(channel->Transport, DirectionOutput, &advance);
    if (advance == 0) return;
    if (channel->Prepared) OutChannelService(channel, advance);
    // A channel that does not play while its transport runs for others
    // keeps silence in its ring as the hardware moves on.
    if (Autonomous(channel) && (channel->Stopped || !channel->Prepared))
        SilenceBehindHardware(channel, position, advance);
}

void ServeInput(Channel* channel) {
    ULONG advance = 0;
    TransportSnapshotPosition(channel->Transport, DirectionInput, &advance);
    if (advance == 0 || (Autonomous(channel) && channel->Stopped)) return;
    channel->Pending += LONG(advance);
    channel->SampleCounter += advance;
    if (channel->Pending > 0) {
        if (channel->Transfer) channel->Transfer(channel);
        WdmStreamRequestService(channel);
    }
}

bool ServedByWdm(const Channel* channel) {
    return channel && channel->Open && !channel->AsioOwned && channel->Serviced && channel->Transport;
}

}  // namespace

void CardServiceWdmStreams(CardObject* card) {
    if (!card || !card->StereoGroup || !card->StereoGroup->Active) return;
    // The multichannel group refers to the same pair objects: the stereo
    // group's list serves every channel once.
    StreamGroup* group = card->StereoGroup;
    const ULONG outputs = group->PairCount[DirectionOutput] < MaxPairsPerDirection ? group->PairCount[DirectionOutput]
                                                                                   : MaxPairsPerDirection;
    for (ULONG k = 0; k < outputs; ++k)
        if (Channel* channel = group->Pairs[DirectionOutput][k]; ServedByWdm(channel)) ServeOutput(channel);
    const ULONG inputs = group->PairCount[DirectionInput] < MaxPairsPerDirection ? group->PairCount[DirectionInput]
                                                                                 : MaxPairsPerDirection;
    for (ULONG k = 0; k < inputs; ++k)
        if (Channel* channel = group->Pairs[DirectionInput][k]; ServedByWdm(channel) && channel->Prepared)
            ServeInput(channel);
}

void OutChannelService(Channel* channel, ULONG advance) {
    if (!channel || !channel->Transport) return;
    if (Autonomous(channel) && channel->Stopped) {
        // The ring pointer keeps pace with the hardware; nothing is copied.
        channel->Pending += LONG(advance);
        if (channel->Pending > 0) {
            const ULONG length = ChannelRingLength(channel);
            if (length) {
                const ULONG skip = ULONG(channel->Pending) % length;
                ChannelPlaceRingPointer(channel, ChannelRingOffset(channel, channel->RingPointer, length) + skip,
                                        length);
            }
            channel->Pending = 0;
        }
        return;
    }
    channel->Pending += LONG(advance);
    channel->SampleCounter += advance;
    OutChannelTransfer(channel);
    WdmStreamRequestService(channel);
}

ULONG OutChannelTransfer(Channel* channel) {
    if (!channel) return 0;
    if (channel->Realign) {
        // Restart at the hardware position with a whole ring to fill.
        ChannelTransferPending(channel, channel->SilenceOwed);
        const ULONG length = ChannelRingLength(channel);
        ULONG advance = 0;
        const ULONG position =
            length ? TransportSnapshotPosition(channel->Transport, DirectionOutput, &advance) % length : 0;
        channel->Pending = LONG(length);
        ChannelPlaceRingPointer(channel, position, length);
        channel->SilencePointer = channel->RingPointer;
        channel->SilenceOwed = 0;
        channel->Realign = 0;
    }
    CopyPending(channel);
    return 0;
}

ULONG InChannelTransfer(Channel* channel) {
    if (channel) CopyPending(channel);
    return 0;
}

ULONG ChannelTransferPending(Channel* channel, ULONG samples) {
    if (!channel || channel->AsioOwned || !channel->RingAddress || !channel->SilencePointer) return 0;
    const ULONG length = ChannelRingLength(channel);
    if (samples > channel->SilenceOwed) samples = channel->SilenceOwed;
    if (samples == 0 || length == 0) return 0;
    const ULONG from = ChannelRingOffset(channel, channel->SilencePointer, length);
    SilenceOf(channel)(channel, channel->RingAddress + from, samples);
    // The next silence goes after this one.
    channel->SilencePointer = channel->RingAddress + (from + samples) % length;
    channel->SilenceOwed -= samples;
    return samples;
}

ULONG ChannelStartTransfer(Channel* channel) {
    if (!channel || channel->AsioOwned || channel->Prepared || !channel->Transport) return 0;
    const ULONG length = ChannelRingLength(channel);
    if (!channel->RingAddress || length == 0) return 0;
    ULONG lead = 0;
    if (channel->Transport->State == TransportIdle) {
        // The hardware starts at the ring's start: the copy begins a lead
        // ahead of it, wrapping on rings shorter than the lead.
        lead = OutputStartLeadSamples;
        ChannelPlaceRingPointer(channel, ChannelRingOffset(channel, channel->RingPointer, length) + lead, length);
        channel->Pending -= LONG(lead);
    } else {
        ULONG advance = 0;
        const ULONG position = TransportSnapshotPosition(channel->Transport, channel->Direction, &advance) % length;
        ChannelPlaceRingPointer(channel, position, length);
        channel->SilencePointer = channel->RingPointer;
        channel->Pending = LONG(length);
        channel->SilenceOwed = 0;
    }
    const ULONG transferred = channel->Transfer ? channel->Transfer(channel) : 0;
    return lead + transferred;
}
