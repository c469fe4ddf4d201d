#pragma once
// Small readers the engine's tests share: the code a call raised, and a
// word written out in hex for the failure messages.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "tdsp_error.h"

namespace test {

// The TDSP_ERROR code a call raised, 0 when it raised nothing.
inline int32_t raised_code(const std::function<void()>& call) {
    try {
        call();
    } catch (const TDSP_ERROR& error) {
        return error.code;
    }
    return 0;
}

inline std::string hex(uint32_t word) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", word);
    return text;
}

}  // namespace test
