// The clock domain: which source drives the card, switching between sources,
// and passing a new rate or lock state on to the hardware, the transports
// and the driver's listeners.
#include "channel/channel.h"
#include "clock/clock.h"
#include "clock/clock_math.h"
#include "clock/clock_rate.h"
#include "settings/registry.h"

namespace {

void NotifyTransports(ClockDomain* domain, ULONG event, ULONG value) {
    for (ULONG i = 0; i < domain->TransportCount && i < ClockDomainTransports; ++i)
        if (domain->Transports[i]) TransportNotifyChannels(domain->Transports[i], event, value);
}

bool AnyTransportRunning(const ClockDomain* domain) {
    for (ULONG i = 0; i < domain->TransportCount && i < ClockDomainTransports; ++i)
        if (domain->Transports[i] && domain->Transports[i]->State == TransportRunning) return true;
    return false;
}

// The rate a source shows for a switch: its measurement while it is locked.
ULONG SwitchRateOf(const ClockSource* source) {
    if (!source || !source->Poll || source->LockState != ClockLocked) return 0;
    return source->MeasuredRate;
}

// A source id from the settings or a client, bounded: anything else is the
// internal oscillator.
ULONG BoundedSourceId(ULONG id) { return id < ULONG(kClockSourceCount) ? id : ClockInternal; }

}  // namespace

ClockSource* ClockDomainGetSource(ClockDomain* domain) {
    if (!domain || !domain->Card) return nullptr;
    CardObject* card = domain->Card;
    const ULONG value = CardShadowValue(card, domain->SelectRegister);
    if (value == 0) return nullptr;
    const ULONG field = value & domain->SelectMask;
    if (field & DomainSelectWordClockBit) return card->ClockSources[ClockWordClock];
    for (ULONG id = 0; id < ULONG(kClockSourceCount); ++id) {
        ClockSource* source = card->ClockSources[id];
        // The TDM bus's code 0 cannot be told from an empty field.
        if (!source || id == ClockWordClock || id == ClockTdmBus) continue;
        if (source->DomainSelect == field) return source;
    }
    return nullptr;
}

void ClockDomainSelect(ClockDomain* domain, ClockSource* source) {
    if (!domain || !domain->Card || !source || source->LockState != ClockLocked) return;
    CardObject* card = domain->Card;
    NotifyTransports(domain, ClockEventBeforeSwitch, 0);

    const ULONG old_rate = SwitchRateOf(ClockDomainGetSource(domain));
    ULONG new_rate = SwitchRateOf(source);
    const ULONG default_rate = card->Clock.DefaultRate;
    if (source->FollowsDefault && !card->Clock.KeepLastRate && source->Users == 0 && default_rate &&
        new_rate != default_rate) {
        ClockSetRate(source, default_rate);
        new_rate = default_rate;
    }

    ClockDomainWriteSource(domain, source);

    if (new_rate && new_rate != old_rate) ClockDomainUpdate(domain, ClockChangeRate, new_rate);
    NotifyTransports(domain, ClockEventAfterSwitch, 0);
}

void ClockDomainSetPreferred(ClockDomain* domain, ULONG id, bool set_preference) {
    if (!domain || !domain->Card) return;
    CardObject* card = domain->Card;
    id = BoundedSourceId(id);
    if (set_preference) domain->PreferredId = id;
    ClockSource* old_source = domain->Current;
    ClockSource* new_source = card->ClockSources[id];
    if (!new_source || old_source == new_source) return;

    // The domain's users move with it; the old source's last user leaving
    // sets it back to the default rate.
    for (ULONG user = 0; user < domain->Users; ++user) {
        ClockRemoveUser(old_source);
        ++new_source->Users;
    }
    // Each attached channel names the source it is a user of: it moves too,
    // so that its detach leaves the source its user was counted on.
    for (ULONG t = 0; t < domain->TransportCount && t < ClockDomainTransports; ++t) {
        DmaTransport* transport = domain->Transports[t];
        for (ULONG m = 0; transport && m < transport->MemberCount && m < TransportMemberSlots; ++m)
            if (Channel* channel = transport->Members[m]; channel && channel->Source == old_source)
                channel->Source = new_source;
    }
    if (old_source) old_source->Domain = nullptr;
    new_source->Domain = domain;
    domain->Current = new_source;
    ClockDomainSelect(domain, new_source);

    if (card->Clock.SyncBusMaster) card->Clock.SyncBusClock = id;
    // Its lock is judged afresh from the next poll on.
    if (id != ClockInternal) {
        new_source->RawState = ClockLockUnknown;
        new_source->DebounceCount = 0;
    }
}

