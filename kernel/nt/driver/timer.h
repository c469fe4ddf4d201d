#pragma once
// The driver-wide periodic timer: polls the MIDI inputs of every card and,
// every fifth tick, hands clock supervision to the card's worker. It runs
// while some card in its list has no hold (TimerCards > 0), asks for a 1 ms
// system timer resolution meanwhile, and re-arms itself after each tick for
// the interval less the tick's own run time (at least 500 us).
//
// Contract: CardTimerHold and CardTimerResume run at PASSIVE_LEVEL;
// CardTimerHoldLocked, CardTimerListEnter and StopInterrupt raise to
// DISPATCH_LEVEL and take the timer-list lock themselves. The timer-list
// lock is an interlocked flag; the list's own spin lock is taken inside it.
#include "os/list.h"
#include "wdm.h"

struct CardObject;
struct CardInstance;
struct DriverGlobals;

// The data of a timer-list item.
struct TimerListItem {
    CardObject* Card;
};
static_assert(sizeof(TimerListItem) == 8, "timer-list items hold the card object");

constexpr ULONG TimerResolution1ms = 10000;  // 100-ns units
constexpr ULONG TimerMinimumDueUs = 500;
constexpr LONG TimerSupervisionTicks = 5;  // clock supervision runs every fifth tick

// Driver entry: the timer and its DPC (context: the block). Unload: no tick
// re-arms any more, the timer is cancelled, and the DPCs it queued have run
// when this returns (PASSIVE_LEVEL).
void PeriodicTimerInit(DriverGlobals* globals);
void PeriodicTimerShutdown(DriverGlobals* globals);

// The timer's DPC; a context other than the driver's block is ignored.
VOID NTAPI PeriodicTimerDpc(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2);
// The relative due time of the next tick: the interval less the time the
// tick took, at least 500 us.
ULONG TimerNextDueUs(ULONG interval_us, ULONGLONG elapsed_us);

void CardTimerHold(CardObject* card);
void CardTimerResume(CardObject* card);
void CardTimerHoldLocked(CardObject* card);

// Device start: an item holding the card joins the list (InTimerList set),
// while the card still has a hold. STATUS_INSUFFICIENT_RESOURCES when no
// item can be had.
NTSTATUS CardTimerListEnter(CardInstance* instance);
// Card stop: disconnects the interrupt and leaves the timer list.
void StopInterrupt(CardObject* card);
