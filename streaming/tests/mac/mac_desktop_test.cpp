// The cursor and clipboard passes over the fake platform: what each pass
// sends to the viewers, and what viewers' clipboard writes leave on the
// pasteboard.
#include "mac/desktop.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hub/hub.h"
#include "mac/settings.h"
#include "platform/fake/fake_desktop.h"

namespace {

namespace desktop = qorl::mac::desktop;
namespace fake = qorl::platform::fake;
namespace hub = qorl::hub;
using qorl::platform::PbType;

// A hub with one viewer whose queue the test reads.
struct Viewer {
  std::shared_ptr<hub::Hub> hub = hub::Hub::create();
  std::shared_ptr<hub::OutQueue> queue = std::make_shared<hub::OutQueue>();
  hub::ClientPtr client = hub->add_client(queue);

  // Each message taken: "text <json>" or the binary bytes as a string.
  std::vector<std::string> taken() {
    std::vector<std::string> out;
    for (const hub::Out& o : queue->take_all()) {
      if (const auto* t = std::get_if<hub::Out::Text>(&o.value)) {
        out.push_back("text " + t->json);
      } else {
        const auto& b = *std::get<hub::Out::Bin>(o.value).bytes;
        out.emplace_back(b.begin(), b.end());
      }
    }
    return out;
  }
};

void set_scale(std::optional<double> pixels_per_point) {
  std::lock_guard lock(qorl::mac::GEOMETRY.mutex);
  if (!pixels_per_point) {
    qorl::mac::GEOMETRY.value.reset();
    return;
  }
  qorl::mac::GEOMETRY.value = qorl::mac::Geometry{{0, 0, 1000, 600}, 1, uint32_t(1000 * *pixels_per_point)};
}

struct Header {
  unsigned w, h, hot_x, hot_y;
  uint32_t serial;
  bool operator==(const Header&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Header& c) {
  return os << c.w << "x" << c.h << " hot " << c.hot_x << "," << c.hot_y << " #" << c.serial;
}
Header header(const std::string& m) {
  auto u16 = [&](size_t at) { return unsigned(uint8_t(m[at])) << 8 | uint8_t(m[at + 1]); };
  uint32_t serial = 0;
  for (size_t i = 10; i < 14; ++i) serial = serial << 8 | uint8_t(m[i]);
  return Header{u16(2), u16(4), u16(6), u16(8), serial};
}

class CursorPass : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset_cursor();
    set_scale(std::nullopt);
  }
  void TearDown() override { set_scale(std::nullopt); }
  desktop::CursorPassState state;
};

TEST_F(CursorPass, NothingIsReadWhileNobodyWatches) {
  auto empty = hub::Hub::create();
  for (int i = 0; i < 3; ++i) desktop::cursor_pass(*empty, state);
  EXPECT_EQ(fake::cursor_reads(), 0);
  EXPECT_EQ(state.serial, 0u);
}

