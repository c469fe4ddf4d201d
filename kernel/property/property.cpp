// The card-property handler: the numbered card properties of the control
// device's get- and set-property requests, as two tables of rows (id, the
// payload and room it needs, its routine).
//
// Contract with the control device: the request's input is the system's
// copy (at most input_length bytes are read); the output is the system
// address of the caller's buffer (at most output_length bytes are written,
// through memcpy, since it need not be aligned). Every property but the
// upload-state query runs under the driver mutex; that query touches no
// card. Properties 70 and 83 release the card object: nothing here touches
// it after them.
#include "property/property.h"

#include <cstring>

#include "card/card.h"
#include "card/pci_config.h"
#include "channel/channel.h"
#include "clock/clock.h"
#include "clock/clock_rate.h"
#include "clock/clock_states.h"
#include "clock/clock_supervision.h"
#include "dma/dma.h"
#include "flash/flash.h"
#include "flash/fw_upload.h"
#include "midi/midi.h"
#include "mixer/mixer.h"
#include "nt/driver/card_instance.h"
#include "nt/driver/device_header.h"
#include "nt/driver/timer.h"
#include "os/os.h"
#include "settings/registry.h"
#include "settings/settings.h"
#include "shared/card_control_wire.h"
#include "shared/card_property_wire.h"
#include "spi/spi.h"
#include "spi/spi_device.h"

namespace {

// The wire's records; the kernel's SpiTransferRequest is named with :: here.
using CardProperty::ChnAddress;
using CardProperty::ChnExists;
using CardProperty::ChnState;
using CardProperty::Frequency;
using CardProperty::FwUpldBlock;
using CardProperty::HardwareIdBytes;
using CardProperty::MemBlock;
using CardProperty::MemBlockMaxWords;
using CardProperty::PairRoutes;
using CardProperty::RegAccess;
using CardProperty::ReplyHeader;
using CardProperty::RequestHeader;
using CardProperty::RouteRequest;
using CardProperty::SpiDataBytes;
using CardProperty::SpiDevRegRequest;
using CardProperty::SpiTransferRequest;
using CardProperty::Switch;
using CardProperty::UnitWord;
using CardProperty::UnitWordCount;
using CardProperty::VolumeRequest;

constexpr ULONG RequestBytes = sizeof(RequestHeader);
constexpr ULONG ReplyBytes = sizeof(ReplyHeader);
constexpr ULONG SpiMaxBits = 8 * SpiDataBytes;

// One property request: the payload, the room for reply data, and what the
// reply will say.
struct PropertyCall {
    CardObject* Card;
    const UCHAR* Payload;
    ULONG PayloadBytes;  // d
    PUCHAR Data;
    ULONG Room;  // r
    LONG Result;
    ULONG Length;

