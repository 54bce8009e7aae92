// An image a viewer pastes reaches the desktop's clipboard re-encoded as
// PNG. Whatever the bytes, the result is none or a PNG that reads back with
// the first reading's size.
#include <png.h>

#include <cstdint>
#include <span>

#include "fuzz_util.h"
#include "platform/platform.h"

namespace {

struct Header {
  bool read = false;
  uint32_t width = 0, height = 0;
};

Header header_of(std::span<const uint8_t> file) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Header h;
  h.read = png_image_begin_read_from_memory(&image, file.data(), file.size()) != 0;
  h.width = image.width;
  h.height = image.height;
  png_image_free(&image);
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> file(data, size);
  const auto png = qorl::platform::image_to_png(file);
  if (!png) return 0;
  const Header in = header_of(file);
  const Header out = header_of(*png);
  kavro::fuzz::check(out.read && out.width == in.width && out.height == in.height);
  return 0;
}
