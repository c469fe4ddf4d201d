// The run-time library's conversions and rounding (vcl/sysutils.h).
#include "vcl/sysutils.h"

#include <cfenv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "vcl/float_text.h"
#include "vcl/format.h"

Exception::~Exception() = default;

// Throws a type of its own, so a handler can tell a deliberate stop from a real error.
void Abort() { throw EAbort("Operation aborted"); }

namespace {

// Val for integers: blanks, a sign, then decimal digits or '$'/"0x" and hex
// digits, nothing after. `bits` is the type's width: a decimal text must fit
// the signed range, a hexadecimal one the unsigned range.
bool ParseInteger(const String& text, int bits, int64_t& value) {
    size_t at = 0;
    while (at < text.size() && text[at] == ' ') ++at;
    bool negative = false;
    // Steps over one sign of either kind; a second one fails later as a non-digit.
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    bool hex = false;
    if (at < text.size() && text[at] == '$') {
        hex = true;
        ++at;
    } else if (at + 1 < text.size() && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X')) {
        hex = true;
        at += 2;
    }
    // Catches texts without digits: empty, blanks alone, a lone sign, "$" or "0x".
    if (at == text.size()) return false;
    // 128 bits leave room for one more multiplication by 16 after the 2^64 check below, so a long
    // run of digits is refused before it can wrap.
    unsigned __int128 magnitude = 0;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        magnitude = magnitude * (hex ? 16 : 10) + unsigned(digit);
        if (magnitude > (unsigned __int128)1 << 64) return false;
    }
    // 64 bits is a case of its own because shifting a 64-bit value by 64 is undefined. For 32 bits
    // the limits are 0xFFFFFFFF and, halved, 0x7FFFFFFF.
    const unsigned __int128 unsigned_max = bits == 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1;
    const unsigned __int128 signed_max = unsigned_max >> 1;
    if (hex) {
        if (magnitude > unsigned_max) return false;
        // The bits as the type holds them: "$FFFFFFFF" is -1 for 32 bits.
        uint64_t word = uint64_t(magnitude);
        // Two's complement negation on the unsigned word: "-$1" becomes all ones, which is -1.
        if (negative) word = ~word + 1;
        // Narrower types keep their own bits and then copy the sign bit upward. "$80000000" at 32
        // bits has bit 31 set, so the upper half fills with ones and the result is -2147483648.
        if (bits < 64) {
            word &= (uint64_t(1) << bits) - 1;
            if (word >> (bits - 1)) word |= ~uint64_t(0) << bits;
        }
        value = int64_t(word);
        return true;
    }
    // The negative side reaches one further: at 32 bits "-2147483648" fits and "2147483648" does
    // not.
    if (magnitude > signed_max + (negative ? 1 : 0)) return false;
    // Negated as unsigned, because the magnitude 2^63 has no positive int64_t to negate.
    value = negative ? int64_t(0 - uint64_t(magnitude)) : int64_t(uint64_t(magnitude));
    return true;
}

// Shared by StrToInt and StrToInt64 so that both report bad text with the same message.
[[noreturn]] void InvalidInteger(const String& text) {
    throw EConvertError(Format("'%s' is not a valid integer value", text));
}

// Control characters count as blank too. The cast keeps bytes from 128 up from turning negative
// and passing as blanks.
bool IsBlank(char c) { return (unsigned char)c <= ' '; }

}  // namespace

// On failure value is left alone. On success the 32-bit check in ParseInteger has already made the
// narrowing lossless.
bool TryStrToInt(const String& text, int32_t& value) {
    int64_t wide = 0;
    if (!ParseInteger(text, 32, wide)) return false;
    value = int32_t(wide);
    return true;
}

bool TryStrToInt64(const String& text, int64_t& value) { return ParseInteger(text, 64, value); }

int32_t StrToInt(const String& text) {
    int32_t value = 0;
    if (!TryStrToInt(text, value)) InvalidInteger(text);
    return value;
}

// The fallback answers for malformed and out-of-range text alike, without an exception.
int32_t StrToIntDef(const String& text, int32_t fallback) {
    int32_t value = 0;
    return TryStrToInt(text, value) ? value : fallback;
}

int64_t StrToInt64(const String& text) {
    int64_t value = 0;
    if (!TryStrToInt64(text, value)) InvalidInteger(text);
    return value;
}

int64_t StrToInt64Def(const String& text, int64_t fallback) {
    int64_t value = 0;
    return TryStrToInt64(text, value) ? value : fallback;
}

String IntToStr(int64_t value) { return std::to_string(value); }

// digits is a minimum width held to 0..16, so the text fits the buffer. Longer values are not cut,
// and a negative one shows its full 64-bit pattern of 16 digits.
String IntToHex(int64_t value, int digits) {
    char text[32];
    std::snprintf(text, sizeof text, "%0*llX", digits < 0 ? 0 : digits > 16 ? 16 : digits, (unsigned long long)value);
    return text;
}

// Passing through uint32_t stops sign extension: -1 gives "FFFFFFFF" rather than sixteen F's.
String IntToHex(int32_t value, int digits) { return IntToHex(int64_t(uint32_t(value)), digits); }

String FloatToStr(long double value) { return sim::vcl::FloatToText(value, sim::vcl::FloatStyle::General, 15, 0); }

