// The card object's life cycle.
#include "card/card_life.h"

#include "card/pci_config.h"
#include "channel/card_layout.h"
#include "channel/channel.h"
#include "channel/stream.h"
#include "clock/clock.h"
#include "clock/clock_math.h"
#include "clock/clock_rate.h"
#include "dma/dma.h"
#include "flash/fw_upload.h"
#include "midi/midi.h"
#include "mixer/mixer.h"
#include "nt/driver/card_instance.h"
#include "nt/driver/worker.h"
#include "os/os.h"
#include "property/ioctl_table.h"
#include "property/property.h"
#include "settings/settings.h"
#include "shared/card_init_code.h"

// Goes up as the last step but one of InitOsIndependent, and down in ReleaseOsIndependent only for
// a card whose Initialised flag is set, so a card that failed halfway never unbalances it.
volatile LONG g_CardObjectCount = 0;
const WCHAR* const DeviceGroupName = u"Nixora K4 Single/Multicard";

namespace {

// Control codes of the card-property requests the card core answers.
constexpr ULONG PropertyCodes[CardHandlerEntries] = {0xC211E04A, 0xC211E04E, 0xC211E062, 0xC211E066};

// The interrupt check: the start marker and the first completed half of the
// ring are the two interrupts it counts. It waits 500 ms, or for a ring
// whose halves take longer, two whole rings at the rate it runs at, so that
// a valid ring size at a low rate still passes.
constexpr ULONG InterruptCheckMinimumMs = 500;
constexpr LONG InterruptCheckInterrupts = 2;

// Takes the source's current rate, or its minimum rate when none is set, and rounds two ring times
// up to whole milliseconds. With 1024 blocks at 44100 Hz a ring is 16384 samples, two rings take
// 743.04 ms, and the wait is 744. With 512 blocks the result is 372, so the 500 ms minimum
// applies. The product is formed in 64 bits, so a large ring cannot overflow it.
ULONG InterruptCheckWaitMs(const CardObject* card, const ClockSource* source) {
    ULONG rate = source ? source->CurrentRate : 0;
    if (rate == 0 && source) rate = source->MinRate;
    if (rate == 0) return InterruptCheckMinimumMs;
    const ULONGLONG ring_samples = ULONGLONG(card->Dma.BlockCount) * DmaSamplesPerBlock;
    const ULONGLONG two_rings_ms = (2 * ring_samples * 1000 + rate - 1) / rate;
    return two_rings_ms > InterruptCheckMinimumMs ? ULONG(two_rings_ms) : InterruptCheckMinimumMs;
}

}  // namespace

void InitStaticTables() { InitClockSourceTable(); }

// Answers 1 only when the MIDI ports, the mixer table and both mutexes exist. Nothing is undone on
// failure: whatever was made stays in the card for ReleaseOsIndependent. It also resets the DMA
// channel count to 256, so a lower limit has to be applied after this call.
ULONG CardInitMidiAndMixer(CardObject* card, CardInstance* instance) {
    UNREFERENCED_PARAMETER(instance);
    card->SerialBusMutex = OsMutexCreate();
    card->ClockMutex = OsMutexCreate();
    card->Dma.ChannelCount = DmaDefaultChannelCount;
    card->FirstEnableReg[0] = InputEnableReg0;
    card->FirstEnableReg[1] = OutputEnableReg0;
    card->MixerWindow =
        card->MemoryBase[0] ? reinterpret_cast<PULONG>(card->MemoryBase[0] + MixerWindowOffset) : nullptr;
    // The 64-entry table is chosen only when every bit of the mask is set in HwFlags; a card
    // without product info, or with just some of the bits, gets 256.
    bool small_table = card->ProductInfo && (card->ProductInfo->HwFlags & HwFlagMixer64Mask) == HwFlagMixer64Mask;
    MixerTableCreate(card, small_table ? 64 : 256);
    if (!MidiCreatePorts(card)) return 0;
    return card->Mixer && card->SerialBusMutex && card->ClockMutex ? 1 : 0;
}

