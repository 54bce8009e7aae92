// Display modes over the scripted platform: the mode filter, fitting a
// viewer's window, opening the screen and resizing it.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "mac/screen.h"
#include "platform/fake/fake.h"
#include "support/mac_fixture.h"
#include "support/virtual_time.h"

namespace qorl {
namespace {

namespace fake = platform::fake;
using testsupport::display;
using testsupport::Mac;
using mac::screen::Screen;
using Size = std::pair<uint32_t, uint32_t>;
using testsupport::VirtualTime;

// ---- display modes ----

TEST_F(Mac, FitPicksTheLargestThatFits) {
  EXPECT_EQ(mac::screen::fit(1700, 1000, 11, 22), Size(11, 22));  // nothing published yet
  {
    std::lock_guard lock(mac::screen::SIZES.mutex);
    mac::screen::SIZES.value = {{1280, 720}, {1600, 900}, {1920, 1080}};
  }
  struct Case {
    uint32_t w, h;
    Size want;
  } cases[] = {{1700, 1000, {1600, 900}}, {2000, 1200, {1920, 1080}}, {1000, 600, {1280, 720}},
               {1600, 900, {1600, 900}},  {1920, 899, {1280, 720}},   {0, 0, {1280, 720}}};
  for (const auto& c : cases) EXPECT_EQ(mac::screen::fit(c.w, c.h, 1, 1), c.want) << c.w << "x" << c.h;

  // Equal areas: the later one wins when both fit, the first when none does.
  {
    std::lock_guard lock(mac::screen::SIZES.mutex);
    mac::screen::SIZES.value = {{1600, 900}, {1200, 1200}, {900, 1600}, {2000, 2000}};
  }
  EXPECT_EQ(mac::screen::fit(1600, 1600, 1, 1), Size(900, 1600));
  EXPECT_EQ(mac::screen::fit(100, 100, 1, 1), Size(1600, 900));
}

TEST(ModeFilter, KeepsOnlyModesLikeTheCurrentOne) {
  platform::Mode cur = fake::mode(1920, 1080, 1920, 60);
  struct Case {
    const char* what;
    platform::Mode mode;
    double scale, budget;
    bool kept;
  } cases[] = {
      {"same kind", fake::mode(1600, 900, 1600, 60), 1.0, 4096000, true},
      {"not for the desktop", fake::mode(1600, 900, 1600, 60, false), 1.0, 4096000, false},
      {"HiDPI", fake::mode(1600, 900, 3200, 60), 1.0, 4096000, false},
      {"refresh within 0.5 Hz", fake::mode(1600, 900, 1600, 59.5), 1.0, 4096000, true},
      {"refresh 0.6 Hz away", fake::mode(1600, 900, 1600, 59.4), 1.0, 4096000, false},
      {"too narrow", fake::mode(639, 900, 639, 60), 1.0, 4096000, false},
      {"too low", fake::mode(800, 479, 800, 60), 1.0, 4096000, false},
      {"rounds up to 640x480", fake::mode(1279, 959, 1279, 60), 0.5, 4096000, true},
      {"over the budget", fake::mode(2560, 1440, 2560, 60), 1.0, 2000000, false},
      {"within 1.02 of the budget", fake::mode(1600, 900, 1600, 60), 1.0, 1440000 / 1.02, true},
  };
  for (const auto& c : cases) {
    auto kept = mac::screen::usable_modes(cur, {c.mode}, c.scale, c.budget);
    EXPECT_EQ(kept.size(), c.kept ? 1u : 0u) << c.what;
  }
  // The mode in force is kept whatever the budget.
  EXPECT_EQ(mac::screen::usable_modes(cur, {cur}, 1.0, 1000).size(), 1u);
}

TEST(ModeFilter, DropsDuplicatesAndSortsByStreamedArea) {
  platform::Mode cur = fake::mode(1920, 1080, 1920, 60);
  std::vector<platform::Mode> all = {fake::mode(1920, 1080, 1920, 60), fake::mode(1280, 720, 1280, 60),
                                     fake::mode(1920, 1080, 1920, 60), fake::mode(1080, 1920, 1080, 60),
                                     fake::mode(1600, 900, 1600, 60),  fake::mode(1280, 720, 1280, 59.94)};
  auto kept = mac::screen::usable_modes(cur, all, 1.0, 4096000);
  std::vector<std::pair<uint64_t, uint64_t>> sizes;
  for (const auto& m : kept) sizes.emplace_back(m.width, m.height);
  EXPECT_EQ(sizes, (std::vector<std::pair<uint64_t, uint64_t>>{{1280, 720}, {1600, 900}, {1920, 1080}, {1080, 1920}}));
  EXPECT_TRUE(fake::same_mode(kept[2].mode, all[0]));  // the first of the duplicates
  EXPECT_EQ(kept[1].stream_w, 1600u);
  auto scaled = mac::screen::usable_modes(cur, {fake::mode(1599, 899, 1599, 60)}, 1.5, 4096000);
  ASSERT_EQ(scaled.size(), 1u);
  EXPECT_EQ(Size(scaled[0].stream_w, scaled[0].stream_h), Size(2398, 1348));
}

class Modes : public Mac {
 protected:
  void SetUp() override {
    Mac::SetUp();
    fake::set_displays({display(1, 1920, 1080, 1920)});
    fake::set_modes(1, std::vector<platform::Mode>{fake::mode(1920, 1080, 1920), fake::mode(1280, 720, 1280),
                                                   fake::mode(1600, 900, 1600)});
    set_display(1);
    set_scale(1.0);
  }
  Screen open() {
    auto opened = Screen::open();
    EXPECT_TRUE(std::holds_alternative<Screen>(opened));
    return std::get<Screen>(std::move(opened));
  }
};

TEST_F(Modes, OpenFailures) {
  fake::set_modes(1, std::nullopt);
  EXPECT_EQ(std::get<std::string>(Screen::open()), "no display modes");
  fake::set_modes(1, std::vector<platform::Mode>{fake::mode(1920, 1080, 1920), fake::mode(1280, 720, 2560)});
  EXPECT_EQ(std::get<std::string>(Screen::open()), "the display offers no other modes");
  fake::set_current_mode(1, std::nullopt);
  EXPECT_EQ(std::get<std::string>(Screen::open()), "no display mode");
  set_display(5);
  EXPECT_EQ(std::get<std::string>(Screen::open()), "no display mode");
  std::lock_guard lock(mac::screen::SIZES.mutex);
  EXPECT_TRUE(mac::screen::SIZES.value.empty());
}

TEST_F(Modes, OpenPublishesTheSizes) {
  set_scale(std::nullopt);  // none reads as 1.0
  Screen s = open();
  EXPECT_EQ(count(screen_log.sink->lines, spdlog::level::info, "display modes: 1280x720, 1600x900, 1920x1080"), 1);
  EXPECT_EQ(s.modes.size(), 3u);
  EXPECT_EQ(s.max, Size(1920, 1080));
  EXPECT_EQ(s.current, Size(1920, 1080));
  EXPECT_EQ(s.display, 1u);
  EXPECT_FALSE(s.changed);
  EXPECT_EQ(Size(s.start_mode.stream_w, s.start_mode.stream_h), Size(1920, 1080));
  std::lock_guard lock(mac::screen::SIZES.mutex);
  EXPECT_EQ(mac::screen::SIZES.value, (std::vector<Size>{{1280, 720}, {1600, 900}, {1920, 1080}}));
}

TEST_F(Modes, ResizeSwitchesToTheFittingMode) {
  Screen s = open();
  VirtualTime vt;
  EXPECT_EQ(s.resize(2000, 1200, vt.timing()), std::nullopt);  // already in use
  EXPECT_TRUE(fake::set_mode_calls().empty());
  EXPECT_FALSE(s.changed);

  EXPECT_EQ(s.resize(1700, 1000, vt.timing()), std::nullopt);
  auto calls = fake::set_mode_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].display, 1u);
  EXPECT_TRUE(fake::same_mode(calls[0].mode, s.modes[1].mode));
  EXPECT_TRUE(s.changed);
  EXPECT_EQ(s.current, Size(1600, 900));
  EXPECT_EQ(count(screen_log.sink->lines, spdlog::level::info, "display set to 1600x900 points (1600x900 streamed)"),
            1);
  EXPECT_TRUE(vt.sleeps.empty());  // the new bounds were there at once
}

