// A clock source's rate: setting it within the source's limits, reading the
// effective rate, its users and the changes it reports.
#include "channel/stream.h"
#include "clock/clock.h"
#include "clock/clock_math.h"
#include "nt/asio/asio_clock.h"
#include "os/os.h"
#include "os/os_wait.h"

namespace {

constexpr OsDuration RateWaitLimit = OsDuration::Milliseconds(400);
constexpr OsDuration RateWaitStep = OsDuration::Milliseconds(1);

enum class TryResult { Refused, Unchanged, Set };

bool WithinLimits(const ClockSource* source, ULONG rate) {
    if (source->RateListCount > 0 && source->RateListCount <= ClockRateListEntries)
        return rate >= source->RateList[0] && rate <= source->RateList[source->RateListCount - 1];
    return rate >= source->MinRate && rate <= source->MaxRate;
}

TryResult TrySetRate(ClockSource* source, ULONG rate) {
    if (!WithinLimits(source, rate)) return TryResult::Refused;
    if (!source->SetRate || !source->SetRate(source, rate)) return TryResult::Unchanged;
    // A source that is polled reports its new rate once it is measured.
    if (!source->Poll) ClockOnSourceChange(source, ClockChangeRate, rate);
    return TryResult::Set;
}

// On a sync-bus master the sync bus carries the rate of the source that
// drives it; SyncBusClock is a bounded source id.
void ForwardToSyncBusClock(ClockSource* source, ULONG rate) {
    CardObject* card = source->Card;
    if (source->Id != ClockSyncBus || !card || !card->Clock.SyncBusMaster) return;
    if (card->Clock.SyncBusClock == ClockSyncBus) return;
    ClockSetRate(CardClockSourceById(card, card->Clock.SyncBusClock), rate);
}

}  // namespace

ULONG ClockTrySetRate(ClockSource* source, ULONG rate) {
    if (!source) return 0;
    return TrySetRate(source, rate) == TryResult::Set ? 1 : 0;
}

ULONG ClockSetRate(ClockSource* source, ULONG rate) {
    if (!source) return 0;
    const TryResult result = TrySetRate(source, rate);
    // A rate outside the limits is never taken, not even as the first
    // requested rate.
    if (result == TryResult::Refused) return 0;
    if (result == TryResult::Unchanged && source->RequestedRate != 0) {
        ForwardToSyncBusClock(source, rate);
        return 0;
    }
    if (rate == 0) return 0;
    source->RequestedRate = rate;
    source->RateRatio = ClockRatioUnity;
    ForwardToSyncBusClock(source, rate);
    return 1;
}

ULONG ChannelSetRate(Channel* channel, ULONG rate) {
    if (!channel || !channel->Card || !channel->Card->Domain) return 0;
    return ClockSetRate(channel->Card->Domain->Current, rate);
}

ULONG ClockGetRate(ClockSource* source) {
    if (!source) return 0;
    if (!source->Synced && source->MeasuredRate == 0) return source->CurrentRate;
    ULONG value = source->RequestedRate;
    if (source->Poll && !WithinTwoPercent(source->MeasuredRate, source->RequestedRate)) value = source->MeasuredRate;
    return source->LockState == ClockLocked && source->SettleCount <= 0 ? value : 0;
}

ULONG ClockWaitForRate(ClockSource* source) {
    PAGED_CODE();
    if (!source) return 0;
    ULONG value = 0;
    OsWaitUntil(OsDeadline::After(RateWaitLimit), OsPause::Sleep, RateWaitStep, [&] {
        value = ClockGetRate(source);
        return value / 100 == source->CurrentRate / 100;
    });
    return value / 100 * 100;
}

LONG ClockAddUser(ClockSource* source, ULONG rate, PULONG in_out_rate) {
    if (!source) return 0;
    if (source->Users == 0) {
        if (rate != 0 && (rate != source->RequestedRate || rate != source->CurrentRate)) ClockSetRate(source, rate);
    } else if (rate != 0 && rate != source->RequestedRate && in_out_rate && *in_out_rate != 0) {
        // The rate in force belongs to the users already there.
        *in_out_rate = source->RequestedRate;
        return ClockRateConflict;
    }
    ++source->Users;
    if (in_out_rate) *in_out_rate = source->RequestedRate;
    return 1;
}

void ClockRemoveUser(ClockSource* source) {
    if (!source || source->Users == 0) return;
    if (--source->Users != 0) return;
    CardObject* card = source->Card;
    if (card && !card->Clock.KeepLastRate && card->Clock.DefaultRate) ClockSetRate(source, card->Clock.DefaultRate);
    source->RateRatio = ClockRatioUnity;
}

void ClockOnSourceChange(ClockSource* source, ULONG kind, ULONG value) {
    if (!source) return;
    if (kind == ClockChangeLock || (kind == ClockChangeRate && source->Synced))
        RefreshChannelStates(source, kind, value);
    if (source->Domain) ClockDomainUpdate(source->Domain, kind, value);
}
