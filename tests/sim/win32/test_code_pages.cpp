// Code-page conversions: CP_ACP and CP_UTF8 are UTF-8.
#include <gtest/gtest.h>

#include <string>

#include "windows.h"

namespace {

// A row that should convert is first measured with a null buffer, then converted into a buffer of
// exactly that size, then into one a unit too short. Measuring goes through CP_ACP and the full
// conversion through CP_UTF8, so the row passes when both give the same result.
TEST(CodePages, MultiByteToWideCharConvertsUtf8AndCountsAsAsked) {
    // Where the length is -1 the terminator is converted too, so those expected strings carry it
    // through an explicit count: u"abc" with 4 units.
    struct Case {
        const char* label;
        std::string text;
        int length;  // of the input; -1: to the terminator
        DWORD flags;
        std::u16string expected;  // empty with error set: fails
        DWORD error;
    } cases[] = {
        {"ascii with terminator", "abc", -1, 0, std::u16string(u"abc", 4), 0},
        {"counted, no terminator", "abcdef", 3, 0, u"abc", 0},
        {"two-byte",
         "Gr\xC3\xBC\xC3\x9F"
         "e",
         -1, 0, std::u16string(u"Gr\u00fc\u00dfe", 6), 0},
        {"four-byte to a surrogate pair", "\xF0\x9F\x8E\xB5", 4, 0, u"\U0001F3B5", 0},
        {"malformed, replaced",
         "a\xFF"
         "b",
         3, 0, u"a\uFFFDb", 0},
        {"malformed, strict",
         "a\xFF"
         "b",
         3, MB_ERR_INVALID_CHARS, u"", ERROR_NO_UNICODE_TRANSLATION},
        {"overlong, strict", "\xC0\x80", 2, MB_ERR_INVALID_CHARS, u"", ERROR_NO_UNICODE_TRANSLATION},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const int needed = MultiByteToWideChar(CP_ACP, c.flags, c.text.c_str(), c.length, nullptr, 0);
        if (c.error) {
            EXPECT_EQ(needed, 0);
            EXPECT_EQ(GetLastError(), c.error);
            continue;
        }
        ASSERT_EQ(needed, int(c.expected.size()));
        std::u16string out(size_t(needed), u'?');
        EXPECT_EQ(MultiByteToWideChar(CP_UTF8, c.flags, c.text.c_str(), c.length, out.data(), needed), needed);
        EXPECT_EQ(out, c.expected);
        // With one unit needed, the short buffer would have size 0, which asks for the count
        // instead of failing.
        if (needed > 1) {
            std::u16string small(size_t(needed - 1), u'?');
            EXPECT_EQ(MultiByteToWideChar(CP_ACP, c.flags, c.text.c_str(), c.length, small.data(), needed - 1), 0);
            EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
        }
    }
    EXPECT_EQ(MultiByteToWideChar(1252, 0, "a", 1, nullptr, 0), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

TEST(CodePages, WideCharToMultiByteRoundTripsAndReplacesLoneSurrogates) {
    const std::u16string text = u"Gr\u00fc\u00dfe \U0001F3B5";
    char out[32] = {};
    const int length = WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, out, sizeof out, nullptr, nullptr);
    // G, r, e and the space take 1 byte each, ü and ß 2 each and the note 4, which makes 12.
    ASSERT_EQ(length, 13);  // the terminator included
    EXPECT_EQ(std::string(out),
              "Gr\xC3\xBC\xC3\x9F"
              "e \xF0\x9F\x8E\xB5");
    const char16_t lone[] = {u'a', 0xD800, u'b'};
    // The unpaired surrogate becomes U+FFFD, three bytes in UTF-8: 1 + 3 + 1. No terminator is
    // written for a counted input, so the string below is built by count.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, lone, 3, out, sizeof out, nullptr, nullptr), 5);
    EXPECT_EQ(std::string(out, 5),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, out, 3, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
}

}  // namespace
