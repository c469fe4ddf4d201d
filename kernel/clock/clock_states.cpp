/*
 * Copies a card's clock state into a caller's record, so a reader gets settings and per-source
 * results in one call. ClockGetStates fills the card-wide fields, then hands each existing source
 * to FillEntry, which refreshes the source's registers before copying. No lock is taken here.
 */
#include "clock/clock_states.h"

#include "clock/clock.h"
#include "clock/clock_math.h"
#include "clock/clock_measure.h"

namespace {

void FillEntry(ClockSource* source, ClkSrcStateEntry* entry) {
    ClockRegReadAll(source);
    const bool locked = source->LockState == ClockLocked;
    entry->Locked = locked ? 1 : 0;
    // An unlocked source reports rate 0; a locked one gives its measured rate if it has a poll
    // routine, otherwise its current rate.
    entry->Rate = locked ? (source->Poll ? source->MeasuredRate : source->CurrentRate) : 0;
    entry->Info = source->RequestedRate;
    static_assert(kClkSrcDetailWords == ClockDetailWords);
    for (ULONG i = 0; i < ClockDetailWords; ++i) entry->Detail[i] = source->Detail[i];
    for (ULONG i = 4; i <= 6; ++i) entry->Detail[i] = 0;
    // The MADI poll clears the marker, so a reader sees whether a poll ran
    // since its last read.
    source->Detail[DetailReadMarker] = 1;
}

}  // namespace

ULONG ClockGetStates(CardObject* card, PVOID output, ULONG output_length, PULONG reply_length) {
    PAGED_CODE();
    if (!card || !output || output_length < sizeof(TClkSrcStates)) return 0;
    auto states = static_cast<TClkSrcStates*>(output);
    // Entries of ids without a source are skipped below and stay zero.
    RtlZeroMemory(states, sizeof(TClkSrcStates));
    states->Cm = ModeOfCode(CardReadReg(card, ClockModeReg) & ClockModeCodeMask);
    states->Current = card->Domain && card->Domain->Current ? card->Domain->Current->Id : 0;
    states->SyncBusMaster = card->Clock.SyncBusMaster;
    states->SyncBusClock = card->Clock.SyncBusClock;
    for (ULONG id = 0; id < ULONG(kClockSourceCount); ++id)
        if (ClockSource* source = card->ClockSources[id]) FillEntry(source, &states->States[id]);
    if (reply_length) *reply_length = sizeof(TClkSrcStates);
    return 1;
}
