// Helpers the fuzz targets share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kavro::fuzz {

inline std::string_view text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Stops the run on a broken property, so the fuzzer keeps the input.
inline void check(bool property) {
  if (!property) __builtin_trap();
}

}  // namespace kavro::fuzz
