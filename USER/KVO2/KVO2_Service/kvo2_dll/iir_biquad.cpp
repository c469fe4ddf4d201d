// Low-shelf, high-shelf and peaking biquads by the bilinear transform with
// K = tan(π·f/fs), 1/Q in the place of the shelving formulas' √2.
#include "iir_biquad.h"

#include <cmath>
#include <numbers>

namespace {

constexpr float gain_limit_db = 18.0f;
constexpr float q_min = 0.2f;  // compared and stored as this float
constexpr float q_max = 10.0f;
constexpr float parameters_only_q_min = 5.0f;
constexpr float parameters_only_q_max = 20.0f;
constexpr uint32_t frequency_min = 40;
constexpr uint32_t frequency_max = 16000;

// The three taps of a numerator or denominator before division by tap 0.
struct taps {
    double t0, t1, t2;
};

// Every design is a quotient of the flat polynomial 1 + K/Q + K², 2(K² − 1),
// 1 − K/Q + K² and the type's shaped one: boost divides the shaped one by the
// flat one, cut the flat one by the shaped one, so a cut of g dB is exactly
// the inverse of a boost of g dB.
taps shaped_taps(int32_t type, double k, double k_over_q, double v, double sqrt_v) {
    const double k2 = k * k;
    switch (type) {
    case biquad_low_shelf: return {1 + sqrt_v * k_over_q + v * k2, 2 * (v * k2 - 1), 1 - sqrt_v * k_over_q + v * k2};
    case biquad_high_shelf: return {v + sqrt_v * k_over_q + k2, 2 * (k2 - v), v - sqrt_v * k_over_q + k2};
    default:  // biquad_peak
        return {1 + v * k_over_q + k2, 2 * (k2 - 1), 1 - v * k_over_q + k2};
    }
}

}  // namespace

bool design_biquad(iir_biquad& biquad) {
    if (biquad.type != biquad_low_shelf && biquad.type != biquad_high_shelf && biquad.type != biquad_peak) return false;
    // K is finite and positive only for 0 < f < fs/2; at fs/2 tan() overflows
    // and above it K turns negative (an unstable section). A rate of 0 lands
    // here too. Keeping the last good design is safer than writing either.
    if (biquad.frequency == 0 || 2 * uint64_t(biquad.frequency) >= biquad.sample_rate) return false;
    const double q = biquad.q;
    if (!(q > 0) || !std::isfinite(q)) return false;  // K/Q would be infinite or flip the poles

    // V and √V are single-precision values; the rest is double.
    const float v = std::pow(10.0f, std::fabs(biquad.gain) / 20.0f);
    if (!std::isfinite(v)) return false;  // NaN gain, or too large for a float
    const float sqrt_v = std::sqrt(v);

    const double k = std::tan(std::numbers::pi * double(biquad.frequency) / double(biquad.sample_rate));
    const double k_over_q = k / q;
    const taps flat{1 + k_over_q + k * k, 2 * (k * k - 1), 1 - k_over_q + k * k};
    const taps shaped = shaped_taps(biquad.type, k, k_over_q, v, sqrt_v);
    const bool boost = biquad.gain >= 0;  // a gain of 0 takes the boost row: a flat response
    const taps& numerator = boost ? shaped : flat;
    const taps& denominator = boost ? flat : shaped;

    // With K below about 3e9, Q at least the smallest float and V at most the
    // largest, every tap is finite and D is at least 1.
    const double d = denominator.t0;
    biquad.b0 = numerator.t0 / d;
    biquad.b1 = numerator.t1 / d;
    biquad.b2 = numerator.t2 / d;
    biquad.a1 = denominator.t1 / d;
    biquad.a2 = denominator.t2 / d;
    return true;
}

bool clamp_filter_params(iir_biquad& biquad, int32_t type) {
    if (biquad.gain < -gain_limit_db) biquad.gain = -gain_limit_db;
    if (biquad.gain > gain_limit_db) biquad.gain = gain_limit_db;
    switch (type) {
    case biquad_low_shelf:
    case biquad_high_shelf:
    case biquad_peak:
        if (double(biquad.q) < double(q_min)) biquad.q = q_min;
        if (biquad.q > q_max) biquad.q = q_max;
        break;
    case biquad_parameters_only:
        if (biquad.gain > 0) biquad.gain = 0;
        if (biquad.q < parameters_only_q_min) biquad.q = parameters_only_q_min;
        if (biquad.q > parameters_only_q_max) biquad.q = parameters_only_q_max;
        break;
    default: break;  // other types keep Q and frequency
    }
    if (type >= biquad_low_shelf && type <= biquad_parameters_only) {
        if (biquad.frequency < frequency_min) biquad.frequency = frequency_min;
        if (biquad.frequency > frequency_max) biquad.frequency = frequency_max;
    }
    biquad.type = type;
    return design_biquad(biquad);
}
