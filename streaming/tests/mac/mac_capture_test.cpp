// The capture source over the scripted platform: dirty rectangles to whole
// pixels, macroblocks and the band, frame hand-over, the first-frame wait,
// geometry checks and the stream's start and stop paths.
#include <poll.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mac/capture.h"
#include "platform/fake/fake.h"
#include "platform/fake/fake_stream.h"
#include "support/log_capture.h"
#include "support/virtual_time.h"

namespace qorl {
namespace {

namespace fake = platform::fake;
using mac::capture::Band;
using mac::capture::Capturer;
using mac::capture::PumpStatus;
using mac::capture::Rect;
using platform::DirtyRect;
using testsupport::VirtualTime;
using Dirty = std::optional<std::vector<std::optional<DirtyRect>>>;

constexpr uint32_t kDisplay = 7;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(FrameRects, WholePixelsInsideTheFrame) {
  struct Case {
    const char* name;
    Dirty dirty;
    std::vector<Rect> want;
  };
  const Case cases[] = {
      {"no entry is the whole frame", std::nullopt, {{0, 0, 64, 48}}},
      {"an empty list damages nothing", std::vector<std::optional<DirtyRect>>{}, {}},
      {"fractions widen outward", std::vector<std::optional<DirtyRect>>{DirtyRect{10.5, 20.2, 5, 5}},
       {{10, 20, 16, 26}}},
      {"whole numbers stay", std::vector<std::optional<DirtyRect>>{DirtyRect{10, 20, 10, 5}}, {{10, 20, 20, 25}}},
      {"partly outside is clamped", std::vector<std::optional<DirtyRect>>{DirtyRect{-5, 40, 100, 100}},
       {{0, 40, 64, 48}}},
      {"wholly outside is dropped", std::vector<std::optional<DirtyRect>>{DirtyRect{64, 0, 10, 10}}, {}},
      {"zero size is dropped", std::vector<std::optional<DirtyRect>>{DirtyRect{3, 3, 0, 8}}, {}},
      {"unreadable entries are skipped, order kept",
       std::vector<std::optional<DirtyRect>>{DirtyRect{1, 1, 1, 1}, std::nullopt, DirtyRect{0, 0, 2, 2}},
       {{1, 1, 2, 2}, {0, 0, 2, 2}}},
      {"NaN edges count as zero", std::vector<std::optional<DirtyRect>>{DirtyRect{kNaN, 0, 4, 4}}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mac::capture::frame_rects(c.dirty, 64, 48), c.want) << c.name;
  }
}

TEST(FrameRects, DebugTexts) {
  EXPECT_EQ(mac::capture::rects_text({{0, 0, 1920, 1080}}), "[(0, 0, 1920, 1080)]");
  EXPECT_EQ(mac::capture::rects_text({{1, 2, 3, 4}, {5, 6, 7, 8}}), "[(1, 2, 3, 4), (5, 6, 7, 8)]");
  EXPECT_EQ(mac::capture::rects_text({}), "[]");
  EXPECT_EQ(fmt::format("{}", Band{0, 1080}), "Band { y0: 0, y1: 1080 }");
}

class Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    fake::reset_streams();
    fake::set_displays({fake::Display{kDisplay, {0, 0, 1920, 1080}, fake::mode(1920, 1080, 1920), std::nullopt}});
    {
      std::lock_guard lock(mac::SETTINGS.mutex);
      mac::SETTINGS.value = mac::Settings{};
      mac::SETTINGS.value.display = kDisplay;
      mac::SETTINGS.value.scale = 1.0;
      mac::SETTINGS.value.framerate = 30;
    }
    std::lock_guard lock(mac::GEOMETRY.mutex);
    mac::GEOMETRY.value.reset();
  }

  static std::shared_ptr<fake::Nv12Buffer> buffer(uint32_t w = 1920, uint32_t h = 1080) {
    return std::make_shared<fake::Nv12Buffer>(w, h);
  }
  static bool deliver(std::shared_ptr<fake::Nv12Buffer> b, Dirty dirty) {
    return fake::deliver(fake::screen_sample(std::move(b), std::move(dirty)));
  }
  static Dirty rects(std::vector<std::optional<DirtyRect>> list) { return list; }

  // Opens a capturer whose first frame arrives during its wait.
  std::unique_ptr<Capturer> open_with_first_frame() {
    first = buffer();
    vt.on_wait = [this] {
      if (vt.waits.size() == 1) {
        EXPECT_TRUE(deliver(first, std::nullopt));
      }
    };
    auto opened = Capturer::open(vt.timing());
    if (auto* error = std::get_if<std::string>(&opened)) {
      ADD_FAILURE() << *error;
      return nullptr;
    }
    vt.on_wait = nullptr;
    return std::move(std::get<0>(opened));
  }