// Builds the card in dependency order: settings, lock and worker first, then register access, then
// the DMA adapter and clock objects, and finally the transport and channels that are created from
// them. Each failure returns at once without cleaning up, so the caller has to pass the slot to
// ReleaseOsIndependent after a 0 as well.
ULONG InitOsIndependent(CardObject** slot, CardObject* previous, CardObject* next, ULONG card_number,
                        const CardResources* resources, CardInstance* instance) {
    PAGED_CODE();
    if (!slot || !resources || card_number >= MaxCards) return 0;

    auto card = static_cast<CardObject*>(OsAllocZeroed(sizeof(CardObject)));
    *slot = card;
    if (!card) return 0;
    card->Kind = KindCard;
    card->CardNumber = card_number;
    card->Self = card;
    card->CardNumber2 = card_number;
    card->Instance = instance;
    card->ProductInfo = resources->ProductInfo;

    TCardConfig* config = CardSettingsBuild(card, resources->ProductInfo);
    if (!config) return 0;

    // Allocated from nonpaged pool because the cell is used at DISPATCH_LEVEL, where a page fault
    // cannot be served.
    card->CardLock =
        static_cast<CardSpinCell*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(CardSpinCell), TagCardLock));
    if (!card->CardLock) return 0;
    RtlZeroMemory(card->CardLock, sizeof(CardSpinCell));
    if (!NT_SUCCESS(WorkerCreate(&card->CardWorker))) return 0;

    for (ULONG i = 0; i < CardHandlerEntries; ++i) {
        card->Handlers[i] = IoctlRegisterHandler(PropertyCodes[i], CardPropertyHandler);
        if (!card->Handlers[i]) return 0;
    }

    card->InterruptVector = resources->InterruptVector;
    card->MemoryCount = resources->MemoryCount;
    for (ULONG i = 0; i < 2; ++i) card->MemoryBase[i] = i < resources->MemoryCount ? resources->MemoryBase[i] : nullptr;
    // Has to come before the first register access. Until the shadows have addresses, reads answer
    // all ones and writes reach only the shadow.
    CardInitRegisters(card, card->MemoryBase[0]);

    // A card without a mapped first window yields 0xFFFFFFFF here, and that value is then stored
    // as the build number in both copies of the product info.
    ULONG build = CardReadReg(card, FpgaBuildReg);
    if (card->ProductInfo) card->ProductInfo->BID = build;
    config->ProductInfo.BID = build;

    if (!CardInitMidiAndMixer(card, instance)) return 0;

    // Must follow CardInitMidiAndMixer, which sets the count to 256, and precede the adapter and
    // channel creation below. A DmaMaxChannels of 100 gives 64 channels.
    card->Dma.ChannelCount = DmaChannelCountUnder(config->PciCfg.DmaMaxChannels);

    // Numbers this card's channels on from the previous card's. If that one starts at 0 with 256
    // channels, this card gets MonoBase 256 and StereoBase 128.
    if (previous) {
        card->MonoBase = previous->MonoBase + previous->Dma.ChannelCount;
        card->StereoBase = card->MonoBase / 2;
    }

    if (!DmaAdapterCreate(card)) return 0;
    if (!ClockSourcesCreate(card)) return 0;
    card->Domain = ClockDomainCreate(card);
    if (!card->Domain) return 0;
    card->Transport = TransportCreate(card, card->Domain);
    if (!card->Transport) return 0;
    card->StereoGroup = StereoGroupCreate(card);
    if (!card->StereoGroup) return 0;
    if (!ChannelsCreate(card, card->StereoGroup)) return 0;

    CardLayoutMultichannel(card, config);
    CardSettings_Apply(card, config);

    // The neighbours are linked only after the last step that can fail, so they never point at a
    // partly built card.
    card->Prev = previous;
    card->Next = next;
    if (previous) previous->Next = card;
    if (next) next->Prev = card;
    InterlockedIncrement(&g_CardObjectCount);
    card->Initialised = 1;
    return 1;
}

