#pragma once
// Clock supervision: every fifth periodic-timer tick a work item on the
// card's worker measures the next clock source, polls it and decides its
// lock state.
#include "card/card.h"
#include "nt/driver/worker.h"

// Posts a work item with key 0 that runs `routine` with the card as its
// context; 1 when queued, 0 when it could not be (the item is released).
// At or below DISPATCH_LEVEL.
ULONG CardPostWork(CardObject* card, WorkCallback routine);
// The supervision work item (context: the card). PASSIVE_LEVEL, on the
// card's worker thread; takes the card's clock mutex.
void ClockSupervisionWork(WorkItem* item);
