#pragma once
// The client frames a playing WDM output holds in its ring ahead of the
// hardware, carried across a move of the rings (a block-count change under
// a running transport). The client's cursor already stands past them, so
// they cannot be copied from the client again. Runs at PASSIVE_LEVEL under
// the driver mutex, with the engine stopped and the deferred procedure idle.
#include "channel/stream.h"

struct RingCarry;

// Before the move: the words between the hardware and the ring pointer of
// every playing output pair (and of the pairs that follow it); null when no
// pair holds any, or when memory is short (the pairs then restart at the
// hardware as every moved ring does).
RingCarry* RingCarryTake(CardObject* card);
// After the move (the engine starts again at the ring's start): the carried
// words at the start of each new ring, the rest of the ring copied on from
// the client's cursor, so the card plays on without a gap.
void RingCarryPlace(RingCarry* carry);
void RingCarryRelease(RingCarry** carry);
