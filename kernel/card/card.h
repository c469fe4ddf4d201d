#pragma once
// The card object: the card core's picture of one card, made per started
// card by InitOsIndependent and released by ReleaseOsIndependent. Every part
// of the card core keeps its state of the card in one record of its own
// below; pointers are tested before use, so a partly built object can always
// be released.
#include "card/card_clock.h"
#include "card/card_dma.h"
#include "card/card_irq.h"
#include "card/card_regs.h"
#include "shared/card_config.h"
#include "wdm.h"

struct CardInstance;
struct ClockSource;
struct ClockDomain;
struct DmaTransport;
struct StreamGroup;
struct Worker;
struct MixerWordTable;
struct MidiPort;
struct IoctlHandlerEntry;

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
constexpr ULONG MidiPortsPerDirection = 4;
constexpr ULONG CardHandlerEntries = 4;

// A clock source's measurement: start a measurement, then read its result.
struct ClockMeasureRoutines {
    void (*Start)(CardObject* card, ClockSource* source);
    ULONG (*Read)(CardObject* card, ClockSource* source);
};

struct CardObject {
    ULONG Kind;  // KindCard
    ULONG CardNumber;
    CardObject* Self;
    ULONG CardNumber2;
    ULONG Initialised;  // set as the last step of building the card object
    ULONG Started;      // set when the card started
    ULONG DmaAdapterFlag;
    ULONG DmaConfigured;
    LONG InitCode;      // the last CardInitCode
    ULONG OpenStreams;  // streams and MIDI ports open on the card
    CardObject* Prev;
    CardObject* Next;

    CardClock Clock;  // the clock part's copies of the settings and rates

    RegisterShadow Registers[CardRegisterCount];
    ULONG MemoryCount;  // mapped memory ranges, 1 or 2
    PUCHAR MemoryBase[2];

    CardDma Dma;  // DMA geometry and engine state
    CardIrq Irq;  // interrupt bookkeeping

    ULONG FirstEnableReg[2];  // first channel-enable register of input (12) and output (8) pairs

    volatile LONG CarriedChanges;  // how often a clock mode changed the pairs the card carries

    // Settings copies taken by CardSettings_Apply.
    TBool32 IgnoreHwErrors;
    TBool32 AcceptAnyRevId;
    TBool32 ForceFwUpload;
    TBool32 DmaLoopback;
    ULONG DmaMaxChannels;
    ULONG SpiClkDiv;
    ULONG WdmDeviceCount;  // effective number of stereo WDM devices
    ULONG WdmResolution;   // default WDM sample resolution, bits
    ULONG WdmRate;         // default WDM sample rate, Hz
    TBool32 WcoVsync;      // word-clock output follows the video sync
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
    ULONG InterruptVector;
    ULONG MonoBase;         // mono channels of all cards before this one
    ULONG StereoBase;       // stereo devices of all cards before this one
    ULONG StereoTotals[2];  // stereo devices of this card per direction

    Worker* CardWorker;
    CardSpinCell* CardLock;  // own block, tag "ILCX"
    IoctlHandlerEntry* Handlers[CardHandlerEntries];

    CardInstance* Instance;

    MidiPort* MidiIn[MidiPortsPerDirection];
    MidiPort* MidiOut[MidiPortsPerDirection];
    ULONG MidiInCount, MidiOutCount;

    PKMUTEX SerialBusMutex;
    PKMUTEX ClockMutex;

    ClockMeasureRoutines Measure[kClockSourceCount];

    MixerWordTable* Mixer;
    PULONG MixerWindow;  // byte 0x8800 of the first window

    // FPGA reset (pci_config.h): pending from the reset to the re-init,
    // which waits until ReInitNotBefore (system time); the configuration
    // registers the reload clears are saved in between.
    ULONG ResetPending;
    LONGLONG ReInitNotBefore;
    struct PciSavedConfig* SavedPciConfig;
};
