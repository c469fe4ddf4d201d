// What a clock event means to the ASIO device contexts: a rate change of a
// context's master clock is reported with the next notification, and a
// lock change of a member card's clock refreshes the watched channel
// states.
//
// Contract: called by the clock layer at PASSIVE_LEVEL, possibly with the
// card's clock mutex held (clock supervision) or inside a rate change made
// under a context mutex. So no context mutex is taken here: the master clock
// is read under the context's spin lock, which guards the current clock
// entry, and the watched buffer under its own watch mutex.
#include "clock/clock.h"
#include "nt/asio/asio.h"
#include "nt/asio/asio_clock.h"

namespace {

ClockSource* MasterClockLocked(AsioDeviceContext* context) {
    if (!context->Lock) return AsioContextGetMasterClock(context);
    KIRQL irql;
    KeAcquireSpinLock(context->Lock, &irql);
    ClockSource* master = AsioContextGetMasterClock(context);
    KeReleaseSpinLock(context->Lock, irql);
    return master;
}

bool HasCurrentEntry(AsioDeviceContext* context) {
    if (!context->Lock) return context->CurrentEntry != nullptr;
    KIRQL irql;
    KeAcquireSpinLock(context->Lock, &irql);
    const bool current = context->CurrentEntry != nullptr;
    KeReleaseSpinLock(context->Lock, irql);
    return current;
}

bool IsMemberCard(const AsioDeviceContext* context, const CardObject* card) {
    for (ULONG i = 0; i < context->MemberCount && i < MaxCards; ++i)
        if (context->Members[i] == card) return true;
    return false;
}

void RefreshContext(AsioDeviceContext* context, ClockSource* clock, ULONG event, ULONG value) {
    if (event == ClockChangeRate) {
        if (MasterClockLocked(context) != clock) return;
        context->NewRate = value;
        InterlockedExchange(reinterpret_cast<volatile LONG*>(&context->RateChanged), 1);
        return;
    }
    if (event == ClockChangeLock && clock->Id != ClockTdmBus && IsMemberCard(context, clock->Card) &&
        HasCurrentEntry(context))
        AsioRefreshWatchedStates(context);
}

}  // namespace

void RefreshChannelStates(ClockSource* clock, ULONG event, ULONG value) {
    PAGED_CODE();
    if (!clock || !g_AsioContextList) return;
    for (auto* context = static_cast<AsioDeviceContext*>(ListFirstRef(g_AsioContextList)); context;) {
        RefreshContext(context, clock, event, value);
        auto* next = static_cast<AsioDeviceContext*>(ListNextRef(g_AsioContextList, context));
        ListReleaseItem(g_AsioContextList, context);
        context = next;
    }
}
