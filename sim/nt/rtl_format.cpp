// ntstrsafe's wide routines: bounded, always terminated, and the status says
// whether the text was cut. The format language is the kernel printf's,
// with Windows' sizes: 'l' is 32-bit (LONG), 'll'/'I64' 64-bit, 'z'/'I'
// pointer-sized. As in every wide printf, %s, %ls and %ws take wide text
// and %S and %hs narrow (UTF-8) text.
// A conversion the stand-in does not know (floating point, %n) fails loudly.
#include <cstdarg>
#include <cstdint>
#include <string>

#include "bugcheck.h"
#include "km/rtl.h"
#include "ntstatus.h"

namespace sim::nt {
namespace {

// Formats, copies and measures wide text within a character count the caller gives.
// RtlStringCchPrintfW checks its arguments and calls Format, which walks the format once, parses
// each conversion into a Spec, fetches the argument and hands it to PutInteger or PutPadded. These
// write through one Output, which drops what does not fit and remembers the cut, so formatting
// runs to the end and Finish turns the cut into the status. The argument list travels by reference
// because each helper that reads it must leave it at the next argument.
constexpr SIZE_T kMaxCch = 2147483647;  // ntstrsafe's largest buffer, in characters

// Writes into the caller's buffer, keeping the last slot for the terminator.
class Output {
public:
    // `cch` includes the terminator's slot and must be at least 1, which the exported routine
    // checks before it calls Format; Finish writes a terminator even when no text was put.
    Output(PWSTR dest, SIZE_T cch) : dest_(dest), cch_(cch) {}
    void Put(WCHAR c) {
        // With cch_ = 4 the text takes slots 0 to 2; at used_ = 3 the test 3 + 1 < 4 fails, so the
        // character is dropped. used_ then stays put, so nothing later can land after a gap.
        if (used_ + 1 < cch_)
            dest_[used_++] = c;
        else
            cut_ = true;
    }
    void Pad(WCHAR c, size_t count) {
        for (size_t i = 0; i < count; ++i) Put(c);
    }
    NTSTATUS Finish() {
        dest_[used_] = 0;
        return cut_ ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
    }

private:
    PWSTR dest_;
    SIZE_T cch_;
    SIZE_T used_ = 0;
    bool cut_ = false;
};

// One parsed conversion, its letter aside. has_precision is kept apart from the value because a
// precision of 0 differs from none: for the value 0, %.0d prints nothing and %d prints "0".
struct Spec {
    bool left = false, zero = false, plus = false, space = false, alternate = false;
    size_t width = 0;
    bool has_precision = false;
    size_t precision = 0;
    enum Size { kChar, kShort, kInt, kLong64, kPointerSized } size = kInt;
    enum Text { kDefault, kNarrow, kWide } text = kDefault;  // 'h' or 'l'/'w' before s/S/c
};

// UTF-8 to UTF-16; a byte that does not start a valid sequence stands for itself.
std::u16string Widen(const char* text, size_t max_chars) {
    // max_chars counts UTF-16 units produced, not bytes read, so a precision means the same for
    // narrow and wide text.
    std::u16string out;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p && out.size() < max_chars) {
        uint32_t c = *p;
        // The lead byte gives the number of continuation bytes. For C3 A9, extra is 1 and code
        // starts as 3; the loop then makes (3 << 6) | 0x29 = 0xE9.
        int extra = c >= 0xF0 && c < 0xF8 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        // Bytes from 0xF8 up fall into the 0xE0 arm above, so their count is reset here.
        if (c >= 0xF8) extra = 0;
        bool valid = extra > 0;
        uint32_t code = extra == 3 ? c & 0x07 : extra == 2 ? c & 0x0F : c & 0x1F;
        for (int i = 1; valid && i <= extra; ++i) {
            // The terminating zero fails this test too, so a sequence cut short by the end of the
            // text is not read beyond it.
            if ((p[i] & 0xC0) != 0x80)
                valid = false;
            else
                code = (code << 6) | (p[i] & 0x3F);
        }
        if (valid) {
            p += extra + 1;
            c = code;
        } else {
            // Only the lead byte is consumed, so the bytes after it are examined afresh as
            // possible starts.
            ++p;
        }
        // Code points above 0xFFFF become a surrogate pair: 0x1F600 less 0x10000 is 0xF600, which
        // gives 0xD83D and 0xDE00.
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    // A pair added when one unit was left overshoots by one; the cut then drops its low half.
    if (out.size() > max_chars) out.resize(max_chars);
    return out;
}

// Width is a minimum: text longer than it is written whole. The zero flag has no effect here.
void PutPadded(Output& out, const Spec& spec, const char16_t* text, size_t length) {
    const size_t pad = spec.width > length ? spec.width - length : 0;
    if (!spec.left) out.Pad(u' ', pad);
    for (size_t i = 0; i < length; ++i) out.Put(text[i]);
    if (spec.left) out.Pad(u' ', pad);
}

void PutInteger(Output& out, const Spec& spec, uint64_t magnitude, bool negative, unsigned base, bool upper,
                const char16_t* prefix) {
    // Digits are collected lowest first and written out backwards. A 64-bit value needs at most 22
    // digits in base 8, the smallest base used.
    char16_t digits[64];
    size_t count = 0;
    const char* symbols = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    while (magnitude) {
        digits[count++] = static_cast<char16_t>(symbols[magnitude % base]);
        magnitude /= base;
    }
    // The loop yields no digits for 0, so the default minimum of 1 supplies the "0".
    const size_t min_digits = spec.has_precision ? spec.precision : 1;
    const size_t zeros = min_digits > count ? min_digits - count : 0;
    std::u16string head;
    if (negative)
        head = u"-";
    else if (spec.plus)
        head = u"+";
    else if (spec.space)
        head = u" ";
    // A zero value gets no prefix: %#x prints "0" for it.
    if (prefix && count) head += prefix;
    const size_t length = head.size() + zeros + count;
    const size_t pad = spec.width > length ? spec.width - length : 0;
    // Zeros from the flag go between sign and digits, spaces go before the sign: -42 gives
    // "-00042" for %06d and "   -42" for %6d. Left alignment or a precision turns zero filling
    // off.
    const bool zero_fill = spec.zero && !spec.left && !spec.has_precision;
    if (!spec.left && !zero_fill) out.Pad(u' ', pad);
    for (char16_t c : head) out.Put(c);
    if (zero_fill) out.Pad(u'0', pad);
    out.Pad(u'0', zeros);
    while (count) out.Put(digits[--count]);
    if (spec.left) out.Pad(u' ', pad);
}

// Variadic calls promote char and short to int, so both are read as int and then narrowed: 300
// printed with %hhd gives 44.
int64_t SignedArgument(va_list& args, Spec::Size size) {
    switch (size) {
    case Spec::kChar: return static_cast<signed char>(va_arg(args, int));
    case Spec::kShort: return static_cast<short>(va_arg(args, int));
    case Spec::kInt: return va_arg(args, int);
    case Spec::kLong64: return va_arg(args, long long);
    case Spec::kPointerSized: return va_arg(args, intptr_t);
    }
    return 0;
}

uint64_t UnsignedArgument(va_list& args, Spec::Size size) {
    switch (size) {
    case Spec::kChar: return static_cast<unsigned char>(va_arg(args, unsigned));
    case Spec::kShort: return static_cast<unsigned short>(va_arg(args, unsigned));
    case Spec::kInt: return va_arg(args, unsigned);
    case Spec::kLong64: return va_arg(args, unsigned long long);
    case Spec::kPointerSized: return va_arg(args, uintptr_t);
    }
    return 0;
}

// Reads a width or precision, either digits or '*' for an int argument, and leaves `f` after it.
// With no digits the result is 0. A negative argument returns its magnitude and sets `negative`;
// the caller decides what that means.
size_t ReadCount(PCWSTR& f, va_list& args, bool* negative) {
    if (*f == u'*') {
        ++f;
        const int value = va_arg(args, int);
        if (negative) *negative = value < 0;
        // Widened before negation, because the lowest int has no positive counterpart in 32 bits.
        return value < 0 ? static_cast<size_t>(-static_cast<long long>(value)) : static_cast<size_t>(value);
    }
    size_t value = 0;
    while (*f >= u'0' && *f <= u'9') value = value * 10 + static_cast<size_t>(*f++ - u'0');
    return value;
}

NTSTATUS Format(PWSTR dest, SIZE_T cch, PCWSTR format, va_list& args) {
    Output out(dest, cch);
    for (PCWSTR f = format; *f; ++f) {
        if (*f != u'%') {
            out.Put(*f);
            continue;
        }
        const PCWSTR start = f++;
        Spec spec;
        // Flags may come in any order and repeat. A leading '0' is taken here, so in %08x the
        // width read next is 8.
        for (;; ++f) {
            if (*f == u'-')
                spec.left = true;
            else if (*f == u'0')
                spec.zero = true;
            else if (*f == u'+')
                spec.plus = true;
            else if (*f == u' ')
                spec.space = true;
            else if (*f == u'#')
                spec.alternate = true;
            else
                break;
        }
        bool negative_width = false;
        // The '*' arguments must be fetched in this order, width, then precision, then value, as
        // the caller passed them.
        spec.width = ReadCount(f, args, &negative_width);
        if (negative_width) spec.left = true;
        // A '.' with no digits after it counts as precision 0.
        if (*f == u'.') {
            ++f;
            bool negative_precision = false;
            spec.precision = ReadCount(f, args, &negative_precision);
            spec.has_precision = !negative_precision;  // a negative precision counts as none
        }
        // Longer modifiers are tested before their own prefixes: "hh" before 'h', "ll" before 'l',
        // "I64" and "I32" before 'I'. Each test stops at the first mismatch, so none reads beyond
        // the format's terminator.
        if (f[0] == u'h' && f[1] == u'h')
            spec.size = Spec::kChar, f += 2;
        else if (f[0] == u'h')
            spec.size = Spec::kShort, spec.text = Spec::kNarrow, ++f;
        else if (f[0] == u'l' && f[1] == u'l')
            spec.size = Spec::kLong64, f += 2;
        else if (f[0] == u'l')
            spec.text = Spec::kWide, ++f;  // LONG is 32-bit on Windows
        else if (f[0] == u'w')
            spec.text = Spec::kWide, ++f;
        else if (f[0] == u'I' && f[1] == u'6' && f[2] == u'4')
            spec.size = Spec::kLong64, f += 3;
        else if (f[0] == u'I' && f[1] == u'3' && f[2] == u'2')
            f += 3;
        else if (f[0] == u'I' || f[0] == u'z' || f[0] == u't')
            spec.size = Spec::kPointerSized, ++f;
        else if (f[0] == u'j')
            spec.size = Spec::kLong64, ++f;

        switch (*f) {
        case u'd':
        case u'i': {
            const int64_t value = SignedArgument(args, spec.size);
            // Negated as unsigned, since the lowest 64-bit value cannot be negated as signed; it
            // yields 2^63.
            const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
            PutInteger(out, spec, magnitude, value < 0, 10, false, nullptr);
            break;
        }
        case u'u': PutInteger(out, spec, UnsignedArgument(args, spec.size), false, 10, false, nullptr); break;
        case u'o':
            PutInteger(out, spec, UnsignedArgument(args, spec.size), false, 8, false, spec.alternate ? u"0" : nullptr);
            break;
        case u'x':
            PutInteger(out, spec, UnsignedArgument(args, spec.size), false, 16, false,
                       spec.alternate ? u"0x" : nullptr);
            break;
        case u'X':
            PutInteger(out, spec, UnsignedArgument(args, spec.size), false, 16, true, spec.alternate ? u"0X" : nullptr);
            break;
        // A fresh Spec keeps only width and alignment. The precision forces every digit of the
        // pointer, 16 when it is 8 bytes, so null prints as all zeros.
        case u'p': {
            Spec pointer;
            pointer.has_precision = true;
            pointer.precision = 2 * sizeof(void*);
            pointer.width = spec.width;
            pointer.left = spec.left;
            PutInteger(out, pointer, reinterpret_cast<uintptr_t>(va_arg(args, void*)), false, 16, true, nullptr);
            break;
        }
        case u'c': {
            const char16_t c = static_cast<char16_t>(va_arg(args, int));
            PutPadded(out, spec, &c, 1);
            break;
        }
        case u'S':  // in the wide routines %S is the other width: narrow
            if (spec.text == Spec::kDefault) spec.text = Spec::kNarrow;
            [[fallthrough]];
        case u's': {
            // For text a precision is a maximum. The wide scan stops at it before reading further,
            // so such text needs no terminator.
            const size_t limit = spec.has_precision ? spec.precision : SIZE_MAX;
            if (spec.text != Spec::kNarrow) {
                const char16_t* text = va_arg(args, const char16_t*);
                if (!text) text = u"(null)";
                size_t length = 0;
                while (length < limit && text[length]) ++length;
                PutPadded(out, spec, text, length);
            } else {
                const char* text = va_arg(args, const char*);
                const std::u16string wide = Widen(text ? text : "(null)", limit);
                PutPadded(out, spec, wide.data(), wide.size());
            }
            break;
        }
        case u'%': out.Put(u'%'); break;
        // Also reached when the format ends inside a conversion. The buffer is terminated before
        // the report, which quotes the conversion from its '%' with non-ASCII characters as '?'.
        default: {
            std::string conversion;
            for (PCWSTR c = start; c <= f && *c; ++c) conversion.push_back(*c < 0x80 ? static_cast<char>(*c) : '?');
            out.Finish();
            NotModelled("RtlStringCchPrintfW conversion \"" + conversion + "\"");
        }
        }
        // `f` may already stand on the terminator, and the loop's increment would step past it.
        if (!*f) break;
    }
    return out.Finish();
}

}  // namespace
}  // namespace sim::nt

