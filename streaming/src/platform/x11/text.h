// Text as X selections carry it: UTF8_STRING (UTF-8, but whatever bytes the
// other program sent) and STRING (ISO Latin-1).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qorl::platform::x11 {

// `s` with every byte that does not belong to a well-formed UTF-8 sequence
// replaced by U+FFFD.
std::string well_formed_utf8(std::string_view s);
// Latin-1 bytes as UTF-8.
std::string latin1_to_utf8(std::span<const uint8_t> latin1);
// UTF-8 as Latin-1; characters beyond it (and bad bytes) become '?'.
std::string utf8_to_latin1(std::string_view utf8);

}  // namespace qorl::platform::x11
