// Text helpers shared by the flag readers and the viewer commands.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qorl::text {

// Whether `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// `s` with every byte that is not part of well-formed UTF-8 replaced by
// U+FFFD.
std::string lossy_utf8(std::string_view s);

// `s` without the white space (as Unicode defines it: the White_Space
// property) at either end. Text that is not valid UTF-8 is trimmed of ASCII
// white space only at the ends where decoding fails.
std::string_view trim_unicode(std::string_view s);

// Parses a whole text as a decimal floating-point number: an optional "+",
// then digits with an optional fraction and an optional exponent ("1", "1.",
// ".5", "2.5e3", "1E+3"), or "inf", "infinity" or "nan" in any letter case.
// No white space, no "-" (callers handle signs themselves), no hex floats.
std::optional<double> parse_unsigned_decimal(std::string_view s);

// The same with an optional "-" in place of the "+": the text-to-number
// reading of the standard library without its leniencies ("-2.5", "+inf",
// "-nan"; never " 5", "0x10" or "nan(1)").
std::optional<double> parse_decimal(std::string_view s);

}  // namespace qorl::text
