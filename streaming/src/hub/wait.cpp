#include "hub/wait.h"

#include <algorithm>
#include <limits>

#include "base/sat.h"

namespace qorl::wait {
namespace {

constexpr uint64_t kTile = 16;

}  // namespace

uint64_t Changes::value() const {
  std::lock_guard lock(mutex_);
  return value_;
}

void Changes::publish(uint64_t value) {
  std::vector<std::pair<uint64_t, std::function<void()>>> woken;
  {
    std::lock_guard lock(mutex_);
    value_ = value;
    woken.swap(waiters_);
  }
  for (auto& [ticket, wake] : woken) wake();
}

uint64_t Changes::on_next(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  const uint64_t ticket = next_ticket_++;
  waiters_.emplace_back(ticket, std::move(wake));
  return ticket;
}

void Changes::cancel(uint64_t ticket) {
  std::lock_guard lock(mutex_);
  std::erase_if(waiters_, [&](const auto& w) { return w.first == ticket; });
}

size_t Changes::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

Activity::Activity() : at_(Clock::now()), base_at_(at_) {}

void Activity::reset(uint32_t width, uint32_t height) {
  uint64_t s;
  {
    std::lock_guard lock(mutex_);
    s = seq_ + 1;
    const Instant t = Clock::now();
    const uint64_t cols = (uint64_t{width} + kTile - 1) / kTile;
    const uint64_t rows = (uint64_t{height} + kTile - 1) / kTile;
    tiles_.assign(cols * rows, Tile{s, t});
    seq_ = s;
    at_ = t;
    base_seq_ = s;
    base_at_ = t;
    cols_ = cols;
    width_ = width;
    height_ = height;
  }
  changes.publish(s);
}

void Activity::note(const std::vector<mac::capture::Rect>& rects) {
  std::lock_guard lock(mutex_);
  const uint64_t s = seq_ + 1;
  const Instant t = Clock::now();
  bool marked = false;
  for (const auto& r : rects) {
    const uint32_t x1 = std::min(r.x1, width_), y1 = std::min(r.y1, height_);
    if (!(r.x0 < x1 && r.y0 < y1)) continue;
    const uint64_t c0 = r.x0 / kTile, c1 = (x1 + kTile - 1) / kTile;
    for (uint64_t row = r.y0 / kTile; row < (y1 + kTile - 1) / kTile; ++row) {
      std::fill(tiles_.begin() + row * cols_ + c0, tiles_.begin() + row * cols_ + c1, Tile{s, t});
    }
    marked = true;
  }
  if (!marked) return;
  seq_ = s;
  at_ = t;
  // Published under the lock, so a woken waiter finds the matching table.
  changes.publish(s);
}

Latest Activity::latest(const std::optional<Region>& region) {
  std::lock_guard lock(mutex_);
  if (!region) return {seq_, at_, seq_};
  const uint32_t x1 = std::min(sat_add(region->x, region->w), width_);
  const uint32_t y1 = std::min(sat_add(region->y, region->h), height_);
  Latest best{base_seq_, base_at_, seq_};
  if (region->x < x1 && region->y < y1) {
    for (uint64_t row = region->y / kTile; row < (y1 + kTile - 1) / kTile; ++row) {
      for (uint64_t col = region->x / kTile; col < (x1 + kTile - 1) / kTile; ++col) {
        const Tile& tile = tiles_[row * cols_ + col];
        if (tile.seq > best.seq) {
          best.seq = tile.seq;
          best.at = tile.at;
        }
      }
    }
  }
  return best;
}

uint64_t Activity::seq() {
  std::lock_guard lock(mutex_);
  return seq_;
}

std::pair<uint32_t, uint32_t> Activity::size() {
  std::lock_guard lock(mutex_);
  return {width_, height_};
}

}  // namespace qorl::wait