// Also takes a card whose construction stopped halfway, so members may still be null here. The
// order matters: the worker ends while the objects freed further down still exist, the DMA blocks
// go before their adapter, and the spin cell goes near the end, after the calls that receive the
// card.
void ReleaseOsIndependent(CardObject** slot) {
    PAGED_CODE();
    if (!slot || !*slot) return;
    CardObject* card = *slot;

    WorkerDestroy(&card->CardWorker);
    FwUpldCardGone(card);
    // Settings are saved only for a card marked as started, so one that failed earlier does not
    // write its state back.
    if (card->Started) CardSettings_Save(card, CardSettingsEntry(card->CardNumber));
    DmaFreeCardBlocks(card);
    DmaAdapterRelease(card);
    // The multichannel group only refers to pairs of the stereo group, which
    // owns them: it goes first.
    StreamGroupRelease(&card->MultiGroup);
    StreamGroupRelease(&card->StereoGroup);
    MidiReleasePorts(card);

    MixerTableFree(card);
    OsMutexFree(&card->SerialBusMutex);
    OsMutexFree(&card->ClockMutex);
    ClockObjectsRelease(card);
    TransportRelease(&card->Transport);
    PciCfgFreeSaved(card);
    for (ULONG i = 0; i < CardHandlerEntries; ++i) IoctlUnregisterHandler(&card->Handlers[i]);

    // A neighbour is changed only if it still points at this card, which leaves the list alone
    // when the card was never linked.
    if (card->Prev && card->Prev->Next == card) card->Prev->Next = card->Next;
    if (card->Next && card->Next->Prev == card) card->Next->Prev = card->Prev;
    if (card->CardLock) ExFreePoolWithTag(card->CardLock, TagCardLock);
    if (card->Initialised) InterlockedDecrement(&g_CardObjectCount);
    OsFreePtr(slot);
}

// Brings the hardware to a defined state: DMA configuration, the internal clock at 44100 Hz, bus
// start-up, the stored rate settings, then the mixer. A card already marked Started returns ic_Ok
// untouched; this function reads that flag but does not set it.
LONG StartCard(CardObject* card) {
    PAGED_CODE();
    if (!card) return ic_InternalPointer;
    if (card->Started) return ic_Ok;
    TCardConfig* config = CardSettingsEntry(card->CardNumber);
    if (!config) return ic_InternalPointer;

    // DmaConfigured stays set once a configuration has succeeded, so a later call whose
    // DmaApplyConfig does not answer above 0 still goes on with the earlier one.
    if (DmaApplyConfig(card, &config->PciCfg) > 0) card->DmaConfigured = 1;
    if (!card->DmaConfigured) return ic_PciBusErrors;

    if (card->StereoGroup) card->StereoGroup->Active = 1;
    // Hardware clock mode _cm48 (code 3) until the settings choose one.
    CardWriteReg(card, ClockModeReg, (CardShadowValue(card, ClockModeReg) & ~ClockModeCodeMask) | ModeCodeOf(_cm48));

    ClockSource* internal = card->ClockSources[ClockInternal];
    if (internal && card->Domain) {
        ClockSetRate(internal, 44100);
        ClockDomainWriteSource(card->Domain, internal);
        ClockDomainProgramRate(card->Domain, 44100);
    }

    const ULONG stable = ClockWaitStable(card);
    CardApplyRateSettings(card, config);
    // The bus start-up answers 1 or 0, not a CardInitCode: on-board devices
    // that never reported ready fail the start.
    if (stable != 1) return ic_PciBusErrors;

    if (card->StereoGroup && card->StereoGroup->MixerStart) card->StereoGroup->MixerStart(card->StereoGroup);
    return ic_Ok;
}

// Reprograms the card from its shadows and settings without starting the DMA engine. The ready bit
// is off and the set-up bit on for the whole sequence, and they swap back only at the end. The
// result of ClockWaitStable is not passed on: the answer is 1 for any non-null card.
ULONG CardRefreshHardware(CardObject* card) {
    if (!card) return 0;
    CardClearRegBits(card, CardCtrlReg, CardCtrlRunning);
    CardSetRegBits(card, CardCtrlReg, CardCtrlStarting);
    DmaMarkSecondWindow(card);

    CardSetRegBits(card, DmaModeReg, DmaModeConfigured);
    DmaWriteBlockAddresses(card);
    if (card->DmaLoopback)
        CardSetRegBits(card, DmaModeReg, DmaModeLoopback);
    else
        CardClearRegBits(card, DmaModeReg, DmaModeLoopback);

    ClockEvaluateSources(card);
    CardApplySyncBus(card);
    if (card->Clock.SyncBusMaster)
        CardSetRegBits(card, SyncBusReg, SyncBusMasterBit);
    else
        CardClearRegBits(card, SyncBusReg, SyncBusMasterBit);
    TCardConfig* config = CardSettingsEntry(card->CardNumber);
    if (config) TransportSetStartStopMode(card, config->CounterCfg[0].StartStopMode);

    ClockRefreshRates(card);
    ClockWaitStable(card);
    if (card->StereoGroup && card->StereoGroup->MixerRefresh) card->StereoGroup->MixerRefresh(card->StereoGroup);
    MixerTableWriteAll(card);
    ClockResetLockStates(card);

    CardClearRegBits(card, CardCtrlReg, CardCtrlStarting);
    CardSetRegBits(card, CardCtrlReg, CardCtrlRunning);
    return 1;
}

