#include "record/png.h"

#include <csetjmp>
#include <cstring>

#include <png.h>

namespace qorl::record {
namespace {

struct Out {
  std::vector<uint8_t> bytes;
  char error[256] = "";
};

void on_error(png_structp png, png_const_charp message) {
  auto* out = static_cast<Out*>(png_get_error_ptr(png));
  std::strncpy(out->error, message ? message : "PNG encoding failed", sizeof out->error - 1);
  png_longjmp(png, 1);
}
void on_warning(png_structp, png_const_charp) {}

void on_write(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<Out*>(png_get_io_ptr(png));
  out->bytes.insert(out->bytes.end(), data, data + n);
}

// No C++ object is made between setjmp and the last libpng call: a longjmp
// out of libpng skips destructors.
bool write(Out& out, const std::vector<uint8_t>& rgb, uint32_t w, uint32_t h) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &out, on_error, on_warning);
  if (!png) {
    std::strcpy(out.error, "cannot make a PNG writer");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    if (!info) std::strcpy(out.error, "cannot make a PNG writer");
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return false;
  }
  png_set_write_fn(png, &out, on_write, nullptr);
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (uint32_t y = 0; y < h; ++y) png_write_row(png, rgb.data() + size_t(y) * w * 3);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

std::vector<uint8_t> rgb_of(const Snapshot& snap) {
  const uint64_t w = snap.width, h = snap.height;
  std::vector<uint8_t> rgb(size_t(w * h * 3), 0);
  const size_t n = std::min<uint64_t>(snap.pixels.size() / 4, w * h);
  const uint8_t* p = snap.pixels.data();
  for (size_t i = 0; i < n; ++i) {
    rgb[3 * i] = p[4 * i + 2];
    rgb[3 * i + 1] = p[4 * i + 1];
    rgb[3 * i + 2] = p[4 * i];
  }
  return rgb;
}

std::variant<std::vector<uint8_t>, std::string> encode_png(const Snapshot& snap) {
  const std::vector<uint8_t> rgb = rgb_of(snap);
  Out out;
  out.bytes.reserve(rgb.size() / 8 + 1024);
  if (!write(out, rgb, uint32_t(snap.width), uint32_t(snap.height))) return std::string(out.error);
  return std::move(out.bytes);
}

}  // namespace qorl::record
