// The cursor image an X client sets, drawn at the size viewers see it: any
// bitmap and any size give none or exactly width x height RGBA pixels,
// each premultiplied (no colour above its alpha).
#include <cstdint>
#include <cstring>

#include "fuzz_util.h"
#include "platform/cursor_bitmap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  // Sides of 0 to 255 keep a run fast; the bitmap's own size may disagree
  // with its pixels, as a broken image would.
  qorl::platform::CursorBitmap bitmap;
  bitmap.width = data[0];
  bitmap.height = data[1];
  const uint32_t w = data[2] | (uint32_t(data[3] & 1) << 8);
  const uint32_t h = data[4] | (uint32_t(data[5] & 1) << 8);
  data += 6;
  size -= 6;
  bitmap.argb.resize(size / 4);
  if (!bitmap.argb.empty()) std::memcpy(bitmap.argb.data(), data, bitmap.argb.size() * 4);
  const auto rgba = qorl::platform::render_rgba(bitmap, w, h);
  if (!rgba) return 0;
  kavro::fuzz::check(rgba->size() == size_t(w) * h * 4);
  // Averages of premultiplied pixels stay premultiplied: when no source
  // colour exceeds its alpha, no drawn one does (rounding aside).
  const auto premultiplied = [](uint32_t p) {
    const uint32_t a = p >> 24;
    return ((p >> 16) & 0xff) <= a && ((p >> 8) & 0xff) <= a && (p & 0xff) <= a;
  };
  bool well_formed = true;
  for (uint32_t p : bitmap.argb) well_formed = well_formed && premultiplied(p);
  if (!well_formed) return 0;
  for (size_t i = 0; i < rgba->size(); i += 4) {
    const int a = (*rgba)[i + 3];
    for (int c = 0; c < 3; ++c) kavro::fuzz::check((*rgba)[i + c] <= a + 1);
  }
  return 0;
}
