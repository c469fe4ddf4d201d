/*
 * Converts between levels, decibels and fader positions. DbToLevel goes through PowerOf and ExpE,
 * which split the exponent to keep precision, while LevelToDb uses the logarithm directly. The two
 * taper functions find the segment that holds the value and interpolate linearly in it; their
 * Count is the number of segments, so Table[Count] is the last point.
 */
#include "levelmath.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "vcl/sysutils.h"

const TTaperPoint VolumeTaper[kVolumeTaperCount + 1] = {
    {0, -96}, {1, -70}, {11, -60}, {27, -40}, {52, -30}, {78, -15}, {105, -6}, {132, 0},
};

long double ExpE(double x) {
    const long double exponent = (long double)x * (1.0L / std::log(2.0L));
    if (std::isnan(exponent)) return exponent;
    // Must come before the split below, where infinity minus infinity would make the fraction a
    // NaN.
    if (std::isinf(exponent)) return exponent > 0 ? exponent : 0.0L;
    // The processor's way: the nearest integer part scales, the fraction in
    // [-0.5, 0.5] goes through 2^f. Beyond +-20000 the result is out of any
    // range anyway, so the scale is bounded.
    long double whole = std::nearbyintl(exponent);
    const long double fraction = exponent - whole;
    if (whole > 20000) whole = 20000;
    if (whole < -20000) whole = -20000;
    return std::ldexp(std::exp2l(fraction), int(whole));
}

long double LogOfBase(double Base, double X) { return std::log2l((long double)X) / std::log2l((long double)Base); }

double PowerOf(double Base, double Exponent) {
    if (Exponent == 0) return 1;
    return double(ExpE(double((long double)Exponent * std::log((long double)Base))));
}

bool IsInfinite(double x) {
    uint64_t bits = 0;
    std::memcpy(&bits, &x, sizeof bits);
    const uint64_t exponent = (bits >> 52) & 0x7FF;
    const uint64_t mantissa = bits & ((uint64_t(1) << 52) - 1);
    return exponent == 0x7FF && mantissa == 0;
}

double Infinity() { return std::numeric_limits<double>::infinity(); }

double LevelToDb(int32_t Level) {
    if (Level <= 0) return -Infinity();
    // Level 32768 is half of 65536, so its logarithm is -1 and the result 6 * -1 + 6 = 0 dB.
    return double(6 * std::log2l((long double)Level / 65536) + 6);
}

int32_t DbToLevel(double dB) {
    // 0 dB gives 2^15 = 32768; +6 dB gives 2^16 = 65536, one more than 16 bits hold, hence the
    // step down to 65535.
    const int64_t level = Round(PowerOf(2, (dB + 90) / 6));
    return int32_t(level == 65536 ? 65535 : level);
}

double TaperPosToDb(const TTaperPoint* Table, int Count, int32_t Value, int32_t Divisor) {
    const int32_t c = Value / Divisor;
    int i = 0;
    while (i < Count && !(c < Table[i + 1].Position)) ++i;
    if (i >= Count) return Table[Count].Db;
    // With VolumeTaper, Value 190 and Divisor 10, c is 19 in the segment from 11 to 27: offset 80,
    // span 160, so -60 + 80 * 20 / 160 = -50 dB.
    const long double offset = (long double)(Value % Divisor) + (long double)Divisor * (c - Table[i].Position);
    const long double span = (long double)Divisor * (Table[i + 1].Position - Table[i].Position);
    return double(Table[i].Db + offset * (Table[i + 1].Db - Table[i].Db) / span);
}

int32_t TaperDbToPos(const TTaperPoint* Table, int Count, int32_t Multiplier, double dB) {
    if (std::isnan(dB) || dB < Table[0].Db) dB = Table[0].Db;
    if (dB > Table[Count].Db) dB = Table[Count].Db;
    // If the search runs to Count, dB equals the last point's, so the branch that reads Table[i +
    // 1] is skipped.
    int i = 0;
    while (i < Count && !(Table[i + 1].Db > dB)) ++i;
    const long double e = Table[i].Db;
    long double f = 0;
    if (dB != e) {
        // The reverse of the example above: -50 dB with Multiplier 10 has a step of 20 / 160 =
        // 0.125 dB, so f is 80 and the position 80 + 110 = 190.
        const long double step = ((long double)Table[i + 1].Db - e) /
                                 ((long double)Multiplier * (Table[i + 1].Position - Table[i].Position));
        f = (long double)Round(((long double)dB - e) / step);
    }
    return int32_t(Round(f + (long double)Multiplier * Table[i].Position));
}
