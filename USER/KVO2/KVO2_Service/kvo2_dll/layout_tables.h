#pragma once
// The channel layouts of the card models: which hardware port sits behind
// each of the DSP's 64 input and 64 output channels. One pair of constant
// tables per layout, a source table (what can enter the mixer) and a
// destination table (what the mixer feeds), selected by the device-type code
// and, for one code, by the mixer variant. The mixer model copies what it
// needs at construction; nothing here changes after the library is loaded.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "shared/product_info.h"

// Port types of the layout entries.
enum : uint32_t {
    port_analog = 2,
    port_digital = 5,  // AES3, AES, MADI, PHYS
    port_adat = 6,     // ADAT and S/MUX
    port_tdm = 9,
    port_daw = 10,  // playback from the computer as sources, recording to it as destinations
};

// A name of a layout entry or a sum, zero-terminated.
struct layout_name {
    char text[12];
    constexpr std::string_view view() const { return std::string_view(text); }
};

struct source_entry {
    layout_name name;
    uint32_t type;       // port_*
    uint32_t dsp_index;  // DSP input channel, 0..63
};

struct destination_entry {
    layout_name name;
    uint32_t type;       // port_*
    uint32_t dsp_index;  // DSP output channel, 0..63
    // Position in the source table of the channel this output's routing
    // selects in the default mix; a position not below the entry count
    // selects the first channel.
    uint32_t default_source;
};

// One layout: the source and destination tables have the same length, which
// the model uses as both its input count and its output count.
struct channel_layout {
    std::span<const source_entry> sources;
    std::span<const destination_entry> destinations;
    constexpr uint32_t entry_count() const { return uint32_t(sources.size()); }
};

// The maker's card models that the engine serves (made-up identifiers).
inline constexpr uint32_t device_code_adat24 = DeviceTypeCode(0x4A01);          // layouts A and B
inline constexpr uint32_t device_code_analog2_aes = DeviceTypeCode(0x4A02);     // layout C
inline constexpr uint32_t device_code_analog2_aes_b = DeviceTypeCode(0x4A03);   // layout C
inline constexpr uint32_t device_code_analog8_aes8 = DeviceTypeCode(0x4A04);    // layout D
inline constexpr uint32_t device_code_analog8_aes8_b = DeviceTypeCode(0x4A05);  // layout D
inline constexpr uint32_t device_code_aes16 = DeviceTypeCode(0x4A06);           // layout E
inline constexpr uint32_t device_code_aes16_b = DeviceTypeCode(0x4A07);         // layout E
inline constexpr uint32_t device_code_aes4 = DeviceTypeCode(0x4A08);            // layout F
inline constexpr uint32_t device_code_aes4_b = DeviceTypeCode(0x4A09);          // layout F
inline constexpr uint32_t device_code_aes8 = DeviceTypeCode(0x4A0A);            // layout G
inline constexpr uint32_t device_code_aes8_b = DeviceTypeCode(0x4A0B);          // layout G
inline constexpr uint32_t device_code_analog8 = DeviceTypeCode(0x4A0C);         // layout H
inline constexpr uint32_t device_code_analog8_b = DeviceTypeCode(0x4A0D);       // layout H
inline constexpr uint32_t device_code_analog8_c = DeviceTypeCode(0x4A0E);       // layout H
inline constexpr uint32_t device_code_phys24 = DeviceTypeCode(0x4A0F);          // layout I

// The Nixora K4's own two codes (its PCI device identifiers, build settings
// that match the driver's). The first carries the MADI layout J; neither is
// among the built-in codes, so the engine builds no instance for a K4.
inline constexpr uint32_t device_code_nixora_k4_a = DeviceTypeCode(0x4B34);
inline constexpr uint32_t device_code_nixora_k4_b = DeviceTypeCode(0x4B35);

// The built-in list of device-type codes the engine can accept.
inline constexpr std::array<uint32_t, 15> builtin_device_codes = {
    device_code_adat24,         device_code_analog2_aes, device_code_analog2_aes_b, device_code_analog8_aes8,
    device_code_analog8_aes8_b, device_code_aes16,       device_code_aes16_b,       device_code_aes4,
    device_code_aes4_b,         device_code_aes8,        device_code_aes8_b,        device_code_analog8,
    device_code_analog8_b,      device_code_analog8_c,   device_code_phys24,
};

// The layout of a device-type code; for device_code_adat24 mixer variant 1
// takes the smaller S/MUX layout, every other variant the ADAT one. None for
// a code without a layout.
const channel_layout* select_layout(uint32_t device_code, uint32_t mixer_variant);

// The names (and descriptions) of the model's 32 sum slots: "SUM 1".."SUM 32".
inline constexpr size_t sum_name_count = 32;
extern const std::array<layout_name, sum_name_count> generic_sum_names;
