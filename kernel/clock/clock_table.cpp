// The six clock-source rows and the making of a card's sources and domain.
// Tables laid out a row to a line, as they are read.
// clang-format off
#include "clock/clock.h"
#include "clock/clock_math.h"
#include "clock/clock_measure.h"
#include "os/os.h"

namespace {

// The fixed part of one clock source. ClockSourcesCreate copies it into each card's own objects,
// so later changes on a card leave the table as it was.
struct ClockSourceRow {
    const WCHAR* Name[2];
    ULONG Descriptor[3];
    ULONG MeasureSelect;
    ULONG DomainSelect;  // Word/Super-Clock: its code follows WcMode (CardApplySyncBus)
    ClockSetRateRoutine SetRate;
    ClockPollRoutine Poll;
    ULONG FollowsDefault;
    TBool32 Synced;
    ClockMeasureRoutines Measure;  // none for the word clock until CardApplySyncBus
};

constexpr ClockMeasureRoutines PeriodCounter = {PeriodMeasureStart, PeriodMeasureRead};
constexpr ClockMeasureRoutines FrequencyCounter = {FreqMeasureStart, FreqMeasureRead};
// With both routines null, ClockSupervisionWork starts and reads no counter, yet it still polls
// the source in the following round.
constexpr ClockMeasureRoutines NoCounter = {nullptr, nullptr};

// All zero until InitClockSourceTable has run; sources created before that would get no rate or
// poll routine.
ClockSourceRow g_ClockSourceTable[kClockSourceCount];

}  // namespace

void InitClockSourceTable() {
    // Row order matters: a row's index becomes the source's id and its slot in ClockSources,
    // Measure and the state record.
    const ClockSourceRow rows[kClockSourceCount] = {
        {{u"Internal", u""}, {254, 254, 34}, MeasureSelectInternal, DomainSelectInternal, InternalClockSetRate,
         ClockPoll, 1, FALSE, PeriodCounter},
        {{u"", u"Word/Super-Clock"}, {254, 254, 254}, MeasureSelectNone, DomainSelectWordClock,
         ExternalClockSetRate, WordClockPoll, 0, TRUE, NoCounter},
        {{u"", u"MADI Input 1"}, {254, 254, 254}, MeasureSelectMadi1, DomainSelectMadi1, MadiClockSetRate, ClockPoll,
         1, TRUE, PeriodCounter},
        {{u"", u"MADI Input 2"}, {254, 254, 254}, MeasureSelectMadi2, DomainSelectMadi2, MadiClockSetRate, ClockPoll,
         1, TRUE, PeriodCounter},
        {{u"", u"SyncBus"}, {254, 254, 254}, MeasureSelectSyncBus, DomainSelectSyncBus, ExternalClockSetRate,
         ClockPoll, 0, TRUE, FrequencyCounter},
        {{u"", u"TDM Bus"}, {255, 255, 255}, MeasureSelectSyncBus, DomainSelectTdmBus, ExternalClockSetRate,
         ClockPoll, 0, TRUE, PeriodCounter},
    };
    // The names are pointers to string literals, so they stay valid after the local array is gone.
    for (ULONG id = 0; id < ULONG(kClockSourceCount); ++id) g_ClockSourceTable[id] = rows[id];
}

// Null for an id out of range as well as for a slot not yet filled.
ClockSource* CardClockSourceById(CardObject* card, ULONG id) {
    return card && id < ULONG(kClockSourceCount) ? card->ClockSources[id] : nullptr;
}

ULONG ClockSourcesCreate(CardObject* card) {
    PAGED_CODE();
    if (!card) return 0;
    for (ULONG id = 0; id < ULONG(kClockSourceCount); ++id) {
        const ClockSourceRow& row = g_ClockSourceTable[id];
        auto source = static_cast<ClockSource*>(OsAllocZeroed(sizeof(ClockSource)));
        // Sources made so far stay in their slots and the count is not set; ClockObjectsRelease
        // can free them.
        if (!source) return 0;
        card->ClockSources[id] = source;
        source->Kind = KindClockSource;
        source->Id = id;
        source->Identity = id;
        source->Card = card;
        for (ULONG n = 0; n < 2; ++n) {
            const WCHAR* name = row.Name[n] ? row.Name[n] : u"";
            // Copies at most ClockNameChars - 1 characters; the zeroed allocation supplies the
            // terminator, so a longer name is cut.
            for (ULONG i = 0; i + 1 < ClockNameChars && name[i]; ++i) source->Name[n][i] = name[i];
        }
        for (ULONG i = 0; i < 3; ++i) source->Descriptor[i] = row.Descriptor[i];
        source->MinRate = 0;
        source->MaxRate = 0;
        source->DefaultRate = ClockInitialDefaultRate;
        source->FollowsDefault = row.FollowsDefault;
        source->Internal = id == ClockInternal ? 1 : 0;
        source->MeasureSelect = row.MeasureSelect;
        source->DomainSelect = row.DomainSelect;
        source->Synced = row.Synced;
        source->RateRatio = ClockRatioUnity;
        source->SetRate = row.SetRate;
        source->Poll = row.Poll;
        // The counter routines are kept on the card, not in the source, under the same index that
        // supervision uses for both.
        card->Measure[id] = row.Measure;
    }
    card->ClockSourceCount = kClockSourceCount;
    return 1;
}

// The domain is returned, not stored: the caller has to put it in card->Domain, where
// ClockGetStates and ClockObjectsRelease look for it.
ClockDomain* ClockDomainCreate(CardObject* card) {
    PAGED_CODE();
    if (!card) return nullptr;
    auto domain = static_cast<ClockDomain*>(OsAllocZeroed(sizeof(ClockDomain)));
    if (!domain) return nullptr;
    domain->Kind = KindClockDomain;
    domain->Id = 0;
    domain->Card = card;
    domain->SelectRegister = DomainSelectReg;
    domain->SelectMask = DomainSelectMask;
    domain->PreferredId = ClockInternal;
    domain->SwitchMode = _csmNoAuto;
    domain->MaySwitch = 1;
    domain->Unused = 1;
    // No current source yet: the first settings apply links the preferred
    // one (ClockDomainSetPreferred).
    return domain;
}

void ClockObjectsRelease(CardObject* card) {
    PAGED_CODE();
    if (!card) return;
    // Walks every slot instead of trusting ClockSourceCount, which a creation that failed halfway
    // never set.
    for (ULONG id = 0; id < ULONG(kClockSourceCount); ++id) {
        OsFreePtr(&card->ClockSources[id]);
        // Clears the routines along with the source, so that no counter is started or read for a
        // slot whose source is gone.
        card->Measure[id] = NoCounter;
    }
    card->ClockSourceCount = 0;
    OsFreePtr(&card->Domain);
}
// clang-format on
