// The macroblock refiner: which macroblocks have been still long enough to
// be encoded again at paintover quality, and how often it looks.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <vector>

#include "video/refine.h"

namespace qorl::video {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

using RInstant = Refiner::Instant;

struct GridCase {
  uint32_t width, height, cols, rows;
};

TEST(Refiner, GridOf16PixelBlocks) {
  const GridCase cases[] = {{1920, 1080, 120, 68}, {1, 1, 1, 1}, {17, 16, 2, 1}, {0, 0, 0, 0}, {16, 33, 1, 3}};
  for (const auto& c : cases) {
    Refiner r(c.width, c.height, RInstant{});
    EXPECT_EQ(r.mb_cols(), c.cols) << c.width << "x" << c.height;
    EXPECT_EQ(r.mb_rows(), c.rows) << c.width << "x" << c.height;
    EXPECT_EQ(r.pending_map().map.size(), size_t{c.cols} * c.rows);
  }
}

std::vector<uint8_t> marks(const Refiner& r, std::initializer_list<size_t> indices) {
  std::vector<uint8_t> map(size_t{r.mb_cols()} * r.mb_rows(), 0);
  for (size_t i : indices) map[i] = 0xff;
  return map;
}

TEST(Refiner, TakesMacroblocksStillFor300Ms) {
  struct Case {
    int pass_ms;
    bool taken;
  };
  for (auto c : {Case{1299, false}, Case{1300, true}, Case{5000, true}}) {
    const RInstant t0{};
    Refiner r(64, 64, t0);
    r.mark_changed(marks(r, {5}), t0 + milliseconds(1000));
    auto got = r.refine_pass(t0 + milliseconds(c.pass_ms));
    ASSERT_EQ(got.has_value(), c.taken) << c.pass_ms;
    if (!got) continue;
    EXPECT_EQ(got->map[5], 1);
    EXPECT_EQ(std::count(got->map.begin(), got->map.end(), 1), 1);
    EXPECT_EQ(got->y0, 16u);  // index 5 is row 1 of a 4-column grid
    EXPECT_EQ(got->y1, 32u);
    EXPECT_TRUE(r.pending_map().empty());  // taken: no longer pending
  }
}

TEST(Refiner, EmptyPassLeavesTheSpacingAlone) {
  const RInstant t0{};
  Refiner r(64, 64, t0);
  r.mark_changed(marks(r, {0}), t0 + milliseconds(1000));
  EXPECT_FALSE(r.refine_pass(t0 + milliseconds(1290)));
  EXPECT_EQ(r.last_refine(), t0);
  auto got = r.refine_pass(t0 + milliseconds(1300));
  ASSERT_TRUE(got);
  EXPECT_EQ(r.last_refine(), t0 + milliseconds(1300));
}

TEST(Refiner, PassesThatFindSomethingAre250MsApart) {
  const RInstant t0{};
  Refiner r(64, 64, t0);
  r.mark_changed(marks(r, {0}), t0 + milliseconds(1000));
  r.mark_changed(marks(r, {15}), t0 + milliseconds(1100));
  auto first = r.refine_pass(t0 + milliseconds(1300));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->map[0], 1);
  EXPECT_EQ(first->map[15], 0);
  EXPECT_FALSE(r.refine_pass(t0 + milliseconds(1400)));  // 15 is still enough, but too soon
  EXPECT_FALSE(r.refine_pass(t0 + milliseconds(1549)));
  auto second = r.refine_pass(t0 + milliseconds(1550));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->map[15], 1);
  EXPECT_EQ(second->y0, 48u);
  EXPECT_EQ(second->y1, 64u);
}

TEST(Refiner, NewChangeRestartsTheStillness) {
  const RInstant t0{};
  Refiner r(64, 64, t0);
  r.mark_changed(marks(r, {3}), t0 + milliseconds(1000));
  r.mark_changed(marks(r, {3}), t0 + milliseconds(1200));
  EXPECT_FALSE(r.refine_pass(t0 + milliseconds(1300)));
  EXPECT_FALSE(r.refine_pass(t0 + milliseconds(1499)));
  EXPECT_TRUE(r.refine_pass(t0 + milliseconds(1500)));
}

