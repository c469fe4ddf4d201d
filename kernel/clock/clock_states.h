#pragma once
// The clock-state record of a card (card property 8, TClkSrcStates).
#include "card/card.h"
#include "shared/clk_src_states.h"

// Fills the record: the hardware clock mode, the current source, the sync
// bus and one entry per source (details refreshed first; each read sets the
// sources' read markers). 1 with *reply_length = 912, or 0 when the room is
// smaller than the record. PASSIVE_LEVEL.
ULONG ClockGetStates(CardObject* card, PVOID output, ULONG output_length, PULONG reply_length);
