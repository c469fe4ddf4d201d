#pragma once
// Clock sources and the clock domain of a card. A card has six sources
// (index = id) and one domain; the domain's current source drives the card's
// DMA transport, and channels and ASIO clients are users of that source.
//
// Contract: these routines run at PASSIVE_LEVEL. Settings are applied under
// the card's clock mutex; rate setting from streams runs under the driver
// mutex. Every routine accepts a null object and then does nothing (answers
// 0 or none).
#include "card/card.h"

struct Channel;

enum ClockSourceId : ULONG {
    ClockInternal = 0,
    ClockWordClock = 1,
    ClockMadi1 = 2,
    ClockMadi2 = 3,
    ClockSyncBus = 4,
    ClockTdmBus = 5,
};

constexpr ULONG ClockAnySource = 255;  // "any source" / "no definite source"
constexpr ULONG ClockNameChars = 32;
constexpr ULONG ClockRateListEntries = 8;
constexpr ULONG ClockRatioUnity = 0x10000;  // 16.16 rate ratio 1.0
constexpr LONG ClockRateConflict = -51;     // a further user asked for another rate

// Words of a source's detail block (the clock-state record shows them).
enum : ULONG {
    DetailMethod = 0,      // 1 frequency counter, 2 period counter
    DetailReadMarker = 1,  // 1 after every read of the clock states
    DetailWcTerm = 2,      // word-clock source: input terminated
    DetailWcMode = 3,      // word-clock source: TWcMode
    DetailMadiLock = 7,    // MADI inputs: receiver lock bit
    DetailMadiStatus = 8,  // MADI inputs: second receiver bit, held at 0 until the next read
    DetailMadiChannels = 9,
    DetailMadiFrame = 10,
    ClockDetailWords = 11,
};

enum ClockLockState : ULONG {
    ClockLockUnknown = 0,
    ClockUnlocked = 1,
    ClockLocked = 2,
};

// Measuring methods (DetailMethod).
enum : ULONG {
    ClockMethodFrequency = 1,
    ClockMethodPeriod = 2,
};

// Kinds of a change reported to a source and its domain.
enum : ULONG {
    ClockChangeRate = 0,
    ClockChangeLock = 1,
};

// Transport events of a source switch.
enum : ULONG {
    ClockEventBeforeSwitch = 16,
    ClockEventAfterSwitch = 17,
};

struct ClockSource;
struct ClockDomain;
struct DmaTransport;

// Answers 1 when the hardware changed, 0 when the rate was already set.
typedef ULONG (*ClockSetRateRoutine)(ClockSource* source, ULONG rate);
// Answers the measured rate, 0 when not locked.
typedef ULONG (*ClockPollRoutine)(ClockSource* source, ULONG measured);

struct ClockSource {
    ULONG Kind;  // KindClockSource
    ULONG Id;
    ULONG Identity;  // the id again
    CardObject* Card;
    WCHAR Name[2][ClockNameChars];  // first and second name; one of them is empty
    ULONG Descriptor[3];
    ULONG RateListCount;  // 0..8
    ULONG RateList[ClockRateListEntries];
    ULONG MinRate;
    ULONG MaxRate;
    ULONG DefaultRate;
    ULONG FollowsDefault;  // the source takes the default rate when settings are applied
    ULONG Internal;        // 1 for the card's oscillator
    ULONG MeasureSelect;   // written to the counter-select register to measure this source
    ULONG DomainSelect;    // the domain select code of this source
    ULONG UnlockMask;      // bits of card register 6 set while unlocked
    TBool32 Synced;        // the source's ClkSrcCfg entry
    ULONG Changed;         // Synced changed at the last apply
    ULONG LockState;       // ClockLockState
    ULONG RawState;        // raw lock state of the last poll
    ULONG PreviousRawState;
    ULONG DebounceCount;
    ULONG RequestedRate;
    ULONG CurrentRate;   // the rate the hardware is set to
    ULONG MeasuredRate;  // the last stable measurement
    LONG SettleCount;    // a new rate is reported only at 0 or below
    ULONG LastRounded;   // the last rounded measurement
    ULONG RateRatio;     // 16.16
    ULONG Users;
    ClockDomain* Domain;  // set while the source is its domain's current source
    ClockSetRateRoutine SetRate;
    ClockPollRoutine Poll;
    ULONG Detail[ClockDetailWords];
};

constexpr ULONG ClockDomainTransports = 1;

struct ClockDomain {
    ULONG Kind;  // KindClockDomain
    ULONG Id;
    CardObject* Card;
    ULONG SelectRegister;  // DomainSelectReg
    ULONG SelectMask;      // its select field, bits 0-3
    ULONG PreferredId;     // idPrefCsrc, always below kClockSourceCount
    TClockSwitchMode SwitchMode;
    ClockSource* Current;
    ULONG MaySwitch;  // 1 while no user asked for a fixed source
    ULONG Unused;     // 1 while the domain has no users
    ULONG Users;
    ULONG FixedUsers;  // users that asked for a fixed source
    ULONG AsioRequests;
    ULONG AsioFixedRequests;
    DmaTransport* Transports[ClockDomainTransports];
    ULONG TransportCount;
};

// ---- construction (card creation and release) ----

// Builds the static row table of the six sources (driver entry).
void InitClockSourceTable();
// Makes the card's six sources from the table, with their measurement
// routines; 1, or 0 when one could not be had.
ULONG ClockSourcesCreate(CardObject* card);
// Makes the card's domain (id 0, DomainSelectReg, mask 15), may-switch and
// unused set, no current source until the first settings apply.
ClockDomain* ClockDomainCreate(CardObject* card);
// Frees the sources and the domain and clears their pointers.
void ClockObjectsRelease(CardObject* card);
// The card's source with that id, or none.
ClockSource* CardClockSourceById(CardObject* card, ULONG id);

// ---- sources ----

ULONG ClockTrySetRate(ClockSource* source, ULONG rate);
ULONG ClockSetRate(ClockSource* source, ULONG rate);
ULONG ChannelSetRate(Channel* channel, ULONG rate);
// The effective rate, or 0 while the source is not locked or settling.
ULONG ClockGetRate(ClockSource* source);
// Waits up to 400 ms for the source to show its current rate; the last
// reading rounded down to 100 Hz.
ULONG ClockWaitForRate(ClockSource* source);
// 1, or ClockRateConflict for a further user that asks for another rate.
LONG ClockAddUser(ClockSource* source, ULONG rate, PULONG in_out_rate);
// The last user leaving sets the source back to the card's default rate
// (unless KeepLastRate) and its ratio to 1.0.
void ClockRemoveUser(ClockSource* source);
void ClockOnSourceChange(ClockSource* source, ULONG kind, ULONG value);

// ---- domain ----

// The source the domain register selects, or none.
ClockSource* ClockDomainGetSource(ClockDomain* domain);
void ClockDomainSelect(ClockDomain* domain, ClockSource* source);
void ClockDomainSetPreferred(ClockDomain* domain, ULONG id, bool set_preference);
void ClockDomainUpdate(ClockDomain* domain, ULONG kind, ULONG value);
ULONG ClockDomainResolveSource(ClockDomain* domain, ULONG requested_id);
ULONG ClockDomainRequestSource(ClockDomain* domain, ULONG id);
ClockSource* ClockForChannel(Channel* channel, PULONG requested_id, ULONG rate);
