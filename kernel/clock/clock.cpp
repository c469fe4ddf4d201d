// Carrying the clock part of a settings record into the card, and the clock
// mode's consequences: the sources' limits and the channel pairs a hardware
// mode carries.
#include "clock/clock.h"

#include "channel/stream.h"
#include "clock/clock_math.h"
#include "clock/clock_rate.h"
#include "nt/asio/asio_clock.h"
#include "os/os.h"
#include "settings/registry.h"

namespace {

// The card's clock mutex for the scope (a kernel mutex: recursive for its
// owner, so an apply may run inside another).
class ClockMutexScope {
public:
    explicit ClockMutexScope(CardObject* card) : mutex_(card->ClockMutex) {
        if (mutex_) OsMutexWait(mutex_);
    }
    ~ClockMutexScope() {
        if (mutex_) KeReleaseMutex(mutex_, FALSE);
    }
    ClockMutexScope(const ClockMutexScope&) = delete;
    ClockMutexScope& operator=(const ClockMutexScope&) = delete;

private:
    PKMUTEX mutex_;
};

// A source id from the settings record; an id outside the six acts as the
// default (0, Internal). The record comes from the registry or the control
// panel, so the value is never trusted.
ULONG BoundedSourceId(int64_t id) { return id >= 0 && id < kClockSourceCount ? ULONG(id) : ClockInternal; }

}  // namespace

void ClockEvaluateSources(CardObject* card) {
    if (!card) return;
    const CardClock& clock = card->Clock;
    const ClockModeLimits limits = LimitsOfClockMode(clock.ClockMode);
    for (ClockSource* source : card->ClockSources) {
        if (!source) continue;
        ClockRateLimits range = {source->MinRate, source->MaxRate};
        if (source->Id == ClockMadi1 || source->Id == ClockMadi2)
            range = limits.madi;
        else if (limits.known)
            range = source->Id == ClockInternal ? limits.internal : limits.external;
        if (source->Id == ClockInternal)
            range = NarrowInternalLimits(range, clock.RestrictedRateMin, clock.RestrictedRateMax);
        source->MinRate = range.Min;
        source->MaxRate = range.Max;
        source->DefaultRate = ClockInitialDefaultRate;
    }

    ClockSource* current = card->Domain ? card->Domain->Current : nullptr;
    const ULONG rate = ClockGetRate(current);
    card->Clock.LastEvaluation = ClockReportStatus(card, clock.ClockMode, rate);
    if (!card->Clock.LastEvaluation || !rate || !current) return;
    if (rate >= current->MinRate && rate <= current->MaxRate) {
        ClockDomainProgramRate(card->Domain, rate);
        return;
    }
    const ULONG fallback = current->DefaultRate >= current->MinRate && current->DefaultRate <= current->MaxRate
                               ? current->DefaultRate
                               : current->MaxRate;
    ClockSetRate(current, fallback);
    ClockDomainProgramRate(card->Domain, fallback);
}

void SendClockStatusEvent(CardObject* card, TClockMode mode) {
    if (!card) return;
    // Allowed masks of the four enable registers of a direction, lowest
    // first: the faster the frames, the fewer pairs a MADI link carries.
    ULONG masks[EnableRegsPerDirection] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
    switch (mode) {
    case _cm192:  // 16 pairs
        masks[1] = masks[2] = masks[3] = 0;
        break;
    case _cm96:  // 32 pairs
        masks[2] = masks[3] = 0;
        break;
    case _cm384:  // 8 pairs
        masks[1] = masks[2] = masks[3] = 0;
        masks[0] >>= 16;
        break;
    default:  // _cm48: all 64 pairs
        break;
    }
    const ULONG used = EnableRegsInUse(card->Dma.ChannelCount);
    for (ULONG direction = 0; direction < 2; ++direction) {
        for (ULONG i = 0; i < EnableRegsPerDirection && i < used; ++i) {
            const ULONG reg = card->FirstEnableReg[direction] + i;
            if (reg >= CardRegisterCount) continue;
            card->Registers[reg].Mask = masks[i];
            CardWriteMasked(card, reg, card->Registers[reg].Requested);
        }
    }
    InterlockedIncrement(&card->CarriedChanges);  // after the masks: a reader that sees it sees them
    // The pairs carried make the ASIO channel states: watched tables follow.
    ClockSource* current = card->Domain ? card->Domain->Current : nullptr;
    if (current) RefreshChannelStates(current, ClockChangeLock, current->LockState);
    SendCustomNotification(card->Instance, dnk_ClockModeChanged, ULONG(mode));
}

