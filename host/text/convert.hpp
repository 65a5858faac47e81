#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace host {

// Text to number conversions that throw ValueError when the text is not a valid number.

// A decimal integer: optional blanks around it, one optional sign, digits. A value beyond the
// 64-bit range is not a number here either.
std::int64_t parse_int(std::string_view text);

// A decimal number: optional blanks around it, sign, fraction and exponent allowed. Infinities
// and NaN are refused: no amount of money is infinite.
double parse_float(std::string_view text);

// True when the text is one or more ASCII digits and nothing else.
bool is_ascii_digits(std::string_view text);

// The shortest decimal text that reads back as the same double, with at least one digit after
// the point (100.0, 0.1, 1e+16), as a person reading a log expects a number to look.
std::string render_float(double value);

}  // namespace host