extern "C" {

NTSTATUS RtlStringCchPrintfW(PWSTR pszDest, SIZE_T cchDest, PCWSTR pszFormat, ...) {
    // The size is checked before the pointers, so a zero size returns a status even with a null
    // buffer. An oversized count still leaves an empty string; a zero count has no slot for one.
    if (cchDest == 0 || cchDest > sim::nt::kMaxCch) {
        if (cchDest != 0 && pszDest) pszDest[0] = 0;
        return STATUS_INVALID_PARAMETER;
    }
    sim::nt::RequireNonNull(pszDest, "RtlStringCchPrintfW", "pszDest");
    sim::nt::RequireNonNull(pszFormat, "RtlStringCchPrintfW", "pszFormat");
    va_list args;
    va_start(args, pszFormat);
    const NTSTATUS status = sim::nt::Format(pszDest, cchDest, pszFormat, args);
    va_end(args);
    return status;
}

NTSTATUS RtlStringCchCopyW(PWSTR pszDest, SIZE_T cchDest, PCWSTR pszSrc) {
    if (cchDest == 0 || cchDest > sim::nt::kMaxCch) {
        if (cchDest != 0 && pszDest) pszDest[0] = 0;
        return STATUS_INVALID_PARAMETER;
    }
    sim::nt::RequireNonNull(pszDest, "RtlStringCchCopyW", "pszDest");
    sim::nt::RequireNonNull(pszSrc, "RtlStringCchCopyW", "pszSrc");
    SIZE_T i = 0;
    // Stops one slot early for the terminator. With cchDest = 4, "abc" fits and "abcd" is stored
    // as "abc" with STATUS_BUFFER_OVERFLOW.
    for (; i + 1 < cchDest && pszSrc[i]; ++i) pszDest[i] = pszSrc[i];
    const bool cut = pszSrc[i] != 0;
    pszDest[i] = 0;
    return cut ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// The terminator must lie within cchMax: "abc" succeeds with 4 and fails with 3. The length output
// is optional and is set to 0 on failure; a null string is a failure, too.
NTSTATUS RtlStringCchLengthW(PCWSTR psz, SIZE_T cchMax, SIZE_T* pcchLength) {
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    SIZE_T length = 0;
    if (psz && cchMax != 0 && cchMax <= sim::nt::kMaxCch) {
        while (length < cchMax && psz[length]) ++length;
        if (length < cchMax)
            status = STATUS_SUCCESS;
        else
            length = 0;  // no terminator within cchMax characters
    }
    if (pcchLength) *pcchLength = length;
    return status;
}

}  // extern "C"
