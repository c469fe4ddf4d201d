#pragma once
// One channel on rings of 64 samples, without a card object of the model:
// enough for the converters and the ring arithmetic.
#include "card_model_fixture.h"
#include "channel/channel_ring.h"
#include "channel/stream.h"

namespace test {

struct RingBench {
    explicit RingBench(ULONG direction, ULONG layout, ULONG sides = 1) {
        card.Dma.BlockCount = 4;  // rings of 64 samples
        group.Format.SampleLayout = layout;
        channel.Card = &card;
        channel.Group = &group;
        channel.Direction = direction;
        channel.FormatChannels = sides;
        channel.RingAddress = ring;
        channel.RingPointer = ring;
        channel.ToRingEnd = kLength;
    }
    // The converter picked for a stereo open request of `bytes` per sample.
    ChannelConverter Select(ULONG bytes) {
        const ChannelOpenRequest request = StereoOpenRequest(bytes);
        return ChannelSelectConverter(&channel, &request) ? channel.Converter : nullptr;
    }
    static constexpr ULONG kLength = 64;
    CardObject card{};
    StreamGroup group{};
    Channel channel{};
    ULONG ring[2 * kLength] = {};
};

}  // namespace test
