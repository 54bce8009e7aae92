#include "files/attachment.h"

#include <cstdint>

namespace qorl::files {

std::string pct_encode(std::string_view utf8) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(utf8.size() * 3);
  for (char ch : utf8) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string ascii_fallback(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c >= 0x80) {
      // One "_" per character: skip the continuation bytes of this one.
      out += '_';
      while (i + 1 < utf8.size() && (static_cast<unsigned char>(utf8[i + 1]) & 0xC0) == 0x80) ++i;
    } else if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') {
      out += '_';
    } else {
      out += char(c);
    }
  }
  return out;
}

http::Headers attachment(std::string_view name, const std::string& content_type) {
  return {
      {"Content-Type", content_type},
      {"Cache-Control", "no-store"},
      {"Content-Disposition",
       "attachment; filename=\"" + ascii_fallback(name) + "\"; filename*=UTF-8''" + pct_encode(name)},
  };
}

}  // namespace qorl::files
