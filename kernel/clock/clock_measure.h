#pragma once
// Measuring the clock sources with the card's two counters, deciding their
// lock state, and the per-source set-rate routines. The routines are the
// rows of the clock-source table; clock supervision runs the measurements
// one source after another on the card's worker thread.
//
// Contract: PASSIVE_LEVEL, under the card's clock mutex (supervision) or
// the driver mutex (rate setting). Counter registers are touched only here.
#include "clock/clock.h"

// Counters: Start selects the source and sets a 3 ms deadline; Read answers
// 0 while no result is in and the deadline has not passed, else 1 with the
// measured value stored (0 Hz when the counter showed no signal).
void FreqMeasureStart(CardObject* card, ClockSource* source);
ULONG FreqMeasureRead(CardObject* card, ClockSource* source);
void PeriodMeasureStart(CardObject* card, ClockSource* source);
ULONG PeriodMeasureRead(CardObject* card, ClockSource* source);

// Poll routines: take the source's measurement, decide its lock state and
// settle its rate. Answer the measured rate, 0 when not locked.
ULONG ClockPoll(ClockSource* source, ULONG measured);
ULONG WordClockPoll(ClockSource* source, ULONG measured);
// The lock decision of one poll with frequency f; a changed lock state
// reaches the source's domain (which falls back to Internal when its
// source was lost).
void ClockSelectWithFallback(ClockSource* source, ULONG f);

// Set-rate routines: 1 when the hardware changed, 0 when the rate was set
// already.
ULONG InternalClockSetRate(ClockSource* source, ULONG rate);
ULONG ExternalClockSetRate(ClockSource* source, ULONG rate);
ULONG MadiClockSetRate(ClockSource* source, ULONG rate);

// The source's detail block refreshed before the clock states are read.
void ClockRegReadAll(ClockSource* source);
// The MADI input's frame as 1 (48 kHz), 3 (96), 4 (192) or 5 (384); 0 when
// it cannot be read.
ULONG ClockRegRead(ClockSource* source);

// Polls in a row that must agree before a Synced source's lock state changes.
constexpr ULONG ClockDebouncePolls = 10;
// Equal rounded readings in a row before a new rate is taken.
constexpr LONG ClockSettleReadings = 4;
// How long a counter gets to show its valid bit, in 100-ns units.
constexpr LONGLONG ClockMeasureWindow = 30000;
