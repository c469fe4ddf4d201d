// Biquad design: coefficients against the textbook formulas written out
// row by row, the responses they give, the per-type clamps at their exact
// boundaries, and the inputs that admit no design.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <limits>
#include <string>

#include "iir_biquad.h"

namespace {

// Checks the biquad designer against values computed independently in this code. A case builds an
// iir_biquad, runs design_biquad or clamp_filter_params on it, copies the five results out with
// of, and compares them with reference or turns them into a response with magnitude. Refused
// designs are checked the other way round: the coefficients of an earlier successful design must
// still be there afterwards. Each test builds its own biquads, so no state passes from one to the
// next and their order does not matter.
struct coefficients {
    double b0, b1, b2, a1, a2;
};

// The braces fill the struct by position, so this order has to follow the declaration: b0, b1, b2,
// a1, a2.
coefficients of(const iir_biquad& biquad) { return {biquad.b0, biquad.b1, biquad.b2, biquad.a1, biquad.a2}; }

// The design table as printed: one row per type and sign of the gain, each
// numerator over its own D. V and √V are single-precision values.
coefficients reference(int type, float gain, float q, unsigned frequency, unsigned rate) {
    const double pi = 3.14159265358979323846;
    // Multiplying by pi first keeps the whole expression in double; frequency / rate on its own
    // would be an unsigned division and give 0 below the rate. For 125 Hz at 48000 Hz, K is about
    // 0.00818.
    const double K = std::tan(pi * frequency / rate);
    // V comes from the absolute gain, so it is at least 1 for cuts too; 6 dB and -6 dB both give
    // about 1.995. The cut rows get their attenuation by having V in the denominator instead.
    const float vf = std::pow(10.0f, std::fabs(gain) / 20.0f);
    const double V = vf;
    // The root is taken of the float, so it is rounded to single precision a second time before it
    // is widened. A double root would miss the 1e-12 tolerance used by the callers.
    const double sV = std::sqrt(vf);
    const double Q = q;
    double D = 0, b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    // Zero and negative zero both count as boost. V is 1 there, so the numerator and denominator
    // rows coincide.
    const bool boost = gain >= 0;
    // Low shelf. At 0 Hz the numerator sums to 4 * V * K * K and the denominator to 4 * K * K,
    // which leaves V; at half the rate both alternating sums are 4, which leaves 1.
    if (type == 0 && boost) {
        D = 1 + K / Q + K * K;
        b0 = 1 + sV * K / Q + V * K * K, b1 = 2 * (V * K * K - 1), b2 = 1 - sV * K / Q + V * K * K;
        a1 = 2 * (K * K - 1), a2 = 1 - K / Q + K * K;
    } else if (type == 0) {
        // The cut swaps the boost's numerator and denominator, so the response is its exact
        // inverse: 1 / V at 0 Hz.
        D = 1 + sV * K / Q + V * K * K;
        b0 = 1 + K / Q + K * K, b1 = 2 * (K * K - 1), b2 = 1 - K / Q + K * K;
        a1 = 2 * (V * K * K - 1), a2 = 1 - sV * K / Q + V * K * K;
    } else if (type == 1 && boost) {
        // High shelf: V sits on the constant terms instead of the K * K terms, so the gain V
        // appears at half the rate and 0 Hz stays at 1.
        D = 1 + K / Q + K * K;
        b0 = V + sV * K / Q + K * K, b1 = 2 * (K * K - V), b2 = V - sV * K / Q + K * K;
        a1 = 2 * (K * K - 1), a2 = 1 - K / Q + K * K;
    } else if (type == 1) {
        // D starts with V here, not 1, because the boost's b0 has become the leading denominator
        // term.
        D = V + sV * K / Q + K * K;
        b0 = 1 + K / Q + K * K, b1 = 2 * (K * K - 1), b2 = 1 - K / Q + K * K;
        a1 = 2 * (K * K - V), a2 = V - sV * K / Q + K * K;
    } else if (boost) {
        // Peak: V multiplies only the K / Q terms. They cancel in the sums at 0 Hz and at half the
        // rate, so both ends stay at 1 and the gain shows around the centre frequency.
        D = 1 + K / Q + K * K;
        b0 = 1 + V * K / Q + K * K, b1 = 2 * (K * K - 1), b2 = 1 - V * K / Q + K * K;
        a1 = 2 * (K * K - 1), a2 = 1 - K / Q + K * K;
    } else {
        D = 1 + V * K / Q + K * K;
        b0 = 1 + K / Q + K * K, b1 = 2 * (K * K - 1), b2 = 1 - K / Q + K * K;
        a1 = 2 * (K * K - 1), a2 = 1 - V * K / Q + K * K;
    }
    // Dividing by D makes the leading denominator coefficient 1, which is why it is not stored and
    // magnitude writes it as a literal 1.0.
    return {b0 / D, b1 / D, b2 / D, a1 / D, a2 / D};
}

// |H| at the given frequency.
double magnitude(const coefficients& c, double frequency, double rate) {
    // z1 is the one-sample delay on the unit circle: 1 at 0 Hz and -1 at half the rate.
    const std::complex<double> z1 = std::polar(1.0, -2 * 3.14159265358979323846 * frequency / rate);
    const std::complex<double> z2 = z1 * z1;
    return std::abs((c.b0 + c.b1 * z1 + c.b2 * z2) / (1.0 + c.a1 * z1 + c.a2 * z2));
}

// The tolerance is absolute for wanted values up to 1 in size and relative above that. A tolerance
// of 0 demands equal values, which the tests for kept coefficients rely on.
void expect_coefficients(const coefficients& got, const coefficients& want, double tolerance) {
    const double got_values[] = {got.b0, got.b1, got.b2, got.a1, got.a2};
    const double want_values[] = {want.b0, want.b1, want.b2, want.a1, want.a2};
    const char* names[] = {"b0", "b1", "b2", "a1", "a2"};
    for (int i = 0; i < 5; ++i)
        EXPECT_NEAR(got_values[i], want_values[i], tolerance * std::fmax(1.0, std::fabs(want_values[i]))) << names[i];
}

std::string label(int type, float gain, float q, unsigned frequency, unsigned rate) {
    char text[96];
    std::snprintf(text, sizeof text, "type %d gain %g Q %g %u Hz at %u Hz", type, gain, q, frequency, rate);
    return text;
}

// The fields stand in the order of the iir_biquad constructor's arguments. Types 0, 1 and 2 are
// low shelf, high shelf and peak.
struct design_case {
    int type;
    float gain;
    float q;
    unsigned frequency;
    unsigned rate;
};

TEST(BiquadDesign, MatchesTheFormulasOfEveryTypeAndSign) {
    // In the last row K is about 15279 and Q is the smallest float, so K / Q is near 1.1e49: too
    // large for a float but well inside double. The row therefore needs the quotient to be
    // computed in double.
    const design_case cases[] = {
        {0, 6.0f, 0.7f, 125, 48000},       {0, -6.0f, 0.7f, 125, 48000},   {0, 18.0f, 0.2f, 40, 44100},
        {0, -18.0f, 10.0f, 16000, 44100},  {0, 3.3f, 0.7f, 90, 192000},    {1, 6.0f, 0.7f, 8000, 48000},
        {1, -6.0f, 0.7f, 8000, 48000},     {1, 12.5f, 1.0f, 12000, 96000}, {1, -17.25f, 4.0f, 2000, 88200},
        {2, 6.0f, 1.2f, 300, 48000},       {2, -6.0f, 1.2f, 2500, 48000},  {2, 18.0f, 10.0f, 14000, 44100},
        {2, -0.1f, 0.2f, 40, 192000},      {2, 9.0f, 0.05f, 1000, 48000},  // a Q the controls never pass still designs
        {2, 6.0f, 1.2f, 23999, 48000},                                     // just below half the rate
        {1, -18.0f, 1e-45f, 23999, 48000},                                 // the extremes that still design stay finite
    };
    for (const design_case& c : cases) {
        SCOPED_TRACE(label(c.type, c.gain, c.q, c.frequency, c.rate));
        iir_biquad biquad(c.type, c.gain, c.q, c.frequency, c.rate);
        EXPECT_TRUE(design_biquad(biquad));
        expect_coefficients(of(biquad), reference(c.type, c.gain, c.q, c.frequency, c.rate), 1e-12);
    }
}

TEST(BiquadDesign, VIsRoundedToSinglePrecision) {
    // With V in double the coefficients move by about 1e-8: far outside the
    // tolerance above, so this pins the rounding step.
    iir_biquad biquad(biquad_peak, 7.3f, 1.2f, 1000, 48000);
    ASSERT_TRUE(design_biquad(biquad));
    const double pi = 3.14159265358979323846;
    const double K = std::tan(pi * 1000 / 48000);
    const double V = std::pow(10.0, double(7.3f) / 20.0);
    // V appears only in the numerator of a peak boost, so the denominator is the same whichever
    // precision V has.
    const double double_b0 = (1 + V * K / double(1.2f) + K * K) / (1 + K / double(1.2f) + K * K);
    // The bound is a hundred times the 1e-12 used for matches, so a design that kept V in double
    // could not pass both tests.
    EXPECT_GT(std::fabs(biquad.b0 - double_b0), 1e-10);
}

TEST(BiquadDesign, ResponsesReachTheGainWhereEachTypeActs) {
    struct response_case {
        int type;
        float gain;
        unsigned frequency;
        double at;       // Hz where the gain acts
        double flat_at;  // Hz where the response stays 1
    };
    const unsigned rate = 48000;
    // 24000 Hz is only a point at which the response is evaluated; as a design frequency at this
    // rate it would be refused. A shelf acts at one end of the band and is flat at the other,
    // while a peak acts at its own frequency.
    const response_case cases[] = {
        {0, 6.0f, 125, 0, 24000},  {0, -6.0f, 125, 0, 24000},     {0, 12.0f, 1000, 0, 24000},
        {1, 6.0f, 8000, 24000, 0}, {1, -9.0f, 8000, 24000, 0},    {2, 6.0f, 300, 300, 0},
        {2, -6.0f, 2500, 2500, 0}, {2, 18.0f, 1000, 1000, 24000},
    };
    for (const response_case& c : cases) {
        SCOPED_TRACE(label(c.type, c.gain, 0.7f, c.frequency, rate));
        iir_biquad biquad(c.type, c.gain, 0.7f, c.frequency, rate);
        ASSERT_TRUE(design_biquad(biquad));
        // Unlike reference, this uses the signed gain in double: -6 dB gives about 0.501. The 1e-6
        // tolerances leave room for the designer's single-precision V.
        const double v = std::pow(10.0, c.gain / 20.0);  // below 1 for a cut
        EXPECT_NEAR(magnitude(of(biquad), c.at, rate), v, 1e-6 * v);
        EXPECT_NEAR(magnitude(of(biquad), c.flat_at, rate), 1.0, 1e-6);
    }
}

TEST(BiquadDesign, LowShelfBoostOfSixDbAt125Hz) {
    iir_biquad biquad(biquad_low_shelf, 6.0f, 0.7f, 125, 48000);
    ASSERT_TRUE(design_biquad(biquad));
    // At 0 Hz each delay is 1, so the response is a plain ratio of sums. At half the rate the
    // one-sample delay is -1, which flips the signs of b1 and a1 in the next line.
    const double dc = (biquad.b0 + biquad.b1 + biquad.b2) / (1 + biquad.a1 + biquad.a2);
    const double nyquist = (biquad.b0 - biquad.b1 + biquad.b2) / (1 - biquad.a1 + biquad.a2);
    EXPECT_NEAR(dc, 1.995, 0.001);
    // The denominator sum is only about 2.6e-4 here, the remainder of terms near 1 and 2
    // cancelling. That magnifies rounding, so the tolerance is wider than the 1e-12 used at half
    // the rate.
    EXPECT_NEAR(dc, double(std::pow(10.0f, 6.0f / 20.0f)), 1e-9);
    EXPECT_NEAR(nyquist, 1.0, 1e-12);
}

TEST(BiquadDesign, GainZeroIsFlatForEveryDesignedType) {
    const design_case cases[] = {
        {0, 0.0f, 0.7f, 125, 48000}, {1, 0.0f, 0.7f, 8000, 48000},    {2, 0.0f, 1.2f, 300, 48000},
        {2, 0.0f, 0.2f, 40, 44100},  {2, 0.0f, 10.0f, 16000, 192000}, {2, -0.0f, 1.2f, 2500, 96000},
    };
    for (const design_case& c : cases) {
        SCOPED_TRACE(label(c.type, c.gain, c.q, c.frequency, c.rate));
        iir_biquad biquad(c.type, c.gain, c.q, c.frequency, c.rate);
        ASSERT_TRUE(design_biquad(biquad));
        EXPECT_NEAR(biquad.b0, 1.0, 1e-15);
        // With V at 1 the numerator equals the denominator, so the filter passes its input
        // unchanged although its coefficients are not zero.
        EXPECT_NEAR(biquad.b1, biquad.a1, 1e-15);
        EXPECT_NEAR(biquad.b2, biquad.a2, 1e-15);
    }
}

// Constructing a biquad only stores its parameters; design_biquad has to run before the
// coefficients mean anything.
TEST(BiquadDesign, NewBiquadStartsWithZeroCoefficients) {
    const iir_biquad biquad(biquad_peak, 6.0f, 1.2f, 300, 48000);
    EXPECT_EQ(biquad.b0, 0.0);
    EXPECT_EQ(biquad.b1, 0.0);
    EXPECT_EQ(biquad.b2, 0.0);
    EXPECT_EQ(biquad.a1, 0.0);
    EXPECT_EQ(biquad.a2, 0.0);
}

// A biquad with a known design whose coefficients a failed design must keep.
class BiquadKeepsCoefficients : public ::testing::Test {
protected:
    iir_biquad designed() {
        iir_biquad biquad(biquad_peak, 6.0f, 1.2f, 2500, 48000);
        // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
        EXPECT_TRUE(design_biquad(biquad));
        return biquad;
    }
    // Compares exactly, without a tolerance: a refused design must not write any coefficient, not
    // even a recomputed one that is nearly equal.
    static void expect_same(const iir_biquad& got, const iir_biquad& before) {
        EXPECT_EQ(got.b0, before.b0);
        EXPECT_EQ(got.b1, before.b1);
        EXPECT_EQ(got.b2, before.b2);
        EXPECT_EQ(got.a1, before.a1);
        EXPECT_EQ(got.a2, before.a2);
    }
};

TEST_F(BiquadKeepsCoefficients, TypesWithoutADesign) {
    for (int type : {3, 4, 5, -1, 1000}) {
        SCOPED_TRACE(type);
        iir_biquad biquad = designed();
        const iir_biquad before = biquad;
        biquad.type = type;
        // The gain and frequency change along with the type so that a design made by mistake would
        // give other numbers. With the old parameters it could reproduce the same coefficients and
        // go unnoticed.
        biquad.gain = -12.0f;
        biquad.frequency = 100;
        EXPECT_FALSE(design_biquad(biquad));
        expect_same(biquad, before);
    }
}

TEST_F(BiquadKeepsCoefficients, ParametersThatAdmitNoStableDesign) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct bad_case {
        const char* what;
        float gain;
        float q;
        unsigned frequency;
        unsigned rate;
    };
    // Every row changes the parameters of a design that works, mostly one at a time. At 30000 Hz,
    // K is tan(0.625 pi), about -2.41; a gain of 1000 dB needs V = 1e50, which a float cannot hold
    // although a double could.
    const bad_case cases[] = {
        {"sample rate 0", 6.0f, 1.2f, 2500, 0},
        {"frequency 0", 6.0f, 1.2f, 0, 48000},
        {"frequency at half the rate (tan overflows)", 6.0f, 1.2f, 24000, 48000},
        {"frequency above half the rate (K negative)", 6.0f, 1.2f, 30000, 48000},
        {"16 kHz at 32 kHz", 6.0f, 1.2f, 16000, 32000},
        {"Q 0", 6.0f, 0.0f, 2500, 48000},
        {"Q negative", 6.0f, -1.0f, 2500, 48000},
        {"Q NaN", 6.0f, nan, 2500, 48000},
        {"Q infinite", 6.0f, inf, 2500, 48000},
        {"gain NaN", nan, 1.2f, 2500, 48000},
        {"gain infinite", -inf, 1.2f, 2500, 48000},
        {"gain too large for a float V", 1000.0f, 1.2f, 2500, 48000},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.what);
        for (int type : {0, 1, 2}) {
            SCOPED_TRACE(type);
            iir_biquad biquad = designed();
            const iir_biquad before = biquad;
            biquad.type = type;
            biquad.gain = c.gain;
            biquad.q = c.q;
            biquad.frequency = c.frequency;
            biquad.sample_rate = c.rate;
            EXPECT_FALSE(design_biquad(biquad));
            expect_same(biquad, before);
        }
    }
}

