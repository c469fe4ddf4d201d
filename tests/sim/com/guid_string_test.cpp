// Class ids from and to their registry form.
#include <gtest/gtest.h>

#include <string>

#include "objbase.h"

namespace {

// Widens character by character, which is right for ASCII, the only text these tests pass in.
std::u16string Wide(const char* text) { return std::u16string(text, text + std::char_traits<char>::length(text)); }

constexpr GUID kCardClass = {0xBD10595A, 0xED63, 0x4EE4, {0xAF, 0x76, 0x9C, 0x56, 0x7C, 0x1D, 0xA4, 0x84}};

// Checks the output as well as the result: upper, lower and mixed case give the same id, while a
// single wrong character refuses the whole text.
TEST(CLSIDFromString, ParsesTheRegistryFormAndRefusesEverythingElse) {
    struct Case {
        const char* text;
        HRESULT result;
    };
    const Case cases[] = {
        {"{BD10595A-ED63-4EE4-AF76-9C567C1DA484}", S_OK},
        {"{bd10595a-ed63-4ee4-af76-9c567c1da484}", S_OK},
        {"{BD10595A-ED63-4ee4-AF76-9C567C1DA484}", S_OK},
        {"BD10595A-ED63-4EE4-AF76-9C567C1DA484", CO_E_CLASSSTRING},     // no braces
        {"{BD10595A-ED63-4EE4-AF76-9C567C1DA484", CO_E_CLASSSTRING},    // no closing brace
        {"(BD10595A-ED63-4EE4-AF76-9C567C1DA484)", CO_E_CLASSSTRING},   // wrong brackets
        {"{BD10595A-ED63-4EE4-AF76-9C567C1DA484}x", CO_E_CLASSSTRING},  // trailing text
        {"{BD10595G-ED63-4EE4-AF76-9C567C1DA484}", CO_E_CLASSSTRING},   // not hex in Data1
        {"{BD10595A-ED63-4EE4-AF76-9C567C1DA48z}", CO_E_CLASSSTRING},   // not hex in the last byte
        {"{BD10595A-ED63-4EE4-AF769C567C1DA484-}", CO_E_CLASSSTRING},   // dash moved
        {"{BD10595A ED63-4EE4-AF76-9C567C1DA484}", CO_E_CLASSSTRING},   // space for a dash
        {"{BD10595A-ED63-4EE4-AF76-9C567C1DA48}", CO_E_CLASSSTRING},    // a digit short
        {"{+D10595A-ED63-4EE4-AF76-9C567C1DA484}", CO_E_CLASSSTRING},   // sign
        {"", CO_E_CLASSSTRING},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Starts with non-zero bytes, so the comparison below shows that a refusal resets the id
        // to GUID_NULL instead of leaving old or half-parsed data.
        CLSID clsid = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
        EXPECT_EQ(CLSIDFromString(Wide(c.text).c_str(), &clsid), c.result);
        EXPECT_TRUE(clsid == (c.result == S_OK ? kCardClass : GUID_NULL));
    }
}

TEST(CLSIDFromString, RefusesMissingArguments) {
    CLSID clsid;
    // Missing text counts as a malformed class string; a missing place for the result is the
    // invalid argument.
    EXPECT_EQ(CLSIDFromString(nullptr, &clsid), CO_E_CLASSSTRING);
    EXPECT_EQ(CLSIDFromString(u"{BD10595A-ED63-4EE4-AF76-9C567C1DA484}", nullptr), E_INVALIDARG);
}

TEST(StringFromGUID2, WritesUpperCaseWithTerminatorAndRoundTrips) {
    OLECHAR text[40];
    // The result counts the terminator: 38 characters plus 1 make 39, although the buffer has room
    // for 40.
    ASSERT_EQ(StringFromGUID2(kCardClass, text, 40), 39);
    EXPECT_EQ(std::u16string(text), u"{BD10595A-ED63-4EE4-AF76-9C567C1DA484}");
    // Has small values in wide fields and bytes such as 0x00 and 0x0A, so dropped leading zeros
    // would shift the text and break the way back.
    const GUID mixed = {0x0000000F, 0xA000, 0x0001, {0x00, 0xFF, 0x10, 0x01, 0x80, 0x7F, 0x0A, 0xB0}};
    // 39 is the smallest size that fits.
    ASSERT_EQ(StringFromGUID2(mixed, text, 39), 39);
    CLSID back;
    ASSERT_EQ(CLSIDFromString(text, &back), S_OK);
    EXPECT_TRUE(back == mixed);
}

TEST(StringFromGUID2, AnswersZeroForAShortBufferAndLeavesItAlone) {
    // Exactly the visible characters with no room for the terminator, one short of the size
    // needed.
    OLECHAR text[38];
    std::fill(std::begin(text), std::end(text), u'#');
    EXPECT_EQ(StringFromGUID2(kCardClass, text, 38), 0);
    // The marker survives, so the text is refused whole and not cut off.
    EXPECT_EQ(text[0], u'#');
}

}  // namespace
