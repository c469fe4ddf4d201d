#pragma once
// The card object: the card core's picture of one card.
// TODO: the card object is completed with its life cycle (register shadows,
// DMA geometry, interrupt bookkeeping, worker, locks, MIDI ports, mixer word
// table); this holds the parts the settings record and the registry layer
// use so far.
#include "shared/card_config.h"
#include "wdm.h"

struct CardInstance;
struct ClockSource;
struct ClockDomain;
struct DmaTransport;
struct StreamGroup;

// Every card-core object begins with its kind code.
enum CardObjectKind : ULONG {
    KindCard = 0,
    KindStereoGroup = 1,
    KindMultichannelGroup = 2,
    KindChannel = 3,
    KindClockSource = 8,
    KindDmaTransport = 9,
    KindClockDomain = 10,
};

constexpr ULONG MaxCards = 8;

struct CardObject {
    ULONG Kind;  // KindCard
    ULONG CardNumber;
    CardObject* Self;
    ULONG CardNumber2;
    ULONG Initialised;   // set as the last step of building the card object
    ULONG Started;       // set when the card started
    ULONG DmaAdapterFlag;
    ULONG DmaConfigured;
    LONG InitCode;       // the last CardInitCode
    ULONG OpenStreams;   // streams and MIDI ports open on the card
    CardObject* Prev;
    CardObject* Next;

    // Settings copies taken by CardSettings_Apply.
    TBool32 IgnoreHwErrors;
    TBool32 AcceptAnyRevId;
    TBool32 ForceFwUpload;
    TBool32 DmaLoopback;
    ULONG DmaMaxChannels;
    ULONG SpiClkDiv;
    ULONG WdmDeviceCount;   // effective number of stereo WDM devices
    ULONG WdmResolution;    // default WDM sample resolution, bits
    ULONG WdmRate;          // default WDM sample rate, Hz
    TBool32 WcoVsync;       // word-clock output follows the video sync
    ULONG WcoVsyncFreq;
    ULONG PCIeBufSize;
    TMadiCfg MadiCfg;

    ClockSource* ClockSources[kClockSourceCount];
    ULONG ClockSourceCount;
    ClockDomain* Domain;
    DmaTransport* Transport;
    StreamGroup* StereoGroup;
    StreamGroup* MultiGroup;  // null until the multichannel device is laid out

    PRODUCT_INFO* ProductInfo;  // in the instance's InitStatus
    CardInstance* Instance;
};