TEST(Refiner, RowRangesInPixels) {
  const RInstant t0{};
  Refiner r(1920, 1080, t0);
  const size_t last_row_block = 67 * 120 + 5;
  r.mark_changed(marks(r, {last_row_block}), t0);
  auto got = r.refine_pass(t0 + seconds(1));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->y0, 1072u);
  EXPECT_EQ(got->y1, 1088u);  // past the 1080 rows of the picture

  r.mark_changed(marks(r, {2 * 120 + 7, 9 * 120, 4 * 120 + 119}), t0 + seconds(2));
  got = r.refine_pass(t0 + seconds(3));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->y0, 32u);
  EXPECT_EQ(got->y1, 160u);
  EXPECT_EQ(std::count(got->map.begin(), got->map.end(), 1), 3);
}

TEST(Refiner, PendingMapAndPaintoverClear) {
  const RInstant t0{};
  Refiner r(1920, 1080, t0);
  auto none = r.pending_map();
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.first_mb_row, std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(none.end_mb_row, 0u);
  EXPECT_EQ(std::count(none.map.begin(), none.map.end(), 0), 120 * 68);

  r.mark_changed(marks(r, {3 * 120 + 1, 10 * 120 + 50}), t0);
  auto some = r.pending_map();
  EXPECT_EQ(some.first_mb_row, 3u);
  EXPECT_EQ(some.end_mb_row, 11u);
  EXPECT_EQ(some.map, [&] {
    auto m = marks(r, {3 * 120 + 1, 10 * 120 + 50});
    for (auto& b : m) b = b ? 1 : 0;
    return m;
  }());
  // Burst frames read the same set until the last one clears it.
  EXPECT_EQ(r.pending_map().map, some.map);
  r.clear_pending();
  EXPECT_TRUE(r.pending_map().empty());
  EXPECT_FALSE(r.refine_pass(t0 + seconds(5)));

  r.mark_all(t0 + seconds(6));
  auto all = r.pending_map();
  EXPECT_EQ(all.first_mb_row, 0u);
  EXPECT_EQ(all.end_mb_row, 68u);
  EXPECT_EQ(std::count(all.map.begin(), all.map.end(), 1), 120 * 68);
  EXPECT_FALSE(r.refine_pass(t0 + milliseconds(6299)));
  auto refined = r.refine_pass(t0 + milliseconds(6300));
  ASSERT_TRUE(refined);
  EXPECT_EQ(refined->y0, 0u);
  EXPECT_EQ(refined->y1, 1088u);
}

TEST(Refiner, DamageMapsOfTheWrongLength) {
  const RInstant t0{};
  Refiner r(64, 32, t0);  // 4 x 2
  std::vector<uint8_t> longer(100, 1);
  r.mark_changed(longer, t0);
  EXPECT_EQ(r.pending_map().map, std::vector<uint8_t>(8, 1));
  r.clear_pending();
  std::vector<uint8_t> shorter{0, 1};
  r.mark_changed(shorter, t0);
  EXPECT_EQ(r.pending_map().map, (std::vector<uint8_t>{0, 1, 0, 0, 0, 0, 0, 0}));
  r.mark_changed({}, t0);
  Refiner empty(0, 0, t0);
  empty.mark_changed(longer, t0);
  empty.mark_all(t0);
  EXPECT_TRUE(empty.pending_map().empty());
  EXPECT_FALSE(empty.refine_pass(t0 + seconds(1)));
}

TEST(Refiner, ChangeTimesWrapAfter2To32Ms) {
  const RInstant t0{};
  const milliseconds wrap{4294967296LL};
  Refiner r(64, 64, t0);
  // Marked 100 ms before the 32-bit millisecond count wraps, looked at 200 ms after.
  r.mark_changed(marks(r, {1}), t0 + wrap - milliseconds(100));
  EXPECT_FALSE(r.refine_pass(t0 + wrap + milliseconds(199)));
  EXPECT_TRUE(r.refine_pass(t0 + wrap + milliseconds(200)));
  // A change time before the epoch counts as the epoch.
  Refiner early(64, 64, t0 + seconds(10));
  early.mark_changed(marks(early, {2}), t0);
  EXPECT_FALSE(early.refine_pass(t0 + milliseconds(10299)));
  EXPECT_TRUE(early.refine_pass(t0 + milliseconds(10300)));
}

}  // namespace
}  // namespace qorl::video
