// The channel-layout tables: the layout each device-type code selects, the
// order, names, DSP channels and default sources of every table, and the
// unknown codes.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "hw/card_ids.h"
#include "layout_tables.h"

namespace {

// Reads the code from its lowest byte up, so 0x34334234 comes out as "4B34". A zero byte ends the
// text early, and code 0 gives an empty one.
std::string code_text(uint32_t code) {
    char text[5] = {char(code), char(code >> 8), char(code >> 16), char(code >> 24), 0};
    return text;
}

// A run of consecutive entries: names "<prefix> <n>" from first_number (or
// the AES3 pair names), consecutive DSP channels and, for destinations,
// consecutive default sources.
struct run {
    std::string_view prefix;
    // Zero means that the name stands alone, without a number, as with "AES L".
    int first_number;
    int count;
    uint32_t type;
    uint32_t first_dsp;
    // Looked at only for destinations, so the source runs may leave it at 0.
    uint32_t first_default = 0;
    // Two entries share each number, so a run of 8 covers the pairs 1 to 4.
    bool aes_pairs = false;
};

std::string entry_name(const run& r, int i) {
    char text[32];
    // Entries 0, 1 and 2 of a run starting at 1 become "AES3 1L", "AES3 1R" and "AES3 2L". The
    // prefix is printed with its length because a string_view need not end in a zero.
    if (r.aes_pairs)
        std::snprintf(text, sizeof text, "%.*s %d%c", int(r.prefix.size()), r.prefix.data(), r.first_number + i / 2,
                      i % 2 ? 'R' : 'L');
    else if (r.first_number == 0)
        std::snprintf(text, sizeof text, "%.*s", int(r.prefix.size()), r.prefix.data());
    else
        std::snprintf(text, sizeof text, "%.*s %d", int(r.prefix.size()), r.prefix.data(), r.first_number + i);
    return text;
}

// One table together with every code and variant expected to select it; the test tries each code
// with each variant. The name only labels the trace.
struct layout_case {
    const char* name;
    std::vector<uint32_t> codes;
    std::vector<uint32_t> variants;
    // The one length that both the source list and the destination list must have.
    uint32_t entries;
    std::vector<run> sources;
    std::vector<run> destinations;
};

// Shared by the nine layouts below. The DSP channels are fixed at 24 to 31, whatever position the
// run has in its table.
const run tdm_sources{"TDM", 1, 8, port_tdm, 24};
const run daw_out{"DAW OUT", 1, 32, port_daw, 32};
// Only the default source differs between layouts. It is a position in the source list, not a DSP
// channel: layout A has 24 ADAT and 8 TDM entries before DAW OUT, so 56 means DAW OUT 25.
run tdm_destinations(uint32_t first_default) { return {"TDM", 1, 8, port_tdm, 56, first_default}; }

// The full order of every table, written out from the layouts' port lists.
const std::vector<layout_case>& layout_cases() {
    // clang-format off
    static const std::vector<layout_case> cases = {
        {"A", {device_code_adat24}, {0, 2}, 64,
         {{"ADAT", 1, 24, port_adat, 0}, tdm_sources, daw_out},
         {{"DAW IN", 1, 32, port_daw, 0, 0}, {"ADAT", 1, 24, port_adat, 32, 32}, tdm_destinations(56)}},
        {"B", {device_code_adat24}, {1}, 52,
         {{"S/MUX", 1, 4, port_adat, 0}, {"S/MUX", 5, 4, port_adat, 8}, {"S/MUX", 9, 4, port_adat, 16}, tdm_sources,
          daw_out},
         {{"DAW IN", 1, 20, port_daw, 0, 0},
          {"DAW IN", 21, 12, port_daw, 20, 40},
          {"S/MUX", 1, 4, port_adat, 32, 20},
          {"S/MUX", 5, 4, port_adat, 40, 24},
          {"S/MUX", 9, 4, port_adat, 48, 28},
          tdm_destinations(32)}},
        {"C", {device_code_analog2_aes, device_code_analog2_aes_b}, {0, 1, 2}, 44,
         {{"Analog", 1, 2, port_analog, 2}, {"AES L", 0, 1, port_digital, 0}, {"AES R", 0, 1, port_digital, 1},
          tdm_sources, daw_out},
         {{"DAW IN", 1, 12, port_daw, 0, 0},
          {"DAW IN", 13, 20, port_daw, 12, 24},
          {"Analog", 1, 2, port_analog, 34, 12},
          {"AES L", 0, 1, port_digital, 32, 14},
          {"AES R", 0, 1, port_digital, 33, 15},
          tdm_destinations(16)}},
        {"D", {device_code_analog8_aes8, device_code_analog8_aes8_b}, {0, 1, 2}, 56,
         {{"Analog", 1, 8, port_analog, 0}, {"AES3", 1, 8, port_digital, 8, 0, true}, tdm_sources, daw_out},
         {{"DAW IN", 1, 24, port_daw, 0, 0},
          {"DAW IN", 25, 8, port_daw, 24, 48},
          {"Analog", 1, 8, port_analog, 32, 24},
          {"AES3", 1, 8, port_digital, 40, 32, true},
          tdm_destinations(40)}},
        {"E", {device_code_aes16, device_code_aes16_b}, {0, 1, 2}, 56,
         {{"AES3", 1, 16, port_digital, 0, 0, true}, tdm_sources, daw_out},
         {{"DAW IN", 1, 24, port_daw, 0, 0},
          {"DAW IN", 25, 8, port_daw, 24, 48},
          {"AES3", 1, 16, port_digital, 32, 24, true},
          tdm_destinations(40)}},
        {"F", {device_code_aes4, device_code_aes4_b}, {0, 1, 2}, 44,
         {{"AES3", 1, 4, port_digital, 0, 0, true}, tdm_sources, daw_out},
         {{"DAW IN", 1, 12, port_daw, 0, 0},
          {"DAW IN", 13, 20, port_daw, 12, 24},
          {"AES3", 1, 4, port_digital, 32, 12, true},
          tdm_destinations(16)}},
        {"G", {device_code_aes8, device_code_aes8_b}, {0, 1, 2}, 48,
         {{"AES3", 1, 8, port_digital, 0, 0, true}, tdm_sources, daw_out},
         {{"DAW IN", 1, 16, port_daw, 0, 0},
          {"DAW IN", 17, 16, port_daw, 16, 32},
          {"AES3", 1, 8, port_digital, 32, 16, true},
          tdm_destinations(24)}},
        {"H", {device_code_analog8, device_code_analog8_b, device_code_analog8_c}, {0, 1, 2}, 48,
         {{"Analog", 1, 8, port_analog, 0}, tdm_sources, daw_out},
         {{"DAW IN", 1, 16, port_daw, 0, 0},
          {"DAW IN", 17, 16, port_daw, 16, 32},
          {"Analog", 1, 8, port_analog, 32, 16},
          tdm_destinations(24)}},
        {"I", {device_code_phys24}, {0, 1, 2}, 64,
         {{"PHYS", 1, 24, port_digital, 0}, tdm_sources, daw_out},
         {{"DAW IN", 1, 32, port_daw, 0, 0}, {"PHYS", 1, 24, port_digital, 32, 32}, tdm_destinations(56)}},
    };
    // clang-format on
    return cases;
}

// Walks the runs and the table side by side and serves for sources and destinations alike. With
// default_sources_all_zero set, the runs' own defaults are ignored and 0 is expected throughout.
template <typename Entry>
void expect_runs(const std::span<const Entry>& entries, const std::vector<run>& runs,
                 bool default_sources_all_zero = false) {
    size_t at = 0;
    for (const run& r : runs) {
        for (int i = 0; i < r.count; ++i, ++at) {
            // Keeps the index below within the table. A failure leaves only this function, not the
            // calling test, which goes on to its next check.
            ASSERT_LT(at, entries.size());
            const Entry& entry = entries[at];
            SCOPED_TRACE("position " + std::to_string(at));
            EXPECT_EQ(entry.name.view(), entry_name(r, i));
            EXPECT_EQ(entry.type, r.type);
            // The DSP channel counts up from the start of the run, not from the position in the
            // table; the two differ where a table skips channels.
            EXPECT_EQ(entry.dsp_index, r.first_dsp + uint32_t(i));
            // Source entries have no default_source, so this part is compiled only for entries
            // that do.
            if constexpr (requires { entry.default_source; }) {
                EXPECT_EQ(entry.default_source, default_sources_all_zero ? 0u : r.first_default + uint32_t(i));
            }
        }
    }
    // The loop would pass a table that is longer than its runs; this catches the surplus.
    EXPECT_EQ(at, entries.size()) << "entries beyond the listed runs";
}

TEST(LayoutTables, EveryCodeAndVariantSelectsItsLayoutInFullOrder) {
    for (const layout_case& c : layout_cases()) {
        for (uint32_t code : c.codes) {
            for (uint32_t variant : c.variants) {
                SCOPED_TRACE(std::string("layout ") + c.name + ", code " + code_text(code) + ", variant " +
                             std::to_string(variant));
                const channel_layout* layout = select_layout(code, variant);
                // Must come before the layout is used. It ends the whole test, so the codes after
                // a missing layout are not tried.
                ASSERT_NE(layout, nullptr);
                // The count is compared with both lists as well, since a default source is looked
                // up in one list from an entry of the other.
                EXPECT_EQ(layout->entry_count(), c.entries);
                EXPECT_EQ(layout->sources.size(), c.entries);
                EXPECT_EQ(layout->destinations.size(), c.entries);
                expect_runs(layout->sources, c.sources);
                expect_runs(layout->destinations, c.destinations);
            }
        }
    }
}

TEST(LayoutTables, MadiLayoutHasNoTdmAndDefaultsEveryOutputToTheFirstSource) {
    const channel_layout* layout = select_layout(device_code_nixora_k4_a, 0);
    ASSERT_NE(layout, nullptr);
    EXPECT_EQ(layout->entry_count(), 64u);
    // 32 MADI and 32 DAW OUT entries make up the 64; the second run starts at DSP channel 32,
    // directly after the first.
    expect_runs(layout->sources, {{"MADI", 1, 32, port_digital, 0}, daw_out});
    // The MADI outputs come as two runs because the numbering starts again at 1 when the DSP
    // channel reaches 56.
    expect_runs(layout->destinations,
                {{"DAW IN", 1, 32, port_daw, 0}, {"MADI", 1, 24, port_digital, 32}, {"MADI", 1, 8, port_digital, 56}},
                true);
    // Compares addresses: the variant makes no difference to this code, and the very same table
    // comes back.
    EXPECT_EQ(select_layout(device_code_nixora_k4_a, 1), layout);
}

TEST(LayoutTables, AdatCodeAtTheSmallMixerVariantTakesTheSmuxLayout) {
    const channel_layout* full = select_layout(device_code_adat24, 0);
    const channel_layout* small = select_layout(device_code_adat24, 1);
    ASSERT_NE(full, nullptr);
    ASSERT_NE(small, nullptr);
    // Only variant 1 leads to the smaller table; 2 gives the same object as 0.
    EXPECT_EQ(select_layout(device_code_adat24, 2), full);
    EXPECT_EQ(full->entry_count(), 64u);
    EXPECT_EQ(full->sources[0].name.view(), "ADAT 1");
    EXPECT_EQ(small->entry_count(), 52u);
    EXPECT_EQ(small->sources[0].name.view(), "S/MUX 1");
    // DAW IN 21 records DAW OUT 21 by default.
    const destination_entry& daw_in_21 = small->destinations[20];
    EXPECT_EQ(daw_in_21.name.view(), "DAW IN 21");
    // Checked first because the value is used as an index into the sources below.
    ASSERT_LT(daw_in_21.default_source, small->entry_count());
    // 12 S/MUX and 8 TDM entries come first, so DAW OUT 21 is at 12 + 8 + 20 = 40.
    EXPECT_EQ(daw_in_21.default_source, 40u);
    EXPECT_EQ(small->sources[daw_in_21.default_source].name.view(), "DAW OUT 21");
}

TEST(LayoutTables, CodesWithoutALayoutSelectNone) {
    for (uint32_t code : {0u, 0xFFFFFFFFu, device_code_nixora_k4_b, DeviceTypeCode(0x4A00), DeviceTypeCode(0x4A10),
                          0x34334234u /* the K4 code with its digits in the usual order */}) {
        SCOPED_TRACE(code_text(code));
        // An unknown code must give a null pointer, which callers have to expect, and the variant
        // must not change that.
        EXPECT_EQ(select_layout(code, 0), nullptr);
        EXPECT_EQ(select_layout(code, 1), nullptr);
    }
}

TEST(LayoutTables, BuiltInCodesAreFifteenDistinctModelsEachWithALayout) {
    // The set drops duplicates, so its size is the number of different codes.
    const std::set<uint32_t> codes(builtin_device_codes.begin(), builtin_device_codes.end());
    EXPECT_EQ(codes.size(), 15u);
    // This code has a layout, as the MADI test shows, and yet is not among the built-in ones:
    // having a layout does not make a code built in.
    EXPECT_EQ(codes.count(device_code_nixora_k4_a), 0u);
    EXPECT_EQ(codes.count(device_code_nixora_k4_b), 0u);
    for (uint32_t code : builtin_device_codes) {
        SCOPED_TRACE(code_text(code));
        // Variant 0 stands for the rest here; the full table test goes through the other variants.
        EXPECT_NE(select_layout(code, 0), nullptr);
    }
}

TEST(LayoutTables, DeviceTypeCodesAreTheCardsHexDigitsLastFirst) {
    // The last hex digit goes into the lowest byte: 0x4B34 becomes the characters 4, 3, B, 4
    // counted from the bottom.
    EXPECT_EQ(DeviceTypeCode(0x4B34), uint32_t('4') | uint32_t('3') << 8 | uint32_t('B') << 16 | uint32_t('4') << 24);
    // The K4's codes agree with the identifiers the card answers with.
    char hex[8];
    // Prints four upper-case digits, padded with zeros, so that hex[0] to hex[3] are always
    // filled. Reversing them gives the order in which code_text reads a code.
    std::snprintf(hex, sizeof hex, "%04X", NXK4_PCI_DEVICE_ID_A);
    EXPECT_EQ(code_text(device_code_nixora_k4_a), (std::string{hex[3], hex[2], hex[1], hex[0]}));
    std::snprintf(hex, sizeof hex, "%04X", NXK4_PCI_DEVICE_ID_B);
    EXPECT_EQ(code_text(device_code_nixora_k4_b), (std::string{hex[3], hex[2], hex[1], hex[0]}));
}

TEST(LayoutTables, ThirtyTwoSumNames) {
    // Guards the count before the names are compared; they are numbered from 1, so index 0 is "SUM
    // 1" and index 31 is "SUM 32".
    ASSERT_EQ(generic_sum_names.size(), 32u);
    for (size_t i = 0; i < generic_sum_names.size(); ++i)
        EXPECT_EQ(generic_sum_names[i].view(), "SUM " + std::to_string(i + 1));
}

}  // namespace
