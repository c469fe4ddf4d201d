// The MADI interface device's side of the routing and volume stage (serial
// device 5 on bus select 2), and the stereo group's start and refresh
// callbacks.
#include "card.h"
#include "clock_rate.h"
#include "mixer.h"
#include "spi_device.h"

namespace {

constexpr UCHAR MixerDisablePcm = 0x21;
constexpr UCHAR MixerDisableFloat = 0x31;
constexpr UCHAR ClockRecoveryExternal = 4;

}  // namespace

void MixerDisable(StreamGroup* group) {
    if (!group || !group->Card) return;
    CardObject* card = group->Card;
    SpiDevWrite(card, SpiDeviceMadi, SpiSlaveMadi, MadiRegMixerEnable,
                group->SampleFormat == _sf_PCM ? MixerDisablePcm : MixerDisableFloat);
    if (card->Mixer) card->Mixer->DeviceConfigured = 1;
}

void MixerEnable(StreamGroup* group) {
    if (!group || !group->Card) return;
    CardObject* card = group->Card;
    if (!card->Mixer || !card->Mixer->DeviceConfigured) return;
    const bool external = card->MadiCfg.ReceiverCfg.ClockRecovery == _mcr_EXT;
    SpiDevWrite(card, SpiDeviceMadi, SpiSlaveMadi, MadiRegClockRecovery, external ? ClockRecoveryExternal : 0);
    ClockRegWrite(card);
}

void MixerStartCallback(StreamGroup* group) {
    PAGED_CODE();
    MixerDisable(group);
    MixerEnable(group);
    Mixer_LoadSettings(group);
}

void MixerRefreshCallback(StreamGroup* group) {
    PAGED_CODE();
    MixerDisable(group);
    MixerEnable(group);
}
