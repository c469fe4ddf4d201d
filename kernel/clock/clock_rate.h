#pragma once
// Clock settings, source selection and sample rate of a card: applying the
// settings record, the clock-mode evaluation and the clock registers.
//
// Contract: PASSIVE_LEVEL. CardApplyClockSettings and CardApplyRateSettings
// take the card's clock mutex themselves and act only on a card whose DMA is
// configured; the register routines below are called with the clock mutex or
// the driver mutex held.
#include "card/card.h"

struct ClockSource;
struct ClockDomain;

// Carries the clock part of a settings record into the card (sync bus,
// Synced flags, clock mode, rate settings, the preferred source).
void CardApplyClockSettings(CardObject* card, const TCardConfig* config);
// CardApplyClockSettings, then the default rate, the transport's start-stop
// mode, the video-sync and PCIe-buffer registers.
void CardApplyRateSettings(CardObject* card, const TCardConfig* config);
// The transport's start-stop mode and the card's sync-bus start bit
// (SyncBusReg bit 0, set for _SyncBus: the card's DMA engine then starts with
// the sync bus, on the same sample as every other card of the bus in that
// mode).
void TransportSetStartStopMode(CardObject* card, TStartStopMode mode);
// Sets every source's limits from the clock mode and lets the hardware mode
// follow; the result of ClockReportStatus is stored.
void ClockEvaluateSources(CardObject* card);
// Narrows the channel-enable masks to the pairs a hardware mode carries and
// sends the clock-mode event (mode _cm192, _cm96, _cm48 or _cm384).
void SendClockStatusEvent(CardObject* card, TClockMode mode);

// ---- clock registers ----

// Writes the hardware clock mode code of `mode` (others keep the current
// code); 1 and the clock-mode event when the code changed, else 0.
ULONG ClockReportStatus(CardObject* card, TClockMode mode, ULONG rate);
// Writes the rate divider for `rate` in the current hardware mode; 0 for a
// rate below the mode's lowest band (the register is left alone).
ULONG ClockDomainProgramRate(ClockDomain* domain, ULONG rate);
// The oscillator family of the given source (the current one for none), on
// a card with two memory windows.
void ClockDomainWriteSelection(ClockDomain* domain, ClockSource* source);
// The source's select code into the domain register (bits 0-3), then
// ClockDomainWriteSelection: the card runs from that source.
void ClockDomainWriteSource(ClockDomain* domain, ClockSource* source);
// Word-clock termination and the word-clock source's measuring and select
// codes from its WcMode.
void CardApplySyncBus(CardObject* card);
// Video-sync frequency, clamped into 6,249..24,999 (cards with HwFlags bit 15).
void SetWcoVsyncFreq(CardObject* card, ULONG value);
// MADI sender configuration for the current hardware mode.
void ClockRegWrite(CardObject* card);
// The bus start-up sequence: 1 when the on-board devices report ready.
ULONG ClockWaitStable(CardObject* card);
// After a power transition: the domain's source selected and programmed
// again, every source's current rate set again.
void ClockRefreshRates(CardObject* card);
// Every source's lock state unknown and its poll history cleared, so the
// next supervision pass measures afresh.
void ClockResetLockStates(CardObject* card);

// The hardware clock mode (ClockModeReg bits 0-1) as a TClockMode.
TClockMode ClockHardwareMode(const CardObject* card);
