// Clock supervision: the periodic timer posts a work item every fifth tick;
// on the card's worker it measures one source at a time with the card's
// counters and polls it once the counter has answered (or its 3 ms window
// has passed), so a round stays short and a cycle over the six sources takes
// at least six rounds.
#include "clock/clock_supervision.h"

#include "clock/clock.h"
#include "os/os.h"

namespace {

constexpr LONG CardWorkKey = 0;

// The card's clock mutex for the scope; CardApplyClockSettings takes the same
// one, so settings never change under a poll.
class ClockMutexHold {
public:
    explicit ClockMutexHold(PKMUTEX mutex) : mutex_(mutex) {
        if (mutex_) OsMutexWait(mutex_);
    }
    ~ClockMutexHold() {
        if (mutex_) KeReleaseMutex(mutex_, FALSE);
    }
    ClockMutexHold(const ClockMutexHold&) = delete;
    ClockMutexHold& operator=(const ClockMutexHold&) = delete;

private:
    PKMUTEX mutex_;
};

}  // namespace

ULONG CardPostWork(CardObject* card, WorkCallback routine) {
    if (!card || !card->CardWorker || !routine) return 0;
    Worker* worker = card->CardWorker;
    auto item = static_cast<WorkItem*>(ListAllocItem(worker->List));
    if (!item) return 0;
    item->Key = CardWorkKey;
    item->Callback = routine;
    item->Context = reinterpret_cast<ULONG64>(card);
    if (!NT_SUCCESS(WorkerQueue(worker, item))) {
        ListReleaseItem(worker->List, item);
        return 0;
    }
    return 1;
}

void ClockSupervisionWork(WorkItem* item) {
    PAGED_CODE();
    if (!item || !item->Context) return;
    auto card = reinterpret_cast<CardObject*>(item->Context);
    ClockMutexHold hold(card->ClockMutex);
    ClockSupervisionIndex& round = card->Clock.Supervision;
    ++round.Ticks;
    if (round.Source >= ULONG(kClockSourceCount)) {
        round.Source = 0;
        round.Phase = 0;
    }

    if (round.Phase != 0) {
        ClockSource* source = card->ClockSources[round.Source];
        const ClockMeasureRoutines& measure = card->Measure[round.Source];
        // The counter has not answered and its window is still open: look
        // again next round.
        if (measure.Read && !measure.Read(card, source)) {
            ++round.Phase;
            return;
        }
        if (source && source->Poll) source->Poll(source, 1);
        round.Source = (round.Source + 1) % ULONG(kClockSourceCount);
        round.Phase = 0;
    }

    const ClockMeasureRoutines& next = card->Measure[round.Source];
    if (next.Start) next.Start(card, card->ClockSources[round.Source]);
    ++round.Phase;
}
