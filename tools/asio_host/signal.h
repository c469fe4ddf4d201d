#pragma once
// The host's test signal: every sample says which channel played it and
// which output frame it was, so what comes back on an input names its
// origin. A sample of `bits` valid bits holds the channel in its top 8 bits
// and a running frame counter in the rest; the word is stored in the
// sample type's container, little-endian.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "asio_interface.h"

namespace asiohost {

struct SampleFormat {
    ASIOSampleType type;
    const char* name;
    uint32_t bytes;  // container size; 0: the host does not play this type
    uint32_t bits;   // valid bits, in the low bits of the container
};

inline constexpr SampleFormat kSampleFormats[] = {
    {ASIOSTInt16LSB, "Int16LSB", 2, 16},     {ASIOSTInt24LSB, "Int24LSB", 3, 24},
    {ASIOSTInt32LSB, "Int32LSB", 4, 32},     {ASIOSTInt32LSB16, "Int32LSB16", 4, 16},
    {ASIOSTInt32LSB18, "Int32LSB18", 4, 18}, {ASIOSTInt32LSB20, "Int32LSB20", 4, 20},
    {ASIOSTInt32LSB24, "Int32LSB24", 4, 24}, {ASIOSTFloat32LSB, "Float32LSB", 0, 0},
    {ASIOSTFloat64LSB, "Float64LSB", 0, 0},  {ASIOSTInt16MSB, "Int16MSB", 0, 0},
    {ASIOSTInt24MSB, "Int24MSB", 0, 0},      {ASIOSTInt32MSB, "Int32MSB", 0, 0},
    {ASIOSTFloat32MSB, "Float32MSB", 0, 0},  {ASIOSTFloat64MSB, "Float64MSB", 0, 0},
    {ASIOSTInt32MSB16, "Int32MSB16", 0, 0},  {ASIOSTInt32MSB18, "Int32MSB18", 0, 0},
    {ASIOSTInt32MSB20, "Int32MSB20", 0, 0},  {ASIOSTInt32MSB24, "Int32MSB24", 0, 0},
};

// The row of `type`; an unknown type gets a row the host does not play.
inline SampleFormat FormatOf(ASIOSampleType type) {
    for (const SampleFormat& format : kSampleFormats)
        if (format.type == type) return format;
    return {type, "unknown", 0, 0};
}

inline constexpr bool Playable(const SampleFormat& format) { return format.bytes != 0 && format.bits > 8; }

inline constexpr uint32_t LowMask(uint32_t bits) { return bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1; }
// The counter's bits: the counter runs modulo 2^CounterBits.
inline constexpr uint32_t CounterBits(const SampleFormat& format) { return format.bits - 8; }

inline constexpr uint32_t EncodeSample(const SampleFormat& format, uint32_t channel, uint64_t frame) {
    const uint32_t counter_bits = CounterBits(format);
    return ((channel & 0xFF) << counter_bits | (uint32_t(frame) & LowMask(counter_bits))) & LowMask(format.bits);
}

struct DecodedSample {
    uint32_t channel;
    uint32_t counter;
};
inline constexpr DecodedSample DecodeSample(const SampleFormat& format, uint32_t word) {
    const uint32_t sample = word & LowMask(format.bits);
    const uint32_t counter_bits = CounterBits(format);
    return {sample >> counter_bits, sample & LowMask(counter_bits)};
}

// The host's own words are little-endian, as the LSB types are: a 32-bit
// container is copied whole.
static_assert(std::endian::native == std::endian::little);

// Sample `index` of a buffer of the format's containers.
inline void StoreSample(const SampleFormat& format, void* buffer, size_t index, uint32_t word) {
    if (format.bytes == 4) {
        std::memcpy(static_cast<uint8_t*>(buffer) + 4 * index, &word, 4);
        return;
    }
    auto* bytes = static_cast<uint8_t*>(buffer) + index * format.bytes;
    for (uint32_t b = 0; b < format.bytes; ++b) bytes[b] = uint8_t(word >> (8 * b));
}
inline uint32_t LoadSample(const SampleFormat& format, const void* buffer, size_t index) {
    uint32_t word = 0;
    if (format.bytes == 4) {
        std::memcpy(&word, static_cast<const uint8_t*>(buffer) + 4 * index, 4);
        return word;
    }
    const auto* bytes = static_cast<const uint8_t*>(buffer) + index * format.bytes;
    for (uint32_t b = 0; b < format.bytes; ++b) word |= uint32_t(bytes[b]) << (8 * b);
    return word;
}

static_assert(EncodeSample({ASIOSTInt32LSB24, "", 4, 24}, 5, 0x12345) == 0x052345);
static_assert(EncodeSample({ASIOSTInt32LSB, "", 4, 32}, 0x7F, 0x1234567) == 0x7F234567);
static_assert(DecodeSample({ASIOSTInt32LSB24, "", 4, 24}, 0xFF052345).channel == 5);

}  // namespace asiohost
