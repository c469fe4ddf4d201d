#pragma once
// TCardConfig: the per-card settings record. The control panel reads and
// writes it whole over the control device, so its layout is a wire format
// shared by the driver and the panel (little-endian, 1,228 bytes).
// Booleans are 32-bit words: 0 false, anything else true (the panel writes
// -1; the driver's registry reader stores 1). Enumerations are 32-bit and may
// hold values outside their list, which their consumers must bound.
#include <cstddef>
#include <cstdint>

#include "shared/product_info.h"

typedef int32_t TBool32;

enum TClockMode : int32_t { _cmNA, _cm192, _cm96, _cm48, _cm192max, _cm96max, _cm384, _cm384max };
enum TClockSwitchMode : int32_t { _csmNoAuto, _csmAutoRelaxed, _csmAutoStrict };
enum TStartStopMode : int32_t { _SyncBus, _Synchron, _Autonom };
enum TWcMode : int32_t { _wcmNA, _wcmSC64, _wcmSC128, _wcmSC256, _wcmWCx1, _wcmWCx2, _wcmWCx4, _wcmWCx8 };
enum TSampleFormat : int32_t { _sf_PCM, _sf_Float };
enum TMadiClockRecovery : int32_t { _mcr_NA, _mcr_INT, _mcr_EXT };

constexpr int kClockSourceCount = 6;   // Internal, Word/Super-Clock, MADI 1, MADI 2, SyncBus, TDM Bus
constexpr int kClkSrcCfgEntries = 16;  // entries 6 to 15 are unused
constexpr int kMadiPorts = 2;

struct TClkSrcCfg {
    TBool32 Synced;
};

struct TClkNodeCfg {
    int32_t idPrefCsrc;  // index into the six clock sources
    TClockSwitchMode ClockSwitchMode;
};

struct TCounterCfg {
    TStartStopMode StartStopMode;
};

struct TPciCfg {
    uint32_t DmaNumBlocks;
    TBool32 AcceptAnyRevId;
    TBool32 ForceFwUpload;
    TBool32 DmaLoopback;
    uint32_t DmaMaxChannels;
    uint32_t DmaNumChnPerSlice;
    uint32_t DmaNumBlocksAllocStep;
    uint32_t DmaNumBlocksMin;
    uint32_t DmaNumBlocksMax;
};
static_assert(sizeof(TPciCfg) == 36);
static_assert(offsetof(TPciCfg, DmaNumBlocks) == 0);
static_assert(offsetof(TPciCfg, AcceptAnyRevId) == 4);
static_assert(offsetof(TPciCfg, ForceFwUpload) == 8);
static_assert(offsetof(TPciCfg, DmaLoopback) == 12);
static_assert(offsetof(TPciCfg, DmaMaxChannels) == 16);
static_assert(offsetof(TPciCfg, DmaNumChnPerSlice) == 20);
static_assert(offsetof(TPciCfg, DmaNumBlocksAllocStep) == 24);
static_assert(offsetof(TPciCfg, DmaNumBlocksMin) == 28);
static_assert(offsetof(TPciCfg, DmaNumBlocksMax) == 32);

struct TMadiSenderCfg {
    uint32_t ChannelMode;  // 1: 56 channels, 2: 64 channels
    uint32_t FrameMode;    // 1: 48 kHz frame at doubled rates (legacy), 2: native frame
};

struct TMadiReceiverCfg {
    TMadiClockRecovery ClockRecovery;
};

struct TMadiCfg {
    TMadiReceiverCfg ReceiverCfg;
    TMadiSenderCfg SenderCfg[kMadiPorts];
};
static_assert(sizeof(TMadiCfg) == 20);

struct THwsConfig {
    TBool32 WcTerm;
    TWcMode WcMode;
    TSampleFormat Sampleformat;
    TMadiCfg MadiCfg;
    TBool32 WcoVsync;
    uint32_t WcoVsyncFreq;  // 6249 to 24999
};
static_assert(sizeof(THwsConfig) == 40);
static_assert(offsetof(THwsConfig, WcTerm) == 0);
static_assert(offsetof(THwsConfig, WcMode) == 4);
static_assert(offsetof(THwsConfig, Sampleformat) == 8);
static_assert(offsetof(THwsConfig, MadiCfg) == 12);
static_assert(offsetof(THwsConfig, MadiCfg.SenderCfg[0].ChannelMode) == 16);
static_assert(offsetof(THwsConfig, MadiCfg.SenderCfg[0].FrameMode) == 20);
static_assert(offsetof(THwsConfig, MadiCfg.SenderCfg[1].ChannelMode) == 24);
static_assert(offsetof(THwsConfig, MadiCfg.SenderCfg[1].FrameMode) == 28);
static_assert(offsetof(THwsConfig, WcoVsync) == 32);
static_assert(offsetof(THwsConfig, WcoVsyncFreq) == 36);