  static std::optional<mac::Geometry> geometry() {
    std::lock_guard lock(mac::GEOMETRY.mutex);
    return mac::GEOMETRY.value;
  }

  VirtualTime vt;
  std::shared_ptr<fake::Nv12Buffer> first;
  testsupport::LogCapture log{"qorl::mac::capture"};
  testsupport::LogCapture stream_log{"qorl::mac::stream"};
};

TEST_F(Capture, OpensAStreamAndWaitsForTheFirstFrame) {
  auto c = open_with_first_frame();
  ASSERT_TRUE(c);
  auto info = fake::stream_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->label, "qorl.capture");
  EXPECT_EQ(info->config.width, 1920u);
  EXPECT_EQ(info->config.height, 1080u);
  EXPECT_EQ(info->config.fps, 30u);
  EXPECT_EQ(info->config.queue_depth, 6u);
  EXPECT_FALSE(info->config.shows_cursor);

  // The first frame is current and locked; it damaged everything.
  ASSERT_TRUE(c->current);
  EXPECT_TRUE(c->current->locked());
  EXPECT_EQ(first->locks, 1);
  EXPECT_FALSE(c->pending);
  EXPECT_EQ(c->width, 1920u);
  EXPECT_EQ(c->height, 1080u);
  EXPECT_EQ(c->mb_cols, 120u);
  EXPECT_EQ(c->mb_map, std::vector<uint8_t>(120 * 68, 1));
  EXPECT_EQ(c->band, (Band{0, 1080}));
  EXPECT_TRUE(c->dirty);
  // One wait on the descriptor, with the whole deadline, ended by the frame.
  EXPECT_EQ(vt.waits, std::vector<std::chrono::milliseconds>{std::chrono::seconds(3)});
  EXPECT_TRUE(vt.sleeps.empty());

  auto g = geometry();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->display, kDisplay);
  EXPECT_EQ(g->stream_w, 1920u);
  EXPECT_EQ(g->bounds.w, 1920);
  EXPECT_EQ(log.sink->lines.back().second, "capturing display 7 with X11 at 1920x1080");

  // Dropping the capturer stops the stream and unlocks the frame.
  c.reset();
  EXPECT_EQ(first->locks, 0);
  EXPECT_FALSE(fake::stream_info());
}

TEST_F(Capture, MarksExactlyTheTouchedMacroblocks) {
  auto c = open_with_first_frame();
  ASSERT_TRUE(c);
  c->take_mb_map();
  c->band.reset();
  c->rects.clear();
  c->first_damage.reset();
  const uint64_t before = mac::capture::DAMAGE_EVENTS.load();

  ASSERT_TRUE(deliver(buffer(), rects({DirtyRect{10.5, 20.2, 5, 5}})));
  ASSERT_TRUE(deliver(buffer(), rects({DirtyRect{10, 20, 10, 5}, DirtyRect{1900, 1070, 40, 40}})));
  EXPECT_EQ(c->pump(), PumpStatus::Frame);

  std::vector<uint8_t> want(120 * 68, 0);
  want[1 * 120 + 0] = 1;    // (10, 20, 16, 26) and (10, 20, 20, 25)
  want[1 * 120 + 1] = 1;    // (10, 20, 20, 25) reaches column 1
  want[66 * 120 + 118] = 1;  // (1900, 1070, 1920, 1080)
  want[66 * 120 + 119] = 1;
  want[67 * 120 + 118] = 1;
  want[67 * 120 + 119] = 1;
  EXPECT_EQ(c->take_mb_map(), want);
  EXPECT_EQ(c->mb_map, std::vector<uint8_t>(120 * 68, 0));
  EXPECT_EQ(c->rects, (std::vector<Rect>{{10, 20, 16, 26}, {10, 20, 20, 25}, {1900, 1070, 1920, 1080}}));
  EXPECT_EQ(c->band, (Band{20, 1080}));
  EXPECT_EQ(c->first_damage, vt.t);
  EXPECT_EQ(mac::capture::DAMAGE_EVENTS.load() - before, 3u);
}

