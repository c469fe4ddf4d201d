// The driver-wide periodic timer, its per-card holds and the timer list.
#include "nt/driver/timer.h"

#include "card/card.h"
#include "clock/clock_supervision.h"
#include "nt/driver/card_instance.h"
#include "nt/driver/driver_globals.h"
#include "nt/midi/midi_poll.h"
#include "os/os.h"

namespace {

// Shares one kernel timer among the cards and serves the listed, unheld ones from its DPC.
// TimerCards counts the listed cards whose TimerHolds is 0: going from 0 to 1 arms the timer,
// falling back to 0 cancels it, so a change of hold or list membership must keep that count exact.
// A tick claims TimerBusy, walks the list under the timer-list lock, then re-arms for what is left
// of the interval. PeriodicTimerInit must run before a card joins.
constexpr LONG TimerIdle = 0;
constexpr LONG TimerRunning = 1;
constexpr LONG TimerStopped = 2;  // unload: never runs or re-arms again
constexpr ULONG UnloadSettleMs = 5;

LARGE_INTEGER RelativeDueTime(ULONG microseconds) {
    LARGE_INTEGER due;
    // A negative due time is relative, in 100 ns units: 500 us becomes -5000. The value is widened
    // before the negation, since negating an unsigned ULONG would wrap to a large positive number,
    // an absolute time.
    due.QuadPart = -LONGLONG(microseconds) * 10;
    return due;
}

// The timer-list lock: an interlocked flag taken at DISPATCH_LEVEL.
void LockTimerList(DriverGlobals* globals) {
    // The caller must already be at DISPATCH_LEVEL; otherwise the timer DPC could interrupt the
    // holder on its own processor and spin here forever.
    while (InterlockedCompareExchange(&globals->TimerListLock, 1, 0) != 0) {
        while (globals->TimerListLock != 0) YieldProcessor();
    }
}

void UnlockTimerList(DriverGlobals* globals) { InterlockedExchange(&globals->TimerListLock, 0); }

bool InTimerList(const CardObject* card) { return card->Instance && card->Instance->InTimerList; }

// A card that stops keeping the timer running; the last one cancels it.
void LeaveRunningCards(DriverGlobals* globals) {
    if (InterlockedDecrement(&globals->TimerCards) != 0) return;
    KeCancelTimer(&globals->Timer);
    ExSetTimerResolution(TimerResolution1ms, FALSE);
}

// A card that starts keeping it running; the first one arms it.
void JoinRunningCards(DriverGlobals* globals) {
    if (InterlockedIncrement(&globals->TimerCards) != 1) return;
    ExSetTimerResolution(TimerResolution1ms, TRUE);
    KeSetTimer(&globals->Timer, RelativeDueTime(globals->TimerIntervalUs), &globals->TimerDpc);
}

void ServeCard(CardObject* card) {
    CardPollMidiPorts(card);
    // The increment returns the new count, so ticks 5, 10, 15 and so on post the work.
    if (InterlockedIncrement(&card->Irq.TimerTicks) % TimerSupervisionTicks == 0)
        CardPostWork(card, ClockSupervisionWork);
}

ULONGLONG ElapsedMicroseconds(LONGLONG start, LONGLONG end, LONGLONG queried_frequency) {
    const ULONGLONG frequency = g_PerformanceFrequency ? g_PerformanceFrequency : ULONGLONG(queried_frequency);
    if (frequency == 0 || end <= start) return 0;
    return ULONGLONG(end - start) * 1000000 / frequency;
}

}  // namespace

ULONG TimerNextDueUs(ULONG interval_us, ULONGLONG elapsed_us) {
    // The comparison keeps the unsigned subtraction from wrapping when a tick outlasts the
    // interval. With a 2000 us interval, a 300 us tick gives 1700, and an 1800 us tick leaves 200,
    // which is raised to 500.
    const ULONGLONG left = elapsed_us < interval_us ? interval_us - elapsed_us : 0;
    return left > TimerMinimumDueUs ? ULONG(left) : TimerMinimumDueUs;
}

void PeriodicTimerInit(DriverGlobals* globals) {
    if (!globals) return;
    KeInitializeDpc(&globals->TimerDpc, PeriodicTimerDpc, globals);
    KeInitializeTimer(&globals->Timer);
}

void PeriodicTimerShutdown(DriverGlobals* globals) {
    PAGED_CODE();
    if (!globals) return;
    KeCancelTimer(&globals->Timer);
    // A tick running now sees the mark and does not re-arm; one armed just
    // before it is caught by the second cancel.
    InterlockedExchange(&globals->TimerBusy, TimerStopped);
    OsDelayMs(UnloadSettleMs);
    KeCancelTimer(&globals->Timer);
    // Waits for DPCs already queued, which cancelling the timer does not remove, so that none is
    // left to run after the return.
    KeFlushQueuedDpcs();
}