    // The payload as a record; bytes the caller did not send read as 0.
    template <typename Record>
    Record Read() const {
        Record record{};
        std::memcpy(&record, Payload, PayloadBytes < sizeof record ? PayloadBytes : sizeof record);
        return record;
    }
    // `bytes` of the record as the reply data, result 1.
    template <typename Record>
    void Reply(const Record& record, ULONG bytes = sizeof(Record)) {
        std::memcpy(Data, &record, bytes);
        Length = bytes;
        Result = pr_Ok;
    }
    void Answer(LONG result) { Result = result; }
};

typedef void (*PropertyRoutine)(PropertyCall& call);

struct PropertyRow {
    LONG Id;
    ULONG Payload;  // bytes the payload must have at least
    ULONG Room;     // bytes of reply data the output must have room for
    PropertyRoutine Routine;
    bool WithoutCard;  // the property touches no card object
};

bool HasVideoSync(const CardObject* card) {
    return card->ProductInfo && (card->ProductInfo->HwFlags & HwFlagVideoSyncWco);
}

PDEVICE_OBJECT PdoOf(const CardObject* card) {
    const CardInstance* instance = card->Instance;
    return instance && instance->Header ? instance->Header->Pdo : nullptr;
}

// The mapped length of one of the card's memory windows, as the start's
// resources gave it; 0 when the card has no such window or its length is
// not known.
ULONG WindowBytes(const CardObject* card, ULONG window) {
    if (window >= card->MemoryCount || window >= 2 || !card->MemoryBase[window]) return 0;
    const CardInstance* instance = card->Instance;
    if (!instance || window >= instance->MemoryCount || instance->MemoryBase[window] != card->MemoryBase[window])
        return 0;
    return instance->MemoryLength[window];
}

// A whole run of `count` words at `offset` inside the window.
bool WindowHolds(const CardObject* card, ULONG window, ULONG offset, ULONG count) {
    const ULONG bytes = WindowBytes(card, window);
    return bytes && offset % sizeof(ULONG) == 0 && ULONG64(offset) + ULONG64(count) * sizeof(ULONG) <= bytes;
}

PULONG WindowWord(const CardObject* card, ULONG window, ULONG offset) {
    return reinterpret_cast<PULONG>(card->MemoryBase[window] + offset);
}

// The shadow of the register at byte `address` of the first window, or
// none.
RegisterShadow* ShadowAt(CardObject* card, ULONG address) {
    const ULONG_PTR base = reinterpret_cast<ULONG_PTR>(card->MemoryBase[0]);
    if (!base) return nullptr;
    for (RegisterShadow& shadow : card->Registers)
        if (shadow.Address && reinterpret_cast<ULONG_PTR>(shadow.Address) - base == address) return &shadow;
    return nullptr;
}

ULONG RegisterOf(const CardObject* card, const RegisterShadow* shadow) { return ULONG(shadow - card->Registers); }

// An output channel number: pair x 2 + side.
Channel* OutputPairOf(CardObject* card, ULONG channel) { return MixerGetPair(card, channel / 2); }

// ---- the firmware upload ----

// The caller's data block of an upload request, locked for the request.
class LockedBlock {
public:
    explicit LockedBlock(const FwUpldBlock& block) : length_(block.Length) {
        if (block.Address && block.Length)
            system_ =
                OsLockUserBuffer(reinterpret_cast<PVOID>(ULONG_PTR(block.Address)), block.Length, &mdl_, IoReadAccess);
    }
    ~LockedBlock() {
        if (system_) OsUnlockUserBuffer(&system_, mdl_);
    }
    LockedBlock(const LockedBlock&) = delete;
    LockedBlock& operator=(const LockedBlock&) = delete;

