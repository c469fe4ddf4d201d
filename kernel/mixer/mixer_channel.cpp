// Routes, volumes and mutes of the channel pairs, written into the mixer
// words of their hardware channels (left side: the pair's hardware channel,
// right side: the one after it).
#include "card/card.h"
#include "clock/clock.h"
#include "mixer/mixer.h"
#include "settings/registry.h"

namespace {

constexpr LONG RouteRefused = -10;

// Caps a volume or gain at unity, so 0x9000 becomes 0x8000. The result fits 16 bits, and the
// USHORT casts that store it lose nothing.
ULONG Clamp(ULONG value) { return value > MixerUnity ? MixerUnity : value; }

TSampleFormat FormatOf(const Channel* channel) { return channel->Group ? channel->Group->SampleFormat : _sf_PCM; }

// The domain of the pair's transport goes before the card's own; the result is null when neither
// is set.
ClockDomain* DomainOf(const Channel* channel) {
    if (channel->Transport && channel->Transport->Domain) return channel->Transport->Domain;
    return channel->Card ? channel->Card->Domain : nullptr;
}

// Gives back the use ClockDomainRequestSource counted for a route's source.
void ReleaseSourceClock(Channel* source) {
    ClockDomain* domain = DomainOf(source);
    if (!domain) return;
    // Neither counter is taken below 0, where an unsigned count would wrap. The fixed count drops
    // only when the requested clock resolves to something other than ClockAnySource.
    if (domain->AsioRequests) --domain->AsioRequests;
    if (ClockDomainResolveSource(domain, source->RequestedClock) != ClockAnySource && domain->AsioFixedRequests)
        --domain->AsioFixedRequests;
    // Switching needs both fixed counts at 0. If AsioFixedRequests just fell from 1 to 0,
    // MaySwitch becomes 1 with FixedUsers at 0, but 0 with FixedUsers at 1.
    domain->MaySwitch = domain->FixedUsers == 0 && domain->AsioFixedRequests == 0 ? 1 : 0;
}

// A slot is indexed by output hardware channel, and -1 means that no channel of this source is
// routed there.
void ClearRouteSlot(Channel* source, ULONG output) {
    if (source->RouteSlots && output < RouteSlotCount) source->RouteSlots[output] = -1;
}

// An input counts as running between its prepare and its stop.
bool InputRuns(const Channel* input) { return input->Prepared && !input->Stopped; }

}  // namespace

// ---- output pairs ----

void ChannelWriteOutputVolume(Channel* channel, ULONG side, ULONG volume) {
    if (!channel || side > 1) return;
    channel->Volume[side] = USHORT(Clamp(volume));
    // A muted side only remembers its new volume. ChannelSetOutputMute writes it to the mixer word
    // when the side is unmuted.
    if (!channel->Mute[side])
        MixerWriteOutputVolume(channel->Card, FormatOf(channel), channel->HardwareChannel + side, volume);
}

void ChannelSetOutputVolumeSide(Channel* channel, ULONG side, ULONG volume) {
    if (!channel || side > 1) return;
    // Clamping comes before the comparison, so a request for 0x9000 on a side already at 0x8000
    // counts as no change and raises no event.
    volume = Clamp(volume);
    if (volume == channel->Volume[side]) return;
    ChannelWriteOutputVolume(channel, side, volume);
    const ULONG hardware_channel = channel->HardwareChannel + side;
    if (channel->Card)
        SendCustomNotification(channel->Card->Instance, dnk_OutputVolumeChanged,
                               DrvVolumeNotificationValue(hardware_channel, volume));
    ChannelRaiseNodeEvent(channel, NodeOutputVolume);
}

// Writes both sides even if only one differs, and raises one node event for the pair. Unlike the
// single-side setter it sends no custom notification.
void ChannelSetOutputVolume(Channel* channel, const ULONG volumes[2]) {
    if (!channel || !volumes) return;
    const ULONG left = Clamp(volumes[0]), right = Clamp(volumes[1]);
    if (left == channel->Volume[0] && right == channel->Volume[1]) return;
    ChannelWriteOutputVolume(channel, 0, left);
    ChannelWriteOutputVolume(channel, 1, right);
    ChannelRaiseNodeEvent(channel, NodeOutputVolume);
}

