// Format and the conversions with the run-time library's rules.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "vcl/format.h"
#include "vcl/sysutils.h"

namespace {

// The Format calls run while the table is built, so an exception in one of them ends the test
// before a row is compared. Precision pads digits without counting the sign: %.5d of -12 gives
// -00012. A star takes its width from the argument before the value, so 4 and 7 give three spaces
// and a 7. After an explicit index the next specifier goes on from there: %1:s %0:s %s takes
// arguments 1, 0 and 1, giving "b a b".
TEST(VclFormat, IntegersTextsAndFlags) {
    struct Row {
        String got, expected;
        // clang-format off
    } const rows[] = {
        {Format("%d.%d.%d.%d", 4, 3, 3, 3), "4.3.3.3"},
        {Format("%d", -12), "-12"},
        {Format("%.5d", -12), "-00012"},
        {Format("%5d|%-5d|", 42, 42), "   42|42   |"},
        {Format("%*d", 4, 7), "   7"},
        {Format("%u", -1), "4294967295"},
        {Format("%x", 255), "FF"},
        {Format("%.4x", 255), "00FF"},
        {Format("%x", -1), "FFFFFFFF"},
        {Format("%x", int64_t(-1)), "FFFFFFFFFFFFFFFF"},
        {Format("%d", int64_t(1) << 40), "1099511627776"},
        {Format("%s|%5s|%-5s|%.2s", String("ab"), "cd", "ef", "ghij"), "ab|   cd|ef   |gh"},
        {Format("%s", u'\u00e4'), "\xc3\xa4"},
        {Format("100%%"), "100%"},
        {Format("%1:s %0:s %s", "a", "b"), "b a b"},
        {Format("%p", reinterpret_cast<const void*>(uintptr_t(0xAB))), "00000000000000AB"},
    };
    // clang-format on
    for (const auto& row : rows) {
        SCOPED_TRACE(row.expected);
        EXPECT_EQ(row.got, row.expected);
    }
}

// For %e the precision counts significant digits, not decimals: %.3e of -12345.678 is -1.23E+004.
// %g writes 0.0001 plainly but turns to an exponent at 0.00001, padded to three digits. FloatToStr
// keeps 15 significant digits and leaves its exponent unpadded, so 1e20 reads 1E20 there and 1E020
// with %g.
TEST(VclFormat, FloatsRoundHalfAwayFromZeroAtTheLastPlace) {
    struct Row {
        String got, expected;
        // clang-format off
    } const rows[] = {
        {Format("%f", 1.0), "1.00"},            // two decimals by default
        {Format("%f", 2.675), "2.67"},          // the double is 2.67499999999999982...
        {Format("%.2f", 0.125), "0.13"},        // exact half: away from zero, where printf gives 0.12
        {Format("%.1f", 0.25), "0.3"},          // exact half: away from zero
        {Format("%.1f", -0.25), "-0.3"},
        {Format("%.0f", 2.5), "3"},
        {Format("%.2f", -0.001), "0.00"},       // a zero shows no sign
        {Format("%.1f dB", -6.0), "-6.0 dB"},
        {Format("%8.3f|", 3.14159), "   3.142|"},
        {Format("%e", 1.0), "1.00000000000000E+000"},
        {Format("%.3e", -12345.678), "-1.23E+004"},
        {Format("%.3e", 0.000123456), "1.23E-004"},
        {Format("%g", 0.5), "0.5"},
        {Format("%g", 100.0), "100"},
        {Format("%g", 1e20), "1E020"},
        {Format("%g", 0.0001), "0.0001"},
        {Format("%g", 0.00001), "1E-005"},
        {Format("%n", 1234567.891), "1,234,567.89"},
        {Format("%.0n", 999.5), "1,000"},
        {Format("%m", 1234.5), "$1,234.50"},
        {Format("%m", -3.0), "($3.00)"},
        {Format("%f", std::numeric_limits<double>::infinity()), "INF"},
        {Format("%f", -std::numeric_limits<double>::infinity()), "-INF"},
        {Format("%f", std::numeric_limits<double>::quiet_NaN()), "NAN"},
        {FloatToStr(1.5), "1.5"},
        {FloatToStr(0.1), "0.1"},
        {FloatToStr(1e20), "1E20"},
        {FloatToStr(1e-5), "1E-5"},
        {FloatToStr(123456789012345678.0), "1.23456789012346E17"},
        {FloatToStr(-0.0), "0"},
    };
    // clang-format on
    for (const auto& row : rows) {
        SCOPED_TRACE(row.expected);
        EXPECT_EQ(row.got, row.expected);
    }
}

TEST(VclFormat, ArgumentsOfTheWrongKindRaise) {
    struct Row {
        const char* label;
        // Held as a function because the call is meant to throw, and must do so inside the try
        // below and not while the table is built.
        std::function<String()> call;
        // Quotes just the failing specifier, with its width but without the text around it: "x%sy"
        // reports '%s'. A wrong argument for a star width ends the quotation at the star.
        const char* message;
        // clang-format off
    } const rows[] = {
        {"%d of a float", [] { return Format("%d", 1.5); }, "Format '%d' invalid or incompatible with argument"},
        {"%f of an integer", [] { return Format("%f", 1); }, "Format '%f' invalid or incompatible with argument"},
        {"%s of an integer", [] { return Format("x%sy", 1); }, "Format '%s' invalid or incompatible with argument"},
        {"%d of a text", [] { return Format("%5d", "1"); }, "Format '%5d' invalid or incompatible with argument"},
        {"unknown type", [] { return Format("%k", 1); }, "Format '%k' invalid or incompatible with argument"},
        {"missing argument", [] { return Format("%d %d", 1); }, "No argument for format '%d'"},
        {"width of a text", [] { return Format("%*d", "a", 1); }, "Format '%*' invalid or incompatible with argument"},
    };
    // clang-format on
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        try {
            row.call();
            // Reached when nothing was thrown. It records the failure and lets the remaining rows
            // run.
            ADD_FAILURE() << "no exception";
        } catch (const EConvertError& e) {
            EXPECT_EQ(e.Message, row.message);
        }
    }
}