TEST_F(Capture, OnlyTheNewestFrameWaitsButEveryRectangleCounts) {
  auto c = open_with_first_frame();
  ASSERT_TRUE(c);
  c->rects.clear();
  std::vector<std::shared_ptr<fake::Nv12Buffer>> frames{buffer(), buffer(), buffer()};
  for (size_t i = 0; i < frames.size(); ++i) {
    ASSERT_TRUE(deliver(frames[i], rects({DirtyRect{double(i), 0, 1, 1}})));
  }
  EXPECT_EQ(c->pump(), PumpStatus::Frame);
  EXPECT_EQ(c->rects.size(), 3u);
  // The skipped frames were let go; the third waits, unlocked, for promotion.
  EXPECT_EQ(frames[0].use_count(), 1);
  EXPECT_EQ(frames[1].use_count(), 1);
  EXPECT_EQ(frames[2].use_count(), 2);
  EXPECT_EQ(frames[2]->lock_calls, 0);

  c->promote();
  EXPECT_EQ(frames[2]->locks, 1);
  EXPECT_EQ(first->locks, 0);  // the old current frame is unlocked and released
  EXPECT_EQ(first.use_count(), 1);
}

TEST_F(Capture, DropsIncompleteAndForeignSamples) {
  auto c = open_with_first_frame();
  ASSERT_TRUE(c);
  c->rects.clear();
  auto b = buffer();
  std::vector<platform::Sample> samples;
  {
    auto s = fake::screen_sample(b, std::nullopt);
    s.type = platform::OutputType::Audio;
    samples.push_back(s);
    s = fake::screen_sample(b, std::nullopt);
    s.valid = false;
    samples.push_back(s);
    s = fake::screen_sample(b, std::nullopt);
    s.info.reset();
    samples.push_back(s);
    s = fake::screen_sample(b, std::nullopt);
    s.info->status = 1;  // idle
    samples.push_back(s);
    s = fake::screen_sample(b, std::nullopt);
    s.info->status.reset();
    samples.push_back(s);
    samples.push_back(fake::screen_sample(nullptr, std::nullopt));
  }
  for (const auto& s : samples) ASSERT_TRUE(fake::deliver(s));
  EXPECT_EQ(c->pump(), PumpStatus::Idle) << "no complete frame among them";
  EXPECT_TRUE(c->rects.empty());
  EXPECT_FALSE(c->pending);
}

TEST_F(Capture, NoFirstFrameIsOnlyAWarning) {
  auto opened = Capturer::open(vt.timing());
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Capturer>>(opened));
  auto& c = std::get<0>(opened);
  EXPECT_FALSE(c->current);
  // The descriptor was waited on for the whole 3 s at once, not polled.
  EXPECT_EQ(vt.waits, std::vector<std::chrono::milliseconds>{std::chrono::seconds(3)});
  EXPECT_TRUE(vt.sleeps.empty());
  bool warned = false;
  for (const auto& [level, text] : log.sink->lines) warned |= level == spdlog::level::warn && text == "no frame from X11 yet";
  EXPECT_TRUE(warned);

  // A frame arriving later is picked up by the loop.
  ASSERT_TRUE(deliver(buffer(), std::nullopt));
  EXPECT_EQ(c->pump(), PumpStatus::Frame);
  c->promote();
  EXPECT_TRUE(c->current);
}

TEST_F(Capture, GeometryChecksAtMostOnceASecond) {
  auto c = open_with_first_frame();
  ASSERT_TRUE(c);

  // A move in the arrangement only updates the geometry, once a second has passed.
  fake::set_bounds(kDisplay, {100, 50, 1920, 1080});
  EXPECT_EQ(c->pump(), PumpStatus::Idle);
  EXPECT_EQ(geometry()->bounds.x, 0);
  vt.t += std::chrono::seconds(1);
  EXPECT_EQ(c->pump(), PumpStatus::Idle) << "a move asks for no rebuild";
  EXPECT_EQ(geometry()->bounds.x, 100);
  EXPECT_EQ(geometry()->bounds.y, 50);
  EXPECT_EQ(c->geometry.bounds.x, 100);

  // A new size asks for a rebuild.
  fake::set_bounds(kDisplay, {100, 50, 1280, 720});
  vt.t += std::chrono::milliseconds(999);
  EXPECT_EQ(c->pump(), PumpStatus::Idle);
  vt.t += std::chrono::milliseconds(1);
  EXPECT_EQ(c->pump(), PumpStatus::Rebuild);
  EXPECT_EQ(log.sink->lines.back().second, "display changed; restarting capture");

  // Once due, the rebuild is reported by every pump, which still empties the
  // descriptor and takes what came (a wait on it must not spin), and the
  // change is logged once.
  const size_t lines = log.sink->lines.size();
  c->pending.reset();
  ASSERT_TRUE(deliver(buffer(), rects({DirtyRect{0, 0, 8, 8}})));
  vt.t += std::chrono::seconds(1);
  c->rects.clear();
  EXPECT_EQ(c->pump(), PumpStatus::Rebuild);
  EXPECT_EQ(c->rects.size(), 1u);
  EXPECT_TRUE(c->pending);
  pollfd readable{c->fd, POLLIN, 0};
  EXPECT_EQ(::poll(&readable, 1, 0), 0) << "the descriptor was emptied";
  EXPECT_EQ(log.sink->lines.size(), lines) << "the change is logged once";
}

