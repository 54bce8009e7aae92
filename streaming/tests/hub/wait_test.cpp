// The activity tracker: tiles under changed rectangles, one change per call,
// regions clipped to the frame.
#include <atomic>
#include <limits>

#include <gtest/gtest.h>

#include "hub/wait.h"

namespace qorl::wait {
namespace {

using mac::capture::Rect;

TEST(Activity, EmptyBeforeTheFirstReset) {
  Activity a;
  a.note({{0, 0, 10, 10}});
  auto l = a.latest(Region{0, 0, 100, 100});
  EXPECT_EQ(l.seq, 0u);
  EXPECT_EQ(l.global, 0u);
  EXPECT_EQ(a.changes.value(), 0u);
}

TEST(Activity, ResetCountsAsOneChangeOfEverything) {
  Activity a;
  a.reset(1920, 1080);
  EXPECT_EQ(a.seq(), 1u);
  EXPECT_EQ(a.changes.value(), 1u);
  // Every region reports the reset, the last tile row included.
  EXPECT_EQ(a.latest(Region{0, 1072, 1920, 8}).seq, 1u);
  EXPECT_EQ(a.latest(std::nullopt).seq, 1u);
}

TEST(Activity, NoteMarksOnlyTheTouchedTiles) {
  struct Case {
    const char* name;
    std::vector<Rect> rects;
    std::vector<Region> changed, unchanged;
    uint64_t seq_after;  // reset is 1
  };
  const Case cases[] = {
      {"one pixel", {{0, 0, 1, 1}}, {{0, 0, 16, 16}}, {{16, 0, 16, 16}, {0, 16, 16, 16}}, 2},
      {"four tiles", {{15, 15, 17, 17}}, {{0, 0, 1, 1}, {16, 0, 1, 1}, {0, 16, 1, 1}, {16, 16, 1, 1}},
       {{32, 0, 16, 16}, {0, 32, 16, 16}}, 2},
      {"empty rectangle", {{16, 0, 16, 10}}, {}, {{0, 0, 64, 64}}, 1},
      {"past the edge is cut", {{60, 60, 500, 500}}, {{48, 48, 16, 16}}, {{0, 0, 48, 48}}, 2},
      {"starting beyond the edge", {{64, 0, 70, 5}}, {}, {{0, 0, 64, 64}}, 1},
      {"two rectangles are one change", {{0, 0, 1, 1}, {40, 40, 41, 41}}, {{0, 0, 1, 1}, {40, 40, 1, 1}},
       {{16, 16, 16, 16}}, 2},
  };
  for (const auto& c : cases) {
    Activity a;
    a.reset(64, 64);
    a.note(c.rects);
    EXPECT_EQ(a.seq(), c.seq_after) << c.name;
    EXPECT_EQ(a.changes.value(), c.seq_after) << c.name;
    for (const Region& r : c.changed) EXPECT_EQ(a.latest(r).seq, 2u) << c.name << " at " << r.x << "," << r.y;
    for (const Region& r : c.unchanged) EXPECT_EQ(a.latest(r).seq, 1u) << c.name << " at " << r.x << "," << r.y;
  }
}

TEST(Activity, RegionsAreClippedToTheFrame) {
  Activity a;
  a.reset(64, 64);
  a.note({{48, 0, 64, 16}});
  const uint32_t max = std::numeric_limits<uint32_t>::max();
  EXPECT_EQ(a.latest(Region{40, 0, max, 4}).seq, 2u) << "x + w saturates to the right edge";
  auto outside = a.latest(Region{64, 64, 10, 10});
  EXPECT_EQ(outside.seq, 1u);
  EXPECT_EQ(outside.global, 2u);
}

TEST(Activity, PublishingWakesEverySubscriberOnce) {
  Activity a;
  std::atomic<int> woken{0};
  a.changes.on_next([&] { ++woken; });
  a.changes.on_next([&] { ++woken; });
  uint64_t cancelled = a.changes.on_next([&] { woken += 100; });
  a.changes.cancel(cancelled);
  a.reset(32, 32);
  EXPECT_EQ(woken, 2);
  a.note({{0, 0, 1, 1}});
  EXPECT_EQ(woken, 2) << "one-shot";
}

}  // namespace
}  // namespace qorl::wait