    const UCHAR* Data() const { return static_cast<const UCHAR*>(system_); }
    ULONG Length() const { return length_; }

private:
    ULONG length_;
    PVOID system_ = nullptr;
    PMDL mdl_ = nullptr;
};

// ---- get branch ----

void GetClockStates(PropertyCall& call) {
    TClkSrcStates states;
    ULONG bytes = 0;
    if (ClockGetStates(call.Card, &states, sizeof states, &bytes) && bytes == sizeof states) call.Reply(states);
}

void GetPciCfg(PropertyCall& call) {
    const CardObject* card = call.Card;
    const bool any_32_bit = g_Dma32BitCards > 0;
    TPciCfg config{};
    config.DmaNumBlocks = card->Dma.BlockCount;
    config.AcceptAnyRevId = card->AcceptAnyRevId;
    config.ForceFwUpload = card->ForceFwUpload;
    config.DmaLoopback = card->DmaLoopback;
    config.DmaMaxChannels = card->DmaMaxChannels;
    config.DmaNumChnPerSlice = card->Dma.ChannelsPerArea;
    config.DmaNumBlocksAllocStep = card->Dma.AllocStep;
    config.DmaNumBlocksMin = any_32_bit ? 4 : 2;
    config.DmaNumBlocksMax = any_32_bit ? 256 : 1024;
    call.Reply(config);
}

void GetMemBlock(PropertyCall& call) {
    MemBlock block = call.Read<MemBlock>();
    if (block.Count > MemBlockMaxWords || !WindowHolds(call.Card, block.Window, block.Offset, block.Count)) return;
    std::memset(block.Values, 0, sizeof block.Values);
    for (ULONG i = 0; i < block.Count; ++i)
        block.Values[i] = READ_REGISTER_ULONG(WindowWord(call.Card, block.Window, block.Offset + 4 * i));
    call.Reply(block);
}

void GetReg(PropertyCall& call) {
    RegAccess access = call.Read<RegAccess>();
    if (access.Space == 1) {
        if (!WindowHolds(call.Card, 0, access.Address, 1)) return;
        access.Value = READ_REGISTER_ULONG(WindowWord(call.Card, 0, access.Address));
    } else if (access.Space == 0) {
        const RegisterShadow* shadow = ShadowAt(call.Card, access.Address);
        if (!shadow) return;
        access.Value = shadow->Value;
    } else {
        return;
    }
    call.Reply(access);
}

void GetUnitWords(PropertyCall& call) {
    int32_t words[UnitWordCount];
    for (ULONG i = 0; i < UnitWordCount; ++i) words[i] = call.Card->MidiOut[i] ? call.Card->MidiOut[i]->Value : -1;
    call.Reply(words);
}

void GetHardwareId(PropertyCall& call) {
    PDEVICE_OBJECT pdo = PdoOf(call.Card);
    if (!pdo) return;
    UCHAR id[HardwareIdBytes] = {};
    ULONG bytes = 0;
    if (NT_SUCCESS(IoGetDeviceProperty(pdo, DevicePropertyHardwareID, sizeof id, id, &bytes))) call.Reply(id);
}

void GetProductInfo(PropertyCall& call) {
    if (call.Card->ProductInfo) call.Reply(*call.Card->ProductInfo);
}

void GetUploadState(PropertyCall& call) {
    const FwUpldState now = g_FwUpldState;
    call.Reply(now);
}

void GetRoute(PropertyCall& call) {
    RouteRequest request = call.Read<RouteRequest>();
    const Channel* pair = OutputPairOf(call.Card, request.Channel);
    if (!pair) return;
    const ChannelRoute& route = pair->Routes[request.Channel & 1];
    request.SourceType = route.SourceType;
    request.SourceChannel = route.SourceChannel;
    call.Reply(request);
}

void GetOutVolume(PropertyCall& call) {
    VolumeRequest request = call.Read<VolumeRequest>();
    const Channel* pair = OutputPairOf(call.Card, request.Channel);
    if (!pair) return;
    request.Volume = pair->Volume[request.Channel & 1];
    call.Reply(request);
}

void GetWcoVsync(PropertyCall& call) {
    if (!HasVideoSync(call.Card)) return call.Answer(pr_NoFeature);
    call.Reply(Switch{CardReadReg(call.Card, WcoVsyncReg) & WcoVsyncOn});
}

void GetWcoVsyncFreq(PropertyCall& call) {
    if (!HasVideoSync(call.Card)) return call.Answer(pr_NoFeature);
    call.Reply(Frequency{CardReadReg(call.Card, WcoVsyncReg) & WcoVsyncFreqMask});
}

const PropertyRow GetRows[] = {
    {pid_ClkSrc_GetStates, 0, sizeof(TClkSrcStates), GetClockStates, false},
    {pid_PciCfg, 0, sizeof(TPciCfg), GetPciCfg, false},
    {pid_Mem_Block, offsetof(MemBlock, Values), sizeof(MemBlock), GetMemBlock, false},
    {pid_Reg, sizeof(RegAccess), sizeof(RegAccess), GetReg, false},
    {pid_Unit_Words, 0, UnitWordCount * sizeof(int32_t), GetUnitWords, false},
    {pid_HardwareId, 0, HardwareIdBytes, GetHardwareId, false},
    {pid_ProductInfo, 0, sizeof(PRODUCT_INFO), GetProductInfo, false},
    {pid_FwUpld_GetState, 0, sizeof(FwUpldState), GetUploadState, true},
    {pid_Route, sizeof(RouteRequest), sizeof(RouteRequest), GetRoute, false},
    {pid_OutVolume, sizeof(VolumeRequest), sizeof(VolumeRequest), GetOutVolume, false},
    {pid_WcoVsync, 0, sizeof(Switch), GetWcoVsync, false},
    {pid_WcoVsyncFreq, 0, sizeof(Frequency), GetWcoVsyncFreq, false},
};

// ---- set branch ----

Channel* StereoPairOf(CardObject* card, const ChnAddress& address) {
    return address.Group == 0 ? CardGetChannel(card, address.Direction, address.Channel) : nullptr;
}

void ChnExistsSet(PropertyCall& call) {
    if (!StereoPairOf(call.Card, call.Read<ChnAddress>())) return;
    const uint32_t answer = 0;
    std::memcpy(call.Data + offsetof(ChnExists, Answer), &answer, sizeof answer);
    call.Length = sizeof(ChnExists);
    call.Result = pr_Ok;
}

ULONG ChannelStateOf(const Channel* channel) {
    if (!channel->Open) return CardProperty::ChnStateClosed;
    // TODO: the ASIO layer keeps no all-devices marker on the pairs it
    // opens, so ChnStateAsioAllDevices (3) is never told apart from ChnStateAsio.
    if (channel->AsioOwned) return CardProperty::ChnStateAsio;
    if (channel->WdmStream) return CardProperty::ChnStateWdm;
    return CardProperty::ChnStateOpen;
}

ULONG CurrentSourceOf(const Channel* channel) {
    const ClockDomain* domain =
        channel->Transport && channel->Transport->Domain ? channel->Transport->Domain : channel->Card->Domain;
    return domain && domain->Current ? domain->Current->Id : ClockAnySource;
}

void ChnGetStateSet(PropertyCall& call) {
    const Channel* pair = StereoPairOf(call.Card, call.Read<ChnAddress>());
    if (!pair) return;
    ChnState state{};
    state.State = ChannelStateOf(pair);
    state.Open = pair->Open;
    state.Prepared = pair->Prepared;
    state.Stopped = pair->Stopped;
    state.Samples = pair->SampleCounter;
    state.ClockSource = CurrentSourceOf(pair);
    // Words 0-2 (the address) stay as the caller's buffer holds them.
    constexpr size_t from = offsetof(ChnState, State);
    std::memcpy(call.Data + from, reinterpret_cast<const UCHAR*>(&state) + from, sizeof state - from);
    call.Length = sizeof(ChnState);
    call.Result = pr_Ok;
}

void SetPciCfg(PropertyCall& call) {
    CardObject* card = call.Card;
    TPciCfg config = call.Read<TPciCfg>();
    card->AcceptAnyRevId = config.AcceptAnyRevId;
    card->ForceFwUpload = config.ForceFwUpload;
    card->DmaLoopback = config.DmaLoopback;
    if (config.DmaLoopback)
        CardSetRegBits(card, DmaModeReg, DmaModeLoopback);
    else
        CardClearRegBits(card, DmaModeReg, DmaModeLoopback);
    ULONG blocks = config.DmaNumBlocks;
    if (!DmaReconfigure(card, &blocks)) return;
    config.DmaNumBlocks = blocks;  // as the card now runs
    if (TCardConfig* record = CardSettingsEntry(card->CardNumber)) record->PciCfg = config;
    call.Answer(pr_Ok);
}

void SetMemBlock(PropertyCall& call) {
    const MemBlock block = call.Read<MemBlock>();
    if (block.Count > MemBlockMaxWords || !WindowHolds(call.Card, block.Window, block.Offset, block.Count)) return;
    for (ULONG i = 0; i < block.Count; ++i)
        WRITE_REGISTER_ULONG(WindowWord(call.Card, block.Window, block.Offset + 4 * i), block.Values[i]);
    call.Answer(pr_Ok);
}

void SetReg(PropertyCall& call) {
    const RegAccess access = call.Read<RegAccess>();
    if (access.Space != 0) return;
    const RegisterShadow* shadow = ShadowAt(call.Card, access.Address);
    if (!shadow) return;
    CardWriteReg(call.Card, RegisterOf(call.Card, shadow), access.Value);
    call.Answer(pr_Ok);
}

void SetUnitWord(PropertyCall& call) {
    const UnitWord word = call.Read<UnitWord>();
    if (word.Index >= UnitWordCount || !call.Card->MidiOut[word.Index]) return;
    call.Card->MidiOut[word.Index]->Value = word.Value;
    call.Answer(pr_Ok);
}

void NotDone(PropertyCall&) {}
void Failed(PropertyCall& call) { call.Answer(pr_Failed); }

// The start holds the card's periodic timer; the upload gives the hold back
// when it ends (the job, refused data, or an abandoning start).
void UploadStart(PropertyCall& call) {
    FwUpldBlock block = call.Read<FwUpldBlock>();
    const LockedBlock data(block);
    if (!data.Data()) return call.Answer(pr_BufferNotLocked);
    block.Error = FwUpld_Start(call.Card, CardFlashType, CardFlashSlave, data.Data(), data.Length());
    if (block.Error == FwUpldErrNone) CardTimerHoldLocked(call.Card);
    call.Reply(block);
}

void UploadData(PropertyCall& call) {
    FwUpldBlock block = call.Read<FwUpldBlock>();
    const LockedBlock data(block);
    if (!data.Data()) return call.Answer(pr_BufferNotLocked);
    block.Error = FwUpld_Data(data.Data(), data.Length());
    call.Reply(block);
}

// Only the owner card's upload under way gets a job, and only one; otherwise
// the reply word says the stop came out of sequence and nothing changes.
void UploadStop(PropertyCall& call) {
    switch (FwUpld_Stop(call.Card)) {
    case FwUpldStopAnswer::Posted: return call.Reply(uint32_t(0));
    case FwUpldStopAnswer::OutOfSequence: return call.Reply(uint32_t(FwUpldErrSequence));
    case FwUpldStopAnswer::NotPosted: return call.Answer(pr_Failed);
    }
}

// The reloads end the card object's life: the caller's pointer is dropped
// with it.
void CardReloadSet(PropertyCall& call) {
    call.Answer(CardReload(call.Card));
    call.Card = nullptr;
}

void FpgaResetSet(PropertyCall& call) { call.Answer(hws_FpgaReset(call.Card)); }

void FpgaReInitSet(PropertyCall& call) {
    call.Answer(hws_FpgaReInit(call.Card));
    call.Card = nullptr;
}

void SpiDevRegSet(PropertyCall& call) {
    SpiDevRegRequest request = call.Read<SpiDevRegRequest>();
    // Only device 5 on its own bus select: any other select would send the
    // device's register commands to another chip (the flash among them).
    if (request.Device != SpiDeviceMadi || request.Bus != SpiSlaveMadi) return;
    if (request.Write == 1) {
        SpiDevWrite(call.Card, request.Device, request.Bus, request.Register & 0xFF, UCHAR(request.Value));
        return call.Answer(pr_Ok);
    }
    if (request.Write != 0 || call.Room < sizeof request) return;
    UCHAR value = 0;
    const ULONG read = SpiDevRead(call.Card, request.Device, request.Bus, request.Register & 0xFF, &value);
    request.Value = value;
    // Word 1 (Write) stays as the caller's buffer holds it.
    const uint32_t words[] = {request.Device, request.Bus, request.Register, request.Value};
    std::memcpy(call.Data, &words[0], sizeof(uint32_t));
    std::memcpy(call.Data + offsetof(SpiDevRegRequest, Bus), &words[1], 3 * sizeof(uint32_t));
    call.Length = sizeof request;
    call.Result = read ? pr_Ok : pr_Failed;
}

void CodecsReInit(PropertyCall& call) {
    if (!call.Card->StereoGroup) return;
    MixerDisable(call.Card->StereoGroup);
    MixerEnable(call.Card->StereoGroup);
    call.Answer(pr_Ok);
}

void SpiTransferSet(PropertyCall& call) {
    SpiTransferRequest request = call.Read<SpiTransferRequest>();
    if (!g_SpiClaimList || request.ReadBits > SpiMaxBits || request.WriteBits > SpiMaxBits) return;
    // The programming job's flash stages own the bus while they run.
    if (FwUpldJobRuns()) return;
    const OsMutexScope bus(call.Card->SerialBusMutex);
    SpiClaim* claim = nullptr;
    if (SpiOpen(call.Card, request.Bus, &claim) > 1 || !claim) return;  // a claim of someone else's stays
    // Words the transfer does not receive keep what the request carried.
    ULONG read_words[SpiDataBytes / sizeof(ULONG)];
    ULONG write_words[SpiDataBytes / sizeof(ULONG)];
    std::memcpy(read_words, request.ReadData, sizeof read_words);
    std::memcpy(write_words, request.WriteData, sizeof write_words);
    const SpiTransferRequest reply_copy = request;
    const ::SpiTransferRequest transfer{request.ReadBits, request.WriteBits, read_words, write_words};
    const ULONG result = SpiTransferFromUser(claim, &transfer);
    SpiClaimStatus(claim);
    if (result > 1) return;
    std::memcpy(call.Data, &reply_copy, sizeof reply_copy);
    std::memcpy(call.Data + offsetof(SpiTransferRequest, ReadData), read_words, sizeof read_words);
    call.Length = sizeof reply_copy;
    call.Result = pr_Ok;
}

void SpiReleaseSet(PropertyCall& call) {
    if (FwUpldJobRuns()) return;  // the job's flash stage holds the card's claim
    if (SpiClose(call.Card) <= 1) call.Answer(pr_Ok);
}

void PciCfgTouch(PropertyCall& call) {
    PDEVICE_OBJECT pdo = PdoOf(call.Card);
    if (!pdo) return;
    PciCfg_Touch(pdo);  // the reads are what counts, not their values
    call.Answer(pr_Ok);
}

void PciCfgApplyOverrides(PropertyCall& call) {
    PDEVICE_OBJECT pdo = PdoOf(call.Card);
    if (!pdo) return;
    PciCfg_ApplyRegistryOverrides(pdo);
    call.Answer(pr_Ok);
}

void RouteGetPair(PropertyCall& call) {
    PairRoutes routes = call.Read<PairRoutes>();
    const Channel* pair = MixerGetPair(call.Card, routes.Pair);
    if (!pair) return;
    for (ULONG side = 0; side < 2; ++side) {
        routes.Routes[2 * side] = pair->Routes[side].SourceType;
        routes.Routes[2 * side + 1] = pair->Routes[side].SourceChannel;
    }
    call.Reply(routes);
}

void RouteSetPair(PropertyCall& call) {
    const PairRoutes routes = call.Read<PairRoutes>();
    Channel* pair = MixerGetPair(call.Card, routes.Pair);
    if (!pair) return;
    const ULONG words[4] = {routes.Routes[0], routes.Routes[1], routes.Routes[2], routes.Routes[3]};
    call.Answer(ChannelSetRouting(pair, words));
}

void SetRoute(PropertyCall& call) {
    const RouteRequest request = call.Read<RouteRequest>();
    Channel* pair = OutputPairOf(call.Card, request.Channel);
    if (!pair) return;
    ULONG words[4] = {pair->Routes[0].SourceType, pair->Routes[0].SourceChannel, pair->Routes[1].SourceType,
                      pair->Routes[1].SourceChannel};
    const ULONG side = request.Channel & 1;
    words[2 * side] = request.SourceType;
    words[2 * side + 1] = request.SourceChannel;
    call.Answer(ChannelSetRouting(pair, words));
}

void SetOutVolume(PropertyCall& call) {
    const VolumeRequest request = call.Read<VolumeRequest>();
    Channel* pair = OutputPairOf(call.Card, request.Channel);
    if (!pair) return;
    ChannelSetOutputVolumeSide(pair, request.Channel & 1, request.Volume);
    call.Answer(pr_Ok);
}

void SetWcoVsync(PropertyCall& call) {
    if (!HasVideoSync(call.Card)) return call.Answer(pr_NoFeature);
    const bool on = call.Read<Switch>().On != 0;
    if (on)
        CardSetRegBits(call.Card, WcoVsyncReg, WcoVsyncOn);
    else
        CardClearRegBits(call.Card, WcoVsyncReg, WcoVsyncOn);
    call.Card->WcoVsync = on ? TBool32(WcoVsyncOn) : 0;
    call.Answer(pr_Ok);
}

void SetWcoVsyncFreq(PropertyCall& call) {
    if (!HasVideoSync(call.Card)) return call.Answer(pr_NoFeature);
    SetWcoVsyncFreq(call.Card, call.Read<Frequency>().Value);
    call.Answer(pr_Ok);
}

// Reply room beyond what the table of properties asks: every reply with
// data needs room for it (64, 65 and 67 answer 16, 16 and 4 bytes).
const PropertyRow SetRows[] = {
    {pid_Chn_Exists, sizeof(ChnExists), sizeof(ChnExists), ChnExistsSet, false},
    {pid_Chn_GetState, sizeof(ChnState), sizeof(ChnState), ChnGetStateSet, false},
    {pid_PciCfg, sizeof(TPciCfg), 0, SetPciCfg, false},
    {pid_Mem_Block, sizeof(MemBlock), 0, SetMemBlock, false},
    {pid_Reg, sizeof(RegAccess), 0, SetReg, false},
    {pid_Unit_Words, sizeof(UnitWord), 0, SetUnitWord, false},
    {pid_Reserved23, 0, 0, NotDone, true},
    {pid_Reserved25, 0, 0, NotDone, true},
    {pid_Reserved26, 0, 0, NotDone, true},
    {pid_FwUpld_Start, sizeof(FwUpldBlock), sizeof(FwUpldBlock), UploadStart, false},
    {pid_FwUpld_Data, sizeof(FwUpldBlock), sizeof(FwUpldBlock), UploadData, false},
    {pid_FwUpld_Stop, sizeof(uint32_t), sizeof(uint32_t), UploadStop, false},
    {pid_Card_Reload, 0, 0, CardReloadSet, false},
    {pid_SpiDev_Reg, sizeof(SpiDevRegRequest), 0, SpiDevRegSet, false},
    {pid_Codecs_ReInit, 0, 0, CodecsReInit, false},
    {pid_Spi_Transfer, sizeof(SpiTransferRequest), sizeof(SpiTransferRequest), SpiTransferSet, false},
    {pid_Spi_Release, 0, 0, SpiReleaseSet, false},
    {pid_PciCfg_Touch, 0, 0, PciCfgTouch, false},
    {pid_PciCfg_ApplyOverrides, 0, 0, PciCfgApplyOverrides, false},
    {pid_Route_GetPair, sizeof(PairRoutes), sizeof(PairRoutes), RouteGetPair, false},
    {pid_Route_SetPair, sizeof(PairRoutes), 0, RouteSetPair, false},
    {pid_Route, sizeof(RouteRequest), 0, SetRoute, false},
    {pid_OutVolume, sizeof(VolumeRequest), 0, SetOutVolume, false},
    {pid_Fpga_Reset, 0, 0, FpgaResetSet, false},
    {pid_Fpga_ReInit, 0, 0, FpgaReInitSet, false},
    {pid_WcoVsync, sizeof(Switch), 0, SetWcoVsync, false},
    {pid_WcoVsyncFreq, sizeof(Frequency), 0, SetWcoVsyncFreq, false},
    {pid_Reserved100, 0, 0, Failed, true},
};

template <size_t N>
const PropertyRow* FindRow(const PropertyRow (&rows)[N], LONG id) {
    for (const PropertyRow& row : rows)
        if (row.Id == id) return &row;
    return nullptr;
}

bool IsGetCode(ULONG code) { return code == IOCTL_CARD_GET_PROPERTY || code == IOCTL_CARD_GET_PROPERTY_UNLOCKED; }
bool IsSetCode(ULONG code) { return code == IOCTL_CARD_SET_PROPERTY || code == IOCTL_CARD_SET_PROPERTY_UNLOCKED; }

void WriteReplyHeader(PVOID output, LONG result, ULONG length) {
    const ReplyHeader header{result, LONG(length)};
    std::memcpy(output, &header, sizeof header);
}

}  // namespace

