// NV12 to I420: the capture source hands out NV12 (a luma plane and one plane
// of interleaved Cb/Cr pairs, each with its own row stride); x264 wants three
// tightly packed planes. The capture loop converts only the rows that changed
// (plus rows a buffer missed), so everything here works on a band of rows and
// leaves every other row of the target alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace qorl::convert {

// One planar 4:2:0 picture. Row strides are the plane widths: width for y,
// cw = ceil(width / 2) for u and v; the planes hold ch = ceil(height / 2)
// chroma rows. The height is not stored: it follows from the luma size.
// Two of these circulate between the capture loop and the encode thread, so
// the planes are allocated once per pipeline build, never per frame.
struct I420 {
  std::vector<uint8_t> y;  // width x height, row r at r * width
  std::vector<uint8_t> u;  // cw x ch, row r at r * cw
  std::vector<uint8_t> v;  // cw x ch, row r at r * cw
  uint32_t width = 0;

  // Empty planes; a buffer to move a real one into.
  I420() = default;
  // Black in video range (luma 16, chroma 128), so rows that no frame has
  // reached yet encode as black rather than green. A width or height of 0
  // gives empty planes. A buffer that cannot be allocated aborts the process.
  I420(uint32_t width, uint32_t height) noexcept;

  // The height the luma plane implies (0 for a zero width).
  uint32_t height() const { return width == 0 ? 0 : static_cast<uint32_t>(y.size() / width); }
  // Bytes per chroma row and number of chroma rows for a picture size.
  static constexpr uint32_t chroma_width(uint32_t width) { return width - width / 2; }
  static constexpr uint32_t chroma_height(uint32_t height) { return height - height / 2; }
};

// A borrowed NV12 frame as the capture source has it locked. The spans are
// the whole planes as mapped, so a conversion can prove it stays inside them;
// strides may carry padding beyond the visible bytes.
struct Nv12 {
  std::span<const uint8_t> y;   // luma: height rows of y_stride bytes (the last may be just width)
  size_t y_stride = 0;          // at least width
  std::span<const uint8_t> uv;  // chroma: ceil(height / 2) rows of (Cb, Cr) pairs
  size_t uv_stride = 0;         // at least 2 * ceil(width / 2)
  uint32_t width = 0;
  uint32_t height = 0;
};

// What a conversion did. Everything is checked before the first byte is
// written, so anything but `converted` means the target is unchanged.
enum class Result {
  converted,      // the band (possibly empty) is in the target
  size_mismatch,  // target planes or width do not match the source's size
  short_stride,   // a source row stride is smaller than the row it must hold
  short_plane,    // a source plane is too small for its rows at its stride
  bad_band,       // first > end or end > height
};
std::string_view describe(Result result);

// Converts source rows first <= r < end into the target (of the same size),
// on the calling thread plus at most most_threads - 1 short-lived threads:
// one per 64 rows at most, so bands under 128 rows, and any band when
// most_threads is 0 or 1, run inline. Luma rows first..end-1 are copied;
// chroma rows floor(first / 2) .. floor(end / 2) - 1 are split into u and v,
// and, when the band reaches the bottom of an odd-height picture, the last
// chroma row too (it has no second luma row that a later band could bring).
// Callers pass even first and end rows so that a band owns its chroma rows.
[[nodiscard]] Result convert_nv12_band(const Nv12& source, I420& target, uint32_t first, uint32_t end,
                                       uint64_t most_threads);

// How convert_nv12_band spreads a band of `rows` rows: none when it runs
// inline on the calling thread, else the rows per chunk (even) for
// split_rows. k = min(max(rows / 64, 1), most_threads) chunks of ceil(rows / k)
// rows, rounded up to even, so 1080 rows on 4 threads are chunks of 270.
std::optional<uint32_t> chunk_rows(uint32_t rows, uint64_t most_threads);

// Runs job(a, b) over first <= r < end in consecutive chunks of `chunk` rows
// (even, so chunks share no chroma row): every chunk but the last on its own
// thread, the last on the calling thread; returns when all are done. No thread
// outlives the call and nothing is pooled. A chunk of 0 means one chunk. A
// thread that cannot be started, or a job that throws, aborts the process.
void split_rows(uint32_t first, uint32_t end, uint32_t chunk,
                const std::function<void(uint32_t, uint32_t)>& job) noexcept;

}  // namespace qorl::convert
