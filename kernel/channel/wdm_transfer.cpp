// The WDM buffer transfer: in the card's deferred procedure, every open WDM
// channel copies exactly the samples the hardware moved since the last pass,
// from the client buffer into the output rings and from the input rings into
// the client buffer. Output rings owe silence where client data has played.
#include "channel/wdm_transfer.h"

#include "channel/channel.h"
#include "channel/channel_ring.h"
#include "channel/sample_convert.h"

namespace {

RingSilenceRoutine SilenceOf(const Channel* channel) { return channel->Silence ? channel->Silence : RingFillSilence; }

// A follower's share of its leader's copy: the same `frames` client frames
// from `client`, at ring word `ring_offset` of its own rings.
void MoveFollower(Channel* leader, Channel* pair, ConvertBatch* batch, ULONG ring_offset, PUCHAR client, ULONG frames) {
    if (!pair->Converter || !pair->RingAddress || pair->ClientBase != leader->ClientBase ||
        pair->ClientSize != leader->ClientSize || ChannelClientFrameBytes(pair) != ChannelClientFrameBytes(leader) ||
        !ChannelClientLayoutFits(pair) || ChannelRingLength(pair) != ChannelRingLength(leader))
        return;
    pair->RingPointer = pair->RingAddress + ring_offset;
    pair->Pending = LONG(frames);
    ConvertInBatch(batch, pair, &client, frames);
    pair->ClientCursor = client;
}

// Copies while samples are pending, in runs that end at the client buffer's
// end, where the cursor goes back to the base. Output channels that are
// prepared owe silence for what they wrote. The conversions belong to
// `batch`.
void CopyPending(Channel* channel, ConvertBatch* batch) {
    const ULONG length = ChannelRingLength(channel);
    const ULONG frame_bytes = ChannelClientFrameBytes(channel);
    const bool output = channel->Direction == DirectionOutput;
    if (!channel->Converter || !channel->ClientBase || !channel->RingAddress || !ChannelClientLayoutFits(channel) ||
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
        PUCHAR const from = channel->ClientCursor;
        const ULONG ring_offset = ChannelRingOffset(channel, channel->RingPointer, length);
        ConvertInBatch(batch, channel, &channel->ClientCursor, frames);
        ChannelForEachFollower(channel,
                               [&](Channel* pair) { MoveFollower(channel, pair, batch, ring_offset, from, frames); });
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
    ChannelForEachFollower(channel, [&](Channel* pair) {
        if (pair->RingAddress && ChannelRingLength(pair) == length)
            SilenceOf(pair)(pair, pair->RingAddress + from, samples);
    });
}

void OutTransfer(Channel* channel, ConvertBatch* batch);
void OutService(Channel* channel, ULONG advance, ConvertBatch* batch);

void ServeOutput(Channel* channel, ConvertBatch* batch) {
    ULONG advance = 0;
    const ULONG position = TransportSnapshotPosition(channel->Transport, DirectionOutput, &advance);
    if (advance == 0) return;
    if (channel->Prepared) OutService(channel, advance, batch);
    // A channel that does not play while its transport runs for others
    // keeps silence in its ring as the hardware moves on. (In a
    // synchronised start/stop mode a WDM stream's stop also stops its pair
    // alone when other channels still run.)
    if (channel->Stopped || !channel->Prepared) SilenceBehindHardware(channel, position, advance);
}

// The channel's transfer routine, by the batch's conversions when it is
// one of the card's own.
ULONG TransferInBatch(Channel* channel, ConvertBatch* batch) {
    if (channel->Transfer == OutChannelTransfer) {
        OutTransfer(channel, batch);
        return 0;
    }
    if (channel->Transfer == InChannelTransfer) {
        CopyPending(channel, batch);
        return 0;
    }
    return channel->Transfer ? channel->Transfer(channel) : 0;
}

void ServeInput(Channel* channel, ConvertBatch* batch) {
    ULONG advance = 0;
    TransportSnapshotPosition(channel->Transport, DirectionInput, &advance);
    if (advance == 0 || channel->Stopped) return;
    channel->Pending += LONG(advance);
    channel->SampleCounter += advance;
    if (channel->Pending > 0) {
        TransferInBatch(channel, batch);
        WdmStreamRequestService(channel);
    }
}

void OutService(Channel* channel, ULONG advance, ConvertBatch* batch) {
    if (!channel || !channel->Transport) return;
    if (channel->Stopped) {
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
    OutTransfer(channel, batch);
    WdmStreamRequestService(channel);
}

void OutTransfer(Channel* channel, ConvertBatch* batch) {
    if (channel->Realign) {
        // Restart at the half the hardware plays next. The card fetches a
        // half of the ring as it enters it, so the half it is in (the
        // hardware position) plays what it already held: client data
        // written there would never play. The copy fills the other half,
        // which leaves the ring pointer at the hardware position, as every
        // pass after it expects.
        ChannelTransferPending(channel, channel->SilenceOwed);
        const ULONG length = ChannelRingLength(channel);
        ULONG advance = 0;
        const ULONG position =
            length ? TransportSnapshotPosition(channel->Transport, DirectionOutput, &advance) % length : 0;
        const ULONG half = length / 2;
        channel->Pending = LONG(length - half);
        ChannelPlaceRingPointer(channel, length ? (position + half) % length : 0, length);
        channel->SilencePointer = channel->RingPointer;
        channel->SilenceOwed = 0;
        channel->Realign = 0;
    }
    CopyPending(channel, batch);
}

// A pair that follows a leader moves with the leader's transfer.
bool ServedByWdm(const Channel* channel) {
    return channel && channel->Open && !channel->AsioOwned && channel->Serviced && channel->Transport &&
           !channel->Leader;
}

}  // namespace

void CardServiceWdmStreams(CardObject* card) {
    if (!card || !card->StereoGroup || !card->StereoGroup->Active) return;
    // The multichannel group refers to the same pair objects: the stereo
    // group's list serves every channel once.
    StreamGroup* group = card->StereoGroup;
    // One batch for the pass: on the AVX2 path the AVX state is saved once,
    // at the first conversion, and restored at the end.
    ConvertBatch batch{};
    const ULONG outputs = StreamGroupPairs(group, DirectionOutput);
    for (ULONG k = 0; k < outputs; ++k)
        if (Channel* channel = group->Pairs[DirectionOutput][k]; ServedByWdm(channel)) ServeOutput(channel, &batch);
    const ULONG inputs = StreamGroupPairs(group, DirectionInput);
    for (ULONG k = 0; k < inputs; ++k)
        if (Channel* channel = group->Pairs[DirectionInput][k]; ServedByWdm(channel) && channel->Prepared)
            ServeInput(channel, &batch);
    ConvertBatchEnd(&batch);
}

void OutChannelService(Channel* channel, ULONG advance) {
    ConvertBatch batch{};
    OutService(channel, advance, &batch);
    ConvertBatchEnd(&batch);
}

ULONG OutChannelTransfer(Channel* channel) {
    if (!channel) return 0;
    ConvertBatch batch{};
    OutTransfer(channel, &batch);
    ConvertBatchEnd(&batch);
    return 0;
}

ULONG InChannelTransfer(Channel* channel) {
    if (!channel) return 0;
    ConvertBatch batch{};
    CopyPending(channel, &batch);
    ConvertBatchEnd(&batch);
    return 0;
}

ULONG ChannelTransferPending(Channel* channel, ULONG samples) {
    if (!channel || channel->AsioOwned || !channel->RingAddress || !channel->SilencePointer) return 0;
    const ULONG length = ChannelRingLength(channel);
    if (samples > channel->SilenceOwed) samples = channel->SilenceOwed;
    if (samples == 0 || length == 0) return 0;
    const ULONG from = ChannelRingOffset(channel, channel->SilencePointer, length);
    SilenceOf(channel)(channel, channel->RingAddress + from, samples);
    ChannelForEachFollower(channel, [&](Channel* pair) {
        if (pair->RingAddress && ChannelRingLength(pair) == length)
            SilenceOf(pair)(pair, pair->RingAddress + from, samples);
    });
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
