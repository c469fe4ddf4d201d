#include "clock_supervision.h"

// TODO: clock supervision posts its work item here (a WorkItem of key 0
// from the card's worker list, holding the routine and the card). Until it
// exists nothing is posted and the post answers 0.
ULONG CardPostWork(CardObject* card, WorkCallback routine) {
    UNREFERENCED_PARAMETER(card);
    UNREFERENCED_PARAMETER(routine);
    return 0;
}

// TODO: the supervision round runs here under the clock mutex: the read
// routine of the source under measurement, its poll routine (with 1), the
// next source's start routine. Until it exists no source is measured, so
// lock states stay as they are.
void ClockSupervisionWork(WorkItem* item) { UNREFERENCED_PARAMETER(item); }