// The want fields are the parameters after clamping; a parameter that the type does not limit is
// expected back unchanged.
struct clamp_case {
    const char* what;
    int type;
    float gain, q;
    unsigned frequency;
    float want_gain, want_q;
    unsigned want_frequency;
};

TEST(ClampFilterParams, LimitsEachTypeAtItsExactBoundaries) {
    // nextafter gives the neighbouring float, the smallest possible step past a limit, so a limit
    // that is off by even one float is noticed.
    const float below_min_q = std::nextafter(0.2f, 0.0f);
    const float above_max_q = std::nextafter(10.0f, 11.0f);
    const float below_min_gain = std::nextafter(-18.0f, -19.0f);
    const float above_max_gain = std::nextafter(18.0f, 19.0f);
    const float above_zero = std::nextafter(0.0f, 1.0f);
    // Types 0 to 2 limit gain to -18..18, Q to 0.2..10 and frequency to 40..16000. Type 3 limits
    // gain to -18..0 and Q to 5..20 with the same frequencies, so 6 dB with Q 2 becomes 0 dB with
    // Q 5. Other types limit only the gain.
    const clamp_case cases[] = {
        {"peak: all three past their minimum", 2, 25.0f, 0.05f, 20, 18.0f, 0.2f, 40},
        {"peak: just past every limit", 2, below_min_gain, below_min_q, 39, -18.0f, 0.2f, 40},
        {"peak: exactly at the lower limits", 2, -18.0f, 0.2f, 40, -18.0f, 0.2f, 40},
        {"peak: exactly at the upper limits", 2, 18.0f, 10.0f, 16000, 18.0f, 10.0f, 16000},
        {"peak: just past the upper limits", 2, above_max_gain, above_max_q, 16001, 18.0f, 10.0f, 16000},
        {"low shelf", 0, -30.0f, 12.0f, 20000, -18.0f, 10.0f, 16000},
        {"high shelf", 1, 30.0f, 0.1f, 1, 18.0f, 0.2f, 40},
        {"parameters only: gain above 0, Q 2", 3, 6.0f, 2.0f, 1000, 0.0f, 5.0f, 1000},
        {"parameters only: just above 0 dB", 3, above_zero, 5.0f, 40, 0.0f, 5.0f, 40},
        {"parameters only: at its limits", 3, -18.0f, 20.0f, 16000, -18.0f, 20.0f, 16000},
        {"parameters only: past its limits", 3, -25.0f, 20.5f, 39, -18.0f, 20.0f, 40},
        {"parameters only: Q just below 5", 3, -3.0f, 4.99f, 16001, -3.0f, 5.0f, 16000},
        {"type 5: only the gain", 5, 25.0f, 0.05f, 20, 18.0f, 0.05f, 20},
        {"type 5: gain below", 5, -40.0f, 50.0f, 30000, -18.0f, 50.0f, 30000},
        {"type -1: only the gain", -1, 19.0f, 0.0f, 0, 18.0f, 0.0f, 0},
    };
    for (const clamp_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Built as type 0 so that the check on biquad.type shows that the clamp stores the type it
        // was given.
        iir_biquad biquad(0, c.gain, c.q, c.frequency, 48000);
        clamp_filter_params(biquad, c.type);
        EXPECT_EQ(biquad.type, c.type);
        EXPECT_EQ(biquad.gain, c.want_gain);
        EXPECT_EQ(biquad.q, c.want_q);  // the minimum is stored as the float 0.2, bit for bit
        EXPECT_EQ(biquad.frequency, c.want_frequency);
    }
}

