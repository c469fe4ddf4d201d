// The card's multichannel WDM device: a run of consecutive stereo pairs,
// chosen by the settings record's MultiChnCfg, that streams as one block.
#include "channel/card_layout.h"

#include "channel/channel.h"
#include "dma/dma.h"
#include "os/os.h"
#include "settings/registry.h"
#include "settings/settings.h"

namespace {

ULONG Larger(ULONG a, ULONG b) { return a > b ? a : b; }
ULONG Smaller(ULONG a, ULONG b) { return a < b ? a : b; }

// The intersection of two ranges; false when it is empty.
bool Intersect(ValueRange* range, const ValueRange& other) {
    // The range is narrowed in place, even on failure: 1..8 with 2..4 becomes 2..4, while 1..2
    // with 4..8 is left as 4..2 and answers false.
    range->Min = Larger(range->Min, other.Min);
    range->Max = Smaller(range->Max, other.Max);
    return range->Min <= range->Max;
}

// Converters are compared by function pointer, so two pairs match only if they share the same
// routines, not merely equivalent ones.
bool SameFormat(const StreamGroup* group, const StreamGroup* member_group) {
    return member_group->Format.SampleLayout == group->Format.SampleLayout &&
           member_group->Format.SampleBytesMin == group->Format.SampleBytesMin &&
           member_group->Format.SampleBytesMax == group->Format.SampleBytesMax &&
           member_group->FormatCheck == group->FormatCheck && member_group->DbToGain == group->DbToGain &&
           member_group->GainToDb == group->GainToDb;
}

void DetachMembers(StreamGroup* group) {
    for (ULONG direction = DirectionInput; direction <= DirectionOutput; ++direction) {
        // Every slot is walked, not just PairCount of them: a layout that gave up midway has
        // stored pairs without setting the count.
        for (ULONG k = 0; k < MaxPairsPerDirection; ++k) {
            Channel*& pair = group->Pairs[direction][k];
            // A pair that by now points to another group keeps that pointer.
            if (pair && pair->MultiGroup == group) pair->MultiGroup = nullptr;
            pair = nullptr;
        }
        group->PairCount[direction] = 0;
    }
}

// An existing group is emptied and reused, so its address and its Filter survive a new layout. A
// new one belongs to the card from here on, even if the layout then fails.
StreamGroup* MultichannelGroup(CardObject* card) {
    if (card->MultiGroup) {
        DetachMembers(card->MultiGroup);
        return card->MultiGroup;
    }
    auto group = static_cast<StreamGroup*>(OsAllocZeroed(sizeof(StreamGroup)));
    if (!group) return nullptr;
    group->Kind = KindMultichannelGroup;
    group->Card = card;
    group->GroupNumber = 1;
    card->MultiGroup = group;
    return group;
}

}  // namespace

// A 0 returned before the settings entry is written leaves the settings and the present group
// untouched; after the group is fetched, its former members are already detached.
ULONG CardLayoutMultichannel(CardObject* card, const TCardConfig* record) {
    PAGED_CODE();
    if (!card || !record || !card->StereoGroup) return 0;
    const StreamGroup* stereo = card->StereoGroup;
    const ULONG half = card->Dma.ChannelCount / 2;
    if (half == 0) return 0;

    // First pair and count come from the registry or the panel: the pair
    // must exist, and the count is bounded before it is doubled.
    ULONG first = record->MultiChnCfg[0].First;
    ULONG count = record->MultiChnCfg[0].Count;
    Channel* head = CardGetChannel(card, DirectionOutput, first);
    if (!head) return 0;

    // Validation works on a local copy, so the caller's record keeps its values.
    TPciCfg pci = record->PciCfg;
    DmaValidateConfig(card, &pci);
    const ULONG slice = pci.DmaNumChnPerSlice;
    // Zero would break the modulo below.
    if (slice == 0) return 0;
    if (count > slice / 2) count = slice / 2;

    // One past the run's last DMA channel, counted within half of the card's channels, at two
    // channels per pair.
    const ULONG end = head->DmaIndex % half + 2 * count;
    if (end > slice) {
        // With a slice of 32, a head at 28 and 4 pairs, end is 36, so back is 2 and the run starts
        // two pairs earlier, at channel 24 if pairs and channels run in step.
        const ULONG back = (end % slice) / 2;
        // The subtraction is unsigned and would wrap below pair 0.
        if (back > first) return 0;
        first -= back;
        head = CardGetChannel(card, DirectionOutput, first);
        if (!head) return 0;
    }

    // The entry receives the adjusted run, not the one asked for.
    if (TCardConfig* entry = CardSettingsEntry(card->CardNumber)) {
        entry->MultiChnCfg[0].First = first;
        entry->MultiChnCfg[0].Count = count;
    }

    StreamGroup* group = MultichannelGroup(card);
    if (!group) return 0;
    group->FirstDmaChannel = head->DmaIndex % half;
    group->SampleFormat = stereo->SampleFormat;
    group->Format = stereo->Format;
    group->FormatCheck = stereo->FormatCheck;
    group->DbToGain = stereo->DbToGain;
    group->GainToDb = stereo->GainToDb;
    group->Silence = stereo->Silence;

    for (ULONG direction = DirectionInput; direction <= DirectionOutput; ++direction) {
        group->Limits[direction] = stereo->Limits[direction];
        group->Level[direction] = stereo->Level[direction];
        group->RequestedClock[direction] = stereo->RequestedClock[direction];
        ULONG members = 0;
        for (ULONG i = 0; i < count && members < MaxPairsPerDirection; ++i) {
            Channel* pair = CardGetChannel(card, direction, first + i);
            // A direction may run out of pairs early, so inputs and outputs can differ in number.
            if (!pair) break;
            const StreamGroup* owner = pair->Group ? pair->Group : stereo;
            if (!SameFormat(group, owner)) return 0;
            StreamLimits& limits = group->Limits[direction];
            const StreamLimits& theirs = owner->Limits[direction];
            // The limits start as the stereo group's and shrink with each member, so what remains
            // suits them all.
            if (!Intersect(&limits.Rate, theirs.Rate) || !Intersect(&limits.Resolution, theirs.Resolution) ||
                !Intersect(&limits.Channels, theirs.Channels) || !Intersect(&limits.SampleBytes, theirs.SampleBytes))
                return 0;
            group->Pairs[direction][members++] = pair;
        }
        group->PairCount[direction] = members;
        RangeComputeScale(&group->Level[direction]);
        // Only the first pair of a direction points back to the group; with a count of 0 there is
        // none.
        if (members) group->Pairs[direction][0]->MultiGroup = group;
    }

    // The filter is refreshed last, once the group's members and limits are complete.
    if (group->Filter && !NT_SUCCESS(MultichannelFilterRefresh(group))) return 0;
    return 1;
}
