// A cursor image kept as the X server and the fake hand it over: premultiplied
// ARGB pixels. render_cursor draws it at the size the caller asks for.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/platform.h"

namespace qorl::platform {

struct CursorBitmap {
  uint32_t width = 0, height = 0;  // pixels
  // Premultiplied 0xAARRGGBB, rows from the top, width * height of them.
  std::vector<uint32_t> argb;
};

// The bitmap drawn into w x h pixels as premultiplied RGBA bytes, rows from
// the top. Each target pixel is the area-weighted mean of the source pixels
// under it: the same size copies, whole multiples repeat pixels, smaller
// sizes average them. nullopt for an empty or inconsistent bitmap, or w or h
// of 0 or above kMaxCursorSide.
std::optional<std::vector<uint8_t>> render_rgba(const CursorBitmap& bitmap, uint32_t w, uint32_t h);

}  // namespace qorl::platform