TEST(ClampFilterParams, DesignsTheClampedParametersOfTypesZeroToTwo) {
    for (int type : {0, 1, 2}) {
        SCOPED_TRACE(type);
        // Starts as type 5 with each parameter outside its limit, so a matching design proves that
        // the new type and the clamped values were stored before the coefficients were computed.
        iir_biquad biquad(5, -25.0f, 0.05f, 20000, 48000);
        EXPECT_TRUE(clamp_filter_params(biquad, type));
        expect_coefficients(of(biquad), reference(type, -18.0f, 0.2f, 16000, 48000), 1e-12);
    }
}

TEST(ClampFilterParams, TypeThreeAndOthersKeepTheCoefficients) {
    for (int type : {3, 5, 7}) {
        SCOPED_TRACE(type);
        iir_biquad biquad(biquad_peak, 6.0f, 2.0f, 1000, 48000);
        ASSERT_TRUE(design_biquad(biquad));
        const coefficients before = of(biquad);
        // False means that no design was made, not that nothing changed: for type 3 the gain of 6
        // is still clamped to 0.
        EXPECT_FALSE(clamp_filter_params(biquad, type));
        expect_coefficients(of(biquad), before, 0.0);
    }
}

TEST(ClampFilterParams, FrequencyAtTheUpperLimitStillNeedsAHigherRate) {
    // 16 kHz is inside the clamp but at half of a 32 kHz rate: no design, the
    // coefficients stay; at 44.1 kHz the same parameters design.
    iir_biquad biquad(biquad_peak, 6.0f, 1.2f, 1000, 32000);
    ASSERT_TRUE(design_biquad(biquad));
    const coefficients before = of(biquad);
    biquad.frequency = 20000;
    // The call returns false yet has already stored the clamped frequency, as the next check
    // shows.
    EXPECT_FALSE(clamp_filter_params(biquad, biquad_peak));
    EXPECT_EQ(biquad.frequency, 16000u);
    expect_coefficients(of(biquad), before, 0.0);
    // Half of 44100 is 22050, above 16000, so the parameters left by the refused call now design
    // without being set again.
    biquad.sample_rate = 44100;
    EXPECT_TRUE(design_biquad(biquad));
    expect_coefficients(of(biquad), reference(2, 6.0f, 1.2f, 16000, 44100), 1e-12);
}

}  // namespace
