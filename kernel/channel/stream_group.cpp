// The card's stereo stream group, made from its static row, and the release
// of both groups.
#include "channel/card_layout.h"
#include "channel/channel.h"
#include "channel/channel_ring.h"
#include "channel/wdm_transfer.h"
#include "clock/clock.h"
#include "mixer/mixer.h"
#include "os/os.h"

namespace {

// The one stereo group row of this driver.
struct StereoGroupRow {
    ULONG FirstDmaChannel;
    ULONG MaxPairs[2];
    StreamFormatWords Format;
    StreamLimits Limits;  // both directions
    LevelRange Level;     // both directions
    ULONG RequestedClock[2];
};

constexpr StereoGroupRow StereoRow = {
    0,
    {MaxPairsPerDirection, MaxPairsPerDirection},
    {1, 1, 4},  // DMA words left-aligned; client samples of 1 to 4 bytes
    {{44100, 384000}, {8, 32}, {1, 2}, {1, 4}},
    {10, 90, -80, 0, 1.0},
    {ClockInternal, ClockAnySource},  // inputs run on Internal, outputs on any source
};

// (DMA channel count / 2 - first DMA channel) / 2, at most the row's count.
ULONG PairCountFor(const CardObject* card, ULONG row_pairs, ULONG first_dma_channel) {
    const ULONG half = card->Dma.ChannelCount / 2;
    if (half <= first_dma_channel) return 0;
    const ULONG pairs = (half - first_dma_channel) / 2;
    return pairs < row_pairs ? pairs : row_pairs;
}

void FreeChannel(Channel** slot) {
    Channel* channel = *slot;
    if (!channel) return;
    if (channel->Transport) TransportRemoveMember(channel->Transport, channel);
    // A WDM stream or filter that outlives the card lets go of the pair.
    WdmForgetChannel(channel);
    OsFreePtr(&channel->RouteSlots);
    OsFreePtr(slot);
}

}  // namespace

ULONG RangeComputeScale(LevelRange* range) {
    if (!range) return 0;
    const LONG raw_span = range->RawMax - range->RawMin;
    const LONG db_span = range->DbMax - range->DbMin;
    if (raw_span == 0 || db_span == 0) {
        range->Scale = 1.0;
        return 0;
    }
    range->Scale = double(db_span) / double(raw_span);
    return 1;
}

StreamGroup* StereoGroupCreate(CardObject* card) {
    PAGED_CODE();
    if (!card) return nullptr;
    auto group = static_cast<StreamGroup*>(OsAllocZeroed(sizeof(StreamGroup)));
    if (!group) return nullptr;
    const StereoGroupRow& row = StereoRow;
    group->Kind = KindStereoGroup;
    group->Card = card;
    group->GroupNumber = 0;
    group->SampleFormat = _sf_PCM;
    group->FirstDmaChannel = row.FirstDmaChannel;
    group->Format = row.Format;
    for (ULONG direction = DirectionInput; direction <= DirectionOutput; ++direction) {
        group->PairCount[direction] = PairCountFor(card, row.MaxPairs[direction], row.FirstDmaChannel);
        card->StereoTotals[direction] += group->PairCount[direction];
        group->Limits[direction] = row.Limits;
        group->Level[direction] = row.Level;
        RangeComputeScale(&group->Level[direction]);
        group->RequestedClock[direction] = row.RequestedClock[direction];
    }
    group->FormatCheck = ChannelIsFormatSupported;
    group->DbToGain = DbToGain;
    group->GainToDb = GainToDb;
    group->MixerStart = MixerStartCallback;
    group->MixerRefresh = MixerRefreshCallback;
    group->Silence = RingFillSilence;
    card->StereoGroup = group;
    return group;
}

void StreamGroupRelease(StreamGroup** slot) {
    PAGED_CODE();
    if (!slot || !*slot) return;
    StreamGroup* group = *slot;
    // The multichannel group refers to pairs of the stereo group; only the
    // stereo group owns them.
    for (ULONG direction = DirectionInput; direction <= DirectionOutput; ++direction) {
        for (ULONG k = 0; k < MaxPairsPerDirection; ++k) {
            Channel*& pair = group->Pairs[direction][k];
            if (!pair) continue;
            if (group->Kind == KindStereoGroup) {
                FreeChannel(&pair);
            } else {
                if (pair->MultiGroup == group) pair->MultiGroup = nullptr;
                pair = nullptr;
            }
        }
    }
    // The group's WDM filter lets go of the group and drops its reference.
    if (group->Filter) WdmFilterForgetGroup(group);
    CardObject* card = group->Card;
    if (card && card->StereoGroup == group) card->StereoGroup = nullptr;
    if (card && card->MultiGroup == group) card->MultiGroup = nullptr;
    *slot = nullptr;
    OsFreePtr(&group);
}

Channel* MixerGetPair(CardObject* card, ULONG index) {
    if (!card || !card->StereoGroup) return nullptr;
    const StreamGroup* group = card->StereoGroup;
    if (index >= group->PairCount[DirectionOutput] || index >= MaxPairsPerDirection) return nullptr;
    return group->Pairs[DirectionOutput][index];
}
