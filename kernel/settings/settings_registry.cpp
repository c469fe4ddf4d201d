// Persistence of the settings record: one REG_DWORD value per field under the
// card's own key, read and written in the fixed orders of the tables below.
// PASSIVE_LEVEL, under the start mutex or the driver mutex.

#include "channel/stream.h"
#include "mixer/mixer.h"
#include "os/os.h"
#include "settings/registry.h"
#include "settings/settings.h"
#include "shared/card_init_code.h"

namespace {

// Room of a built value name, as for every name of the card core: 255 bytes,
// at most 127 characters.
constexpr USHORT ValueNameBytes = 255;

enum class NameKind : UCHAR {
    Plain,      // Text
    Indexed,    // BuildIndexedValueName(Text, Index, Item)
    Formatted,  // Text is a format with one %d, given Index
};

struct ValueName {
    NameKind Kind;
    PCWSTR Text;
    ULONG Index;
    PCWSTR Item;
};

enum : UCHAR {
    ValueBoolean = 0x1,       // loads as 0 or 1 whatever the registry holds
    ValueReadOnly = 0x2,      // a service switch: read, never written
    ValueFixedDefault = 0x4,  // a missing value gives FixedDefault, not the field's present content
};

typedef ULONG (*CardStateReader)(const CardObject* card);

struct SettingsValue {
    ValueName Name;
    USHORT Offset;  // of the field in TCardConfig
    UCHAR Flags;
    ULONG FixedDefault;
    CardStateReader SavedFrom;  // set: saved from the card object's state instead of the record
};

constexpr ValueName Plain(PCWSTR text) { return {NameKind::Plain, text, 0, nullptr}; }
constexpr ValueName Indexed(PCWSTR prefix, ULONG index, PCWSTR item) {
    return {NameKind::Indexed, prefix, index, item};
}
constexpr ValueName Formatted(PCWSTR format, ULONG index) { return {NameKind::Formatted, format, index, nullptr}; }

// A value whose default is the field's content (from SettingsDefaults).
constexpr SettingsValue Field(ValueName name, size_t offset, UCHAR flags = 0) {
    return {name, static_cast<USHORT>(offset), flags, 0, nullptr};
}
// A value whose default is a constant of the load.
constexpr SettingsValue Constant(ValueName name, size_t offset, ULONG fixed_default, UCHAR flags = 0) {
    return {name, static_cast<USHORT>(offset), static_cast<UCHAR>(flags | ValueFixedDefault), fixed_default, nullptr};
}

#define CONFIG_FIELD(member) offsetof(TCardConfig, member)

// ---- the values ----

constexpr SettingsValue vIgnoreHwErrors =
    Constant(Plain(u"IgnoreHwErrors"), CONFIG_FIELD(IgnoreHwErrors), 0, ValueBoolean | ValueReadOnly);
constexpr SettingsValue vSyncBusMaster = Field(Plain(u"SyncBusMaster"), CONFIG_FIELD(SyncBusMaster), ValueBoolean);
constexpr SettingsValue vSyncBusClock = Field(Plain(u"SyncBusClock"), CONFIG_FIELD(SyncBusClock));
constexpr SettingsValue vAllowRateConflict =
    Field(Plain(u"AllowRateConflict"), CONFIG_FIELD(AllowRateConflict), ValueBoolean);
constexpr SettingsValue vMsgDevConflict = Field(Plain(u"MsgDevConflict"), CONFIG_FIELD(MsgDevConflict), ValueBoolean);
constexpr SettingsValue vClockMode = Field(Plain(u"ClockMode"), CONFIG_FIELD(ClockMode));
constexpr SettingsValue vRestrictedRateMin = Field(Plain(u"RestrictedRateMin"), CONFIG_FIELD(RestrictedRateMin));
constexpr SettingsValue vRestrictedRateMax = Field(Plain(u"RestrictedRateMax"), CONFIG_FIELD(RestrictedRateMax));
constexpr SettingsValue vDefaultRate = Field(Plain(u"DefaultRate"), CONFIG_FIELD(DefaultRate));
constexpr SettingsValue vKeepLastRate = Field(Plain(u"KeepLastRate"), CONFIG_FIELD(KeepLastRate), ValueBoolean);

// One `Synced` value per clock source: "csrc0_csrcSynced" to "csrc5_csrcSynced".
constexpr SettingsValue CsrcSynced(ULONG index) {
    return Field(Indexed(u"csrc", index, u"csrcSynced"), CONFIG_FIELD(ClkSrcCfg) + index * sizeof(TClkSrcCfg),
                 ValueBoolean);
}
constexpr SettingsValue vCsrcSynced[kClockSourceCount] = {CsrcSynced(0), CsrcSynced(1), CsrcSynced(2),
                                                          CsrcSynced(3), CsrcSynced(4), CsrcSynced(5)};
constexpr SettingsValue vPrefCsrc = Field(Indexed(u"cnd", 0, u"PrefCsrc"), CONFIG_FIELD(ClkNodeCfg[0].idPrefCsrc));
constexpr SettingsValue vClockSwitchMode =
    Field(Indexed(u"cnd", 0, u"ClockSwitchMode"), CONFIG_FIELD(ClkNodeCfg[0].ClockSwitchMode));
constexpr SettingsValue vStartStopMode =
    Field(Indexed(u"cnt", 0, u"StartStopMode"), CONFIG_FIELD(CounterCfg[0].StartStopMode));

constexpr SettingsValue vDmaNumBlocks = Field(Plain(u"DmaNumBlocks"), CONFIG_FIELD(PciCfg.DmaNumBlocks));
constexpr SettingsValue vAcceptAnyRevId =
    Constant(Plain(u"AcceptAnyRevId"), CONFIG_FIELD(PciCfg.AcceptAnyRevId), 0, ValueBoolean | ValueReadOnly);
constexpr SettingsValue vForceFwUpload =
    Constant(Plain(u"ForceFwUpload"), CONFIG_FIELD(PciCfg.ForceFwUpload), 0, ValueBoolean | ValueReadOnly);
constexpr SettingsValue vDmaLoopback =
    Constant(Plain(u"DmaLoopback"), CONFIG_FIELD(PciCfg.DmaLoopback), 0, ValueBoolean | ValueReadOnly);
constexpr SettingsValue vDmaMaxChannels =
    Constant(Plain(u"DmaMaxChannels"), CONFIG_FIELD(PciCfg.DmaMaxChannels), 0x7FFFFFFF, ValueReadOnly);
constexpr SettingsValue vDmaNumChnPerSlice =
    Constant(Plain(u"DmaNumChnPerSlice"), CONFIG_FIELD(PciCfg.DmaNumChnPerSlice), 16, ValueReadOnly);
constexpr SettingsValue vDmaNumBlocksAllocStep =
    Constant(Plain(u"DmaNumBlocksAllocStep"), CONFIG_FIELD(PciCfg.DmaNumBlocksAllocStep), 256, ValueReadOnly);
constexpr SettingsValue vSpiClkDiv = Constant(Plain(u"SpiClkDiv"), CONFIG_FIELD(SpiClkDiv), 15, ValueReadOnly);

constexpr SettingsValue vMaxWdmDevs = Constant(Plain(u"MaxWdmDevs"), CONFIG_FIELD(MaxWdmDevs), 0x7FFFFFFF);
constexpr SettingsValue vDefSmplFmtRes =
    Constant(Plain(u"DefSmplFmtRes"), CONFIG_FIELD(DefaultSampleFormat.Resolution), 16);
constexpr SettingsValue vDefSmplFmtRate =
    Constant(Plain(u"DefSmplFmtRate"), CONFIG_FIELD(DefaultSampleFormat.Rate), 44100);
constexpr SettingsValue vMultiChnFirst = Field(Formatted(u"MultiChn%d_First", 0), CONFIG_FIELD(MultiChnCfg[0].First));
constexpr SettingsValue vMultiChnCount = Field(Formatted(u"MultiChn%d_Count", 0), CONFIG_FIELD(MultiChnCfg[0].Count));

constexpr SettingsValue vWcTerm = Field(Plain(u"WcTerm"), CONFIG_FIELD(hdwOpt.WcTerm), ValueBoolean);
constexpr SettingsValue vWcMode = Field(Plain(u"WcMode"), CONFIG_FIELD(hdwOpt.WcMode));
// The word-clock output's video sync is changed by card properties without
// touching the record, so the card object holds what is to be stored.
constexpr SettingsValue vWcoVsync = {Plain(u"WcoVsync"), CONFIG_FIELD(hdwOpt.WcoVsync),
                                     ValueBoolean | ValueFixedDefault, 0,
                                     [](const CardObject* card) { return static_cast<ULONG>(card->WcoVsync); }};
constexpr SettingsValue vWcoVsyncFreq = {Plain(u"WcoVsyncFreq"), CONFIG_FIELD(hdwOpt.WcoVsyncFreq), ValueFixedDefault,
                                         24999, [](const CardObject* card) { return card->WcoVsyncFreq; }};
constexpr SettingsValue vPCIeBufSize = Constant(Plain(u"PCIeBufSize"), CONFIG_FIELD(PCIeBufSize), 0);
constexpr SettingsValue vSampleFormat = Field(Plain(u"SampleFormat"), CONFIG_FIELD(hdwOpt.Sampleformat));
constexpr SettingsValue vMadiInputClockRecovery =
    Field(Plain(u"MadiInputClockRecovery"), CONFIG_FIELD(hdwOpt.MadiCfg.ReceiverCfg.ClockRecovery));
constexpr SettingsValue vMadiOutputChnModeOut1 =
    Field(Plain(u"MadiOutputChnMode_Out1"), CONFIG_FIELD(hdwOpt.MadiCfg.SenderCfg[0].ChannelMode));
constexpr SettingsValue vMadiOutputChnModeOut2 =
    Field(Plain(u"MadiOutputChnMode_Out2"), CONFIG_FIELD(hdwOpt.MadiCfg.SenderCfg[1].ChannelMode));
constexpr SettingsValue vMadiOutputFrameModeOut1 =
    Field(Plain(u"MadiOutputFrameMode_Out1"), CONFIG_FIELD(hdwOpt.MadiCfg.SenderCfg[0].FrameMode));
constexpr SettingsValue vMadiOutputFrameModeOut2 =
    Field(Plain(u"MadiOutputFrameMode_Out2"), CONFIG_FIELD(hdwOpt.MadiCfg.SenderCfg[1].FrameMode));

#undef CONFIG_FIELD

// ---- the orders ----

constexpr const SettingsValue* kCardReadOrder[] = {
    &vAllowRateConflict, &vMsgDevConflict,        &vSyncBusMaster, &vSyncBusClock,  &vDmaNumBlocks,
    &vIgnoreHwErrors,    &vAcceptAnyRevId,        &vForceFwUpload, &vDmaLoopback,   &vDmaMaxChannels,
    &vDmaNumChnPerSlice, &vDmaNumBlocksAllocStep, &vSpiClkDiv,     &vMaxWdmDevs,    &vDefSmplFmtRes,
    &vDefSmplFmtRate,    &vMultiChnFirst,         &vMultiChnCount, &vClockMode,     &vRestrictedRateMin,
    &vRestrictedRateMax, &vDefaultRate,           &vKeepLastRate,  &vCsrcSynced[0], &vCsrcSynced[1],
    &vCsrcSynced[2],     &vCsrcSynced[3],         &vCsrcSynced[4], &vCsrcSynced[5], &vPrefCsrc,
    &vClockSwitchMode,   &vStartStopMode,
};

constexpr const SettingsValue* kCardWriteOrder[] = {
    &vSyncBusMaster,     &vSyncBusClock,  &vAllowRateConflict, &vMsgDevConflict, &vDmaNumBlocks,    &vClockMode,
    &vMaxWdmDevs,        &vDefSmplFmtRes, &vDefSmplFmtRate,    &vMultiChnFirst,  &vMultiChnCount,   &vRestrictedRateMin,
    &vRestrictedRateMax, &vDefaultRate,   &vKeepLastRate,      &vCsrcSynced[0],  &vCsrcSynced[1],   &vCsrcSynced[2],
    &vCsrcSynced[3],     &vCsrcSynced[4], &vCsrcSynced[5],     &vPrefCsrc,       &vClockSwitchMode, &vStartStopMode,
};

// The hardware options are read and written in the same order.
constexpr const SettingsValue* kHwsOrder[] = {
    &vWcTerm,
    &vWcMode,
    &vWcoVsync,
    &vWcoVsyncFreq,
    &vPCIeBufSize,
    &vSampleFormat,
    &vMadiInputClockRecovery,
    &vMadiOutputChnModeOut1,
    &vMadiOutputChnModeOut2,
    &vMadiOutputFrameModeOut1,
    &vMadiOutputFrameModeOut2,
};

template <size_t N>
constexpr bool NoneReadOnly(const SettingsValue* const (&order)[N]) {
    for (const SettingsValue* value : order)
        if (value->Flags & ValueReadOnly) return false;
    return true;
}
static_assert(NoneReadOnly(kCardWriteOrder) && NoneReadOnly(kHwsOrder), "service switches are never written");

// ---- names ----

// A value's name as a zero-terminated string; built names live in a string of
// OsStringAlloc that goes with this object.
class ScopedValueName {
public:
    explicit ScopedValueName(const ValueName& name) {
        switch (name.Kind) {
        case NameKind::Plain: text_ = name.Text; break;
        case NameKind::Indexed:
            if (NT_SUCCESS(BuildIndexedValueName(name.Text, name.Index, name.Item, &built_))) text_ = built_.Buffer;
            break;
        case NameKind::Formatted:
            if (NT_SUCCESS(FormatName(name))) text_ = built_.Buffer;
            break;
        }
    }
    ~ScopedValueName() { OsStringFree(&built_); }
    ScopedValueName(const ScopedValueName&) = delete;
    ScopedValueName& operator=(const ScopedValueName&) = delete;

