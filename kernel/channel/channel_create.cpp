// The channel pairs of a stream group: made at card creation, inputs first,
// each with its DMA channel, its enable bits and its transfer routines.
#include "channel/channel.h"
#include "channel/channel_ring.h"
#include "mixer/mixer.h"
#include "os/os.h"

namespace {

// Fills a stream group's pair tables: in each direction a missing pair is allocated, given its DMA
// channel, enable bits and routines, stored in the table and then initialised, which joins it to
// the card's transport and sets its name and mixer defaults. A failed allocation ends the walk but
// leaves the pairs already stored; a later call skips those and makes the rest. Pair records start
// zeroed, so fields not set here hold 0.
constexpr ULONG PairsPerEnableRegister = 16;  // two bits per pair
constexpr ULONG RouteSourceOwnPlayback = 1;

// The card's first enable register of a direction (inputs 12, outputs 8).
ULONG FirstEnableRegister(const CardObject* card, ULONG direction) {
    // A zero in the card's table means no register was given, so the fixed one of the direction
    // applies.
    const ULONG fallback = direction == DirectionInput ? InputEnableReg0 : OutputEnableReg0;
    return card->FirstEnableReg[direction] ? card->FirstEnableReg[direction] : fallback;
}

Channel* MakePair(CardObject* card, StreamGroup* group, ULONG direction, ULONG k) {
    auto channel = static_cast<Channel*>(OsAllocZeroed(sizeof(Channel)));
    if (!channel) return nullptr;
    channel->Kind = KindChannel;
    channel->Card = card;
    channel->Group = group;
    channel->PairIndex = k;
    channel->FirstChannel = 2 * k;
    channel->Direction = direction;
    channel->Number = k;
    channel->RequestedClock = group->RequestedClock[direction];

    // DMA channel of the left side: outputs lie in the upper half.
    const ULONG in_direction = group->FirstDmaChannel + 2 * k;
    // With 128 DMA channels and a group starting at 0, output pair 3 gets DmaIndex 6 + 64 = 70.
    // Its enable bits are still counted from 6, because the register base already depends on the
    // direction.
    channel->DmaIndex = in_direction + (direction == DirectionOutput ? card->Dma.ChannelCount / 2 : 0);
    channel->EnableReg = FirstEnableRegister(card, direction) + in_direction / EnableBitsPerRegister;
    channel->EnableMask = EnablePairBits << (in_direction % EnableBitsPerRegister);
    channel->HardwareChannel = in_direction;

    if (direction == DirectionInput) {
        channel->Attach = InChannelAttach;
        channel->Release = InChannelRelease;
        channel->Rewind = InChannelRewind;
        channel->RouteSlots = static_cast<LONG*>(OsAllocZeroed(RouteSlotCount * sizeof(LONG)));
        if (!channel->RouteSlots) {
            OsFreePtr(&channel);
            return nullptr;
        }
        // Zero is a valid input number, so slots left zeroed would route input 0 to every output;
        // ConnectRouteSlots skips negative ones.
        for (ULONG slot = 0; slot < RouteSlotCount; ++slot) channel->RouteSlots[slot] = -1;
    } else {
        channel->Attach = OutChannelAttach;
        // Releasing an output silences its ring, so old samples do not stay there to be played.
        channel->Release = OutChannelRefill;
        channel->Rewind = OutChannelRewind;
    }
    return channel;
}

}  // namespace

static_assert(MaxPairsPerDirection * 2 / PairsPerEnableRegister <= 8,
              "the pairs of a direction fit its four enable registers");

ULONG ChannelsCreate(CardObject* card, StreamGroup* group) {
    PAGED_CODE();
    if (!card || !group) return 0;
    for (ULONG direction = DirectionInput; direction <= DirectionOutput; ++direction) {
        // The count derives from the DMA channel count; it never indexes
        // past the pair table.
        if (group->PairCount[direction] > MaxPairsPerDirection) group->PairCount[direction] = MaxPairsPerDirection;
        for (ULONG k = 0; k < group->PairCount[direction]; ++k) {
            if (group->Pairs[direction][k]) continue;
            Channel* channel = MakePair(card, group, direction, k);
            if (!channel) return 0;
            group->Pairs[direction][k] = channel;
            ChannelInit(channel);
        }
    }
    return 1;
}

ULONG ChannelInit(Channel* channel) {
    PAGED_CODE();
    if (!channel || !channel->Card || !channel->Group) return 0;
    CardObject* card = channel->Card;
    channel->Transport = card->Transport;
    if (channel->Transport) TransportAddMember(channel->Transport, channel);

    channel->ChannelNumber = channel->Group->FirstDmaChannel + channel->FirstChannel;
    // Names count from 1: with FirstDmaChannel and StereoBase both 0, pair 2 has device 4 and its
    // name ends in 5-6.
    const ULONG device = channel->ChannelNumber + card->StereoBase;
    RtlStringCchPrintfW(channel->Name, ChannelNameChars,
                        channel->Direction == DirectionOutput ? u"DAW Out %3d-%d" : u"DAW In %3d-%d", device + 1,
                        device + 2);

    for (ULONG side = 0; side < 2; ++side) {
        channel->Volume[side] = USHORT(MixerUnity);
        channel->Mute[side] = 0;
        if (channel->Direction == DirectionOutput) channel->Routes[side] = {RouteSourceOwnPlayback, 0};
    }
    return 1;
}
