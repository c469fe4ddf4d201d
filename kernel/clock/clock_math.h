#pragma once
// The clock part's arithmetic: rate limits by clock mode, the hardware clock
// mode codes, counter readings to rates, rounding of measurements, the rate
// divider and the oscillator tuning word. Pure functions, so the rules can
// be checked without a card.
#include "card/card_regs.h"
#include "shared/card_config.h"
#include "wdm.h"

struct ClockRateLimits {
    ULONG Min;
    ULONG Max;
};

// Limits of a clock mode for the internal oscillator, the external sources
// (word clock, sync bus, TDM bus) and the MADI inputs. `known` is false for
// _cmNA and any value outside the list: the sources keep their limits, only
// the MADI inputs take theirs.
struct ClockModeLimits {
    bool known;
    ClockRateLimits internal;
    ClockRateLimits external;
    ClockRateLimits madi;
};

constexpr ClockRateLimits MadiRateLimits = {40000, 424000};
constexpr ULONG ClockInitialDefaultRate = 44100;

constexpr ClockModeLimits LimitsOfClockMode(int32_t mode) {
    switch (mode) {
    case _cm192:
    case _cm192max: return {true, {9600, 212000}, {9600, 212000}, MadiRateLimits};
    case _cm96:
    case _cm96max: return {true, {4800, 164000}, {5000, 164000}, MadiRateLimits};
    case _cm48: return {true, {2400, 82000}, {5000, 82000}, MadiRateLimits};
    case _cm384:
    case _cm384max: return {true, {19200, 424000}, {19200, 424000}, MadiRateLimits};
    default: return {false, {0, 0}, {0, 0}, MadiRateLimits};
    }
}

// The internal source's range narrowed by the restricted-rate settings: the
// minimum rises to a restriction inside the range, then the maximum falls to
// a restriction not below the new minimum.
constexpr ClockRateLimits NarrowInternalLimits(ClockRateLimits limits, ULONG restricted_min, ULONG restricted_max) {
    if (restricted_min > limits.Min && restricted_min <= limits.Max) limits.Min = restricted_min;
    if (restricted_max < limits.Max && restricted_max >= limits.Min) limits.Max = restricted_max;
    return limits;
}

// The clock mode a card runs in: a stored mode outside _cm192.._cm384max
// (_cmNA names no range) acts as the widest mode, _cm384max.
constexpr TClockMode UsableClockMode(int32_t mode) {
    return mode >= _cm192 && mode <= _cm384max ? TClockMode(mode) : _cm384max;
}

// The internal oscillator's range in a usable clock mode, narrowed by the
// restricted-rate settings.
constexpr ClockRateLimits InternalRateLimits(TClockMode mode, ULONG restricted_min, ULONG restricted_max) {
    return NarrowInternalLimits(LimitsOfClockMode(UsableClockMode(mode)).internal, restricted_min, restricted_max);
}

// A rate moved into limits.
constexpr ULONG RateWithin(ClockRateLimits limits, ULONG rate) {
    return rate < limits.Min ? limits.Min : rate > limits.Max ? limits.Max : rate;
}

// ---- hardware clock mode: ClockModeReg bits 0-1 (ClockModeCodeMask) ----

constexpr ULONG NoModeCode = 0xFFFFFFFF;

// _cm384 -> 0, _cm192 -> 1, _cm96 -> 2, _cm48 -> 3; any other mode has no code.
constexpr ULONG ModeCodeOf(int32_t mode) {
    switch (mode) {
    case _cm384: return 0;
    case _cm192: return 1;
    case _cm96: return 2;
    case _cm48: return 3;
    default: return NoModeCode;
    }
}

constexpr TClockMode ModeOfCode(ULONG code) {
    constexpr TClockMode modes[] = {_cm384, _cm192, _cm96, _cm48};
    return modes[code & ClockModeCodeMask];
}

// The hardware mode that follows a new rate in the "max" clock modes; _cmNA
// when the mode does not follow rates or the rate is below 2,400 Hz.
constexpr TClockMode ModeFollowingRate(int32_t mode, ULONG rate) {
    if (mode != _cm192max && mode != _cm96max && mode != _cm384max) return _cmNA;
    if (rate < 2400) return _cmNA;
    if (rate <= 74000) return _cm48;
    if (rate <= 152000 || mode == _cm96max) return _cm96;
    if (rate <= 212000 || mode == _cm192max) return _cm192;
    return _cm384;
}