TEST_F(CursorPass, ChangesAreSentOnceWithTheNextSerialAtTheStreamedScale) {
  Viewer v;
  const struct {
    const char* name;
    std::optional<double> scale;
    std::optional<fake::Cursor> cursor;
    std::optional<Header> sent;
  } steps[] = {
      {"the first", std::nullopt, fake::solid_cursor(16, 16, 3, 5, 0xFF000000, 1), Header{16, 16, 3, 5, 1}},
      {"unchanged", std::nullopt, fake::solid_cursor(16, 16, 3, 5, 0xFF000000, 1), std::nullopt},
      {"same image, new hotspot", std::nullopt, fake::solid_cursor(16, 16, 4, 5, 0xFF000000, 2), Header{16, 16, 4, 5, 2}},
      {"2 pixels a point", 2.0, fake::solid_cursor(32, 32, 4.5, 7, 0xFF000000, 3), Header{64, 64, 9, 14, 3}},
      {"10 pixels a point: too large", 10.0, fake::solid_cursor(32, 32, 1, 1, 0xFF000000, 4), std::nullopt},
      {"no cursor at all", 1.0, std::nullopt, std::nullopt},
      {"a hotspot rounds half away from zero", 1.0, fake::solid_cursor(8, 8, 2.5, 0.4, 0xFF00FF00, 5), Header{8, 8, 3, 0, 4}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    set_scale(step.scale);
    fake::set_cursor(step.cursor);
    desktop::cursor_pass(*v.hub, state);
    auto sent = v.taken();
    if (!step.sent) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(header(sent[0]), *step.sent);
    EXPECT_EQ(sent[0].size(), 14 + size_t(step.sent->w) * step.sent->h * 4);
  }
}

TEST(CursorMessage, StraightAlphaOnlyBetweenOneAnd254) {
  std::vector<uint8_t> px{64, 0, 0, 128, 9, 8, 7, 0, 10, 20, 30, 255, 200, 200, 200, 100, 1, 1, 1, 1};
  desktop::unpremultiply(px);
  EXPECT_EQ(px, (std::vector<uint8_t>{128, 0, 0, 128, 9, 8, 7, 0, 10, 20, 30, 255, 255, 255, 255, 100, 255, 255, 255, 1}));

  const std::vector<uint8_t> rgba{1, 2, 3, 4};
  const auto m = desktop::cursor_message(1, 1, 0x102, 0x304, 0x05060708, rgba);
  EXPECT_EQ(m, (std::vector<uint8_t>{3, 0, 0, 1, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4}));
}

// ---- clipboard ----

class ClipboardPass : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset_pasteboard(); }
  Viewer v;
  std::shared_ptr<desktop::SharedClipState> shared = std::make_shared<desktop::SharedClipState>();
  desktop::ClipboardPassState state;

  std::vector<std::string> pass() {
    desktop::clipboard_pass(*v.hub, *shared, state);
    return v.taken();
  }
};

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }
std::string image_message(const std::vector<uint8_t>& png) { return std::string(1, '\x04') + std::string(png.begin(), png.end()); }

