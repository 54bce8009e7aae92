#include "platform/x11/text.h"

namespace qorl::platform::x11 {
namespace {

// The code point of the well-formed sequence at s[i] and its length, or a
// length of 0 when the byte there starts none (overlong forms, surrogates
// and values past U+10FFFF included).
struct Decoded {
  char32_t c = 0;
  size_t length = 0;
};

Decoded decode(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return i + k < s.size() ? uint8_t(s[i + k]) : 0; };
  const uint8_t b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  const auto cont = [&](size_t k) { return (byte(k) & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) return {char32_t(b0 & 0x1F) << 6 | (byte(1) & 0x3F), 2};
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    const char32_t c = char32_t(b0 & 0x0F) << 12 | char32_t(byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
    if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) return {};
    return {c, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    const char32_t c = char32_t(b0 & 0x07) << 18 | char32_t(byte(1) & 0x3F) << 12 | char32_t(byte(2) & 0x3F) << 6 |
                       (byte(3) & 0x3F);
    if (c < 0x10000 || c > 0x10FFFF) return {};
    return {c, 4};
  }
  return {};
}

}  // namespace

std::string well_formed_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const Decoded d = decode(s, i);
    if (d.length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(s.substr(i, d.length));
    i += d.length;
  }
  return out;
}

std::string latin1_to_utf8(std::span<const uint8_t> latin1) {
  std::string out;
  out.reserve(latin1.size());
  for (uint8_t b : latin1) {
    if (b < 0x80) {
      out += char(b);
    } else {
      out += char(0xC0 | (b >> 6));
      out += char(0x80 | (b & 0x3F));
    }
  }
  return out;
}

std::string utf8_to_latin1(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    const Decoded d = decode(utf8, i);
    out += d.length && d.c <= 0xFF ? char(d.c) : '?';
    i += d.length ? d.length : 1;
  }
  return out;
}

}  // namespace qorl::platform::x11
