#include "video/refine.h"

#include <algorithm>

namespace qorl::video {
namespace {

uint32_t blocks(uint32_t pixels) { return static_cast<uint32_t>((static_cast<uint64_t>(pixels) + 15) / 16); }

}  // namespace

Refiner::Refiner(uint32_t width, uint32_t height, Instant now)
    : mb_cols_(blocks(width)),
      mb_rows_(blocks(height)),
      changed_at_(static_cast<size_t>(mb_cols_) * mb_rows_, 0),
      pending_(changed_at_.size(), 0),
      epoch_(now),
      last_refine_(now) {}

uint32_t Refiner::ms_since_epoch(Instant now) const {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - epoch_).count();
  // Modulo 2^32 on purpose: ages are taken as wrap-around differences.
  return ms <= 0 ? 0 : static_cast<uint32_t>(static_cast<uint64_t>(ms));
}

void Refiner::mark_changed(std::span<const uint8_t> damage, Instant now) {
  const uint32_t t = ms_since_epoch(now);
  const size_t n = std::min(damage.size(), pending_.size());
  for (size_t i = 0; i < n; ++i) {
    if (damage[i] == 0) continue;
    pending_[i] = 1;
    changed_at_[i] = t;
  }
}

void Refiner::mark_all(Instant now) {
  std::fill(pending_.begin(), pending_.end(), 1);
  std::fill(changed_at_.begin(), changed_at_.end(), ms_since_epoch(now));
}

PendingMap Refiner::pending_map() const {
  PendingMap out;
  out.map.assign(pending_.size(), 0);
  for (size_t i = 0; i < pending_.size(); ++i) {
    if (!pending_[i]) continue;
    out.map[i] = 1;
    const auto row = static_cast<uint32_t>(i / mb_cols_);
    out.first_mb_row = std::min(out.first_mb_row, row);
    out.end_mb_row = std::max(out.end_mb_row, row + 1);
  }
  return out;
}

std::optional<RefineMap> Refiner::refine_pass(Instant now) {
  // Refining re-sends sharp macroblocks on top of a damage frame; spacing the
  // passes keeps that extra load from riding on every frame.
  if (now - last_refine_ < kRefineSpacing) return std::nullopt;
  const uint32_t t = ms_since_epoch(now);
  std::vector<uint8_t> map(pending_.size(), 0);
  uint32_t first = std::numeric_limits<uint32_t>::max();
  uint32_t last = 0;
  bool any = false;
  for (size_t i = 0; i < pending_.size(); ++i) {
    if (!pending_[i]) continue;
    // The change time wraps with the 32-bit clock, so the age is the
    // wrap-around difference; a change "after" now counts as just made.
    const auto age = static_cast<int32_t>(t - changed_at_[i]);
    if (age < kRefineStill.count()) continue;
    map[i] = 1;
    pending_[i] = 0;
    const auto row = static_cast<uint32_t>(i / mb_cols_);
    first = std::min(first, row);
    last = std::max(last, row);
    any = true;
  }
  // Nothing still yet: leave the spacing alone so the next damage frame looks again.
  if (!any) return std::nullopt;
  last_refine_ = now;
  return RefineMap{std::move(map), first * 16, (last + 1) * 16};
}

void Refiner::clear_pending() { std::fill(pending_.begin(), pending_.end(), 0); }

}  // namespace qorl::video
