// The capture loop's helpers: the damaged band widened to whole chroma
// rows, its text in the log, and the snapshot's pixels.
#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "video/capture_loop.h"

namespace qorl::video {
namespace {

TEST(CaptureLoopHelpers, BandsWidenToWholeChromaRows) {
  EXPECT_EQ(even_band({5, 9}, 1080), (mac::capture::Band{4, 10}));
  EXPECT_EQ(even_band({0, 1079}, 1079), (mac::capture::Band{0, 1079}));
  EXPECT_EQ(band_text(std::nullopt), "None");
  EXPECT_EQ(band_text(mac::capture::Band{0, 16}), "Some(Band { y0: 0, y1: 16 })");
}

TEST(CaptureLoopHelpers, SnapshotPixelsAreVideoRangeBt601) {
  // White, black and a saturated red pair.
  const uint8_t y[] = {235, 16, 81, 81};
  const uint8_t uv[] = {128, 128, 90, 240};
  auto px = nv12_to_bgra(y, 2, uv, 2, 2, 1);
  ASSERT_EQ(px.size(), 8u);
  EXPECT_EQ((std::vector<uint8_t>(px.begin(), px.begin() + 4)), (std::vector<uint8_t>{255, 255, 255, 255}));
  EXPECT_EQ((std::vector<uint8_t>(px.begin() + 4, px.end())), (std::vector<uint8_t>{0, 0, 0, 255}));
  auto red = nv12_to_bgra(y + 2, 2, uv + 2, 2, 2, 1);
  EXPECT_NEAR(red[2], 255, 2);
  EXPECT_NEAR(red[1], 0, 2);
  EXPECT_NEAR(red[0], 0, 2);
}

}  // namespace
}  // namespace qorl::video