// Hexadecimal text may fill all 32 bits, so $FFFFFFFF is -1, while decimal 2147483648 is one above
// INT32_MAX and is refused. Leading spaces are accepted, a trailing one is not.
TEST(VclConversions, IntegersFromText) {
    struct Row {
        const char* text;
        bool ok;
        // Compared only where ok is true; the 0 in the failing rows is a filler.
        int32_t value;
        // clang-format off
    } const rows[] = {
        {"12", true, 12},          {"  -7", true, -7},       {"+5", true, 5},
        {"$FF", true, 255},        {"0x10", true, 16},       {"$FFFFFFFF", true, -1},
        {"$0000FF", true, 255},    {"2147483647", true, INT32_MAX}, {"-2147483648", true, INT32_MIN},
        {"2147483648", false, 0},  {"$100000000", false, 0}, {"12 ", false, 0},
        {"", false, 0},            {"1.5", false, 0},        {"$", false, 0},
        {"abc", false, 0},
    };
    // clang-format on
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        int32_t value = 0;
        EXPECT_EQ(TryStrToInt(row.text, value), row.ok);
        if (row.ok) {
            EXPECT_EQ(value, row.value);
        }
        // No row holds 99 as its value, so a returned 99 can only be the default.
        EXPECT_EQ(StrToIntDef(row.text, 99), row.ok ? row.value : 99);
    }
    try {
        StrToInt("x1");
        ADD_FAILURE();
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message, "'x1' is not a valid integer value");
    }
    // The lowest value has a magnitude one above INT64_MAX. With its minus sign it converts; the
    // same digits without the sign overflow, and the default 3 comes back.
    EXPECT_EQ(StrToInt64("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(StrToInt64Def("9223372036854775808", 3), 3);
    EXPECT_EQ(IntToHex(255, 6), "0000FF");
    // The digit count is a minimum: 255 is padded to six digits, but this value needs eight and is
    // not cut.
    EXPECT_EQ(IntToHex(int32_t(0xFF000005), 6), "FF000005");
    EXPECT_EQ(IntToStr(-42), "-42");
}

// The decimal separator is a point, so "1,5" fails. Unlike the integer conversion, this one
// accepts a trailing space. The words inf and nan are refused, and so is 1e999, which is too large
// for a double.
TEST(VclConversions, FloatsFromText) {
    struct Row {
        const char* text;
        bool ok;
        double value;
        // clang-format off
    } const rows[] = {
        {"1.5", true, 1.5}, {" -2.25e1 ", true, -22.5}, {".5", true, 0.5}, {"5.", true, 5},
        {"1,5", false, 0},  {"inf", false, 0},          {"nan", false, 0}, {"1e", false, 0},
        {"", false, 0},     {"1e999", false, 0},
    };
    // clang-format on
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        double value = 0;
        EXPECT_EQ(TryStrToFloat(row.text, value), row.ok);
        if (row.ok) {
            // Exact comparison works because 1.5, -22.5, 0.5 and 5 have exact binary forms.
            EXPECT_EQ(value, row.value);
        }
    }
    EXPECT_THROW(StrToFloat("x"), EConvertError);
}

// A value exactly halfway goes to the even neighbour, so 1.5 and 2.5 both give 2, while 2.5001 is
// past the half and gives 3. Format, in contrast, rounds halves away from zero.
TEST(VclConversions, RoundHalvesToEven) {
    struct Row {
        long double value;
        int64_t rounded;
    } const rows[] = {{0.5L, 0},    {1.5L, 2},    {2.5L, 2},
                      {-0.5L, 0},   {-1.5L, -2},  {-2.5L, -2},
                      {2.4999L, 2}, {2.5001L, 3}, {1e18L, 1000000000000000000}};
    for (const auto& row : rows) {
        SCOPED_TRACE(double(row.value));
        EXPECT_EQ(Round(row.value), row.rounded);
    }
    // Trunc cuts towards zero, where rounding would give -3.
    EXPECT_EQ(Trunc(-2.7L), -2);
    // 1e19 is finite but above the int64_t limit of about 9.22e18, so it has to raise just as NaN
    // and the infinities do.
    for (long double bad : {(long double)NAN, (long double)INFINITY, -(long double)INFINITY, 1e19L}) {
        SCOPED_TRACE(double(bad));
        EXPECT_THROW(Round(bad), EInvalidOp);
    }
}

TEST(VclConversions, TextHelpers) {
    EXPECT_EQ(Trim("\t a b \r\n"), "a b");
    EXPECT_EQ(TrimLeft("  x "), "x ");
    EXPECT_EQ(TrimRight("  x "), "  x");
    EXPECT_EQ(UpperCase("mod_alt"), "MOD_ALT");
    EXPECT_TRUE(SameText("General", "GENERAL"));
    // By character code "a" comes after "B"; the negative result shows that case is ignored.
    EXPECT_LT(CompareText("a", "B"), 0);
    // The path keeps its last backslash, so path and file name joined give the whole again.
    EXPECT_EQ(ExtractFilePath("C:\\a\\b.ini"), "C:\\a\\");
    EXPECT_EQ(ExtractFileName("C:\\a\\b.ini"), "b.ini");
    try {
        Abort();
    } catch (const EAbort& e) {
        EXPECT_EQ(e.Message, "Operation aborted");
    }
}

}  // namespace