TEST_F(ClipboardPass, NewTextAndImagesGoToTheViewersOnce) {
  const auto png = bytes("\x89PNG one"), tiff = bytes("II* one");
  const auto png2 = bytes("\x89PNG two"), tiff2 = bytes("II* two");
  fake::add_image(png, tiff);
  fake::add_image(png2, tiff2);
  fake::copy({.text = "there before"});
  state = desktop::clipboard_start();
  const struct {
    const char* name;
    std::optional<fake::Content> copied;  // none: nothing copied before the pass
    std::vector<std::string> sent;
  } steps[] = {
      {"nothing new", std::nullopt, {}},
      {"text", fake::Content{.text = "hello, \"world\"\n"}, {"text {\"t\":\"clip\",\"d\":\"hello, \\\"world\\\"\\n\"}"}},
      {"the same text again", fake::Content{.text = "hello, \"world\"\n"}, {}},
      {"an empty text beside an image", fake::Content{.text = "", .data = {{PbType::Png, png}}}, {}},
      {"a PNG", fake::Content{.data = {{PbType::Png, png}}}, {image_message(png)}},
      {"the same PNG again", fake::Content{.data = {{PbType::Png, png}}}, {}},
      {"a TIFF only, sent as PNG", fake::Content{.data = {{PbType::Tiff, tiff2}}}, {image_message(png2)}},
      {"a TIFF that cannot be read", fake::Content{.data = {{PbType::Tiff, bytes("junk")}}}, {}},
      {"an empty PNG", fake::Content{.data = {{PbType::Png, {}}}}, {}},
      {"a PNG over 15 MiB", fake::Content{.data = {{PbType::Png, std::vector<uint8_t>(desktop::kMaxClipImage + 1, 7)}}}, {}},
      {"a PNG of 15 MiB", fake::Content{.data = {{PbType::Png, std::vector<uint8_t>(desktop::kMaxClipImage, 7)}}},
       {image_message(std::vector<uint8_t>(desktop::kMaxClipImage, 7))}},
      {"text again", fake::Content{.text = "bye"}, {"text {\"t\":\"clip\",\"d\":\"bye\"}"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.copied) fake::copy(*step.copied);
    EXPECT_EQ(pass(), step.sent);
  }
}

TEST_F(ClipboardPass, AViewerThatHasNotReadHoldsOnlyTheNewestClipboard) {
  const auto png = bytes("\x89PNG one"), tiff = bytes("II* one");
  const auto png2 = bytes("\x89PNG two"), tiff2 = bytes("II* two");
  fake::add_image(png, tiff);
  fake::add_image(png2, tiff2);
  state = desktop::clipboard_start();
  v.client->send(hub::Out::text("other"));
  for (const char* text : {"a", "b", "c"}) {
    fake::copy({.text = text});
    desktop::clipboard_pass(*v.hub, *shared, state);
  }
  EXPECT_EQ(v.taken(), (std::vector<std::string>{"text other", "text {\"t\":\"clip\",\"d\":\"c\"}"}));

  // Text, then images: the last image is the clipboard; the text before it
  // still waits where it was.
  fake::copy({.text = "d"});
  desktop::clipboard_pass(*v.hub, *shared, state);
  fake::copy({.data = {{PbType::Png, png}}});
  desktop::clipboard_pass(*v.hub, *shared, state);
  fake::copy({.data = {{PbType::Png, png2}}});
  desktop::clipboard_pass(*v.hub, *shared, state);
  EXPECT_EQ(v.taken(), (std::vector<std::string>{"text {\"t\":\"clip\",\"d\":\"d\"}", image_message(png2)}));
}

TEST_F(ClipboardPass, AViewersWritesLandAndAreNotSentBack) {
  state = desktop::clipboard_start();
  const auto png = bytes("\x89PNG pic"), tiff = bytes("II* pic");
  fake::add_image(png, tiff);
  desktop::ClipboardHandle handle(v.hub, shared, true);

  handle.set_blocking({desktop::ClipContent::Text{"from a viewer"}});
  EXPECT_EQ(fake::pasteboard(), (fake::Content{.text = "from a viewer"}));
  EXPECT_EQ(v.hub->clip_text(), "from a viewer");
  EXPECT_EQ(pass(), std::vector<std::string>{}) << "our own write";
  fake::copy({.text = "from a viewer"});
  EXPECT_EQ(pass(), std::vector<std::string>{}) << "the text that crossed last";

  handle.set_blocking({desktop::ClipContent::Png{png}});
  EXPECT_EQ(fake::pasteboard(), (fake::Content{.data = {{PbType::Png, png}, {PbType::Tiff, tiff}}}));
  EXPECT_EQ(pass(), std::vector<std::string>{});
  fake::copy({.data = {{PbType::Png, png}}});
  EXPECT_EQ(pass(), std::vector<std::string>{}) << "the image that crossed last";

  // Bytes that are no image still go on as PNG.
  handle.set_blocking({desktop::ClipContent::Png{bytes("not a png")}});
  EXPECT_EQ(fake::pasteboard(), (fake::Content{.data = {{PbType::Png, bytes("not a png")}}}));

  // Viewers may not write: nothing changes.
  desktop::ClipboardHandle closed(v.hub, shared, false);
  closed.set_blocking({desktop::ClipContent::Text{"refused"}});
  EXPECT_EQ(fake::pasteboard(), (fake::Content{.data = {{PbType::Png, bytes("not a png")}}}));
  EXPECT_EQ(v.hub->clip_text(), "from a viewer");
}

TEST_F(ClipboardPass, WithoutChangeNoticesNothingIsReadAndWritesStillLand) {
  fake::set_change_count_reported(false);
  state = desktop::clipboard_start();
  fake::copy({.text = "unseen"});
  EXPECT_EQ(pass(), std::vector<std::string>{});
  EXPECT_EQ(fake::pasteboard_reads(), 0);
  desktop::ClipboardHandle(v.hub, shared, true).set_blocking({desktop::ClipContent::Text{"lands"}});
  EXPECT_EQ(fake::pasteboard().text, "lands");
  fake::set_change_count_reported(true);
}

}  // namespace
