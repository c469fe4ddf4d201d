// SysUtils.Format and the float texts behind it (vcl/format.h).
#include "vcl/format.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "vcl/float_text.h"

namespace sim::vcl {
namespace {

// A finite, non-negative value as 18 significant decimal digits (trailing
// zeros dropped) and the exponent of the first: value = 0.d1d2... * 10^(exponent).
struct Decimal {
    // Digit characters, not values. 1234.5 is "12345" with exponent 4, and 0.0625 is "625" with
    // exponent -1.
    std::string digits;  // empty for zero
    int exponent = 0;
};

Decimal DecimalOf(long double value) {
    Decimal result;
    if (value == 0) return result;
    char text[64];
    // One digit before the point and 17 after it make the 18 significant digits.
    std::snprintf(text, sizeof text, "%.17Le", value);  // d.ddddddddddddddddde+X
    result.digits.push_back(text[0]);
    const char* at = text + 2;
    while (*at >= '0' && *at <= '9') result.digits.push_back(*at++);
    // The scan stopped at the 'e', so the exponent starts one further on. One is added because
    // Decimal has its point before the first digit: 1234.5 prints with e+03 and gets exponent 4.
    result.exponent = std::atoi(at + 1) + 1;
    while (!result.digits.empty() && result.digits.back() == '0') result.digits.pop_back();
    return result;
}

// Keeps `keep` digits, rounding half away from zero on the digit after.
void RoundDigits(Decimal& d, int keep) {
    // The cut lies further left than the digit that could round up, so the value becomes zero:
    // 0.0004 at two decimals has exponent -3 and keeps -1 digits.
    if (keep < 0) {
        d.digits.clear();
        return;
    }
    // Shorter digits are left alone rather than padded, since DigitAt supplies the missing zeros.
    if (size_t(keep) >= d.digits.size()) return;
    const bool up = d.digits[size_t(keep)] >= '5';
    d.digits.resize(size_t(keep));
    if (up) {
        int at = keep - 1;
        while (at >= 0 && d.digits[size_t(at)] == '9') d.digits[size_t(at--)] = '0';
        // The carry ran out at the front, or no digit was kept at all. 0.006 at two decimals keeps
        // 0 digits, the 6 rounds up, and "1" with exponent -1 is 0.01.
        if (at < 0) {
            d.digits.insert(d.digits.begin(), '1');  // 9.99 -> 10.0: one more place in front
            d.exponent += 1;
        } else {
            d.digits[size_t(at)] += 1;
        }
    }
    while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
    if (d.digits.empty()) d.exponent = 0;
}

// Positions outside the stored digits read as '0', which gives both the zeros after a small
// number's point and the dropped trailing ones.
char DigitAt(const Decimal& d, int index) {
    return index >= 0 && size_t(index) < d.digits.size() ? d.digits[size_t(index)] : '0';
}

std::string Grouped(const std::string& integer) {
    std::string out;
    const size_t n = integer.size();
    for (size_t i = 0; i < n; ++i) {
        // A comma goes in wherever a multiple of three digits remains: "1234567" gets one with 6
        // left and one with 3 left, giving 1,234,567.
        if (i > 0 && (n - i) % 3 == 0) out.push_back(',');
        out.push_back(integer[i]);
    }
    return out;
}

std::string FixedText(Decimal d, int decimals, bool grouped) {
    // The digits to keep are those before the point plus the decimals: 1234.567 at two decimals
    // keeps 4 + 2 and becomes 1234.57. The parameter is a copy, so the caller's digits stay as
    // they were.
    RoundDigits(d, d.exponent + decimals);
    std::string integer;
    if (d.digits.empty() || d.exponent <= 0)
        integer = "0";
    else
        for (int i = 0; i < d.exponent; ++i) integer.push_back(DigitAt(d, i));
    std::string text = grouped ? Grouped(integer) : integer;
    if (decimals > 0) {
        text.push_back('.');
        // The index may start below zero: 0.0625 at four decimals reads positions -1 to 2, which
        // are 0, 6, 2 and 5.
        for (int i = 0; i < decimals; ++i) text.push_back(d.digits.empty() ? '0' : DigitAt(d, d.exponent + i));
    }
    return text;
}

std::string ExponentText(int exponent, int least_digits, bool plus) {
    std::string text = "E";
    if (exponent < 0)
        text.push_back('-');
    else if (plus)
        text.push_back('+');
    std::string number = std::to_string(exponent < 0 ? -exponent : exponent);
    while (int(number.size()) < least_digits) number.insert(number.begin(), '0');
    return text + number;
}

}  // namespace

std::string FloatToText(long double value, FloatStyle style, int precision, int exponent_digits) {
    // These must be dealt with before DecimalOf, which expects printed digits and would misread
    // the texts of such values.
    if (std::isnan(value)) return "NAN";
    if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
    // The sign is set aside so that rounding works on the magnitude, and it is put back at the
    // end.
    const bool negative = std::signbit(value);
    Decimal d = DecimalOf(std::fabs(value));
    std::string text;
    switch (style) {
    case FloatStyle::Fixed: text = FixedText(d, precision, false); break;
    case FloatStyle::Number:
    case FloatStyle::Currency: text = FixedText(d, precision, true); break;
    case FloatStyle::Exponent: {
        // The precision is held to what DecimalOf can deliver, 1 to 18 digits. 1234.5 at precision
        // 3 gives 1.23E+003.
        if (precision < 1) precision = 1;
        if (precision > 18) precision = 18;
        RoundDigits(d, precision);
        text.push_back(DigitAt(d, 0));
        text.push_back('.');
        for (int i = 1; i < precision; ++i) text.push_back(DigitAt(d, i));
        text += ExponentText(d.digits.empty() ? 0 : d.exponent - 1, 3, true);
        break;
    }
    case FloatStyle::General: {
        // Out of range means the default of 15 here, not the nearest limit as for Exponent.
        if (precision < 1 || precision > 18) precision = 15;
        RoundDigits(d, precision);
        if (d.digits.empty()) {
            text = "0";
        } else if (d.exponent > precision || d.exponent < -3) {
            // Values with more integer digits than the precision, or below 0.0001, take this form.
            // With precision 15 and three exponent digits, 1e14 is written out in full while 1e15
            // becomes "1E015".
            text.push_back(d.digits[0]);
            if (d.digits.size() > 1) text += "." + d.digits.substr(1);
            text += ExponentText(d.exponent - 1, exponent_digits, false);
        } else if (d.exponent <= 0) {
            text = "0." + std::string(size_t(-d.exponent), '0') + d.digits;
        } else {
            // DigitAt restores the zeros that were dropped: 1200 is stored as "12" with exponent
            // 4.
            for (int i = 0; i < d.exponent; ++i) text.push_back(DigitAt(d, i));
            if (d.digits.size() > size_t(d.exponent)) text += "." + d.digits.substr(size_t(d.exponent));
        }
        break;
    }
    }
    // A value that shows as zero has no sign.
    const bool shows_zero = text.find_first_of("123456789") == std::string::npos;
    // Negative currency is put in parentheses, so -1234.5 at two decimals is ($1,234.50), while
    // -0.001 rounds to $0.00 and keeps no mark.
    if (style == FloatStyle::Currency) return negative && !shows_zero ? "($" + text + ")" : "$" + text;
    return negative && !shows_zero ? "-" + text : text;
}

}  // namespace sim::vcl