// ---- rate divider: RateRangeReg bits 0-2 ----

constexpr ULONG NoDividerCode = 0xFFFFFFFF;

// Divider code of a rate in a hardware mode code; NoDividerCode below the
// lowest band.
constexpr ULONG DividerCodeOf(ULONG mode_code, ULONG rate) {
    // Upper bounds of codes 4, 3, 2, 1 and the lowest rate, per mode code.
    constexpr ULONG bands[4][5] = {
        {40800, 82000, 164000, 212000, 19200},  // _cm384
        {20400, 40800, 82000, 164000, 9600},    // _cm192
        {10200, 20400, 41000, 82000, 4800},     // _cm96
        {5100, 10200, 20500, 41000, 2400},      // _cm48
    };
    const ULONG* band = bands[mode_code & ClockModeCodeMask];
    if (rate < band[4]) return NoDividerCode;
    for (ULONG i = 0; i < 4; ++i)
        if (rate <= band[i]) return 4 - i;
    return 0;
}

// ---- counters: CounterValid and CounterCountMask of the counter registers ----

// A frequency count (bits 0-17) to Hz: count x 500 / 256. Cannot overflow:
// the count has 18 bits.
constexpr ULONG FrequencyCountToRate(ULONG reading) {
    return ULONG((ULONGLONG(reading & CounterCountMask) * 500) >> 8);
}

// A period count to Hz: 1,280,000,000 / (count + 1); a saturated counter
// (0x3FFFF) means a clock slower than the counter reaches and reads as
// 4,900 Hz. A count of 0 is no period at all: no signal, rate 0 (the
// division would give 1.28 GHz, whose rounding overflows).
constexpr ULONG PeriodCountToRate(ULONG reading) {
    const ULONG count = reading & CounterCountMask;
    if (count == 0) return 0;
    if (count == CounterCountMask) return 4900;
    return 1280000000u / (count + 1);
}

// A measured frequency rounded to its nominal step: 25 Hz up to 100 kHz,
// 50 Hz up to 120 kHz, 100 Hz up to 200 kHz, 1 kHz above. 64-bit
// intermediates: f x 1000 leaves 32 bits above 4.29 MHz.
constexpr ULONG RoundMeasuredRate(ULONG f) {
    const ULONGLONG step = f <= 100000 ? 25 : f <= 120000 ? 50 : f <= 200000 ? 100 : 1000;
    return ULONG(((ULONGLONG(f) * 1000 / step + 500) / 1000) * step);
}

// True when `measured` lies within +-2 % of `requested` (integer limits as
// the hardware's tolerance is stated).
constexpr bool WithinTwoPercent(ULONG measured, ULONG requested) {
    const ULONG margin = ULONG(ULONGLONG(requested) * 2 / 100);
    return measured >= requested - margin && ULONGLONG(measured) <= ULONGLONG(requested) + margin;
}

// The internal oscillator's tuning word: rate x 2^32 / 5,000,000, rounded.
constexpr ULONG TuningWordOf(ULONG rate) { return ULONG(((ULONGLONG(rate) << 32) + 2500000) / 5000000); }

// Oscillator family of a rate (ClockFamilyReg): 1 for multiples of
// 44,100 Hz, 3 for multiples of 48,000 Hz, 0 otherwise and for no rate.
constexpr ULONG ClockFamilyOf(ULONG rate) {
    if (rate == 0) return ClockFamilyNone;
    if (rate % 44100 == 0) return ClockFamily44k1;
    if (rate % 48000 == 0) return ClockFamily48k;
    return ClockFamilyNone;
}

// Scale of a word-clock measurement by the word-clock mode; 0 for _wcmNA and
// values outside the list.
constexpr ULONG WordClockScale(int32_t mode) {
    switch (mode) {
    case _wcmSC64: return 4;
    case _wcmSC128: return 2;
    case _wcmSC256: return 1;
    case _wcmWCx1: return 1;
    case _wcmWCx2: return 2;
    case _wcmWCx4: return 4;
    case _wcmWCx8: return 8;
    default: return 0;
    }
}
