// Counted strings, comparisons and the ntstrsafe routines, as tables of
// cases: what the routine leaves in the buffer, the lengths, whether a
// terminator was written, and the status.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "control/bugcheck.h"
#include "wdm.h"

namespace {

// UTF-8 for readable failure messages.
std::string Utf8(const std::u16string& text) {
    // Each 16-bit unit is encoded by itself: one byte below 0x80, two below 0x800, three
    // otherwise.
    std::string out;
    for (char16_t c : text) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            // Five high bits go into the lead byte and six low bits into the trail byte: 0xE9
            // gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            // Splits the sixteen bits 4 + 6 + 6: 0x20AC gives 0xE2, 0x82, 0xAC.
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// Length is in bytes, so it is halved to count characters. Exactly that many are read, so the text
// need not be terminated and a stray terminator never hides a wrong Length.
std::string Text(const UNICODE_STRING& s) { return Utf8(std::u16string(s.Buffer, s.Length / sizeof(WCHAR))); }

constexpr WCHAR kFill = u'#';  // what a buffer holds where nothing was written

// A counted string over a buffer of `max_bytes` bytes pre-filled with kFill,
// holding `initial`.
struct Buffer {
    // The storage holds whichever is larger, the stated capacity or the initial text, plus two
    // spare characters. After() can therefore read one place past a text that fills MaximumLength:
    // 10 bytes give 5 + 2 = 7 characters, and After() on "hello" reads index 5.
    Buffer(size_t max_bytes, const std::u16string& initial)
        : storage(std::max(max_bytes / sizeof(WCHAR), initial.size()) + 2, kFill) {
        s.Buffer = storage.data();
        // The capacity is kept in bytes and may be odd. With 7 the routine under test is told 7,
        // although only three whole characters fit.
        s.MaximumLength = static_cast<USHORT>(max_bytes);
        // Copies the characters without a terminator, so the place behind the text still holds
        // kFill until a routine writes a zero there.
        initial.copy(storage.data(), initial.size());
        s.Length = static_cast<USHORT>(initial.size() * sizeof(WCHAR));
    }
    // The character after the text: 0 when terminated, kFill when not.
    WCHAR After() const { return storage[s.Length / sizeof(WCHAR)]; }
    // Must not be resized or handed to a copy of the struct: s.Buffer is a raw pointer to its
    // first element and would not follow.
    std::vector<WCHAR> storage;
    UNICODE_STRING s{};
};

// ---------------------------------------------------------------- counted strings

TEST(CountedStrings, InitUnicodeStringMeasuresInBytes) {
    // Length leaves the terminator out and MaximumLength counts it in: six characters give 12 and
    // 14 bytes, an empty literal gives 0 and 2. A null source gives zero for both, which tells it
    // apart from empty text.
    struct Row {
        const char* label;
        PCWSTR source;
        USHORT length, maximum;
    } rows[] = {
        {"text", u"Nixora", 12, 14},
        {"empty text", u"", 0, 2},
        {"null", nullptr, 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // Starts from junk in each field, so the zeros and the null pointer expected for a null
        // source have to be written by the call.
        UNICODE_STRING s{123, 456, reinterpret_cast<PWSTR>(0x1)};
        RtlInitUnicodeString(&s, row.source);
        EXPECT_EQ(s.Length, row.length);
        EXPECT_EQ(s.MaximumLength, row.maximum);
        // Compares addresses, not text: the counted string refers to the caller's characters and
        // holds no copy of them.
        EXPECT_EQ(s.Buffer, row.source);
    }
}

TEST(CountedStrings, CopyTakesWhatFitsAndTerminatesWhenThereIsRoom) {
    // A terminator needs two bytes beyond the text. "hello" takes 10 bytes, so 20 leaves room and
    // 10 does not. With 6 or 7 bytes three characters are kept, because 7 / 2 rounds down to 3.
    struct Row {
        const char* label;
        const char16_t* source;  // null: no source string
        size_t max_bytes;
        std::string text;
        bool terminated;
    } rows[] = {
        {"room to spare", u"hello", 20, "hello", true},
        {"exactly the text", u"hello", 10, "hello", false},
        {"cut to the buffer", u"hello", 6, "hel", false},
        {"odd buffer size keeps whole characters", u"hello", 7, "hel", false},
        {"null source empties the destination", nullptr, 20, "", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // The old text makes the null-source row meaningful: the empty result can only come from
        // the routine setting Length to zero.
        Buffer destination(row.max_bytes, u"old");
        UNICODE_STRING source;
        RtlInitUnicodeString(&source, row.source);
        // The null row passes a null pointer in place of the counted string, which is a different
        // case from passing a string whose Buffer is null.
        RtlCopyUnicodeString(&destination.s, row.source ? &source : nullptr);
        EXPECT_EQ(Text(destination.s), row.text);
        // With Length at zero After() would look at the first character of the old text, so the
        // null row claims nothing about a terminator.
        if (row.source) {
            // The conversion to int prints the character as a number, 35 for the fill character,
            // instead of as a raw UTF-16 unit.
            EXPECT_EQ(destination.After() == 0, row.terminated) << "after: " << int{destination.After()};
        }
    }
}

TEST(CountedStrings, AppendSucceedsOnlyWhenAllOfItFits) {
    // Both append routines are held to the same results. "Car" and "d1" make five characters or 10
    // bytes: 20 leaves room for a terminator, 10 fits without one, and 8 is refused as a whole,
    // where the copy routine would have cut the text.
    enum Routine { kToString, kStringToString };
    struct Row {
        const char* label;
        Routine routine;
        size_t max_bytes;
        NTSTATUS status;
        std::string text;
        bool terminated;
    } rows[] = {
        {"wide text, room for the terminator", kToString, 20, STATUS_SUCCESS, "Card1", true},
        {"wide text, exactly fits", kToString, 10, STATUS_SUCCESS, "Card1", false},
        {"wide text, one character short", kToString, 8, STATUS_BUFFER_TOO_SMALL, "Car", false},
        {"counted string, room for the terminator", kStringToString, 20, STATUS_SUCCESS, "Card1", true},
        {"counted string, exactly fits", kStringToString, 10, STATUS_SUCCESS, "Card1", false},
        {"counted string, one character short", kStringToString, 8, STATUS_BUFFER_TOO_SMALL, "Car", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        Buffer destination(row.max_bytes, u"Car");
        // Snapshot of the whole storage, including the spare characters behind MaximumLength, so a
        // partial append or a stray terminator in a refused call shows up as a difference.
        const std::vector<WCHAR> before = destination.storage;
        UNICODE_STRING tail;
        RtlInitUnicodeString(&tail, u"d1");
        const NTSTATUS status = row.routine == kToString ? RtlAppendUnicodeToString(&destination.s, u"d1")
                                                         : RtlAppendUnicodeStringToString(&destination.s, &tail);
        EXPECT_EQ(status, row.status);
        EXPECT_EQ(Text(destination.s), row.text);
        if (NT_SUCCESS(row.status)) {
            EXPECT_EQ(destination.After() == 0, row.terminated);
        } else {
            EXPECT_TRUE(destination.storage == before) << "a failed append must leave the buffer untouched";
        }
    }
    // Appending a null pointer counts as appending nothing: it succeeds and keeps the text.
    Buffer destination(8, u"abc");
    EXPECT_EQ(RtlAppendUnicodeToString(&destination.s, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(Text(destination.s), "abc");
}

TEST(CountedStrings, IntegerToUnicodeString) {
    // The digits alone do not decide the status. "12345" takes 10 bytes: a capacity of 12 gives a
    // terminated text, 11 succeeds without a terminator, and 10 is already an overflow though the
    // digits would fit. A caller must therefore not take success as proof of a terminator.
    struct Row {
        const char* label;
        ULONG value, base;
        size_t max_bytes;
        NTSTATUS status;
        std::string text;  // for a failure: the text left in place
        bool terminated;
    } rows[] = {
        {"decimal", 1234, 10, 20, STATUS_SUCCESS, "1234", true},
        {"base 0 means decimal", 0, 0, 20, STATUS_SUCCESS, "0", true},
        {"hexadecimal upper case", 0xBEEF, 16, 20, STATUS_SUCCESS, "BEEF", true},
        {"largest value in hex", 0xFFFFFFFF, 16, 20, STATUS_SUCCESS, "FFFFFFFF", true},
        {"largest value in decimal", 4294967295u, 10, 22, STATUS_SUCCESS, "4294967295", true},
        {"octal", 8, 8, 20, STATUS_SUCCESS, "10", true},
        {"binary", 5, 2, 20, STATUS_SUCCESS, "101", true},
        {"digits and terminator exactly fit", 12345, 10, 12, STATUS_SUCCESS, "12345", true},
        {"one byte short of the terminator", 12345, 10, 11, STATUS_SUCCESS, "12345", false},
        {"no room for the terminator", 12345, 10, 10, STATUS_BUFFER_OVERFLOW, "x", false},
        {"no room for the digits", 12345, 10, 4, STATUS_BUFFER_OVERFLOW, "x", false},
        {"base 3", 7, 3, 20, STATUS_INVALID_PARAMETER, "x", false},
        {"base 36", 7, 36, 20, STATUS_INVALID_PARAMETER, "x", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // The "x" is what a failing row expects to find again, which shows that neither the text
        // nor Length changes on overflow or on a base outside 2, 8, 10 and 16.
        Buffer s(row.max_bytes, u"x");
        EXPECT_EQ(RtlIntegerToUnicodeString(row.value, row.base, &s.s), row.status);
        EXPECT_EQ(Text(s.s), row.text);
        if (NT_SUCCESS(row.status)) {
            EXPECT_EQ(s.After() == 0, row.terminated);
        }
    }
}

TEST(CountedStrings, CompareAndEqual) {
    // In "folding is not sorting" the case-insensitive order puts "a" before "B", because the
    // folded letters are compared. By raw code, 0x61 against 0x42, the sign would be the other way
    // round.
    struct Row {
        const char* label;
        PCWSTR a, b;
        bool case_insensitive;
        int sign;  // of RtlCompareUnicodeString(a, b)
    } rows[] = {
        {"same text", u"Volume", u"Volume", false, 0},
        {"case differs, sensitive", u"abc", u"ABC", false, +1},
        {"case differs, insensitive", u"abc", u"ABC", true, 0},
        {"first difference decides", u"abd", u"abc", true, +1},
        {"prefix sorts first", u"ab", u"abc", false, -1},
        {"Latin-1 letters fold", u"\u00e4\u00f6\u00fc", u"\u00c4\u00d6\u00dc", true, 0},
        {"Cyrillic letters fold", u"\u043f\u0440\u0438\u0432\u0435\u0442", u"\u041f\u0420\u0418\u0412\u0415\u0422",
         true, 0},
        {"folding is not sorting", u"a", u"B", true, -1},
        {"empty and empty", u"", u"", false, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        UNICODE_STRING a, b;
        RtlInitUnicodeString(&a, row.a);
        RtlInitUnicodeString(&b, row.b);
        const LONG compared = RtlCompareUnicodeString(&a, &b, row.case_insensitive);
        // Reduces the result to -1, 0 or +1, so the test relies on the sign and not on how large a
        // difference the routine returns.
        EXPECT_EQ((compared > 0) - (compared < 0), row.sign) << "returned " << compared;
        // Swapping the arguments must flip the sign. This catches a comparison that folds only one
        // side or handles a prefix only when it comes first.
        const LONG reversed = RtlCompareUnicodeString(&b, &a, row.case_insensitive);
        EXPECT_EQ((reversed > 0) - (reversed < 0), -row.sign) << "returned " << reversed;
        // Equality must agree with a comparison result of zero, under the same case setting.
        EXPECT_EQ(RtlEqualUnicodeString(&a, &b, row.case_insensitive), row.sign == 0);
    }
}

TEST(CountedStrings, CompareMemoryCountsTheBytesThatMatch) {
    const UCHAR a[] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Differs from the first array only at index 3 and matches again afterwards. The expected 3
    // thus proves that counting stops at the first difference, as counting all equal bytes would
    // give 7.
    const UCHAR b[] = {1, 2, 3, 9, 5, 6, 7, 8};
    EXPECT_EQ(RtlCompareMemory(a, a, sizeof a), sizeof a);
    EXPECT_EQ(RtlCompareMemory(a, b, sizeof a), 3u);
    // The length ends before the differing byte, so the full length comes back, just as for
    // identical memory.
    EXPECT_EQ(RtlCompareMemory(a, b, 2), 2u);
    EXPECT_EQ(RtlCompareMemory(a, b, 0), 0u);
}

// ---------------------------------------------------------------- ntstrsafe

struct FormatRow {
    const char* label;
    // Each row carries its own call, because the variadic arguments differ in number and type from
    // row to row and have to be passed exactly as a caller would write them.
    std::function<NTSTATUS(PWSTR, SIZE_T)> print;
    std::u16string expected;
};

TEST(StringCchPrintfW, Conversions) {
    // A trailing bar makes padding on the right visible and marks where the field ends. The width
    // includes the sign, so %05d of -42 gives "-0042". The %lu value exceeds the signed 32-bit
    // range, so reading it as signed would print a negative number. %s takes wide text here and %S
    // narrow text.
    const FormatRow rows[] = {
        {"%d negative", [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"%d", -42); }, u"-42"},
        {"%i", [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"%i", 7); }, u"7"},
        {"%u largest", [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"%u", 4294967295u); }, u"4294967295"},
        {"%x", [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"%x", 0xBEEFu); }, u"beef"},
        {"%X", [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"%X", 0xBEEFu); }, u"BEEF"},
        {"%08X", [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"%08X", 0x1A2Bu); }, u"00001A2B"},
        {"%05d negative", [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"%05d", -42); }, u"-0042"},
        {"%5d", [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"%5d|", 42); }, u"   42|"},
        {"%-5d", [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"%-5d|", 42); }, u"42   |"},
        {"%lu is 32-bit", [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"%lu", ULONG{4000000000u}); },
         u"4000000000"},
        {"%ld is 32-bit", [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"%ld", LONG{-5}); }, u"-5"},
        {"%llu",
         [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"%llu", ULONGLONG{18446744073709551615ull}); },
         u"18446744073709551615"},
        {"%lld smallest", [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"%lld", LONGLONG{INT64_MIN}); },
         u"-9223372036854775808"},
        {"%I64X", [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"%I64X", 0x123456789ABCull); },
         u"123456789ABC"},
        {"%S narrow", [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"[%S]", "narrow"); }, u"[narrow]"},
        {"%hs narrow", [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"[%hs]", "narrow"); }, u"[narrow]"},
        {"%s wide", [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"[%s]", u"wide"); }, u"[wide]"},
        {"%S narrow UTF-8", [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"%S", "\xc3\xa9t\xc3\xa9"); },
         u"\u00e9t\u00e9"},
        {"%ls wide", [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"%ls", u"wide"); }, u"wide"},
        {"%ws wide", [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"%ws", u"wide"); }, u"wide"},
        {"%ls null", [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"%ls", static_cast<PCWSTR>(nullptr)); },
         u"(null)"},
        {"%-8s", [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"%-8s|", u"ab"); }, u"ab      |"},
        {"%6ls", [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"%6ls|", u"ab"); }, u"    ab|"},
        {"%c", [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"%c%c", u'Z', 'a'); }, u"Za"},
        {"%%", [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"100%%"); }, u"100%"},
        {"mixed",
         [](PWSTR d, SIZE_T n) {
             // Mixes numbers and a wide string in one call, so each conversion must consume
             // exactly its own argument for the later ones to come out right.
             return RtlStringCchPrintfW(d, n, u"Card %u: %ls at %02d:%02d (0x%04x)", 2u, u"MADI", 7, 5, 0x1Fu);
         },
         u"Card 2: MADI at 07:05 (0x001f)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // Ample for each row: the longest expected text has 30 characters, so no row is cut and
        // success is the only correct status.
        WCHAR buffer[64];
        EXPECT_EQ(row.print(buffer, 64), STATUS_SUCCESS);
        // The array becomes a string by searching for the zero, so this comparison also depends on
        // the routine having terminated its output.
        EXPECT_EQ(Utf8(buffer), Utf8(row.expected));
    }
}

