/*
 * Turns a numeric error code into a fixed English text by indexing a constant table, with a range
 * check in front.
 */
#include "tdsp_error.h"

#include <array>
#include <cstddef>

namespace {

// The index is the code, so the order must follow tdsp_error_code; index 0 only fills the place
// before code 1.
constexpr std::array<const char*, 15> texts = {
    "",
    "caller tries to access an invalid DSP element",
    "caller tried to access a filter ID which is not existent",
    "this should never appear",
    "the source channel/filter slot is invalid (not existent)",
    "the destination channel/slot is invalid",
    "coefficient(s) are out of range",
    "the operation does not comply with restrictions of the IIR-DSP architecture",
    "DSP slots full, no more filters allowed",
    "caller tried to access a signal ID which is not existent",
    "the operation does not comply with restrictions of the MIX-DSP architecture",
    "the source channel or stored sum is not existent",
    "the destination channel is invalid (hardware restriction)",
    "invalid volume level",
    "sum buffer full or no more DSP commands allowed",
};

}  // namespace

// Code 14 gives the last text and 15 an empty one.
const char* tdsp_error_text(int32_t code) { return code > 0 && size_t(code) < texts.size() ? texts[size_t(code)] : ""; }
