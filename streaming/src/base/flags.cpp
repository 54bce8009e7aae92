#include "base/flags.h"

#include "base/text.h"

namespace qorl {

Flags parse_args(std::span<const std::string> words) {
  Flags flags;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word.rfind("--", 0) != 0) continue;
    std::string rest = word.substr(2);
    std::string name;
    std::string value;
    if (size_t eq = rest.find('='); eq != std::string::npos) {
      name = rest.substr(0, eq);
      value = rest.substr(eq + 1);
    } else if (i + 1 < words.size() && words[i + 1].rfind("--", 0) != 0) {
      name = rest;
      value = words[++i];
    } else {
      name = rest;
      value = "true";
    }
    for (char& c : name) {
      if (c == '_') c = '-';
    }
    flags.insert_or_assign(std::move(name), std::move(value));
  }
  return flags;
}

std::optional<std::string> flag(const Flags& flags, const std::string& name) {
  auto it = flags.find(name);
  if (it == flags.end()) return std::nullopt;
  return it->second;
}

bool truthy(const std::optional<std::string>& value, bool fallback) {
  if (!value) return fallback;
  return *value == "1" || *value == "on" || *value == "yes" || *value == "true";
}

double range_max(const std::optional<std::string>& value, double fallback) {
  if (!value) return fallback;
  std::string_view v = *value;
  if (size_t dash = v.rfind('-'); dash != std::string_view::npos) v = v.substr(dash + 1);
  auto parsed = text::parse_unsigned_decimal(text::trim_unicode(v));
  return parsed ? *parsed : fallback;
}

std::optional<uint64_t> parse_whole(std::string_view text, uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace qorl