TEST_F(Capture, ANewScaleAsksForARebuild) {
  auto c = open_with_first_frame();
  ASSERT_TRUE(c);
  {
    std::lock_guard lock(mac::SETTINGS.mutex);
    mac::SETTINGS.value.scale = 0.5;
  }
  vt.t += std::chrono::seconds(1);
  EXPECT_EQ(c->pump(), PumpStatus::Rebuild);
}

TEST_F(Capture, TheStreamedSizeFollowsTheScale) {
  {
    std::lock_guard lock(mac::SETTINGS.mutex);
    mac::SETTINGS.value.scale = 0.75;
    mac::SETTINGS.value.show_cursor = true;
  }
  auto opened = Capturer::open(vt.timing());
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Capturer>>(opened));
  auto& c = std::get<0>(opened);
  EXPECT_EQ(c->width, 1440u);
  EXPECT_EQ(c->height, 810u);
  EXPECT_EQ(c->mb_cols, 90u);
  EXPECT_EQ(c->mb_map.size(), 90u * 51u);
  EXPECT_EQ(geometry()->stream_w, 1440u);
  EXPECT_TRUE(fake::stream_info()->config.shows_cursor);
}

TEST_F(Capture, ThePointerIsDrawnInWhenTheSystemHasNoneOfItsOwn) {
  fake::set_system_cursor(false);
  auto c = open_with_first_frame();
  ASSERT_TRUE(c);
  EXPECT_TRUE(fake::stream_info()->config.shows_cursor);
}

TEST_F(Capture, StartFailures) {
  ::setenv("DISPLAY", ":42", 1);  // what the advice names; nothing opens it
  struct Case {
    const char* name;
    std::function<void()> script;
    std::string want;
  };
  const Case cases[] = {
      {"display refused while capture is allowed",
       [] { fake::set_shareable_error(kDisplay, "display 7 is not available for capture"); },
       "display 7 is not available for capture (is the display asleep or disconnected?)"},
      {"display refused without the permission",
       [] {
         fake::set_shareable_error(kDisplay, "no shareable content");
         fake::set_screen_capture_allowed(false);
       },
       "no shareable content (cannot open X display :42: is DISPLAY set and the X server running?)"},
      {"display gone", [] { fake::set_displays({}); },
       "display 7 is not available for capture (is the display asleep or disconnected?)"},
      {"start refused", [] { fake::set_start_answer(fake::StartAnswer::Error, "BadMatch"); },
       "starting capture: BadMatch"},
  };
  for (const auto& c : cases) {
    SetUp();
    c.script();
    auto opened = Capturer::open(vt.timing());
    ASSERT_TRUE(std::holds_alternative<std::string>(opened)) << c.name;
    EXPECT_EQ(std::get<std::string>(opened), c.want) << c.name;
    EXPECT_FALSE(fake::stream_info()) << c.name << ": a failed start leaves no stream";
  }
}

TEST_F(Capture, TheSystemStoppingTheStreamIsSeen) {
  auto c = open_with_first_frame();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->pump(), PumpStatus::Idle);
  fake::stop_stream("the X server connection was lost");
  EXPECT_EQ(c->pump(), PumpStatus::Stopped);
  EXPECT_EQ(stream_log.sink->lines.back(),
            std::make_pair(spdlog::level::warn, std::string("screen capture stopped: the X server connection was lost")));
}

TEST_F(Capture, AnUnconfirmedStopDelaysTheOwnerByTheLimitOnly) {
  auto c = open_with_first_frame();
  ASSERT_TRUE(c);
  fake::set_stop_confirmed(false);
  const auto began = std::chrono::steady_clock::now();
  c.reset();
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(1900));
  EXPECT_FALSE(fake::stream_info());
}

TEST_F(Capture, DebugSwitchLogsEachCompleteFrame) {
  setenv("QORL_DEBUG_DAMAGE", "1", 1);
  auto c = open_with_first_frame();
  unsetenv("QORL_DEBUG_DAMAGE");
  ASSERT_TRUE(c);
  ASSERT_TRUE(deliver(buffer(), rects({DirtyRect{1, 2, 3, 4}})));
  std::vector<std::string> frames;
  for (const auto& [level, text] : log.sink->lines) {
    if (text.rfind("frame ", 0) == 0) frames.push_back(text);
  }
  EXPECT_EQ(frames, (std::vector<std::string>{"frame 1920x1080 dirty [(0, 0, 1920, 1080)]",
                                              "frame 1920x1080 dirty [(1, 2, 4, 6)]"}));
}

}  // namespace
}  // namespace qorl