void ChannelSetOutputMute(Channel* channel, const ULONG mutes[2]) {
    if (!channel || !mutes) return;
    // Any nonzero request is stored as 1, so that the comparison below sees 1 and 5 as the same
    // state.
    const USHORT left = mutes[0] ? 1 : 0, right = mutes[1] ? 1 : 0;
    if (left == channel->Mute[0] && right == channel->Mute[1]) return;
    channel->Mute[0] = left;
    channel->Mute[1] = right;
    // Muting writes 0 to the mixer word and leaves Volume alone. A side at 0x4000 gets 0 when
    // muted and 0x4000 again when unmuted.
    for (ULONG side = 0; side < 2; ++side)
        MixerWriteOutputVolume(channel->Card, FormatOf(channel), channel->HardwareChannel + side,
                               channel->Mute[side] ? 0 : channel->Volume[side]);
    ChannelRaiseNodeEvent(channel, NodeOutputMute);
}

Channel* ChannelRouteSource(Channel* channel, const ChannelRoute* route) {
    if (!channel || !route) return nullptr;
    if (route->SourceType == RoutePlayback) return channel;
    if (route->SourceType != RouteInput && route->SourceType != RouteInputRunning) return nullptr;
    StreamGroup* group = channel->Group;
    if (!group) return nullptr;
    // A pair covers two hardware channels, so source channel 5 finds the input pair whose
    // HardwareChannel is 4.
    for (ULONG k = 0; k < group->PairCount[DirectionInput] && k < MaxPairsPerDirection; ++k) {
        Channel* input = group->Pairs[DirectionInput][k];
        if (input &&
            (input->HardwareChannel == route->SourceChannel || input->HardwareChannel + 1 == route->SourceChannel))
            return input;
    }
    return nullptr;
}

// Works in three steps: check both sides, give back the clock uses of the old routes, then request
// a clock and write the mixer word side by side, left first.
LONG ChannelSetRouting(Channel* channel, const ULONG routes[4]) {
    if (!channel || !routes || !channel->Card || channel->Direction != DirectionOutput) return RouteRefused;
    CardObject* card = channel->Card;

    // The request is refused as a whole before anything changes.
    const ULONG input_channels = card->Dma.ChannelCount / 2;
    for (ULONG side = 0; side < 2; ++side) {
        const ULONG type = routes[2 * side], source = routes[2 * side + 1];
        if (type == RouteNone) return RouteRefused;
        // The source channel matters only for the two input types. With a ChannelCount of 64,
        // channels 0 to 31 pass.
        if ((type == RouteInput || type == RouteInputRunning) && source >= input_channels) return RouteRefused;
    }

    // Until the stored mixer values are loaded at start the routes made at
    // creation hold no clock use to give back.
    if (channel->Group && channel->Group->MixerLoaded) {
        for (ULONG side = 0; side < 2; ++side) {
            ChannelRoute& old = channel->Routes[side];
            if (old.SourceType == RouteNone) continue;
            // The source has to be looked up while the old type still stands, because
            // ChannelRouteSource reads that type.
            Channel* source = ChannelRouteSource(channel, &old);
            if (!source) continue;
            ReleaseSourceClock(source);
            // RouteNone records that this side holds no clock use any more, so a later call cannot
            // give the same use back twice.
            old.SourceType = RouteNone;
            ClearRouteSlot(source, channel->HardwareChannel + side);
        }
    }

    LONG result = RouteRefused;
    for (ULONG side = 0; side < 2; ++side) {
        const ChannelRoute route = {routes[2 * side], routes[2 * side + 1]};
        Channel* source = ChannelRouteSource(channel, &route);
        if (!source) break;
        // The clock use is taken before the route is recorded. A route stored below therefore has
        // a counted use, which the next routing change gives back.
        if (!ClockDomainRequestSource(DomainOf(source), source->RequestedClock)) {
            result = ChannelClockUnavailable;
            break;
        }
        result = 1;
        channel->Routes[side] = route;
        const ULONG output = channel->HardwareChannel + side;
        switch (route.SourceType) {
        case RoutePlayback: MixerWriteRoute(card, output, -1); break;
        // The input is taken at once, whether it runs or not. Source 5 turns a word of 0x00008000
        // into 0x80058000: route bit, source bits, unchanged volume.
        case RouteInput: MixerWriteRoute(card, output, LONG(route.SourceChannel)); break;
        case RouteInputRunning:
            // The slot keeps the wanted channel even while the input is idle. For output 2 and
            // source 5, RouteSlots[2] becomes 5, but the mixer word gets -1, so the output plays
            // its own stream if the input is not running.
            if (source->RouteSlots && output < RouteSlotCount) source->RouteSlots[output] = LONG(route.SourceChannel);
            MixerWriteRoute(card, output, InputRuns(source) ? LONG(route.SourceChannel) : -1);
            break;
        default: break;
        }
    }
    return result;
}

