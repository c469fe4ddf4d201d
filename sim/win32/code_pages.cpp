// Code-page conversions: the A routines' code page (CP_ACP) is UTF-8 here,
// as is CP_UTF8; wide text is UTF-16.
#include <cstring>
#include <optional>

#include "user_mode.h"

namespace sim::win32 {
namespace {

// Converts text between UTF-8 and UTF-16 one code point at a time: a decoder yields a number and
// an appender writes it in the other encoding. Both directions build the whole result in a string
// first; the two Windows routines then report its size or copy it out, so a failed call leaves the
// caller's buffer untouched. Malformed input becomes this replacement character, except in a
// strict conversion, which fails instead.
constexpr char16_t kReplacement = u'\uFFFD';

// One code point from UTF-8 at `*at`, or nullopt for a malformed sequence
// (which then advances one byte).
std::optional<char32_t> DecodeUtf8(std::string_view text, size_t* at) {
    const auto lead = static_cast<unsigned char>(text[(*at)++]);
    if (lead < 0x80) return lead;
    int extra = lead >= 0xF0 && lead < 0xF5 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC2 && lead < 0xE0 ? 1 : -1;
    // Leads F5 to FF also pass the E0 test above and would count as having two trail bytes without
    // this line.
    if (lead >= 0xF5) extra = -1;
    // The position is already past the lead, so adding the trail count gives the end of the
    // sequence; text cut short there is malformed.
    if (extra < 0 || *at + size_t(extra) > text.size()) return std::nullopt;
    // The mask keeps the lead's payload bits, 0x0F with two trail bytes: E2 82 AC starts as 2,
    // becomes 0x82, then 0x20AC.
    char32_t point = lead & (0x3F >> extra);
    for (int i = 0; i < extra; ++i) {
        const auto next = static_cast<unsigned char>(text[*at + size_t(i)]);
        if ((next & 0xC0) != 0x80) return std::nullopt;
        point = point << 6 | (next & 0x3F);
    }
    *at += size_t(extra);
    // Smallest value for each trail count; E0 80 80 decodes to 0, below 0x800, and is refused as
    // overlong.
    constexpr char32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    if (point < kMinimum[extra] || point > 0x10FFFF || (point >= 0xD800 && point < 0xE000)) return std::nullopt;
    return point;
}

void AppendUtf16(char32_t point, std::u16string* out) {
    if (point < 0x10000) {
        out->push_back(char16_t(point));
    } else {
        point -= 0x10000;
        // U+1F600 leaves 0xF600 here: the top ten bits give D83D, the low ten DE00.
        out->push_back(char16_t(0xD800 + (point >> 10)));
        out->push_back(char16_t(0xDC00 + (point & 0x3FF)));
    }
}

bool ToUtf16(std::string_view text, bool strict, std::u16string* out) {
    // DecodeUtf8 moves the position by at least one byte even when it fails, which is what ends
    // this loop.
    for (size_t at = 0; at < text.size();) {
        auto point = DecodeUtf8(text, &at);
        if (!point) {
            if (strict) return false;
            out->push_back(kReplacement);
            continue;
        }
        AppendUtf16(*point, out);
    }
    return true;
}

void AppendUtf8(char32_t point, std::string* out) {
    if (point < 0x80) {
        out->push_back(char(point));
    } else if (point < 0x800) {
        out->push_back(char(0xC0 | point >> 6));
        out->push_back(char(0x80 | (point & 0x3F)));
    } else if (point < 0x10000) {
        out->push_back(char(0xE0 | point >> 12));
        out->push_back(char(0x80 | (point >> 6 & 0x3F)));
        out->push_back(char(0x80 | (point & 0x3F)));
    } else {
        out->push_back(char(0xF0 | point >> 18));
        out->push_back(char(0x80 | (point >> 12 & 0x3F)));
        out->push_back(char(0x80 | (point >> 6 & 0x3F)));
        out->push_back(char(0x80 | (point & 0x3F)));
    }
}

bool KnownCodePage(UINT code_page) { return code_page == CP_ACP || code_page == CP_UTF8; }

}  // namespace

std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    ToUtf16(text, false, &out);
    return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t point = text[i];
        // The bounds test precedes the look at the next unit, so a high surrogate at the very end
        // falls to the branch below.
        if (point >= 0xD800 && point < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            point = 0x10000 + ((point - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (point >= 0xD800 && point < 0xE000) {
            point = kReplacement;  // a lone surrogate
        }
        AppendUtf8(point, &out);
    }
    return out;
}

}  // namespace sim::win32

using namespace sim::win32;

extern "C" {

// -1 as a length: the text runs to its terminator, which is converted too.
int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar) {
    // No room at all is a size query and may come with a null buffer; a text length of zero is
    // refused.
    if (!KnownCodePage(CodePage) || !lpMultiByteStr || cbMultiByte == 0 || cchWideChar < 0 ||
        (cchWideChar > 0 && !lpWideCharStr))
        return Fail(ERROR_INVALID_PARAMETER);
    // Any negative length counts as -1. A given length is used as is, so the result is terminated
    // only if the text includes its terminator.
    const size_t length = cbMultiByte < 0 ? std::strlen(lpMultiByteStr) + 1 : size_t(cbMultiByte);
    std::u16string wide;
    if (!ToUtf16(std::string_view(lpMultiByteStr, length), (dwFlags & MB_ERR_INVALID_CHARS) != 0, &wide))
        return Fail(ERROR_NO_UNICODE_TRANSLATION);
    if (cchWideChar == 0) return int(wide.size());
    if (wide.size() > size_t(cchWideChar)) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(lpWideCharStr, wide.data(), wide.size() * sizeof(char16_t));
    return int(wide.size());
}

int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar, LPBOOL lpUsedDefaultChar) {
    (void)dwFlags;
    // UTF-8 reaches every character: no default character is ever used.
    if (!KnownCodePage(CodePage) || !lpWideCharStr || cchWideChar == 0 || cbMultiByte < 0 ||
        (cbMultiByte > 0 && !lpMultiByteStr) || ((lpDefaultChar || lpUsedDefaultChar) && CodePage == CP_UTF8))
        return Fail(ERROR_INVALID_PARAMETER);
    // Only CP_ACP gets here with this pointer set; the check above refuses it for CP_UTF8.
    if (lpUsedDefaultChar) *lpUsedDefaultChar = FALSE;
    size_t length = size_t(cchWideChar);
    if (cchWideChar < 0) {
        length = 0;
        while (lpWideCharStr[length]) ++length;
        ++length;
    }
    const std::string narrow = Utf16ToUtf8(std::u16string_view(lpWideCharStr, length));
    // The size is in bytes: U+20AC with its terminator needs 3 + 1 = 4.
    if (cbMultiByte == 0) return int(narrow.size());
    if (narrow.size() > size_t(cbMultiByte)) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(lpMultiByteStr, narrow.data(), narrow.size());
    return int(narrow.size());
}

}  // extern "C"