namespace {

using sim::vcl::FloatStyle;
using sim::vcl::FloatToText;

[[noreturn]] void Invalid(const String& format) {
    throw EConvertError(Format("Format '%s' invalid or incompatible with argument", format));
}

// Encodes a code of up to 16 bits as one to three UTF-8 bytes: 0xE9 becomes C3 A9.
std::string Utf8OfCode(uint32_t code) {
    std::string out;
    if (code < 0x80) {
        out.push_back(char(code));
    } else if (code < 0x800) {
        out.push_back(char(0xC0 | (code >> 6)));
        out.push_back(char(0x80 | (code & 0x3F)));
    } else {
        out.push_back(char(0xE0 | (code >> 12)));
        out.push_back(char(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(char(0x80 | (code & 0x3F)));
    }
    return out;
}

std::string Hex(uint64_t value, int least_digits) {
    char text[32];
    std::snprintf(text, sizeof text, "%llX", (unsigned long long)value);
    std::string out = text;
    while (int(out.size()) < least_digits) out.insert(out.begin(), '0');
    return out;
}

// The zeros go in before the sign, so 5 with three digits and negative is -005, and the sign is
// not counted.
std::string WithLeastDigits(std::string digits, int least, bool negative) {
    while (int(digits.size()) < least) digits.insert(digits.begin(), '0');
    return negative ? "-" + digits : digits;
}

}  // namespace

// Copies plain text and expands each specifier, read as %[index:][-][width][.precision]type.
// `next` is the argument to be used next: it moves on with every one taken, and an index resets
// it. Any mismatch throws EConvertError, so no partial text is returned.
String FormatArgs(const String& format, std::initializer_list<TVarRec> args) {
    const TVarRec* arg = args.begin();
    const size_t count = args.size();
    size_t next = 0;
    String out;
    size_t at = 0;
    while (at < format.size()) {
        const char c = format[at];
        if (c != '%') {
            out.push_back(c);
            ++at;
            continue;
        }
        const size_t specifier_start = at++;
        if (at < format.size() && format[at] == '%') {
            out.push_back('%');
            ++at;
            continue;
        }
        // It reads `at` when called, so an error message quotes the specifier as far as it has
        // been parsed.
        auto specifier = [&] { return format.substr(specifier_start, at - specifier_start); };
        auto take = [&]() -> const TVarRec& {
            // This check also catches an explicit index beyond the arguments, because the index is
            // stored without a test.
            if (next >= count) throw EConvertError(Format("No argument for format '%s'", specifier()));
            return arg[next++];
        };
        // A number or '*' (the next argument, an integer); -1 when absent.
        auto number = [&]() -> int {
            if (at < format.size() && format[at] == '*') {
                ++at;
                const TVarRec& v = take();
                if (v.VType != TVarRec::vtInteger) Invalid(specifier());
                return v.VInteger;
            }
            if (at >= format.size() || format[at] < '0' || format[at] > '9') return -1;
            int value = 0;
            while (at < format.size() && format[at] >= '0' && format[at] <= '9') {
                value = value * 10 + (format[at++] - '0');
                // Stopping here keeps a long run of digits from overflowing the int.
                if (value > 100000) Invalid(specifier());
            }
            return value;
        };
        // This number may be a width or an argument index, and only the character after it tells
        // which. "%1:5d" reads 1, finds the colon, makes it the index, and reads 5 as the width
        // further down.
        int width = number();
        if (at < format.size() && format[at] == ':') {  // that number was the argument index
            ++at;
            // A colon without a number before it selects argument 0.
            if (width < 0) width = 0;
            next = size_t(width);
            width = -1;
        }
        bool left = false;
        if (at < format.size() && format[at] == '-') {
            left = true;
            ++at;
        }
        // The width is still to be read when an index used up the first number or a '-' stood
        // before it, as in "%-8s".
        if (width < 0) width = number();
        int precision = -1;
        if (at < format.size() && format[at] == '.') {
            ++at;
            precision = number();
            if (precision < 0) precision = 0;
        }
        if (at >= format.size()) Invalid(specifier());
        // Setting this bit turns capital letters into small ones, so %D works like %d.
        const char type = char(format[at] | 0x20);
        ++at;
        // The value is taken after any '*', so "%*d" uses its first argument as the width and its
        // second as the number.
        const TVarRec& v = take();
        String text;
        const bool is_integer = v.VType == TVarRec::vtInteger || v.VType == TVarRec::vtInt64;
        const int64_t integer = v.VType == TVarRec::vtInteger ? v.VInteger : v.VInt64;
        switch (type) {
        case 'd':
            if (!is_integer) Invalid(specifier());
            // The magnitude is computed unsigned because the lowest 64-bit integer has no positive
            // counterpart in its signed type.
            text = WithLeastDigits(std::to_string(integer < 0 ? 0 - uint64_t(integer) : uint64_t(integer)), precision,
                                   integer < 0);
            break;
        case 'u':
            if (!is_integer) Invalid(specifier());
            // A 32-bit argument is widened as unsigned, so -1 prints as 4294967295 and not as a
            // 64-bit number. The hexadecimal case does the same and gives FFFFFFFF.
            text = WithLeastDigits(
                std::to_string(v.VType == TVarRec::vtInteger ? uint64_t(uint32_t(v.VInteger)) : uint64_t(v.VInt64)),
                precision, false);
            break;
        case 'x':
            if (!is_integer) Invalid(specifier());
            text = Hex(v.VType == TVarRec::vtInteger ? uint64_t(uint32_t(v.VInteger)) : uint64_t(v.VInt64), precision);
            break;
        case 'e':
        case 'f':
        case 'g':
        case 'n':
        case 'm': {
            // Integers are not converted: a float specifier accepts only a vtExtended argument.
            if (v.VType != TVarRec::vtExtended) Invalid(specifier());
            switch (type) {
            case 'e': text = FloatToText(v.VExtended, FloatStyle::Exponent, precision < 0 ? 15 : precision, 3); break;
            case 'f': text = FloatToText(v.VExtended, FloatStyle::Fixed, precision < 0 ? 2 : precision, 0); break;
            case 'g': text = FloatToText(v.VExtended, FloatStyle::General, precision < 0 ? 15 : precision, 3); break;
            case 'n': text = FloatToText(v.VExtended, FloatStyle::Number, precision < 0 ? 2 : precision, 0); break;
            default: text = FloatToText(v.VExtended, FloatStyle::Currency, precision < 0 ? 2 : precision, 0); break;
            }
            break;
        }
        case 'p':
            if (v.VType != TVarRec::vtPointer && v.VType != TVarRec::vtObject) Invalid(specifier());
            // Padded to the pointer's full width, two digits for each byte.
            text = Hex(uint64_t(reinterpret_cast<uintptr_t>(v.VPointer)), int(sizeof(void*) * 2));
            break;
        case 's':
            switch (v.VType) {
            case TVarRec::vtString: text = v.VString ? *v.VString : (v.VPChar ? v.VPChar : ""); break;
            case TVarRec::vtChar: text = String(1, char(v.VInteger)); break;
            case TVarRec::vtWideChar: text = Utf8OfCode(uint32_t(v.VInteger)); break;
            default: Invalid(specifier());
            }
            // For strings the precision is a greatest length in bytes: "%.3s" makes "abc" of
            // "abcdef".
            if (precision >= 0 && text.size() > size_t(precision)) text.resize(size_t(precision));
            break;
        default: Invalid(specifier());
        }
        // The width is a least length: shorter text is filled with spaces, and longer text is not
        // cut.
        if (width > 0 && text.size() < size_t(width)) {
            const String pad(size_t(width) - text.size(), ' ');
            text = left ? text + pad : pad + text;
        }
        out += text;
    }
    return out;
}