    // Null when the name could not be built.
    PCWSTR Get() const { return text_; }

private:
    NTSTATUS FormatName(const ValueName& name) {
        NTSTATUS status = OsStringAlloc(&built_, ValueNameBytes);
        if (!NT_SUCCESS(status)) return status;
        const SIZE_T characters = built_.MaximumLength / sizeof(WCHAR);
        status = RtlStringCchPrintfW(built_.Buffer, characters, name.Text, static_cast<int>(name.Index));
        if (!NT_SUCCESS(status)) return status;
        SIZE_T length = 0;
        RtlStringCchLengthW(built_.Buffer, characters, &length);
        built_.Length = static_cast<USHORT>(length * sizeof(WCHAR));
        return STATUS_SUCCESS;
    }

    UNICODE_STRING built_ = {};
    PCWSTR text_ = nullptr;
};

// ---- reading and writing one value ----

ULONG FieldGet(const TCardConfig* record, USHORT offset) {
    ULONG value;
    RtlCopyMemory(&value, reinterpret_cast<const UCHAR*>(record) + offset, sizeof(value));
    return value;
}

void FieldSet(TCardConfig* record, USHORT offset, ULONG value) {
    RtlCopyMemory(reinterpret_cast<UCHAR*>(record) + offset, &value, sizeof(value));
}

// A value that is missing, unreadable or whose name cannot be built leaves
// the default: the field's present content or the load's constant.
void ReadValue(CardInstance* instance, TCardConfig* record, const SettingsValue& value) {
    ULONG data = (value.Flags & ValueFixedDefault) ? value.FixedDefault : FieldGet(record, value.Offset);
    ScopedValueName name(value.Name);
    if (instance && name.Get()) data = RegReadDword(instance, name.Get(), data);
    if (value.Flags & ValueBoolean) data = data != 0;
    FieldSet(record, value.Offset, data);
}

// A value that cannot be written is lost; the record in memory stays valid.
void WriteValue(CardObject* card, const TCardConfig* record, const SettingsValue& value) {
    if (value.Flags & ValueReadOnly) return;
    ScopedValueName name(value.Name);
    if (!name.Get()) return;
    const ULONG data = value.SavedFrom ? value.SavedFrom(card) : FieldGet(record, value.Offset);
    RegWriteDword(card->Instance, name.Get(), data);
}

template <size_t N>
void ReadValues(CardObject* card, TCardConfig* record, const SettingsValue* const (&order)[N]) {
    for (const SettingsValue* value : order) ReadValue(card->Instance, record, *value);
}

template <size_t N>
void WriteValues(CardObject* card, const TCardConfig* record, const SettingsValue* const (&order)[N]) {
    for (const SettingsValue* value : order) WriteValue(card, record, *value);
}

}  // namespace