// Counterpart of CardPowerDown. The engine is restarted only when starts are still outstanding in
// DmaRunCount, and the enable registers are restored before it runs.
ULONG CardPowerUp(CardObject* card) {
    if (!card) return 0;
    CardRefreshHardware(card);
    if (card->Dma.DmaRunCount < 1) return 1;
    // At 256 channels this is 256 / 2 / 32 = 4 registers per direction, at 128 channels 2.
    const ULONG per_direction = EnableRegsInUse(card->Dma.ChannelCount);
    for (ULONG direction = 0; direction < 2; ++direction)
        for (ULONG i = 0; i < per_direction; ++i) {
            ULONG reg = card->FirstEnableReg[direction] + i;
            CardWriteReg(card, reg, CardShadowValue(card, reg));
        }
    DmaWaitReady(card);
    DmaEngineStart(card);
    return 1;
}

// Silences the channels first, then stops the engine. Interrupts are turned off, and the
// first-interrupt mark cleared, only when DmaEngineStop answers nonzero.
void CardPowerDown(CardObject* card) {
    if (!card) return;
    const ULONG per_direction = EnableRegsInUse(card->Dma.ChannelCount);
    for (ULONG direction = 0; direction < 2; ++direction)
        for (ULONG i = 0; i < per_direction; ++i) {
            ULONG reg = card->FirstEnableReg[direction] + i;
            // The shadow keeps the enable bits for the power-up.
            if (card->Registers[reg].Address) WRITE_REGISTER_ULONG(card->Registers[reg].Address, 0);
        }
    if (DmaEngineStop(card)) {
        if (CardShadowValue(card, DmaControlReg) & DmaControlIrqEnable)
            CardClearRegBits(card, DmaControlReg, DmaControlIrqEnable);
        card->Dma.FirstInterrupt = 0;
    }
}

// Runs the engine briefly on the internal clock and compares the accepted-interrupt count before
// and after. During a power-up (ResumeHold) nothing is tested and ic_Ok is returned.
LONG CardCheckInterrupt(CardObject* card) {
    if (!card) return ic_InternalPointer;
    LONG before = card->Irq.InterruptCount;
    if (card->Dma.ResumeHold) return ic_Ok;

    ClockSource* selected = card->Domain ? ClockDomainGetSource(card->Domain) : nullptr;
    if (!selected || selected->Id != ClockInternal) ClockDomainSelect(card->Domain, card->ClockSources[ClockInternal]);

    // Shared by the failed start and the normal end, so the run leaves interrupts disabled and the
    // marker cleared either way.
    auto stop_interrupts = [card] {
        DmaEngineStop(card);
        CardClearRegBits(card, DmaControlReg, DmaControlIrqEnable);
        card->Dma.FirstInterrupt = 0;
    };
    if (DmaEngineStart(card) != 1) {
        stop_interrupts();
        return ic_DmaNotReady;
    }
    OsDelayMs(InterruptCheckWaitMs(card, card->ClockSources[ClockInternal]));
    stop_interrupts();
    if (card->Transport) card->Transport->LastPassPosition = 0;
    if (card->Domain) ClockDomainSelect(card->Domain, card->Domain->Current);
    // A count that went from 10 to 12 passes; 11 means the marker or the completed half was missed
    // and gives ic_IrqLost.
    return card->Irq.InterruptCount - before >= InterruptCheckInterrupts ? ic_Ok : ic_IrqLost;
}