void ClockDomainUpdate(ClockDomain* domain, ULONG kind, ULONG value) {
    if (!domain || !domain->Card) return;
    CardObject* card = domain->Card;
    if (kind == ClockChangeRate) {
        const TClockMode mode = ModeFollowingRate(card->Clock.ClockMode, value);
        if (mode != _cmNA) ClockReportStatus(card, mode, value);
        ClockDomainProgramRate(domain, value);
        ClockRegWrite(card);
        card->Clock.CurrentRate = value;
        SendCustomNotification(card->Instance, dnk_SampleRateChanged, value);
    } else if (kind == ClockChangeLock) {
        ClockSource* current = domain->Current;
        if (current && current->LockState != ClockLocked) {
            // Fall back to the oscillator at the rate the users run at.
            const ULONG remembered = current->Users ? current->CurrentRate : 0;
            ClockSource* internal = card->ClockSources[ClockInternal];
            ClockDomainSelect(domain, internal);
            if (remembered) ClockSetRate(internal, remembered);
        } else if (current) {
            ClockDomainSelect(domain, current);
        }
    }
    NotifyTransports(domain, kind, value);
}

ULONG ClockDomainResolveSource(ClockDomain* domain, ULONG requested_id) {
    if (!domain || !domain->Card) return ClockAnySource;
    if (requested_id == ClockSyncBus && domain->Card->Clock.SyncBusMaster) return ClockAnySource;
    switch (domain->SwitchMode) {
    case _csmNoAuto: return ClockAnySource;
    case _csmAutoRelaxed: return requested_id;
    case _csmAutoStrict: return requested_id == ClockAnySource ? domain->PreferredId : requested_id;
    default: return ClockInternal;
    }
}

ULONG ClockDomainRequestSource(ClockDomain* domain, ULONG id) {
    if (!domain || !domain->Card) return 0;
    const ULONG r = ClockDomainResolveSource(domain, id);
    // A client names sources by number; only the six exist.
    if (r != ClockAnySource && r >= ULONG(kClockSourceCount)) return 0;
    if (domain->SwitchMode == _csmAutoStrict && r != domain->PreferredId) return 0;
    if (r != ClockAnySource && (!domain->Current || domain->Current->Id != r)) {
        if (domain->Users) return 0;
        ClockDomainSetPreferred(domain, r, false);
    }
    ++domain->AsioRequests;
    if (r != ClockAnySource) {
        ++domain->AsioFixedRequests;
        domain->Unused = 0;
    }
    return 1;
}

ClockSource* ClockForChannel(Channel* channel, PULONG requested_id, ULONG rate) {
    if (!channel || !channel->Card) return nullptr;
    CardObject* card = channel->Card;
    ClockDomain* domain = channel->Transport && channel->Transport->Domain ? channel->Transport->Domain : card->Domain;
    if (!domain) return nullptr;
    const ULONG r = ClockDomainResolveSource(domain, channel->RequestedClock);
    if (requested_id) *requested_id = r;
    ClockSource* current = domain->Current;
    ClockSource* preferred = card->ClockSources[domain->PreferredId];

    if (r != ClockAnySource) {
        ClockSource* definite = CardClockSourceById(card, r);
        if (!definite) return nullptr;  // a number that names no source
        return definite;
    }
    if (!current) return preferred;
    const bool asks_for_rate = channel->WdmQuery || (rate && ClockGetRate(current) != rate);
    if (current != preferred && domain->MaySwitch && !AnyTransportRunning(domain) && asks_for_rate) return preferred;
    return current;
}
