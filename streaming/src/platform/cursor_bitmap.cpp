#include "platform/cursor_bitmap.h"

#include <algorithm>

namespace qorl::platform {
namespace {

// How much of each source pixel along one axis falls under a target pixel.
// Lengths are counted in 1/target parts of a source pixel, so with `src`
// source and `dst` target pixels every source pixel is `dst` long and every
// target pixel `src` long, and all the overlaps are whole numbers.
struct Share {
  uint32_t index;
  uint64_t weight;
};

std::vector<std::vector<Share>> shares(uint32_t src, uint32_t dst) {
  std::vector<std::vector<Share>> out(dst);
  for (uint32_t d = 0; d < dst; ++d) {
    const uint64_t lo = uint64_t(d) * src, hi = lo + src;
    for (uint64_t s = lo / dst; s * dst < hi; ++s) {
      const uint64_t from = std::max(lo, s * dst), to = std::min(hi, (s + 1) * dst);
      if (to > from) out[d].push_back({uint32_t(s), to - from});
    }
  }
  return out;
}

}  // namespace

std::optional<std::vector<uint8_t>> render_rgba(const CursorBitmap& bitmap, uint32_t w, uint32_t h) {
  if (w == 0 || h == 0 || w > kMaxCursorSide || h > kMaxCursorSide) return std::nullopt;
  if (bitmap.width == 0 || bitmap.height == 0 || bitmap.argb.size() != size_t(bitmap.width) * bitmap.height)
    return std::nullopt;
  const auto xs = shares(bitmap.width, w), ys = shares(bitmap.height, h);
  // Every target pixel covers bitmap.width x bitmap.height units of area.
  const uint64_t area = uint64_t(bitmap.width) * bitmap.height;
  std::vector<uint8_t> out(size_t(w) * h * 4);
  uint8_t* px = out.data();
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x, px += 4) {
      uint64_t a = 0, r = 0, g = 0, b = 0;
      for (const Share& sy : ys[y]) {
        const uint32_t* row = bitmap.argb.data() + size_t(sy.index) * bitmap.width;
        for (const Share& sx : xs[x]) {
          const uint32_t p = row[sx.index];
          const uint64_t wgt = sx.weight * sy.weight;
          a += (p >> 24) * wgt;
          r += ((p >> 16) & 0xff) * wgt;
          g += ((p >> 8) & 0xff) * wgt;
          b += (p & 0xff) * wgt;
        }
      }
      // Rounded to the nearest; premultiplied colours never exceed alpha.
      px[0] = uint8_t((r + area / 2) / area);
      px[1] = uint8_t((g + area / 2) / area);
      px[2] = uint8_t((b + area / 2) / area);
      px[3] = uint8_t((a + area / 2) / area);
    }
  }
  return out;
}

}  // namespace qorl::platform
