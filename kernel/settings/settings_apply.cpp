// Carrying a settings record into the card's objects. A card may be only
// partly built when its record is applied (the record is applied while the
// card object is made), so every object is tested before it is used.
#include "channel/card_layout.h"
#include "channel/stream.h"
#include "clock/clock.h"
#include "clock/clock_rate.h"
#include "nt/driver/driver_globals.h"
#include "nt/wdm/wdm_devices.h"
#include "settings/settings.h"

namespace {

// Stereo WDM devices presented at most; a system of major version 5 is given
// no more than 16.
constexpr ULONG MaxWdmDevices = 64;
constexpr ULONG MaxWdmDevicesOs5 = 16;

ULONG Smaller(ULONG a, ULONG b) { return a < b ? a : b; }

ULONG EffectiveWdmDeviceCount(const CardObject* card, const TCardConfig* record) {
    const ULONG pairs = card->StereoGroup ? card->StereoGroup->PairCount[DirectionOutput] : 0;
    ULONG count = Smaller(Smaller(record->MaxWdmDevs, pairs), MaxWdmDevices);
    if (g_DriverGlobals && g_DriverGlobals->OsMajor == 5) count = Smaller(count, MaxWdmDevicesOs5);
    return count;
}

// Takes the card's WDM subdevices down, lays out the multichannel device
// anew and brings the present devices back. A failing step ends the
// sequence and leaves the subdevices as they are.
void RebuildWdmDevices(CardObject* card, const TCardConfig* record) {
    if (!NT_SUCCESS(CardSetWdmInterfaces(card, 0))) return;
    if (!CardLayoutMultichannel(card, record)) return;
    if (!NT_SUCCESS(CardSelectWdmDevices(card))) return;
    CardSetWdmInterfaces(card, 1);
}

ClockSource* CardClockSource(CardObject* card, ClockSourceId id) {
    return id < kClockSourceCount ? card->ClockSources[id] : nullptr;
}

ULONG CardHwFlags(const CardObject* card, const TCardConfig* record) {
    return card->ProductInfo ? card->ProductInfo->HwFlags : record->ProductInfo.HwFlags;
}

}  // namespace

void CardSettings_Apply(CardObject* card, const TCardConfig* record) {
    PAGED_CODE();
    if (!card || !record) return;

    card->IgnoreHwErrors = record->IgnoreHwErrors;
    card->AcceptAnyRevId = record->PciCfg.AcceptAnyRevId;
    card->ForceFwUpload = record->PciCfg.ForceFwUpload;
    card->DmaLoopback = record->PciCfg.DmaLoopback;
    card->DmaMaxChannels = record->PciCfg.DmaMaxChannels;
    card->SpiClkDiv = record->SpiClkDiv;

    const ULONG device_count = EffectiveWdmDeviceCount(card, record);
    const bool changed = device_count != card->WdmDeviceCount ||
                         record->DefaultSampleFormat.Resolution != card->WdmResolution ||
                         record->DefaultSampleFormat.Rate != card->WdmRate;
    card->WdmDeviceCount = device_count;
    card->WdmResolution = record->DefaultSampleFormat.Resolution;
    card->WdmRate = record->DefaultSampleFormat.Rate;
    // While the card object is still being made its WDM devices do not exist
    // yet; they are created from these values later.
    if (card->Initialised && changed) RebuildWdmDevices(card, record);

    HwsSettings_Apply(card, record);
    CardApplyRateSettings(card, record);
    if (card->Started) CardSettings_Save(card, record);
}

void HwsSettings_Apply(CardObject* card, const TCardConfig* record) {
    PAGED_CODE();
    if (!card || !record) return;
    const THwsConfig& options = record->hdwOpt;

    if (ClockSource* word_clock = CardClockSource(card, ClockWordClock)) {
        word_clock->Detail[DetailWcTerm] = static_cast<ULONG>(options.WcTerm);
        word_clock->Detail[DetailWcMode] = static_cast<ULONG>(options.WcMode);
    }

    card->WcoVsync = options.WcoVsync;
    card->WcoVsyncFreq = options.WcoVsyncFreq;
    card->PCIeBufSize = record->PCIeBufSize;

    const ClockSourceId madi_inputs[] = {ClockMadi1, ClockMadi2};
    for (ClockSourceId id : madi_inputs)
        if (ClockSource* madi = CardClockSource(card, id)) madi->FollowsDefault = 1;

    // Float data only where the card has the format; any value outside the
    // list leaves the groups as they are.
    const bool format_usable = options.Sampleformat == _sf_PCM ||
                               (options.Sampleformat == _sf_Float && !(CardHwFlags(card, record) & HwFlagNoFloat));
    if (format_usable) {
        StreamGroup* const groups[] = {card->StereoGroup, card->MultiGroup};
        for (StreamGroup* group : groups)
            if (group) group->SampleFormat = options.Sampleformat;
    }

    card->MadiCfg = options.MadiCfg;
}
