// Where and when the streamed picture last changed: a table of 16x16 tiles
// stamped with the change counter, fed by the capture loop, so agents can
// wait for the screen to change or settle and tie a screenshot to a point in
// the change history.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "hub/capture_rect.h"

namespace qorl::wait {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// One published value with any number of subscribers: each new value wakes
// every one registered. Publishing with nobody listening just replaces it.
class Changes {
 public:
  uint64_t value() const;
  void publish(uint64_t value);
  // Calls `wake` once, on the publishing thread, at the next publication
  // (after the value changed). Returns a ticket for cancel().
  uint64_t on_next(std::function<void()> wake);
  void cancel(uint64_t ticket);
  // How many wait for the next publication (each /wait in progress is one).
  size_t waiting() const;

 private:
  mutable std::mutex mutex_;
  uint64_t value_ = 0;
  uint64_t next_ticket_ = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> waiters_;
};

struct Tile {
  uint64_t seq = 0;
  Instant at;
};

// A region of the streamed frame.
struct Region {
  uint32_t x = 0, y = 0, w = 0, h = 0;
};

struct Latest {
  uint64_t seq = 0;  // newest change in the region
  Instant at;
  uint64_t global = 0;  // the global counter
};

class Activity {
 public:
  Activity();
  // A new table for a new streamed size; counts as a change of everything.
  void reset(uint32_t width, uint32_t height);
  // Marks the tiles under the rectangles (x1, y1 exclusive) as one change.
  void note(const std::vector<mac::capture::Rect>& rects);
  // The newest change inside the region (the whole screen when none).
  Latest latest(const std::optional<Region>& region);
  uint64_t seq();
  // The streamed size the table covers; 0 x 0 before the first build.
  std::pair<uint32_t, uint32_t> size();

  Changes changes;

 private:
  std::mutex mutex_;
  std::vector<Tile> tiles_;
  uint64_t seq_ = 0;
  Instant at_;
  uint64_t base_seq_ = 0;
  Instant base_at_;
  uint64_t cols_ = 0;
  uint32_t width_ = 0, height_ = 0;
};

}  // namespace qorl::wait