struct TMultiChnCfg {
    uint32_t First;  // first stereo pair of the multichannel WDM device
    uint32_t Count;  // its number of stereo pairs
};

struct TSampleFormatCfg {
    uint32_t Resolution;  // bits
    uint32_t Rate;        // Hz
};

struct TCardStates {
    int32_t IntCount;  // carried unchanged
};

struct TCardConfig {
    PRODUCT_INFO ProductInfo;  // set by the driver at every initialisation, never from the registry
    TBool32 IgnoreHwErrors;
    TBool32 SyncBusMaster;
    uint32_t SyncBusClock;
    TBool32 AllowRateConflict;
    TBool32 MsgDevConflict;
    TClockMode ClockMode;
    uint32_t RestrictedRateMin;
    uint32_t RestrictedRateMax;
    uint32_t DefaultRate;
    TBool32 KeepLastRate;
    TClkSrcCfg ClkSrcCfg[kClkSrcCfgEntries];
    TClkNodeCfg ClkNodeCfg[1];
    TCounterCfg CounterCfg[1];
    TPciCfg PciCfg;
    uint32_t SpiClkDiv;
    TCardStates States;
    uint32_t MaxWdmDevs;
    TMultiChnCfg MultiChnCfg[1];
    uint32_t PCIeBufSize;  // 0 leaves the card's setting, 1 to 3 are written to the card
    TSampleFormatCfg DefaultSampleFormat;
    union {
        uint8_t SpaceForAll[1024];  // room for hardware options
        THwsConfig hdwOpt;
    };
};
static_assert(sizeof(TCardConfig) == 1228);
static_assert(offsetof(TCardConfig, ProductInfo) == 0);
static_assert(offsetof(TCardConfig, IgnoreHwErrors) == 20);
static_assert(offsetof(TCardConfig, SyncBusMaster) == 24);
static_assert(offsetof(TCardConfig, SyncBusClock) == 28);
static_assert(offsetof(TCardConfig, AllowRateConflict) == 32);
static_assert(offsetof(TCardConfig, MsgDevConflict) == 36);
static_assert(offsetof(TCardConfig, ClockMode) == 40);
static_assert(offsetof(TCardConfig, RestrictedRateMin) == 44);
static_assert(offsetof(TCardConfig, RestrictedRateMax) == 48);
static_assert(offsetof(TCardConfig, DefaultRate) == 52);
static_assert(offsetof(TCardConfig, KeepLastRate) == 56);
static_assert(offsetof(TCardConfig, ClkSrcCfg) == 60);
static_assert(offsetof(TCardConfig, ClkNodeCfg[0].idPrefCsrc) == 124);
static_assert(offsetof(TCardConfig, ClkNodeCfg[0].ClockSwitchMode) == 128);
static_assert(offsetof(TCardConfig, CounterCfg[0].StartStopMode) == 132);
static_assert(offsetof(TCardConfig, PciCfg) == 136);
static_assert(offsetof(TCardConfig, SpiClkDiv) == 172);
static_assert(offsetof(TCardConfig, States.IntCount) == 176);
static_assert(offsetof(TCardConfig, MaxWdmDevs) == 180);
static_assert(offsetof(TCardConfig, MultiChnCfg[0].First) == 184);
static_assert(offsetof(TCardConfig, MultiChnCfg[0].Count) == 188);
static_assert(offsetof(TCardConfig, PCIeBufSize) == 192);
static_assert(offsetof(TCardConfig, DefaultSampleFormat.Resolution) == 196);
static_assert(offsetof(TCardConfig, DefaultSampleFormat.Rate) == 200);
static_assert(offsetof(TCardConfig, SpaceForAll) == 204);
static_assert(offsetof(TCardConfig, hdwOpt) == 204);
