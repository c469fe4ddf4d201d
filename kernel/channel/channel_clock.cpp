// The clock a channel runs on, the rates it may open at, and the formats it
// accepts (WDM data ranges and formats, the ASIO rate test).
#include "channel/channel.h"
#include "clock/clock.h"

namespace {

ClockDomain* DomainOf(const Channel* channel) {
    if (channel->Transport && channel->Transport->Domain) return channel->Transport->Domain;
    return channel->Card ? channel->Card->Domain : nullptr;
}

const StreamLimits* LimitsOf(const Channel* channel) {
    if (!channel->Group || channel->Direction > DirectionOutput) return nullptr;
    return &channel->Group->Limits[channel->Direction];
}

// The source's own limits: its rate list's first and last entry, or its range.
void SourceLimits(const ClockSource* source, ULONG* low, ULONG* high) {
    const ULONG count = source->RateListCount < ClockRateListEntries ? source->RateListCount : ClockRateListEntries;
    if (count) {
        *low = source->RateList[0];
        *high = source->RateList[count - 1];
    } else {
        *low = source->MinRate;
        *high = source->MaxRate;
    }
}

bool SourceAccepts(const ClockSource* source, ULONG rate) {
    const ULONG count = source->RateListCount < ClockRateListEntries ? source->RateListCount : ClockRateListEntries;
    if (!count) return rate >= source->MinRate && rate <= source->MaxRate;
    for (ULONG i = 0; i < count; ++i)
        if (source->RateList[i] == rate) return true;
    return false;
}

}  // namespace

ClockSource* ChannelGetClock(Channel* channel) {
    if (!channel || !channel->Card) return nullptr;
    ULONG requested_id = ClockAnySource;
    ClockSource* source = ClockForChannel(channel, &requested_id, 0);
    // A sync-bus master drives the bus itself: its channels run on whatever
    // its domain runs on.
    ClockDomain* domain = DomainOf(channel);
    if (source && source->Id == ClockSyncBus && channel->Card->Clock.SyncBusMaster && domain) return domain->Current;
    return source;
}

void ChannelGetRateRange(Channel* channel, PULONG min_rate, PULONG max_rate) {
    if (!min_rate || !max_rate) return;
    *min_rate = *max_rate = 0;
    const StreamLimits* limits = channel ? LimitsOf(channel) : nullptr;
    if (!limits) return;
    ULONG low = limits->Rate.Min;
    ULONG high = limits->Rate.Max;

    ClockSource* source = nullptr;
    if (!channel->Card->Clock.AllowRateConflict) {
        ULONG tolerated = 0;
        if (channel->Open) {
            ClockDomain* domain = DomainOf(channel);
            source = domain ? domain->Current : nullptr;
            tolerated = (channel->FormatChannels + 1) / 2;
        } else {
            source = ChannelGetClock(channel);
        }
        // A source that others use, or an outside one that keeps its own
        // rate, offers only the rate it runs at.
        if (source && (source->Users > tolerated || (!source->Internal && !source->FollowsDefault))) {
            if (ULONG rate = ClockGetRate(source)) {
                *min_rate = *max_rate = rate;
                return;
            }
        }
    } else {
        source = ChannelGetClock(channel);
    }

    if (source) {
        ULONG source_low, source_high;
        SourceLimits(source, &source_low, &source_high);
        if (source_low > low) low = source_low;
        if (source_high < high) high = source_high;
    }
    *min_rate = low;
    *max_rate = high;
}

ULONG ChannelIsRateSupported(Channel* channel, ULONG rate) {
    const StreamLimits* limits = channel ? LimitsOf(channel) : nullptr;
    if (!limits || rate < limits->Rate.Min || rate > limits->Rate.Max) return 0;
    ClockSource* source = ChannelGetClock(channel);
    return source && SourceAccepts(source, rate) ? 1 : 0;
}

ULONG ChannelIsFormatSupported(Channel* channel, const ChannelFormat* format) {
    if (!channel || !format || !channel->Group) return 0;
    if (format->Unchecked) return 1;
    if (format->FormatTag != FormatTagPcm && format->FormatTag != FormatTagPcmAlternate) return 0;
    const StreamFormatWords& words = channel->Group->Format;
    if (format->BytesPerSample < words.SampleBytesMin || format->BytesPerSample > words.SampleBytesMax) return 0;
    const ULONG max_channels = channel->MultiGroup ? 2 * channel->MultiGroup->PairCount[channel->Direction & 1] : 2;
    if (format->ChannelCount == 0 || format->ChannelCount > max_channels) return 0;
    return ChannelIsRateSupported(channel, format->Rate);
}
