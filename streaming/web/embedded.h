// The table that the build step (embed.py) generates; read through
// qorl::assets::get, not directly.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace qorl::assets::embedded {

// Raw bytes rather than a string_view so the whole table is constant data,
// initialised before any code runs.
struct File {
  std::string_view name;
  const unsigned char* data;
  std::size_t size;
};

std::span<const File> files();

}  // namespace qorl::assets::embedded
