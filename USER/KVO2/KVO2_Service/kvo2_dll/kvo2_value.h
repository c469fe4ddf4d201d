#pragma once
// The 32-byte value block of a control: eight 32-bit words, passed by value
// across the engine's exported interface. Word 0 carries the value; how it
// reads depends on the control type: a float (levels in dB, gains, Q), a
// signed integer (pan, frequency, filter type), byte 0 as a boolean
// (buttons), a handle (selectors), bytes 0..29 as a zero-terminated text of
// at most 29 characters (names), or a float dB with the element's active
// flag in byte 4 (meters). Words a type does not use carry no meaning; blocks
// the engine builds itself fill them with zero.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

struct kvo2_value {
    uint32_t words[8];
};
static_assert(sizeof(kvo2_value) == 32 && alignof(kvo2_value) == 4);
static_assert(offsetof(kvo2_value, words) == 0);

// At most 29 characters and a terminating zero in bytes 0..29.
inline constexpr size_t kvo2_text_limit = 29;

// A handle is the 32-bit value of an engine object's address as the
// exported interface carries it; it is only ever compared with the handles
// of the model's own records, never followed. The objects a handle names
// live below 4 GiB (low_heap.h), so the handle is their whole address.
inline uint32_t kvo2_handle_of(const void* object) { return uint32_t(reinterpret_cast<uintptr_t>(object)); }

inline kvo2_value kvo2_float_value(float v) {
    kvo2_value block{};
    std::memcpy(&block.words[0], &v, sizeof v);
    return block;
}
inline kvo2_value kvo2_int_value(int32_t v) {
    kvo2_value block{};
    block.words[0] = uint32_t(v);
    return block;
}
inline kvo2_value kvo2_bool_value(bool v) {
    kvo2_value block{};
    block.words[0] = v ? 1u : 0u;
    return block;
}
inline kvo2_value kvo2_handle_value(const void* object) {
    kvo2_value block{};
    block.words[0] = kvo2_handle_of(object);
    return block;
}
// The text cut at 29 characters (and at an embedded zero).
inline kvo2_value kvo2_text_value(std::string_view text) {
    kvo2_value block{};
    const size_t length =
        std::min(text.find('\0') == std::string_view::npos ? text.size() : text.find('\0'), kvo2_text_limit);
    std::memcpy(reinterpret_cast<char*>(block.words), text.data(), length);
    return block;
}

inline float kvo2_float_of(const kvo2_value& v) {
    float f;
    std::memcpy(&f, &v.words[0], sizeof f);
    return f;
}
inline int32_t kvo2_int_of(const kvo2_value& v) { return int32_t(v.words[0]); }
inline bool kvo2_bool_of(const kvo2_value& v) { return (v.words[0] & 0xFF) != 0; }
inline uint8_t kvo2_byte0_of(const kvo2_value& v) { return uint8_t(v.words[0] & 0xFF); }
inline uint32_t kvo2_handle_in(const kvo2_value& v) { return v.words[0]; }
// The text up to its zero, at most 29 characters.
inline std::string_view kvo2_text_of(const kvo2_value& v) {
    const char* bytes = reinterpret_cast<const char*>(v.words);
    return std::string_view(bytes, strnlen(bytes, kvo2_text_limit));
}
