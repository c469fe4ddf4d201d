// The layout tables, built at compile time from the hardware ports of each
// model; the TDM bus and the 32 DAW channels are the same on every model
// but the MADI one.
#include "layout_tables.h"

namespace {

constexpr uint32_t dsp_channels = 64;
constexpr uint32_t daw_channels = 32;
constexpr uint32_t tdm_channels = 8;
constexpr uint32_t tdm_source_dsp = 24;      // TDM 1..8 enter at DSP inputs 24..31
constexpr uint32_t daw_out_source_dsp = 32;  // DAW OUT 1..32 at DSP inputs 32..63
constexpr uint32_t daw_in_destination_dsp = 0;
constexpr uint32_t hardware_destination_dsp = 32;
constexpr uint32_t tdm_destination_dsp = 56;
constexpr uint32_t small_mixer_variant = 1;  // 96 kHz clock modes: half the mix commands

// "<prefix>", "<prefix> <number>" or "<prefix> <number><suffix>".
constexpr layout_name make_name(std::string_view prefix, uint32_t number = 0, char suffix = 0) {
    layout_name name{};
    size_t at = 0;
    for (char c : prefix) name.text[at++] = c;
    if (number != 0) {
        name.text[at++] = ' ';
        char digits[10]{};
        size_t count = 0;
        for (; number != 0; number /= 10) digits[count++] = char('0' + number % 10);
        while (count != 0) name.text[at++] = digits[--count];
    }
    if (suffix != 0) name.text[at++] = suffix;
    name.text[at] = 0;  // a name that does not fit fails the build here
    return name;
}

enum class run_naming {
    numbered,   // "ADAT 1", "ADAT 2", ...
    aes_pairs,  // "AES3 1L", "AES3 1R", "AES3 2L", ...; first is the first pair's number
    single,     // the prefix alone, one entry
};

// Consecutive hardware ports of one kind at consecutive DSP channels on both
// sides.
struct hardware_run {
    std::string_view prefix;
    run_naming naming;
    uint32_t first;
    uint32_t count;
    uint32_t type;
    uint32_t source_dsp;
    uint32_t destination_dsp;
};

constexpr layout_name run_entry_name(const hardware_run& run, uint32_t i) {
    switch (run.naming) {
    case run_naming::numbered: return make_name(run.prefix, run.first + i);
    case run_naming::aes_pairs: return make_name(run.prefix, run.first + i / 2, i % 2 == 0 ? 'L' : 'R');
    default: return make_name(run.prefix);
    }
}

template <size_t N>
struct layout_storage {
    std::array<source_entry, N> sources;
    std::array<destination_entry, N> destinations;
};

// The common structure: sources are the hardware inputs, TDM 1..8 and DAW
// OUT 1..32; destinations are DAW IN 1..32, the hardware outputs and TDM
// 1..8. By default the first DAW IN entries record the hardware and TDM
// inputs, the hardware and TDM outputs play DAW OUT 1 onward, and the
// remaining DAW IN entries record the DAW OUT channels after those.
template <size_t Hardware, size_t Runs>
constexpr layout_storage<Hardware + tdm_channels + daw_channels> make_common_layout(const hardware_run (&runs)[Runs]) {
    layout_storage<Hardware + tdm_channels + daw_channels> layout{};
    constexpr uint32_t recorded = Hardware + tdm_channels;  // DAW IN entries that record hardware and TDM
    size_t source = 0;
    size_t destination = daw_channels;
    for (const hardware_run& run : runs) {
        for (uint32_t i = 0; i < run.count; ++i) {
            layout.sources[source++] = {run_entry_name(run, i), run.type, run.source_dsp + i};
            layout.destinations[destination] = {run_entry_name(run, i), run.type, run.destination_dsp + i,
                                                uint32_t(recorded + destination - daw_channels)};
            ++destination;
        }
    }
    if (source != Hardware) throw "hardware runs do not match the layout's hardware count";
    for (uint32_t i = 0; i < tdm_channels; ++i) {
        layout.sources[source++] = {make_name("TDM", i + 1), port_tdm, tdm_source_dsp + i};
        layout.destinations[destination] = {make_name("TDM", i + 1), port_tdm, tdm_destination_dsp + i,
                                            uint32_t(recorded + destination - daw_channels)};
        ++destination;
    }
    for (uint32_t i = 0; i < daw_channels; ++i) {
        layout.sources[source++] = {make_name("DAW OUT", i + 1), port_daw, daw_out_source_dsp + i};
        layout.destinations[i] = {make_name("DAW IN", i + 1), port_daw, daw_in_destination_dsp + i,
                                  i < recorded ? i : recorded + i};
    }
    return layout;
}

// The MADI layout: 32 MADI inputs; 24 MADI outputs and then MADI 1..8 again;
// no TDM; every output defaults to the first source.
constexpr layout_storage<dsp_channels> make_madi_layout() {
    layout_storage<dsp_channels> layout{};
    for (uint32_t i = 0; i < daw_channels; ++i) {
        layout.sources[i] = {make_name("MADI", i + 1), port_digital, i};
        layout.sources[daw_channels + i] = {make_name("DAW OUT", i + 1), port_daw, daw_out_source_dsp + i};
        layout.destinations[i] = {make_name("DAW IN", i + 1), port_daw, daw_in_destination_dsp + i, 0};
        const uint32_t madi = i < 24 ? i + 1 : i - 24 + 1;
        layout.destinations[daw_channels + i] = {make_name("MADI", madi), port_digital, hardware_destination_dsp + i,
                                                 0};
    }
    return layout;
}

// Every DSP channel at most once on each side and below 64; every default
// source inside the table.
template <size_t N>
constexpr bool well_formed(const layout_storage<N>& layout) {
    bool input_used[dsp_channels]{}, output_used[dsp_channels]{};
    for (const source_entry& entry : layout.sources) {
        if (entry.dsp_index >= dsp_channels || input_used[entry.dsp_index] || entry.name.text[0] == 0) return false;
        input_used[entry.dsp_index] = true;
    }
    for (const destination_entry& entry : layout.destinations) {
        if (entry.dsp_index >= dsp_channels || output_used[entry.dsp_index] || entry.name.text[0] == 0) return false;
        if (entry.default_source >= N) return false;
        output_used[entry.dsp_index] = true;
    }
    return true;
}

using enum run_naming;

constexpr auto layout_a_tables = make_common_layout<24>({{"ADAT", numbered, 1, 24, port_adat, 0, 32}});
constexpr auto layout_b_tables = make_common_layout<12>({
    {"S/MUX", numbered, 1, 4, port_adat, 0, 32},
    {"S/MUX", numbered, 5, 4, port_adat, 8, 40},
    {"S/MUX", numbered, 9, 4, port_adat, 16, 48},
});
// The analog pair comes first in the tables although the AES pair sits at
// the lower DSP channels.
constexpr auto layout_c_tables = make_common_layout<4>({
    {"Analog", numbered, 1, 2, port_analog, 2, 34},
    {"AES L", single, 0, 1, port_digital, 0, 32},
    {"AES R", single, 0, 1, port_digital, 1, 33},
});
constexpr auto layout_d_tables = make_common_layout<16>({
    {"Analog", numbered, 1, 8, port_analog, 0, 32},
    {"AES3", aes_pairs, 1, 8, port_digital, 8, 40},
});
constexpr auto layout_e_tables = make_common_layout<16>({{"AES3", aes_pairs, 1, 16, port_digital, 0, 32}});
constexpr auto layout_f_tables = make_common_layout<4>({{"AES3", aes_pairs, 1, 4, port_digital, 0, 32}});
constexpr auto layout_g_tables = make_common_layout<8>({{"AES3", aes_pairs, 1, 8, port_digital, 0, 32}});
constexpr auto layout_h_tables = make_common_layout<8>({{"Analog", numbered, 1, 8, port_analog, 0, 32}});
constexpr auto layout_i_tables = make_common_layout<24>({{"PHYS", numbered, 1, 24, port_digital, 0, 32}});
constexpr auto layout_j_tables = make_madi_layout();

static_assert(layout_a_tables.sources.size() == 64 && layout_b_tables.sources.size() == 52);
static_assert(layout_c_tables.sources.size() == 44 && layout_d_tables.sources.size() == 56);
static_assert(layout_e_tables.sources.size() == 56 && layout_f_tables.sources.size() == 44);
static_assert(layout_g_tables.sources.size() == 48 && layout_h_tables.sources.size() == 48);
static_assert(layout_i_tables.sources.size() == 64 && layout_j_tables.sources.size() == 64);
static_assert(well_formed(layout_a_tables) && well_formed(layout_b_tables) && well_formed(layout_c_tables) &&
              well_formed(layout_d_tables) && well_formed(layout_e_tables) && well_formed(layout_f_tables) &&
              well_formed(layout_g_tables) && well_formed(layout_h_tables) && well_formed(layout_i_tables) &&
              well_formed(layout_j_tables));

template <size_t N>
constexpr channel_layout view_of(const layout_storage<N>& tables) {
    return {tables.sources, tables.destinations};
}

constexpr channel_layout layout_a = view_of(layout_a_tables);
constexpr channel_layout layout_b = view_of(layout_b_tables);
constexpr channel_layout layout_c = view_of(layout_c_tables);
constexpr channel_layout layout_d = view_of(layout_d_tables);
constexpr channel_layout layout_e = view_of(layout_e_tables);
constexpr channel_layout layout_f = view_of(layout_f_tables);
constexpr channel_layout layout_g = view_of(layout_g_tables);
constexpr channel_layout layout_h = view_of(layout_h_tables);
constexpr channel_layout layout_i = view_of(layout_i_tables);
constexpr channel_layout layout_j = view_of(layout_j_tables);

struct layout_selection {
    uint32_t device_code;
    const channel_layout* layout;
    const channel_layout* small_mixer_layout;  // at small_mixer_variant
};

constexpr layout_selection layout_selections[] = {
    {device_code_adat24, &layout_a, &layout_b},         {device_code_analog2_aes, &layout_c, &layout_c},
    {device_code_analog2_aes_b, &layout_c, &layout_c},  {device_code_analog8_aes8, &layout_d, &layout_d},
    {device_code_analog8_aes8_b, &layout_d, &layout_d}, {device_code_aes16, &layout_e, &layout_e},
    {device_code_aes16_b, &layout_e, &layout_e},        {device_code_aes4, &layout_f, &layout_f},
    {device_code_aes4_b, &layout_f, &layout_f},         {device_code_aes8, &layout_g, &layout_g},
    {device_code_aes8_b, &layout_g, &layout_g},         {device_code_analog8, &layout_h, &layout_h},
    {device_code_analog8_b, &layout_h, &layout_h},      {device_code_analog8_c, &layout_h, &layout_h},
    {device_code_phys24, &layout_i, &layout_i},         {device_code_nixora_k4_a, &layout_j, &layout_j},
};

constexpr bool every_builtin_code_has_a_layout() {
    for (uint32_t code : builtin_device_codes) {
        bool found = false;
        for (const layout_selection& row : layout_selections) found = found || row.device_code == code;
        if (!found) return false;
    }
    return true;
}
static_assert(every_builtin_code_has_a_layout());

constexpr std::array<layout_name, sum_name_count> make_sum_names() {
    std::array<layout_name, sum_name_count> names{};
    for (uint32_t i = 0; i < sum_name_count; ++i) names[i] = make_name("SUM", i + 1);
    return names;
}

}  // namespace

constexpr std::array<layout_name, sum_name_count> generic_sum_names = make_sum_names();

const channel_layout* select_layout(uint32_t device_code, uint32_t mixer_variant) {
    for (const layout_selection& row : layout_selections)
        if (row.device_code == device_code)
            return mixer_variant == small_mixer_variant ? row.small_mixer_layout : row.layout;
    return nullptr;
}