bool TryStrToFloat(const String& text, long double& value) {
    size_t first = 0;
    size_t last = text.size();
    while (first < last && IsBlank(text[first])) ++first;
    while (last > first && IsBlank(text[last - 1])) --last;
    // The grammar of the library: sign, digits with one '.', at least one
    // digit, optional exponent with sign and digits. No "inf", "nan" or hex.
    size_t at = first;
    if (at < last && (text[at] == '+' || text[at] == '-')) ++at;
    // Counts digits on both sides of the point together, so "5." and ".5" are accepted and "." is
    // not.
    size_t digits = 0;
    while (at < last && text[at] >= '0' && text[at] <= '9') ++at, ++digits;
    if (at < last && text[at] == '.') {
        ++at;
        while (at < last && text[at] >= '0' && text[at] <= '9') ++at, ++digits;
    }
    if (digits == 0) return false;
    if (at < last && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < last && (text[at] == '+' || text[at] == '-')) ++at;
        size_t exponent_digits = 0;
        while (at < last && text[at] >= '0' && text[at] <= '9') ++at, ++exponent_digits;
        // An exponent mark needs at least one digit after it: "1e" and "1e+" are refused.
        if (exponent_digits == 0) return false;
    }
    // Whatever the grammar did not consume, such as a second point or a blank inside the number,
    // makes the text invalid.
    if (at != last) return false;
    const String number = text.substr(first, last - first);
    char* end = nullptr;
    const long double parsed = std::strtold(number.c_str(), &end);
    if (!std::isfinite(parsed)) return false;  // too large for the type
    value = parsed;
    return true;
}

bool TryStrToFloat(const String& text, double& value) {
    long double wide = 0;
    // The limit is the largest finite double, so the cast below cannot overflow; "1e400" is
    // refused here if not already by the wider parse.
    if (!TryStrToFloat(text, wide) || std::fabs(wide) > 1.7976931348623157e308L) return false;
    value = double(wide);
    return true;
}

long double StrToFloat(const String& text) {
    long double value = 0;
    if (!TryStrToFloat(text, value)) throw EConvertError(Format("'%s' is not a valid floating point value", text));
    return value;
}

long double StrToFloatDef(const String& text, long double fallback) {
    long double value = 0;
    return TryStrToFloat(text, value) ? value : fallback;
}

String Trim(const String& text) { return TrimLeft(TrimRight(text)); }

// A text of nothing but blanks leaves first equal to the size, for which substr gives an empty
// string.
String TrimLeft(const String& text) {
    size_t first = 0;
    while (first < text.size() && IsBlank(text[first])) ++first;
    return text.substr(first);
}

String TrimRight(const String& text) {
    size_t last = text.size();
    while (last > 0 && IsBlank(text[last - 1])) --last;
    return text.substr(0, last);
}

// Changes ASCII letters alone; accented letters and other bytes from 128 up stay as they are.
String UpperCase(const String& text) {
    String result = text;
    for (char& c : result)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return result;
}

String LowerCase(const String& text) {
    String result = text;
    for (char& c : result)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return result;
}

// Folds to upper case byte by byte, and the first difference decides: "abc" against "ABD" gives 67
// - 68 = -1. If one text begins the other, the shorter sorts first. Folding upward puts '_' (95)
// after the letters.
int CompareText(const String& a, const String& b) {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = (unsigned char)a[i], y = (unsigned char)b[i];
        if (x >= 'a' && x <= 'z') x = (unsigned char)(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = (unsigned char)(y - 'a' + 'A');
        if (x != y) return int(x) - int(y);
    }
    return int(a.size()) - int(b.size());
}

// Texts of different length cannot match, so the length test saves the scan.
bool SameText(const String& a, const String& b) { return a.size() == b.size() && CompareText(a, b) == 0; }

int CompareStr(const String& a, const String& b) { return a.compare(b); }

namespace {

// The range test must come before the cast, which is undefined for values that do not fit. The
// lower bound itself is allowed, since -2^63 is representable.
int64_t ToInteger(long double rounded) {
    // 2^63 is the first value a 64-bit integer cannot hold.
    if (std::isnan(rounded) || rounded >= 9223372036854775808.0L || rounded < -9223372036854775808.0L)
        throw EInvalidOp("Invalid floating point operation");
    return int64_t(rounded);
}

}  // namespace

int64_t Round(long double value) {
    // The processor rounds to the nearest, halves to even, unless a program
    // changed its mode; the library's Round uses that mode.
    const int mode = std::fegetround();
    // Sets the mode explicitly so the result does not depend on what the caller left: 2.5 gives 2
    // and 3.5 gives 4.
    std::fesetround(FE_TONEAREST);
    const long double rounded = std::nearbyintl(value);
    // Restored before ToInteger, which may throw, so the caller's mode survives an error too.
    std::fesetround(mode);
    return ToInteger(rounded);
}

// Cuts toward zero: -2.7 gives -2.
int64_t Trunc(long double value) { return ToInteger(std::truncl(value)); }

// Keeps the separator, and a drive colon counts as one: "C:a.txt" gives "C:". With neither sign
// present the path is empty. Joined with ExtractFileName's result it gives back the whole input.
String ExtractFilePath(const String& file_name) {
    const size_t at = file_name.find_last_of("\\:");
    return at == String::npos ? String() : file_name.substr(0, at + 1);
}

String ExtractFileName(const String& file_name) {
    const size_t at = file_name.find_last_of("\\:");
    return at == String::npos ? file_name : file_name.substr(at + 1);
}
