#pragma once
// The one error type inside the engine: the DSP resource managers, the
// mixer model and its controls raise it with a code; the exported interface
// catches it and answers result 7. Changes made before the raise stay.
#include <cstdint>

enum tdsp_error_code : int32_t {
    tdsp_invalid_element = 1,  // a handle that is not one of the model's
    tdsp_missing_filter = 2,   // no such filter, or a chain not closed
    tdsp_never = 3,
    tdsp_invalid_source = 4,  // a DSP input channel above 63
    tdsp_invalid_destination = 5,
    tdsp_coefficient_range = 6,  // a coefficient that is not finite or does not fit 5.27
    tdsp_iir_restriction = 7,
    tdsp_slots_full = 8,
    tdsp_missing_command = 9,
    tdsp_mix_restriction = 10,
    tdsp_missing_source = 11,
    tdsp_invalid_output = 12,  // a DSP output channel above 63
    tdsp_invalid_volume = 13,  // a volume word above 0x7FFF
    tdsp_commands_full = 14,   // no room for another command or stored sum
};

struct TDSP_ERROR {
    int32_t code;
};

[[noreturn]] inline void raise_tdsp_error(int32_t code) { throw TDSP_ERROR{code}; }

// The text of a code; an empty text for any other value.
const char* tdsp_error_text(int32_t code);
