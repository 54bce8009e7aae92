// The capture loop's memory of which 16x16 macroblocks changed since they
// were last re-encoded at paintover quality, and when each last changed.
//
// Maps here use the capturer's damage layout: one byte per macroblock, row
// after row (index = row * columns + column), non-zero = marked. The refiner
// only keeps state; when to ask it and at which quality to encode is the
// capture loop's and the encoder's business. Time is passed in, never read.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

namespace qorl::video {

// Still for this long, a changed macroblock is worth re-encoding sharply.
inline constexpr std::chrono::milliseconds kRefineStill{300};
// Least spacing between two refine passes that found something.
inline constexpr std::chrono::milliseconds kRefineSpacing{250};

// The pending set, for a paintover frame. Rows are macroblock rows, end
// exclusive; with nothing pending first_mb_row is the largest value and
// end_mb_row 0, so first >= end means empty.
struct PendingMap {
  std::vector<uint8_t> map;
  uint32_t first_mb_row = std::numeric_limits<uint32_t>::max();
  uint32_t end_mb_row = 0;

  bool empty() const { return first_mb_row >= end_mb_row; }
};

// What a refine pass took: its macroblocks and the pixel rows they cover
// (end exclusive; may pass the picture height when it is not a multiple of 16).
struct RefineMap {
  std::vector<uint8_t> map;
  uint32_t y0 = 0;
  uint32_t y1 = 0;
};

class Refiner {
 public:
  using Clock = std::chrono::steady_clock;
  using Instant = Clock::time_point;

  // For a capture of width x height pixels, made at `now`.
  Refiner(uint32_t width, uint32_t height, Instant now);

  // Every non-zero byte of `damage` marks its macroblock pending and changed
  // now. Bytes beyond the grid are ignored.
  void mark_changed(std::span<const uint8_t> damage, Instant now);
  // The whole picture pending, changed now (a keyframe).
  void mark_all(Instant now);
  PendingMap pending_map() const;
  // Takes every pending macroblock still for at least 300 ms. Nothing when
  // none is, or when less than 250 ms have passed since the last pass that
  // found something (a pass that finds nothing does not count).
  std::optional<RefineMap> refine_pass(Instant now);
  // End of a paintover burst: nothing pending; change times stay.
  void clear_pending();

  uint32_t mb_cols() const { return mb_cols_; }
  uint32_t mb_rows() const { return mb_rows_; }
  Instant last_refine() const { return last_refine_; }

 private:
  // ms since the epoch, kept in 32 bits: wraps after about 49.7 days.
  uint32_t ms_since_epoch(Instant now) const;

  uint32_t mb_cols_;
  uint32_t mb_rows_;
  std::vector<uint32_t> changed_at_;  // ms since epoch_
  std::vector<uint8_t> pending_;
  Instant epoch_;
  Instant last_refine_;
};

}  // namespace qorl::video
