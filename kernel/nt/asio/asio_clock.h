#pragma once
// The ASIO layer's view of the cards' clocks: what a clock's rate or lock
// change means to the ASIO device contexts.
#include "wdm.h"

struct ClockSource;

// Called by the clock layer when a clock's rate changed (event 0, value =
// the new rate) or its channel states changed (event 1, value = the lock
// state). PASSIVE_LEVEL.
void RefreshChannelStates(ClockSource* clock, ULONG event, ULONG value);