void ChannelMixerPushDefaults(Channel* channel) {
    if (!channel || channel->Direction != DirectionOutput) return;
    // Only the outermost push saves and sets defaults; inner ones just count. Saving again would
    // overwrite the user's values with the defaults.
    if (channel->MixerNesting++ == 0) {
        for (ULONG side = 0; side < 2; ++side) {
            channel->SavedRoutes[side] = channel->Routes[side];
            channel->SavedVolume[side] = channel->Volume[side];
            channel->SavedMute[side] = channel->Mute[side];
        }
        const ULONG own[4] = {RoutePlayback, 0, RoutePlayback, 0};
        const ULONG unity[2] = {MixerUnity, MixerUnity};
        const ULONG unmuted[2] = {0, 0};
        // The ordinary setters are used, so clock uses, mixer words and node events follow as for
        // any other change.
        ChannelSetRouting(channel, own);
        ChannelSetOutputVolume(channel, unity);
        ChannelSetOutputMute(channel, unmuted);
    }
}

// The routing, volume and mute the last push saved come back when the
// nesting returns to 0.
void ChannelMixerPopDefaults(Channel* channel) {
    // A pop without a matching push is ignored, which keeps the count from wrapping. After two
    // pushes the first pop only lowers it from 2 to 1, and the second restores.
    if (channel->Direction != DirectionOutput || channel->MixerNesting == 0) return;
    if (--channel->MixerNesting != 0) return;
    const ULONG routes[4] = {channel->SavedRoutes[0].SourceType, channel->SavedRoutes[0].SourceChannel,
                             channel->SavedRoutes[1].SourceType, channel->SavedRoutes[1].SourceChannel};
    const ULONG volumes[2] = {channel->SavedVolume[0], channel->SavedVolume[1]};
    const ULONG mutes[2] = {channel->SavedMute[0], channel->SavedMute[1]};
    ChannelSetRouting(channel, routes);
    // Volume goes before mute, so a side that was muted ends with 0 in its mixer word and its
    // saved volume still in Volume.
    ChannelSetOutputVolume(channel, volumes);
    ChannelSetOutputMute(channel, mutes);
}

// ---- input pairs ----

void ChannelWriteInputVolume(Channel* channel, ULONG side, ULONG gain) {
    if (!channel || side > 1) return;
    channel->Volume[side] = USHORT(Clamp(gain));
    // The stored gain changes in any case, but the mixer word only for an unmuted side, a gain up
    // to unity and the PCM format.
    if (channel->Mute[side] || gain > MixerUnity || FormatOf(channel) != _sf_PCM) return;
    MixerWriteInputGain(channel->Card, channel->HardwareChannel + side, gain);
}

// Compares the clamped gains with the stored ones, so a repeated request neither writes a word nor
// raises an event.
void ChannelSetInputVolume(Channel* channel, const ULONG gains[2]) {
    if (!channel || !gains) return;
    const ULONG left = Clamp(gains[0]), right = Clamp(gains[1]);
    if (left == channel->Volume[0] && right == channel->Volume[1]) return;
    ChannelWriteInputVolume(channel, 0, left);
    ChannelWriteInputVolume(channel, 1, right);
    ChannelRaiseNodeEvent(channel, NodeInputVolume);
}
