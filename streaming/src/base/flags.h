// The streaming command's flag map and the two readers every part uses.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qorl {

// Flag name (without "--", "_" read as "-") to its text, last occurrence winning.
using Flags = std::unordered_map<std::string, std::string>;

// "--name=value", "--name value" (when the next word does not begin with "--")
// and a bare "--name" meaning "true". Words that are not flags are skipped;
// nothing is rejected.
Flags parse_args(std::span<const std::string> words);

// A flag's value, if given.
std::optional<std::string> flag(const Flags& flags, const std::string& name);

// True only for "1", "on", "yes" and "true"; `fallback` when the flag is absent.
bool truthy(const std::optional<std::string>& value, bool fallback);

// The number after the value's last "-" (so "2000-30000" gives 30000 and no
// value is negative); `fallback` when absent or unparsable.
double range_max(const std::optional<std::string>& value, double fallback);

// A "whole" number: the text as it stands must be one or more decimal digits
// with at most one leading "+", and fit in `max`; anything else is nullopt.
std::optional<uint64_t> parse_whole(std::string_view text, uint64_t max);

template <class T>
T whole_or(const std::optional<std::string>& value, T fallback) {
  if (!value) return fallback;
  auto v = parse_whole(*value, std::numeric_limits<T>::max());
  return v ? static_cast<T>(*v) : fallback;
}

}  // namespace qorl
