#pragma once
// Inside the library: the run-time library's float texts, shared by Format
// and FloatToStr.
#include <string>

namespace sim::vcl {

enum class FloatStyle { General, Exponent, Fixed, Number, Currency };

// `precision` is significant digits for General and Exponent, decimals for
// the others; `exponent_digits` the least digits of a General exponent.
std::string FloatToText(long double value, FloatStyle style, int precision, int exponent_digits);

}  // namespace sim::vcl