void TransportSetStartStopMode(CardObject* card, TStartStopMode mode) {
    if (!card) return;
    if (card->Transport) card->Transport->StartStopMode = mode;
    if (mode == _SyncBus)
        CardSetRegBits(card, SyncBusReg, SyncBusStartBit);
    else
        CardClearRegBits(card, SyncBusReg, SyncBusStartBit);
}

void CardApplyClockSettings(CardObject* card, const TCardConfig* config) {
    PAGED_CODE();
    if (!card || !config || !card->DmaConfigured) return;
    ClockMutexScope lock(card);
    CardClock& clock = card->Clock;

    clock.SyncBusClock = BoundedSourceId(config->SyncBusClock);
    clock.SyncBusMaster = config->SyncBusMaster;
    for (ULONG id = 0; id < ULONG(kClockSourceCount); ++id) {
        ClockSource* source = card->ClockSources[id];
        if (!source) continue;
        const TBool32 synced = config->ClkSrcCfg[id].Synced;
        source->Changed = (synced != 0) != (source->Synced != 0) ? 1 : 0;
        source->Synced = synced;
    }
    // The record holds what the registry or the panel gave, unchecked: a
    // mode outside the list runs as the widest, and the default rate moves
    // into the internal oscillator's range, so the card always has a clock.
    clock.ClockMode = UsableClockMode(config->ClockMode);
    clock.RestrictedRateMin = config->RestrictedRateMin;
    clock.RestrictedRateMax = config->RestrictedRateMax;
    clock.DefaultRate = RateWithin(
        InternalRateLimits(clock.ClockMode, clock.RestrictedRateMin, clock.RestrictedRateMax), config->DefaultRate);
    clock.KeepLastRate = config->KeepLastRate;
    clock.AllowRateConflict = config->AllowRateConflict;

    ClockEvaluateSources(card);
    CardApplySyncBus(card);
    if (clock.SyncBusMaster)
        CardSetRegBits(card, SyncBusReg, SyncBusMasterBit);
    else
        CardClearRegBits(card, SyncBusReg, SyncBusMasterBit);

    ClockDomain* domain = card->Domain;
    if (!domain) return;
    const TClockSwitchMode mode = config->ClkNodeCfg[0].ClockSwitchMode;
    if (mode != domain->SwitchMode || mode == _csmNoAuto) {
        domain->SwitchMode = mode;
        ClockDomainSetPreferred(domain, BoundedSourceId(config->ClkNodeCfg[0].idPrefCsrc), true);
    }
    // A sync-bus master drives the bus; it cannot follow it.
    if (clock.SyncBusMaster && domain->Current && domain->Current->Id == ClockSyncBus)
        ClockDomainSetPreferred(domain, ClockInternal, false);
}

void CardApplyRateSettings(CardObject* card, const TCardConfig* config) {
    PAGED_CODE();
    if (!card || !config || !card->DmaConfigured) return;
    ClockMutexScope lock(card);
    CardApplyClockSettings(card, config);

    ClockSource* source =
        card->Domain && card->Domain->Current ? card->Domain->Current : card->ClockSources[ClockInternal];
    if (source && source->FollowsDefault && (!card->Started || (!card->Clock.KeepLastRate && source->Users == 0)))
        ClockSetRate(source, card->Clock.DefaultRate);
    // The internal oscillator is what the card falls back to, and what the
    // start's interrupt check runs on, while a preferred source is not
    // locked: it always has a rate.
    ClockSource* internal = card->ClockSources[ClockInternal];
    if (internal && internal != source && internal->CurrentRate == 0) ClockSetRate(internal, card->Clock.DefaultRate);

    TransportSetStartStopMode(card, config->CounterCfg[0].StartStopMode);

    if (card->ProductInfo && (card->ProductInfo->HwFlags & HwFlagVideoSyncWco)) {
        if (card->WcoVsync)
            CardSetRegBits(card, WcoVsyncReg, WcoVsyncOn);
        else
            CardClearRegBits(card, WcoVsyncReg, WcoVsyncOn);
        SetWcoVsyncFreq(card, card->WcoVsyncFreq);
    }
    // Codes 1 to 3 are buffer sizes; 0, and anything else, leaves the card's own.
    if (card->MemoryCount == 1 && card->PCIeBufSize >= 1 && card->PCIeBufSize <= PcieBufMask)
        CardWriteReg(card, PcieBufReg, (CardShadowValue(card, PcieBufReg) & ~PcieBufMask) | card->PCIeBufSize);
}