TEST_F(Modes, ResizeWaitsAtMostTwoSecondsForTheNewBounds) {
  Screen s = open();
  fake::apply_set_mode(false);
  VirtualTime vt;
  EXPECT_EQ(s.resize(1000, 600, vt.timing()), std::nullopt);
  EXPECT_EQ(vt.sleeps.size(), 100u);  // 20 ms apart until 2 s have passed
  EXPECT_TRUE(s.changed);
  EXPECT_EQ(s.current, Size(1280, 720));
}

TEST_F(Modes, ResizeErrors) {
  Screen s = open();
  struct Case {
    platform::ModeSetError error;
    std::string text;
  } cases[] = {
      {{platform::ModeSetError::Begin, 1}, "XGrabServer failed"},
      {{platform::ModeSetError::Configure, -3}, "XRRSetCrtcConfig: -3"},
      {{platform::ModeSetError::Complete, 1001}, "XRRSetScreenSize: 1001"},
      // A system that failed in another call than the stage's names it.
      {{platform::ModeSetError::Begin, 2, "XGetGeometry"}, "XGetGeometry failed"},
      {{platform::ModeSetError::Configure, 2, "XRRGetCrtcInfo"}, "XRRGetCrtcInfo: 2"},
  };
  for (const auto& c : cases) {
    fake::fail_set_mode(c.error);
    VirtualTime vt;
    EXPECT_EQ(s.resize(1280, 720, vt.timing()), c.text);
    EXPECT_FALSE(s.changed);
    EXPECT_EQ(s.current, Size(1920, 1080));
  }
  fake::fail_set_mode(std::nullopt);
  // A published size this list does not hold.
  {
    std::lock_guard lock(mac::screen::SIZES.mutex);
    mac::screen::SIZES.value = {{1024, 768}};
  }
  EXPECT_EQ(s.resize(1280, 720), "no such mode");
  EXPECT_EQ(fake::set_mode_calls().size(), std::size(cases));
}

}  // namespace
}  // namespace qorl
