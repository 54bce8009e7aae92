// UTF-16 as the keyboard calls carry it: decoded for typing, encoded for
// what a key types. Shared by the platform implementations.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace qorl::platform {

// The code points of `utf16`; nullopt when it is empty or has an unpaired
// surrogate.
inline std::optional<std::vector<char32_t>> code_points(std::u16string_view utf16) {
  if (utf16.empty()) return std::nullopt;
  std::vector<char32_t> out;
  for (size_t i = 0; i < utf16.size(); ++i) {
    const char16_t u = utf16[i];
    if (u >= 0xDC00 && u <= 0xDFFF) return std::nullopt;
    if (u < 0xD800 || u > 0xDBFF) {
      out.push_back(u);
      continue;
    }
    if (i + 1 == utf16.size() || utf16[i + 1] < 0xDC00 || utf16[i + 1] > 0xDFFF) return std::nullopt;
    out.push_back(0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(utf16[i + 1]) - 0xDC00));
    ++i;
  }
  return out;
}

// A translation that types the code point `c` (one unit, or a surrogate pair
// above U+FFFF).
inline KeyTranslation typing(char32_t c) {
  KeyTranslation t;
  if (c >= 0x10000) {
    t.units[0] = char16_t(0xD800 + ((c - 0x10000) >> 10));
    t.units[1] = char16_t(0xDC00 + ((c - 0x10000) & 0x3FF));
    t.length = 2;
  } else {
    t.units[0] = char16_t(c);
    t.length = 1;
  }
  return t;
}

}  // namespace qorl::platform
