// The built-in default record and the per-card table of settings records.

#include "clock/clock.h"
#include "settings/settings.h"

TCardConfig SettingsDefaults;
TCardConfig CardSettingsTable[MaxCards];

// Only the fields whose load takes its default from this record are set;
// the loader supplies constants for the others, so they stay zero here.
void SettingsFillDefaults() {
    TCardConfig& d = SettingsDefaults;
    RtlZeroMemory(&d, sizeof(d));

    d.SyncBusMaster = FALSE;
    d.SyncBusClock = 0;
    d.AllowRateConflict = TRUE;
    d.MsgDevConflict = FALSE;
    d.ClockMode = _cm384max;
    d.RestrictedRateMin = 44100;
    d.RestrictedRateMax = 384000;
    d.DefaultRate = 48000;
    d.KeepLastRate = TRUE;

    // The internal clock runs free; every other source is used synced.
    d.ClkSrcCfg[0].Synced = FALSE;
    for (int i = 1; i < kClkSrcCfgEntries; ++i) d.ClkSrcCfg[i].Synced = TRUE;
    d.ClkNodeCfg[0].idPrefCsrc = ClockInternal;
    d.ClkNodeCfg[0].ClockSwitchMode = _csmNoAuto;
    d.CounterCfg[0].StartStopMode = _Autonom;

    d.PciCfg.DmaNumBlocks = 16;
    d.MultiChnCfg[0].First = 48;
    d.MultiChnCfg[0].Count = 16;

    d.hdwOpt.WcTerm = TRUE;
    d.hdwOpt.WcMode = _wcmWCx1;
    d.hdwOpt.Sampleformat = _sf_PCM;
    d.hdwOpt.MadiCfg.ReceiverCfg.ClockRecovery = _mcr_EXT;
    for (TMadiSenderCfg& sender : d.hdwOpt.MadiCfg.SenderCfg) {
        sender.ChannelMode = 1;  // 56 channels
        sender.FrameMode = 1;    // 48 kHz frame at doubled rates
    }
}

// The table is indexed by card number in many places; a number from a
// caller is never trusted to be below the table's size.
TCardConfig* CardSettingsEntry(ULONG card_number) {
    if (card_number >= MaxCards) return nullptr;
    return &CardSettingsTable[card_number];
}

TCardConfig* CardSettingsBuild(CardObject* card, const PRODUCT_INFO* product) {
    if (!card) return nullptr;
    TCardConfig* record = CardSettingsEntry(card->CardNumber);
    if (!record) return nullptr;

    RtlCopyMemory(record, &SettingsDefaults, sizeof(*record));
    if (!product) product = card->ProductInfo;
    if (product) RtlCopyMemory(&record->ProductInfo, product, sizeof(record->ProductInfo));
    CardSettings_Load(card, record);
    return record;
}