TEST(StringCchPrintfW, AlwaysTerminatesAndReportsACut) {
    // The size is in characters and includes the terminator. The formatted text has eight
    // characters, so 9 is enough, 8 keeps seven of them and 1 leaves an empty string. In the last
    // row the size is only a claim, far above the real array, so the routine may touch no more
    // than the text needs.
    struct Row {
        const char* label;
        SIZE_T cch;
        NTSTATUS status;
        std::u16string text;
    } rows[] = {
        {"room to spare", 16, STATUS_SUCCESS, u"abcdefg8"},
        {"exactly fits with the terminator", 9, STATUS_SUCCESS, u"abcdefg8"},
        {"one short", 8, STATUS_BUFFER_OVERFLOW, u"abcdefg"},
        {"only the terminator fits", 1, STATUS_BUFFER_OVERFLOW, u""},
        {"largest size accepted", 2147483647, STATUS_SUCCESS, u"abcdefg8"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        WCHAR buffer[32];
        // Fills the array with a visible character, so that a missing terminator is not hidden by
        // a zero that happened to be there.
        std::fill(std::begin(buffer), std::end(buffer), kFill);
        EXPECT_EQ(RtlStringCchPrintfW(buffer, row.cch, u"%s%d", u"abcdefg", 8), row.status);
        EXPECT_EQ(Utf8(buffer), Utf8(row.text));
    }

    WCHAR untouched[4] = {kFill, kFill, kFill, kFill};
    // With size zero there is no place even for a terminator, so the call is refused and writes
    // nothing.
    EXPECT_EQ(RtlStringCchPrintfW(untouched, 0, u"x"), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(untouched[0] == kFill) << "a zero-size buffer must not be written";
    // One above the largest size accepted. This refusal does store a terminator, unlike the one
    // for size zero. The check before it showed the first character still filled, so the zero must
    // come from this call.
    EXPECT_EQ(RtlStringCchPrintfW(untouched, SIZE_T{1} << 31, u"x"), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(untouched[0] == 0);
}

TEST(StringCchPrintfW, AConversionTheStandInDoesNotKnowFailsLoudly) {
    // Turns the bug check into an exception for the length of the test, so the process survives to
    // look at it.
    sim::ThrowOnBugCheck scope;
    WCHAR buffer[16];
    try {
        RtlStringCchPrintfW(buffer, 16, u"%f", 1.5);
        ADD_FAILURE() << "no bug check";
    } catch (const sim::BugCheckError& e) {
        EXPECT_EQ(e.rule, "NOT_MODELLED") << e.what();
        // The message has to quote the conversion, so whoever hits it learns which part of the
        // format string was refused.
        EXPECT_NE(std::string(e.what()).find("%f"), std::string::npos) << e.what();
    }
}

TEST(StringCchCopyW, CopiesWhatFitsAndTerminates) {
    // Six characters and a terminator need 7. A size of 4 keeps three characters, and overflow is
    // reported although a valid shorter string was stored.
    struct Row {
        const char* label;
        SIZE_T cch;
        NTSTATUS status;
        std::u16string text;
    } rows[] = {
        {"room to spare", 16, STATUS_SUCCESS, u"Nixora"},
        {"exactly fits", 7, STATUS_SUCCESS, u"Nixora"},
        {"cut", 4, STATUS_BUFFER_OVERFLOW, u"Nix"},
        {"only the terminator fits", 1, STATUS_BUFFER_OVERFLOW, u""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        WCHAR buffer[16];
        std::fill(std::begin(buffer), std::end(buffer), kFill);
        EXPECT_EQ(RtlStringCchCopyW(buffer, row.cch, u"Nixora"), row.status);
        EXPECT_EQ(Utf8(buffer), Utf8(row.text));
    }
    WCHAR buffer[4] = {kFill, kFill, kFill, kFill};
    // Size zero is an invalid parameter and not an overflow, as nothing could be stored, not even
    // the terminator.
    EXPECT_EQ(RtlStringCchCopyW(buffer, 0, u"x"), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(buffer[0] == kFill);
}

TEST(StringCchLengthW, CountsUpToTheLimit) {
    // The limit counts the slots searched, terminator included: "abc" needs 4, and with 3 the
    // search ends before the zero and fails. Each failing row expects a length of 0.
    struct Row {
        const char* label;
        PCWSTR text;
        SIZE_T cch_max;
        NTSTATUS status;
        SIZE_T length;
    } rows[] = {
        {"within the limit", u"abc", 10, STATUS_SUCCESS, 3},
        {"terminator at the limit's last slot", u"abc", 4, STATUS_SUCCESS, 3},
        {"no terminator within the limit", u"abc", 3, STATUS_INVALID_PARAMETER, 0},
        {"null string", nullptr, 10, STATUS_INVALID_PARAMETER, 0},
        {"zero limit", u"abc", 0, STATUS_INVALID_PARAMETER, 0},
        {"limit too large", u"abc", SIZE_T{1} << 31, STATUS_INVALID_PARAMETER, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // Starts at a value no row expects, so the 0 of a failing row must have been stored by the
        // call.
        SIZE_T length = 99;
        EXPECT_EQ(RtlStringCchLengthW(row.text, row.cch_max, &length), row.status);
        EXPECT_EQ(length, row.length);
    }
    // The length pointer is optional; without it the call still reports whether the string is
    // terminated within the limit.
    EXPECT_EQ(RtlStringCchLengthW(u"abc", 10, nullptr), STATUS_SUCCESS);
}

}  // namespace
