// Image re-encoding for the pasteboard through libpng. The X build reads and
// writes PNG only: TIFF (which the pasteboard's other side may want) needs a
// library this build does without, so those conversions report "not there".
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <png.h>

#include "platform/platform.h"

namespace qorl::platform {
namespace {

// More pixels than any clipboard image has: a small file claiming a huge
// size must not make us allocate gigabytes.
constexpr uint64_t kMaxPixels = uint64_t(1) << 26;

struct ImageScope {
  png_image image{};
  ImageScope() { image.version = PNG_IMAGE_VERSION; }
  ~ImageScope() { png_image_free(&image); }
};

// Whether every chunk the file declares fits in the file. libpng allocates a
// chunk's declared length before it reads the chunk, so a few hundred bytes
// declaring a 2 GB text chunk would otherwise cost a 2 GB allocation; a file
// held whole in memory cannot have a chunk longer than what is left of it.
bool chunks_fit(std::span<const uint8_t> file) {
  constexpr size_t kSignature = 8, kFraming = 12;  // length, type, CRC
  if (file.size() < kSignature) return false;
  for (size_t at = kSignature; at + kFraming <= file.size();) {
    const uint32_t length = uint32_t(file[at]) << 24 | uint32_t(file[at + 1]) << 16 | uint32_t(file[at + 2]) << 8 |
                            uint32_t(file[at + 3]);
    if (length > file.size() - at - kFraming) return false;
    if (file[at + 4] == 'I' && file[at + 5] == 'E' && file[at + 6] == 'N' && file[at + 7] == 'D') return true;
    at += kFraming + length;
  }
  return true;  // cut short: libpng reports it
}

}  // namespace

std::optional<std::vector<uint8_t>> image_to_png(std::span<const uint8_t> file) {
  if (file.empty() || !chunks_fit(file)) return std::nullopt;
  ImageScope in;
  if (!png_image_begin_read_from_memory(&in.image, file.data(), file.size())) return std::nullopt;
  if (uint64_t(in.image.width) * in.image.height > kMaxPixels) return std::nullopt;
  // 8-bit RGBA keeps every colour a clipboard image has in practice;
  // deeper samples are narrowed.
  in.image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(in.image));
  if (!png_image_finish_read(&in.image, nullptr, pixels.data(), 0, nullptr)) return std::nullopt;

  ImageScope out;
  out.image.width = in.image.width;
  out.image.height = in.image.height;
  out.image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_get_memory_size(out.image, size, 0, pixels.data(), 0, nullptr)) return std::nullopt;
  std::vector<uint8_t> png(size);
  if (!png_image_write_to_memory(&out.image, png.data(), &size, 0, pixels.data(), 0, nullptr)) return std::nullopt;
  png.resize(size);
  return png;
}

std::optional<std::vector<uint8_t>> image_to_tiff(std::span<const uint8_t>) { return std::nullopt; }

}  // namespace qorl::platform
