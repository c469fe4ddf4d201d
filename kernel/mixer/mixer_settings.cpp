// The pairs' mixer values under the card's key: named after the pair (so
// they follow the card's position among the cards), "_Out_" or "_Inp_",
// then the item. Saved with the card's settings, loaded at card start.
#include "card/card.h"
#include "mixer/mixer.h"
#include "settings/registry.h"

namespace {

constexpr ULONG ValueNameChars = 64;

// Builds the value name in place. Used as a temporary, it lives until the end of the full
// expression, long enough for the registry call; the text pointer must not be kept beyond that.
struct ValueName {
    WCHAR text[ValueNameChars];
    ValueName(const Channel* channel, PCWSTR item) { Mixer_BuildValueName(channel, item, text, ValueNameChars); }
};

CardInstance* InstanceOf(const StreamGroup* group) { return group->Card ? group->Card->Instance : nullptr; }

// The pair's values are told apart by its name: a pair that has none (not
// initialised) would share one set of values with every other such pair.
template <typename PairType>
PairType* Named(PairType* channel) {
    return channel && channel->Name[0] ? channel : nullptr;
}

void Save(CardInstance* instance, const Channel* channel, PCWSTR item, ULONG value) {
    RegWriteDword(instance, ValueName(channel, item).text, value);
}

ULONG Load(CardInstance* instance, const Channel* channel, PCWSTR item, ULONG current) {
    return RegReadDword(instance, ValueName(channel, item).text, current);
}

}  // namespace

// An output pair named "A" with item "VolumeL" gives "A_Out_VolumeL", an input pair with "GainL"
// gives "A_Inp_GainL". Without a channel or item the name is left empty, and one too long for the
// buffer is cut but still terminated.
void Mixer_BuildValueName(const Channel* channel, PCWSTR item, PWCHAR name, ULONG chars) {
    if (!name || !chars) return;
    name[0] = 0;
    if (!channel || !item) return;
    RtlStringCchPrintfW(name, chars, u"%s_%s%s", channel->Name,
                        channel->Direction == DirectionOutput ? u"Out_" : u"Inp_", item);
}

void Mixer_SaveSettings(StreamGroup* group) {
    PAGED_CODE();
    if (!group) return;
    CardInstance* instance = InstanceOf(group);
    // The second bound keeps the index inside the pair array whatever PairCount holds.
    for (ULONG k = 0; k < group->PairCount[DirectionOutput] && k < MaxPairsPerDirection; ++k) {
        const Channel* out = Named(group->Pairs[DirectionOutput][k]);
        if (!out) continue;
        // The item names must match those in Mixer_LoadSettings, or a stored value is not found
        // again.
        Save(instance, out, u"SourceTypeL", out->Routes[0].SourceType);
        Save(instance, out, u"SourceChnL", out->Routes[0].SourceChannel);
        Save(instance, out, u"SourceTypeR", out->Routes[1].SourceType);
        Save(instance, out, u"SourceChnR", out->Routes[1].SourceChannel);
        // This is the remembered volume, not the mixer word, so a muted pair keeps its level
        // across a restart.
        Save(instance, out, u"VolumeL", out->Volume[0]);
        Save(instance, out, u"VolumeR", out->Volume[1]);
        Save(instance, out, u"MuteL", out->Mute[0]);
        Save(instance, out, u"MuteR", out->Mute[1]);
    }
    for (ULONG k = 0; k < group->PairCount[DirectionInput] && k < MaxPairsPerDirection; ++k) {
        const Channel* in = Named(group->Pairs[DirectionInput][k]);
        if (!in) continue;
        Save(instance, in, u"GainL", in->Volume[0]);
        Save(instance, in, u"GainR", in->Volume[1]);
    }
}

void Mixer_LoadSettings(StreamGroup* group) {
    PAGED_CODE();
    if (!group) return;
    CardInstance* instance = InstanceOf(group);
    for (ULONG k = 0; k < group->PairCount[DirectionOutput] && k < MaxPairsPerDirection; ++k) {
        Channel* out = Named(group->Pairs[DirectionOutput][k]);
        if (!out) continue;
        // Copied before the first routing call, which can already change the pair's routes when it
        // fails.
        const ULONG current[4] = {out->Routes[0].SourceType, out->Routes[0].SourceChannel, out->Routes[1].SourceType,
                                  out->Routes[1].SourceChannel};
        // Only the low byte of a stored source channel counts: 0x105 is taken as 5.
        // ChannelSetRouting then checks it against the card's input channels.
        const ULONG routes[4] = {
            Load(instance, out, u"SourceTypeL", current[0]), Load(instance, out, u"SourceChnL", current[1]) & 0xFF,
            Load(instance, out, u"SourceTypeR", current[2]), Load(instance, out, u"SourceChnR", current[3]) & 0xFF};
        // Stored routes that cannot be applied, such as one of type 0, give way to the routes the
        // pair had before.
        if (ChannelSetRouting(out, routes) != 1) ChannelSetRouting(out, current);
        const ULONG volumes[2] = {Load(instance, out, u"VolumeL", out->Volume[0]),
                                  Load(instance, out, u"VolumeR", out->Volume[1])};
        // Volumes are loaded before mutes, so the mute step works with the loaded levels. A stored
        // volume above 0x8000 is clamped by the setter.
        ChannelSetOutputVolume(out, volumes);
        const ULONG mutes[2] = {Load(instance, out, u"MuteL", out->Mute[0]),
                                Load(instance, out, u"MuteR", out->Mute[1])};
        ChannelSetOutputMute(out, mutes);
    }
    for (ULONG k = 0; k < group->PairCount[DirectionInput] && k < MaxPairsPerDirection; ++k) {
        Channel* in = Named(group->Pairs[DirectionInput][k]);
        if (!in) continue;
        const ULONG gains[2] = {Load(instance, in, u"GainL", in->Volume[0]),
                                Load(instance, in, u"GainR", in->Volume[1])};
        ChannelSetInputVolume(in, gains);
    }
    // Set only after the loops: from now on ChannelSetRouting gives back the clock use of a route
    // it replaces. Set earlier, it would give back uses that the routes made at creation never
    // took.
    group->MixerLoaded = 1;
}