VOID NTAPI PeriodicTimerDpc(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2) {
    UNREFERENCED_PARAMETER(dpc);
    UNREFERENCED_PARAMETER(argument1);
    UNREFERENCED_PARAMETER(argument2);
    DriverGlobals* globals = g_DriverGlobals;
    if (!globals || context != globals) return;
    // A tick that finds another still running is counted and does not re-arm, because the running
    // one does that. TimerStopped fails the same test, so a late tick ends here too.
    if (InterlockedCompareExchange(&globals->TimerBusy, TimerRunning, TimerIdle) != TimerIdle) {
        InterlockedIncrement(&globals->TimerSkips);
        return;
    }

    LARGE_INTEGER frequency;
    const LARGE_INTEGER start = KeQueryPerformanceCounter(&frequency);
    LockTimerList(globals);
    for (PVOID data = ListFirst(globals->TimerList); data; data = ListNext(globals->TimerList, data)) {
        CardObject* card = static_cast<TimerListItem*>(data)->Card;
        if (card && card->Irq.TimerHolds == 0) ServeCard(card);
    }
    UnlockTimerList(globals);
    const LARGE_INTEGER end = KeQueryPerformanceCounter(nullptr);

    // Only while some card keeps the timer running: the last hold cancelled
    // it, and re-arming here would bring it back.
    const ULONG due_us =
        TimerNextDueUs(globals->TimerIntervalUs, ElapsedMicroseconds(start.QuadPart, end.QuadPart, frequency.QuadPart));
    if (globals->TimerBusy == TimerRunning && globals->TimerCards > 0)
        KeSetTimer(&globals->Timer, RelativeDueTime(due_us), &globals->TimerDpc);
    // Goes back to idle only from running; a plain store would wipe out a TimerStopped set by the
    // shutdown during this tick.
    InterlockedCompareExchange(&globals->TimerBusy, TimerIdle, TimerRunning);
}

void CardTimerHold(CardObject* card) {
    DriverGlobals* globals = g_DriverGlobals;
    if (!card) return;
    // Holds nest: only the step from 0 to 1 takes the card out of TimerCards, so two holds need
    // two resumes.
    if (InterlockedIncrement(&card->Irq.TimerHolds) == 1 && globals && InTimerList(card)) LeaveRunningCards(globals);
}

void CardTimerResume(CardObject* card) {
    DriverGlobals* globals = g_DriverGlobals;
    if (!card) return;
    if (InterlockedDecrement(&card->Irq.TimerHolds) == 0 && globals && InTimerList(card)) JoinRunningCards(globals);
}

void CardTimerHoldLocked(CardObject* card) {
    DriverGlobals* globals = g_DriverGlobals;
    if (!card || !globals) return;
    KIRQL previous;
    KeRaiseIrql(DISPATCH_LEVEL, &previous);
    // The DPC keeps this lock for its whole walk, so once the hold is taken here no tick is still
    // serving the card.
    LockTimerList(globals);
    CardTimerHold(card);
    UnlockTimerList(globals);
    KeLowerIrql(previous);
}

NTSTATUS CardTimerListEnter(CardInstance* instance) {
    DriverGlobals* globals = g_DriverGlobals;
    if (!instance || !instance->Card || !globals || !globals->TimerList) return STATUS_INSUFFICIENT_RESOURCES;
    auto item = static_cast<TimerListItem*>(ListAllocItem(globals->TimerList));
    if (!item) return STATUS_INSUFFICIENT_RESOURCES;
    item->Card = instance->Card;
    KIRQL previous;
    KeRaiseIrql(DISPATCH_LEVEL, &previous);
    LockTimerList(globals);
    ListInsertTail(globals->TimerList, item);
    instance->InTimerList = 1;
    // A card that joins without a hold keeps the timer running at once.
    if (instance->Card->Irq.TimerHolds == 0) JoinRunningCards(globals);
    UnlockTimerList(globals);
    KeLowerIrql(previous);
    return STATUS_SUCCESS;
}

void StopInterrupt(CardObject* card) {
    if (!card || !card->Instance) return;
    CardInstance* instance = card->Instance;
    if (instance->Interrupt) {
        // Needs PASSIVE_LEVEL, so it comes before the raise.
        IoDisconnectInterrupt(instance->Interrupt);
        instance->Interrupt = nullptr;
    }
    DriverGlobals* globals = g_DriverGlobals;
    if (!globals || !globals->TimerList) return;
    KIRQL previous;
    KeRaiseIrql(DISPATCH_LEVEL, &previous);
    LockTimerList(globals);
    for (PVOID data = ListFirst(globals->TimerList); data; data = ListNext(globals->TimerList, data)) {
        if (static_cast<TimerListItem*>(data)->Card != card) continue;
        // A card that leaves unheld stops keeping the timer running.
        if (instance->InTimerList && card->Irq.TimerHolds == 0) LeaveRunningCards(globals);
        // The walk must end after this, since a released item can no longer lead to the next one.
        ListReleaseItem(globals->TimerList, data);
        instance->InTimerList = 0;
        break;
    }
    UnlockTimerList(globals);
    KeLowerIrql(previous);
}
