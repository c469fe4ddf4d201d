// The MADI interface device's side of the routing and volume stage (serial
// device 5 on bus select 2), and the stereo group's start and refresh
// callbacks.
#include "card/card.h"
#include "clock/clock_rate.h"
#include "mixer/mixer.h"
#include "spi/spi_device.h"

void MixerDisable(StreamGroup* group) {
    if (!group || !group->Card) return;
    CardObject* card = group->Card;
    SpiDevWrite(card, SpiDeviceMadi, SpiSlaveMadi, MadiRegMixerEnable,
                group->SampleFormat == _sf_PCM ? MadiMixerDisablePcm : MadiMixerDisableFloat);
    if (card->Mixer) card->Mixer->DeviceConfigured = 1;
}

void MixerEnable(StreamGroup* group) {
    if (!group || !group->Card) return;
    CardObject* card = group->Card;
    if (!card->Mixer || !card->Mixer->DeviceConfigured) return;
    const bool external = card->MadiCfg.ReceiverCfg.ClockRecovery == _mcr_EXT;
    SpiDevWrite(card, SpiDeviceMadi, SpiSlaveMadi, MadiRegClockRecovery,
                external ? MadiClockRecoveryExternal : MadiClockRecoveryInternal);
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
