// The desktop layer's settings over the scripted platform: the streamed size
// and the automatic scale, display picking, start-up, switching, waking.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mac/settings.h"
#include "platform/fake/fake.h"
#include "support/log_capture.h"
#include "support/mac_fixture.h"
#include "support/virtual_time.h"

namespace qorl {
namespace {

namespace fake = platform::fake;
using testsupport::display;
using testsupport::Mac;
using Size = std::pair<uint32_t, uint32_t>;
using testsupport::VirtualTime;

// ---- streamed size and the automatic scale ----

TEST(StreamedSize, RoundsThenClearsTheLowestBit) {
  struct Case {
    double points, scale;
    uint32_t want;
  } cases[] = {
      {2511.3, 1.0, 2510}, {1512, 1.660919, 2510}, {982, 1.660919, 1630}, {1921, 1.0, 1920},
      {0.5, 1.0, 0},       {-5, 1.0, 0},           {1e12, 1.0, 4294967294u}, {NAN, 1.0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(mac::streamed_dim(c.points, c.scale), c.want) << c.points << "x" << c.scale;
}

TEST(AutoScale, ExamplesWithTheDefaultBudget) {
  struct Case {
    double w, h;
    uint64_t native_px;  // pixel width of the current mode; 0 = no mode
    double budget, scale;
    Size streamed;
  } cases[] = {
      {1512, 982, 3024, 4096000, 1.660919, {2510, 1630}}, {1440, 900, 2880, 4096000, 1.777778, {2560, 1600}},
      {1920, 1080, 1920, 4096000, 1.0, {1920, 1080}},    {3840, 2160, 3840, 4096000, 0.702728, {2698, 1518}},
      {1920, 1080, 1920, 1000, 0.25, {480, 270}},        {1920, 1080, 0, 4096000, 1.0, {1920, 1080}},
      {1920, 1080, 3840, NAN, 2.0, {3840, 2160}},
  };
  for (const auto& c : cases) {
    std::optional<platform::Mode> mode;
    if (c.native_px) mode = fake::mode(uint64_t(c.w), uint64_t(c.h), c.native_px);
    double s = mac::auto_scale(mode, {0, 0, c.w, c.h}, c.budget);
    EXPECT_NEAR(s, c.scale, 5e-7) << c.w << "x" << c.h;
    EXPECT_EQ(mac::streamed_size(c.w, c.h, s), c.streamed) << c.w << "x" << c.h;
  }
  // Empty bounds count as one point of area, so the native scale wins.
  EXPECT_EQ(mac::auto_scale(fake::mode(1512, 982, 3024), {0, 0, 0, 0}, 4096000), 2.0);
}

TEST(ParseF64, AcceptsDecimalNotationOnly) {
  struct Case {
    const char* text;
    std::optional<double> want;
  } cases[] = {
      {"1.5", 1.5}, {"+2", 2}, {"-1", -1}, {".5", 0.5}, {"1e3", 1000}, {"inf", INFINITY}, {"-inf", -INFINITY},
      {"", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt}, {"0x10", std::nullopt},
      {"x", std::nullopt}, {"-+1", std::nullopt}, {"--1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mac::parse_f64(c.text), c.want) << c.text;
  auto nan = mac::parse_f64("NaN");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

// ---- display picking ----

TEST_F(Mac, ActiveDisplaysPutTheMainOneFirst) {
  fake::set_displays({display(3, 800, 600, 800), display(1, 800, 600, 800), display(2, 800, 600, 800)});
  fake::set_main(2);
  EXPECT_EQ(mac::active_displays(), (std::vector<uint32_t>{2, 3, 1}));
}

TEST_F(Mac, PickDisplayReadsIndexThenIdThenMain) {
  two_displays();
  struct Case {
    std::optional<std::string> arg;
    uint32_t want;
    bool warned;
  } cases[] = {
      {std::nullopt, 1, false}, {"1", 2, false},   {":1", 2, false}, {"2", 2, false},  {":::0", 1, false},
      {"5", 1, true},           {"-1", 1, false},  {"abc", 1, false}, {"", 1, false},  {"+1", 2, false},
      {"4294967296", 1, false}, {"1a", 1, false},
  };
  for (const auto& c : cases) {
    log.sink->lines.clear();
    EXPECT_EQ(mac::pick_display(c.arg), c.want) << c.arg.value_or("(none)");
    const Lines& lines = log.sink->lines;
    EXPECT_EQ(count(lines, spdlog::level::warn, "no display 5; using the main display"), c.warned ? 1 : 0);
    EXPECT_EQ(count(lines, spdlog::level::info, "display 0: id 1, 1512x982 points (main)"), 1);
    EXPECT_EQ(count(lines, spdlog::level::info, "display 1: id 2, 1920x1080 points"), 1);
  }
}

// ---- mac::init ----

TEST_F(Mac, InitReadsTheFlags) {
  fake::set_displays({display(1, 1920, 1080, 1920)});
  struct Case {
    Flags flags;
    std::optional<double> scale;
    bool scale_explicit;
    std::optional<double> resize_scale;
    double budget;
    uint32_t framerate;
    bool show_cursor;
  } cases[] = {
      {{}, 1.0, false, std::nullopt, 4096000, 60, false},
      {{{"framerate", "0"}}, 1.0, false, std::nullopt, 4096000, 1, false},
      {{{"framerate", "500"}}, 1.0, false, std::nullopt, 4096000, 240, false},
      {{{"framerate", "29.97"}}, 1.0, false, std::nullopt, 4096000, 29, false},
      {{{"framerate", "10-90"}}, 1.0, false, std::nullopt, 4096000, 90, false},
      {{{"framerate", "fast"}}, 1.0, false, std::nullopt, 4096000, 60, false},
      {{{"framerate", "1e30"}}, 1.0, false, std::nullopt, 4096000, 240, false},
      {{{"resize-scale", "1-2"}}, 1.0, false, 2.0, 4096000, 60, false},
      {{{"resize-scale", "abc"}}, 1.0, false, std::nullopt, 4096000, 60, false},
      {{{"max-capture-pixels", "abc"}}, 1.0, false, std::nullopt, 4096000, 60, false},
      {{{"max-capture-pixels", "1000"}}, 0.25, false, std::nullopt, 1000, 60, false},
      {{{"capture-scale", "0"}}, 1.0, false, std::nullopt, 4096000, 60, false},
      {{{"capture-scale", "-1"}}, 1.0, false, std::nullopt, 4096000, 60, false},
      {{{"capture-scale", "x"}}, 1.0, false, std::nullopt, 4096000, 60, false},
      {{{"capture-scale", " 1.5"}}, 1.0, false, std::nullopt, 4096000, 60, false},
      {{{"capture-scale", "1.5"}}, 1.5, true, std::nullopt, 4096000, 60, false},
      {{{"read-only", "true"}}, 1.0, false, std::nullopt, 4096000, 60, true},
      {{{"read-only", "1"}, {"show-cursor", "false"}}, 1.0, false, std::nullopt, 4096000, 60, false},
      {{{"show-cursor", "TRUE"}}, 1.0, false, std::nullopt, 4096000, 60, false},
      {{{"show-cursor", "yes"}}, 1.0, false, std::nullopt, 4096000, 60, true},
  };
  for (const auto& c : cases) {
    SetUp();
    fake::set_displays({display(1, 1920, 1080, 1920)});
    mac::init(c.flags);
    mac::Settings s = settings();
    std::string what = c.flags.empty() ? "{}" : c.flags.begin()->first + "=" + c.flags.begin()->second;
    EXPECT_EQ(s.display, 1u) << what;
    ASSERT_TRUE(s.scale) << what;
    EXPECT_NEAR(*s.scale, *c.scale, 1e-9) << what;
    EXPECT_EQ(s.scale_explicit, c.scale_explicit) << what;
    EXPECT_EQ(s.resize_scale, c.resize_scale) << what;
    EXPECT_EQ(s.max_capture_pixels, c.budget) << what;
    EXPECT_EQ(s.framerate, c.framerate) << what;
    EXPECT_EQ(s.show_cursor, c.show_cursor) << what;
  }
}

TEST_F(Mac, InitAcceptsAnyNumberAsBudget) {
  fake::set_displays({display(1, 1920, 1080, 1920)});
  mac::init({{"max-capture-pixels", "NaN"}});
  mac::Settings s = settings();
  EXPECT_TRUE(std::isnan(s.max_capture_pixels));
  EXPECT_EQ(s.scale, 1.0);  // native when the budget gives no number
}

TEST_F(Mac, InitLogsTheStreamedSize) {
  fake::set_displays({display(1, 1512, 982, 3024)});
  mac::init({});
  EXPECT_EQ(count(log.sink->lines, spdlog::level::info, "display 1: 1512x982 points, streaming 2510x1630"), 1);
  EXPECT_EQ(fake::screen_capture_requests(), 0);
  EXPECT_EQ(fake::accessibility_prompts(), 0);
}

TEST_F(Mac, AnOutOfRangeCaptureScaleFallsBackToTheAutomaticOne) {
  for (const char* scale : {"100", "0.0001"}) {
    SetUp();
    log.sink->lines.clear();
    fake::set_displays({display(1, 1512, 982, 3024)});
    mac::init({{"capture-scale", scale}});
    mac::Settings s = settings();
    EXPECT_FALSE(s.scale_explicit) << scale;
    EXPECT_NEAR(*s.scale, 1.660919, 5e-7) << scale;
    std::string size = std::string(scale) == "100" ? "151200x98200" : "0x0";
    EXPECT_EQ(count(log.sink->lines, spdlog::level::warn,
                    "--capture-scale " + std::string(scale) + ": streamed size " + size +
                        " is out of range; using the automatic scale"),
              1)
        << scale;
    EXPECT_EQ(count(log.sink->lines, spdlog::level::info, "display 1: 1512x982 points, streaming 2510x1630"), 1);
  }
}

// On X the screen cannot be captured only when the display does not open, so
// the user is told about the display, and nothing about settings of another
// system; without a display there is nothing more to say about input.
TEST_F(Mac, InitReportsMissingPermissions) {
  ::setenv("DISPLAY", ":42", 1);
  fake::set_displays({display(1, 1920, 1080, 1920)});
  fake::set_screen_capture_allowed(false);
  fake::set_accessibility_trusted(false);
  int tries = 0;
  mac::InitHooks hooks;
  hooks.shareable = [&](uint32_t) -> std::optional<std::string> {
    ++tries;
    return "not yet";
  };
  VirtualTime vt;
  hooks.timing = vt.timing();
  mac::init({}, hooks);
  EXPECT_EQ(tries, 0);  // no waiting without the permission
  EXPECT_EQ(fake::screen_capture_requests(), 1);
  EXPECT_EQ(fake::accessibility_prompts(), 1);
  EXPECT_EQ(count(log.sink->lines, spdlog::level::err,
                  "cannot open X display :42: is DISPLAY set and the X server running?"),
            1);
  for (const auto& [level, line] : log.sink->lines) {
    EXPECT_EQ(line.find("System Settings"), std::string::npos) << line;
    EXPECT_EQ(line.find("XTEST"), std::string::npos) << line;
  }

  // Without DISPLAY it says so; with the display open but no XTEST, input
  // is what is missing.
  for (bool capture : {false, true}) {
    SetUp();
    fake::set_displays({display(1, 1920, 1080, 1920)});
    fake::set_screen_capture_allowed(capture);
    fake::set_accessibility_trusted(false);
    ::unsetenv("DISPLAY");
    testsupport::LogCapture again("qorl::mac");
    mac::init({}, hooks);
    EXPECT_EQ(count(again.sink->lines, spdlog::level::err,
                    "cannot open X display: DISPLAY is not set; set it to the X server's display (such as :0)"),
              capture ? 0 : 1);
    EXPECT_EQ(count(again.sink->lines, spdlog::level::warn, "the X server has no XTEST extension, so input is ignored"),
              capture ? 1 : 0);
  }
  ::setenv("DISPLAY", ":-1", 1);
}

TEST_F(Mac, InitWaitsForTheDisplayToBecomeCapturable) {
  struct Case {
    int failures;
    int want_tries, want_sleeps;
  } cases[] = {{0, 1, 0}, {3, 4, 3}, {1000, 30, 30}};
  for (const auto& c : cases) {
    SetUp();
    log.sink->lines.clear();
    fake::set_displays({display(1, 1920, 1080, 1920), display(2, 800, 600, 800)});
    int tries = 0;
    mac::InitHooks hooks;
    hooks.shareable = [&](uint32_t id) -> std::optional<std::string> {
      EXPECT_EQ(id, 2u);
      if (tries++ < c.failures) return "display 2 is not available for capture";
      return std::nullopt;
    };
    VirtualTime vt;
    hooks.timing = vt.timing();
    mac::init({{"display", "1"}}, hooks);
    EXPECT_EQ(tries, c.want_tries) << c.failures;
    EXPECT_EQ(vt.sleeps, std::vector<std::chrono::milliseconds>(c.want_sleeps, std::chrono::seconds(1)));
    EXPECT_EQ(count(log.sink->lines, spdlog::level::warn, "display 2 is not available for capture; waking the display"),
              c.want_sleeps);
    // The display list is logged again before every new try.
    EXPECT_EQ(count(log.sink->lines, spdlog::level::info, "display 1: id 2, 800x600 points"), c.want_sleeps + 1);
    EXPECT_EQ(settings().display, 2u);
  }
}

// ---- switching and the display list ----

TEST_F(Mac, DisplayInfoListsTheMainDisplayFirst) {
  fake::set_displays({display(2, 1920, 1080, 1920), display(1, 1512, 982, 3024)});
  fake::set_main(1);
  set_display(2);
  EXPECT_EQ(mac::display_info().dump(),
            R"({"selected":2,"available":[{"id":1,"name":"Display 1 · Main"},{"id":2,"name":"Display 2"}]})");
  fake::set_displays({display(7, 800, 600, 800)});
  EXPECT_EQ(mac::display_info().dump(), R"({"selected":2,"available":[{"id":7,"name":"Display 1 · Main"}]})");
}

TEST_F(Mac, SelectDisplayRecomputesTheAutomaticScale) {
  two_displays();
  mac::init({});
  EXPECT_NEAR(mac::capture_scale(), 1.660919, 5e-7);
  EXPECT_EQ(mac::select_display(9), "display is no longer connected");
  EXPECT_EQ(mac::display(), 1u);
  EXPECT_EQ(mac::select_display(2), std::nullopt);
  EXPECT_EQ(mac::display(), 2u);
  EXPECT_EQ(mac::capture_scale(), 1.0);
}

TEST_F(Mac, AnExplicitScaleStaysAcrossSwitches) {
  two_displays();
  mac::init({{"capture-scale", "1.5"}});
  EXPECT_EQ(mac::select_display(2), std::nullopt);
  EXPECT_EQ(mac::capture_scale(), 1.5);
  EXPECT_TRUE(settings().scale_explicit);
}

TEST_F(Mac, AnExplicitScaleTooLargeForTheNewDisplayIsDropped) {
  two_displays();
  mac::init({{"capture-scale", "10"}});
  EXPECT_EQ(mac::capture_scale(), 10.0);  // 15120x9820 still fits
  EXPECT_EQ(mac::select_display(2), std::nullopt);
  EXPECT_EQ(count(log.sink->lines, spdlog::level::warn,
                  "--capture-scale 10: streamed size 19200x10800 is out of range; using the automatic scale"),
            1);
  EXPECT_EQ(mac::capture_scale(), 1.0);
  EXPECT_FALSE(settings().scale_explicit);
}

// ---- waking ----

TEST_F(Mac, WakeDisplayDeclaresAtMostOnceASecond) {
  using namespace std::chrono_literals;
  // Far beyond any real call, so earlier declarations in this process do not interfere.
  auto t = std::chrono::steady_clock::now() + 1000h;
  mac::wake_display(t);
  mac::wake_display(t + 500ms);
  EXPECT_EQ(fake::activity_calls().size(), 1u);
  mac::wake_display(t + 1200ms);
  auto calls = fake::activity_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].name, "qorl");
  EXPECT_EQ(calls[1].assertion_id_in, calls[0].assertion_id_in == 0 ? 1u : calls[0].assertion_id_in);

  fake::set_user_activity_result(static_cast<int32_t>(0xe00002bc));
  mac::wake_display(t + 2200ms);
  EXPECT_EQ(count(log.sink->lines, spdlog::level::warn, "declaring user activity failed: 0xe00002bc"), 1);
}

}  // namespace
}  // namespace qorl
