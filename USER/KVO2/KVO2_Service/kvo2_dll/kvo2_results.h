#pragma once
// The 32-bit result codes of the engine's exported functions (0 success).
#include <cstdint>

enum kvo2_result : uint32_t {
    kvo2_ok = 0,
    kvo2_err_core = 2,            // the core library's initialisation or callback registration failed
    kvo2_err_device_code = 3,     // a device-type code outside the built-in list
    kvo2_err_registered = 5,      // the callback and user pair is already registered
    kvo2_err_not_registered = 6,  // the callback and user pair is not registered
    kvo2_err_dsp = 7,             // the model raised a TDSP_ERROR
    kvo2_err_instance = 8,        // unknown, removed or unlockable instance
    kvo2_err_channel = 9,
    kvo2_err_sum = 10,
    kvo2_err_filter = 11,
    kvo2_err_signal = 12,
    kvo2_err_routing = 13,
    kvo2_err_control = 14,
    kvo2_err_create = 19,  // the element refused to create a control of that type
    kvo2_err_count = 20,   // the caller's count differs from the number of elements
    kvo2_err_link = 21,    // the link was refused
};