NTSTATUS BuildIndexedValueName(PCWSTR prefix, ULONG index, PCWSTR item, PUNICODE_STRING result) {
    if (!prefix || !item || !result) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = OsStringAlloc(result, ValueNameBytes);
    if (!NT_SUCCESS(status)) return status;
    const SIZE_T characters = result->MaximumLength / sizeof(WCHAR);
    status = RtlStringCchPrintfW(result->Buffer, characters, u"%ls%u_%ls", prefix, index, item);
    if (!NT_SUCCESS(status)) {
        OsStringFree(result);
        return status;
    }
    SIZE_T length = 0;
    RtlStringCchLengthW(result->Buffer, characters, &length);
    result->Length = static_cast<USHORT>(length * sizeof(WCHAR));
    return STATUS_SUCCESS;
}

void CardSettings_Load(CardObject* card, TCardConfig* record) {
    PAGED_CODE();
    if (!card || !record) return;
    ReadValues(card, record, kCardReadOrder);
    HwsSettings_Load(card, record);
}

void HwsSettings_Load(CardObject* card, TCardConfig* record) {
    PAGED_CODE();
    if (!card || !record) return;
    ReadValues(card, record, kHwsOrder);
}

void CardSettings_Save(CardObject* card, const TCardConfig* record) {
    PAGED_CODE();
    // A card that has not come up (or came up with a warning) stores nothing,
    // so a record built from defaults never overwrites the user's values.
    if (!card || !record || !card->Started || card->InitCode != ic_Ok) return;
    WriteValues(card, record, kCardWriteOrder);
    if (card->StereoGroup) Mixer_SaveSettings(card->StereoGroup);
    HwsSettings_Save(card, record);
}

void HwsSettings_Save(CardObject* card, const TCardConfig* record) {
    PAGED_CODE();
    if (!card || !record) return;
    WriteValues(card, record, kHwsOrder);
}
