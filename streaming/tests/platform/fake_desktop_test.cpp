// The fake platform's cursor and pasteboard, and the cursor drawing the X
// and fake platforms share.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cursor_bitmap.h"
#include "platform/fake/fake_desktop.h"
#include "platform/platform.h"

namespace {

namespace platform = qorl::platform;
namespace fake = platform::fake;
using Bytes = std::vector<uint8_t>;

TEST(CursorBitmap, DrawnByAreaAtAnySize) {
  // 3x1: opaque white, half-transparent blue (premultiplied), clear.
  const platform::CursorBitmap row{3, 1, {0xffffffff, 0x80000080, 0x00000000}};
  const struct {
    const char* name;
    uint32_t w, h;
    std::optional<Bytes> want;
  } cases[] = {
      {"same size", 3, 1, Bytes{255, 255, 255, 255, 0, 0, 128, 128, 0, 0, 0, 0}},
      {"taller: rows repeat", 3, 2, Bytes{255, 255, 255, 255, 0, 0, 128, 128, 0, 0, 0, 0,  //
                                          255, 255, 255, 255, 0, 0, 128, 128, 0, 0, 0, 0}},
      // 3 -> 2: each target pixel covers one and a half source pixels.
      {"3 to 2", 2, 1, Bytes{170, 170, 213, 213, 0, 0, 43, 43}},
      {"all in one", 1, 1, Bytes{85, 85, 128, 128}},
      {"no width", 0, 1, std::nullopt},
      {"too tall", 1, platform::kMaxCursorSide + 1, std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(platform::render_rgba(row, tc.w, tc.h), tc.want);
  }
  EXPECT_FALSE(platform::render_rgba(platform::CursorBitmap{2, 2, {0, 0, 0}}, 2, 2));  // pixels missing
  EXPECT_FALSE(platform::render_rgba(platform::CursorBitmap{}, 1, 1));
}

class FakeCursor : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset_cursor(); }
  void TearDown() override { fake::reset_cursor(); }
};

TEST_F(FakeCursor, ScriptedCursorsNoneAndUndrawable) {
  auto source = platform::open_cursor_source();
  ASSERT_TRUE(source);
  EXPECT_EQ(fake::cursor_sources_opened(), 1);

  // A 2x (retina) image: 16 points, 32 pixels.
  fake::Cursor retina = fake::solid_cursor(32, 32, 2, 4, 0xff102030, 7);
  retina.width_pt = retina.height_pt = 16;
  retina.hot_x_pt = 1;
  retina.hot_y_pt = 2;
  fake::set_cursor(retina);
  auto c = platform::current_system_cursor(*source);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->width_pt, 16);
  EXPECT_EQ(c->hot_y_pt, 2);
  EXPECT_EQ(c->serial, 7u);
  auto px = platform::render_cursor(*c, 16, 16);
  ASSERT_TRUE(px);
  EXPECT_EQ(px->size(), 16u * 16 * 4);
  EXPECT_EQ(Bytes(px->begin(), px->begin() + 4), (Bytes{0x10, 0x20, 0x30, 0xff}));

  // Notices only when switched on.
  EXPECT_FALSE(platform::cursor_serial(*source));
  fake::set_cursor_notices(true);
  EXPECT_EQ(platform::cursor_serial(*source), 7u);

  fake::Cursor blank = retina;
  blank.image.reset();
  fake::set_cursor(blank);
  c = platform::current_system_cursor(*source);
  ASSERT_TRUE(c);
  EXPECT_FALSE(platform::render_cursor(*c, 16, 16));

  fake::set_cursor(std::nullopt);
  EXPECT_FALSE(platform::current_system_cursor(*source));
  EXPECT_FALSE(platform::cursor_serial(*source));
  EXPECT_EQ(fake::cursor_reads(), 3);
}

class FakePasteboard : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset_pasteboard(); }
  void TearDown() override { fake::reset_pasteboard(); }
};

TEST_F(FakePasteboard, CopiesAndOwnWritesEachCountOnce) {
  EXPECT_EQ(platform::pasteboard_change_count(), 0);
  fake::copy({"theirs", {{platform::PbType::Tiff, {1, 2}}}});
  EXPECT_EQ(platform::pasteboard_change_count(), 1);
  EXPECT_EQ(platform::pasteboard_string(), "theirs");
  EXPECT_EQ(platform::pasteboard_data(platform::PbType::Tiff), (Bytes{1, 2}));
  EXPECT_FALSE(platform::pasteboard_data(platform::PbType::Png));

  // Clear and sets: one change, the content all ours.
  EXPECT_TRUE(platform::pasteboard_clear());
  EXPECT_TRUE(platform::pasteboard_set_data(platform::PbType::Png, Bytes{9}));
  EXPECT_TRUE(platform::pasteboard_set_data(platform::PbType::Tiff, Bytes{8}));
  EXPECT_EQ(platform::pasteboard_change_count(), 2);
  EXPECT_EQ(fake::pasteboard(), (fake::Content{std::nullopt, {{platform::PbType::Png, {9}}, {platform::PbType::Tiff, {8}}}}));

  // A set after another program's copy starts new content.
  fake::copy({"again", {}});
  EXPECT_TRUE(platform::pasteboard_set_string("mine"));
  EXPECT_EQ(platform::pasteboard_change_count(), 4);
  EXPECT_EQ(fake::pasteboard(), (fake::Content{"mine", {}}));

  // Reads above the cap give nothing; every read is counted.
  EXPECT_FALSE(platform::pasteboard_string(3));
  EXPECT_EQ(platform::pasteboard_string(4), "mine");
  EXPECT_EQ(fake::pasteboard_reads(), 5);

  fake::set_change_count_reported(false);
  EXPECT_FALSE(platform::pasteboard_change_count());
  EXPECT_TRUE(platform::pasteboard_set_string("still lands"));
  EXPECT_EQ(platform::pasteboard_string(), "still lands");
}

TEST_F(FakePasteboard, KnownPicturesConvertEitherWay) {
  const Bytes png{0x89, 'P', 'N', 'G'}, tiff{'I', 'I', 42, 0};
  EXPECT_FALSE(platform::image_to_png(tiff));
  fake::add_image(png, tiff);
  EXPECT_EQ(platform::image_to_png(tiff), png);
  EXPECT_EQ(platform::image_to_png(png), png);
  EXPECT_EQ(platform::image_to_tiff(png), tiff);
  EXPECT_FALSE(platform::image_to_tiff(Bytes{1, 2, 3}));
}

}  // namespace