ULONG CardPropertyHandler(CardObject* card, ULONG code, PVOID input, ULONG input_length, PVOID output,
                          ULONG output_length, PULONG reply_length, PULONG handled) {
    if (reply_length) *reply_length = 0;
    if (output_length < ReplyBytes || !output) return 1;
    WriteReplyHeader(output, pr_NotDone, 0);
    if (input_length < RequestBytes || !input || !(IsGetCode(code) || IsSetCode(code))) return 0;

    RequestHeader request;
    std::memcpy(&request, input, sizeof request);
    const PropertyRow* row = IsGetCode(code) ? FindRow(GetRows, request.Id) : FindRow(SetRows, request.Id);
    if (!row) return 0;  // unknown in this branch: not handled, no reply bytes

    PropertyCall call{card,
                      static_cast<const UCHAR*>(input) + RequestBytes,
                      input_length - RequestBytes,
                      static_cast<PUCHAR>(output) + ReplyBytes,
                      output_length - ReplyBytes,
                      pr_NotDone,
                      0};
    if ((card || row->WithoutCard) && call.PayloadBytes >= row->Payload && call.Room >= row->Room) row->Routine(call);
    // call.Card may be gone now (properties 70 and 83).

    WriteReplyHeader(output, call.Result, call.Length);
    if (handled) *handled = 1;
    if (reply_length) *reply_length = call.Length + ReplyBytes;
    return 0;
}
