#pragma once
// One second-order section of a channel's filter chain: its parameters and
// the five coefficients designed from them. The section computes
//   y[n] = b0·x[n] + b1·x[n−1] + b2·x[n−2] − a1·y[n−1] − a2·y[n−2];
// whoever writes the coefficients to the IIR-DSP negates a1 and a2.
#include <cstdint>

#include "abstract_filter.h"

// Values of iir_biquad::type. Type 3 is only stored and clamped (the DSP
// program's own use); it and every other value leave the coefficients alone.
enum : int32_t {
    biquad_low_shelf = 0,
    biquad_high_shelf = 1,
    biquad_peak = 2,
    biquad_parameters_only = 3,
};

struct iir_biquad : abstract_filter {
    iir_biquad() = default;
    // Parameters only: the coefficients stay 0 until design_biquad.
    iir_biquad(int32_t filter_type, float gain_db, float quality, uint32_t frequency_hz, uint32_t rate_hz)
        : type(filter_type), gain(gain_db), q(quality), frequency(frequency_hz), sample_rate(rate_hz) {}

    double a1 = 0;
    double a2 = 0;
    double b0 = 0;
    double b1 = 0;
    double b2 = 0;
    int32_t type = 0;
    float gain = 0;            // dB
    float q = 0;               // quality factor
    uint32_t frequency = 0;    // Hz
    uint32_t sample_rate = 0;  // Hz
};

// Computes the coefficients from the stored parameters. True when new
// coefficients were computed. The previous coefficients stay when the type
// has no design (3 and others), and also when the parameters admit no stable
// finite design: a frequency of 0 or at or above half the sample rate (a
// sample rate of 0 included), a Q that is not a positive number, or a gain
// whose linear value does not fit a float.
bool design_biquad(iir_biquad& biquad);

// Limits gain, Q and frequency to the ranges of the given type, stores the
// type and designs (the result is design_biquad's). Used when a filter's
// type changes; the gain, Q and frequency controls keep their own ranges.
bool clamp_filter_params(iir_biquad& biquad, int32_t type);
