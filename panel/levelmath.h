#pragma once
// Level and dB arithmetic shared by the panel's controls and the pre-DSP
// routing window: floating-point helpers, the driver's linear output level
// against decibels, and fader positions against decibels along a
// piecewise-linear taper. Work is done in extended precision (long double
// on this processor); rounding to integers rounds halves to even.
#include <cstddef>
#include <cstdint>

// e to the power x, as 2 to the power x*log2(e) with the integer and
// fractional parts of that exponent applied separately. An infinite x
// gives infinity or 0, a NaN a NaN.
long double ExpE(double x);
// log2(X) / log2(Base).
long double LogOfBase(double Base, double X);
// 1 when Exponent is 0 (whatever the base), else ExpE(Exponent * ln(Base)).
double PowerOf(double Base, double Exponent);
// True for positive and negative infinity only (a NaN is not infinite).
bool IsInfinite(double x);
double Infinity();

// The driver's output-volume level: 32768 (0x8000) is unity gain, each
// doubling adds 6 dB. LevelToDb of 0 or less is negative infinity.
double LevelToDb(int32_t Level);
// round(2 ^ ((dB + 90) / 6)), with 65536 given as 65535; for finite dB.
int32_t DbToLevel(double dB);

// One point of a taper; a table of Count + 1 points rises in position and
// dB. Packed: tables of this layout are the panel's own data and keep the
// layout they were written with.
#pragma pack(push, 1)
struct TTaperPoint {
    int32_t Position;
    double Db;
};
#pragma pack(pop)
static_assert(sizeof(TTaperPoint) == 12);
static_assert(offsetof(TTaperPoint, Position) == 0);
static_assert(offsetof(TTaperPoint, Db) == 4);

// The output-volume taper of the volume window: positions 0 to 132, -96 dB
// ("off") to 0 dB.
constexpr int kVolumeTaperCount = 7;
extern const TTaperPoint VolumeTaper[kVolumeTaperCount + 1];

// The dB at position Value / Divisor; beyond the last point its dB, below
// the first the first segment extended.
double TaperPosToDb(const TTaperPoint* Table, int Count, int32_t Value, int32_t Divisor);
// The position, in units of 1 / Multiplier, where the taper reaches dB
// (clamped to the table's range; a NaN is the first point's dB).
int32_t TaperDbToPos(const TTaperPoint* Table, int Count, int32_t Multiplier, double dB);
