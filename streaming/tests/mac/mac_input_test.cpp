// Pointer injection against the fake platform's event recorder: what the
// Injector posts for each event, the click series, the thread loop's merging
// of moves, and the releases before a display switch is acknowledged.
#include <algorithm>
#include <chrono>
#include <climits>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "mac/input.h"
#include "mac/settings.h"
#include "platform/fake/fake_events.h"
#include "support/log_capture.h"
#include "support/main_thread.h"

namespace {

using namespace std::chrono_literals;
namespace fake = qorl::platform::fake;
namespace input = qorl::mac::input;
using input::InputEvent;
using input::Injector;
using qorl::platform::MouseEvent;
using qorl::platform::ScrollUnit;
using Time = std::chrono::steady_clock::time_point;

constexpr uint64_t kFlags = 0x100;

fake::Posted mouse(MouseEvent type, double x, double y, uint32_t button, std::optional<int64_t> clicks) {
  return fake::MousePosted{type, x, y, button, kFlags, clicks};
}
fake::Posted line(int32_t vertical, int32_t horizontal) {
  return fake::ScrollPosted{ScrollUnit::Line, vertical, horizontal, false};
}
fake::Posted pixel(int32_t vertical, int32_t horizontal) {
  return fake::ScrollPosted{ScrollUnit::Pixel, vertical, horizontal, true};
}

InputEvent move(int32_t x, int32_t y) { return InputEvent{InputEvent::Move{x, y}}; }
InputEvent press(uint8_t b) { return InputEvent{InputEvent::Button{b, true}}; }
InputEvent release(uint8_t b) { return InputEvent{InputEvent::Button{b, false}}; }

void set_geometry(std::optional<qorl::mac::Geometry> g) {
  std::lock_guard lock(qorl::mac::GEOMETRY.mutex);
  qorl::mac::GEOMETRY.value = g;
}

// One point per streamed pixel, origin at 0: a move to (x, y) lands on (x + 0.5, y + 0.5).
const qorl::mac::Geometry kUnit{{0, 0, 1000, 1000}, 1, 1000};

class MacInput : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::park_main_thread_once();  // spawn reads the keyboard layout there
    fake::reset_events();
    set_geometry(std::nullopt);
  }
  void TearDown() override {
    fake::reset_events();
    set_geometry(std::nullopt);
  }

  Injector make() {
    auto made = qorl::platform::create_event_source(180);
    auto* source = std::get_if<std::shared_ptr<qorl::platform::EventSource>>(&made);
    EXPECT_TRUE(source && *source);
    return Injector(source ? std::move(*source) : nullptr, [this] { return now; });
  }

  // What was posted since the last call.
  std::vector<fake::Posted> posted() {
    auto events = fake::posted_events();
    std::vector<fake::Posted> fresh(events.begin() + std::min(seen, events.size()), events.end());
    seen = events.size();
    return fresh;
  }

  Time now = Time{} + 1000h;
  size_t seen = 0;
};

// ---- buttons and clicks ----

TEST_F(MacInput, ButtonsPostTheirEventsOrOnlyChangeState) {
  const struct {
    uint8_t button;
    std::optional<std::pair<MouseEvent, MouseEvent>> events;  // none: state only
    uint32_t number;
  } cases[] = {
      {1, {{MouseEvent::LeftDown, MouseEvent::LeftUp}}, 0},
      {2, {{MouseEvent::OtherDown, MouseEvent::OtherUp}}, 2},
      {3, {{MouseEvent::RightDown, MouseEvent::RightUp}}, 1},
      {8, {{MouseEvent::OtherDown, MouseEvent::OtherUp}}, 3},
      {9, {{MouseEvent::OtherDown, MouseEvent::OtherUp}}, 4},
      {0, std::nullopt, 0},
      {4, std::nullopt, 0},
      {5, std::nullopt, 0},
      {7, std::nullopt, 0},
      {10, std::nullopt, 0},
      {15, std::nullopt, 0},
  };
  set_geometry(kUnit);
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.button));
    Injector in = make();
    in.handle(move(20, 30));
    posted();
    in.handle(press(c.button));
    EXPECT_TRUE(in.buttons[c.button]);
    in.handle(release(c.button));
    EXPECT_FALSE(in.buttons[c.button]);
    if (c.events) {
      EXPECT_EQ(posted(), (std::vector{mouse(c.events->first, 20.5, 30.5, c.number, 1),
                                       mouse(c.events->second, 20.5, 30.5, c.number, 1)}));
    } else {
      EXPECT_EQ(posted(), std::vector<fake::Posted>{});
    }
  }
}

TEST_F(MacInput, ButtonsFrom16UpAreIgnored) {
  for (int b : {16, 17, 128, 255}) {
    SCOPED_TRACE(b);
    Injector in = make();
    in.handle(press(1));
    in.handle(release(1));
    posted();
    in.handle(press(uint8_t(b)));
    in.handle(release(uint8_t(b)));
    EXPECT_EQ(posted(), std::vector<fake::Posted>{});
    // Not counted as a press either: the next left press continues the series.
    EXPECT_EQ(in.last_press_button, 1);
    in.handle(press(1));
    EXPECT_EQ(posted(), std::vector{mouse(MouseEvent::LeftDown, 0, 0, 0, 2)});
  }
}

TEST_F(MacInput, ASeriesOfPressesCountsOneTwoThreeAndAgain) {
  set_geometry(kUnit);
  Injector in = make();
  in.handle(move(10, 10));
  posted();
  for (int i = 0; i < 4; ++i) {
    in.handle(press(1));
    now += 100ms;
    in.handle(release(1));
    now += 100ms;
  }
  // Each release carries the count of its press.
  const int64_t counts[] = {1, 2, 3, 1};
  std::vector<fake::Posted> want;
  for (int64_t n : counts) {
    want.push_back(mouse(MouseEvent::LeftDown, 10.5, 10.5, 0, n));
    want.push_back(mouse(MouseEvent::LeftUp, 10.5, 10.5, 0, n));
  }
  EXPECT_EQ(posted(), want);
}

TEST_F(MacInput, WhatStartsANewSeries) {
  const struct {
    const char* name;
    int32_t dx, dy;  // streamed pixels = points here
    std::chrono::nanoseconds later;
    uint8_t button;
    int64_t want;
  } cases[] = {
      {"same place, at once", 0, 0, 0ns, 1, 2},
      {"3 points and just under 0.5 s", 3, -3, 499'999'999ns, 1, 2},
      {"4 points right", 4, 0, 0ns, 1, 1},
      {"4 points up", 0, -4, 0ns, 1, 1},
      {"0.5 s later", 0, 0, 500ms, 1, 1},
      {"another button", 0, 0, 0ns, 3, 1},
      {"same series with the middle button", 1, 1, 10ms, 2, 2},
  };
  set_geometry(kUnit);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Injector in = make();
    const uint8_t first = c.button == 2 ? 2 : 1;
    in.handle(move(100, 100));
    in.handle(press(first));
    in.handle(release(first));
    in.handle(move(100 + c.dx, 100 + c.dy));
    now += c.later;
    posted();
    in.handle(press(c.button));
    auto events = posted();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<fake::MousePosted>(events[0]).click_state, c.want);
  }
}

TEST_F(MacInput, ASecondPressPostsNothingAndCountsNoClick) {
  Injector in = make();
  in.handle(press(1));
  in.handle(press(1));
  in.handle(release(1));
  in.handle(release(1));
  in.handle(press(1));
  EXPECT_EQ(posted(), (std::vector{mouse(MouseEvent::LeftDown, 0, 0, 0, 1), mouse(MouseEvent::LeftUp, 0, 0, 0, 1),
                                   mouse(MouseEvent::LeftDown, 0, 0, 0, 2)}));
}

TEST_F(MacInput, AnEventThatCannotBeMadeStillChangesState) {
  Injector in = make();
  fake::fail_posting(true);
  in.handle(press(1));
  EXPECT_TRUE(in.buttons[1]);
  fake::fail_posting(false);
  in.handle(release(1));
  EXPECT_EQ(posted(), std::vector{mouse(MouseEvent::LeftUp, 0, 0, 0, 1)});
}

// ---- moves ----

TEST_F(MacInput, MovesLandOnThePixelCentreInGlobalPoints) {
  const struct {
    const char* name;
    std::optional<qorl::mac::Geometry> geometry;
    int32_t x, y;
    double want_x, want_y;
  } cases[] = {
      {"retina display at (100, 50)", qorl::mac::Geometry{{100, 50, 1440, 900}, 1, 2880}, 0, 0, 100.25, 50.25},
      {"retina, far corner", qorl::mac::Geometry{{100, 50, 1440, 900}, 1, 2880}, 2879, 1799, 1539.75, 949.75},
      {"left of the main display", qorl::mac::Geometry{{-1280, 0, 1280, 720}, 2, 640}, 10, 20, -1259, 41},
      {"no geometry yet", std::nullopt, 500, 500, 0, 0},
      {"zero-width bounds count as one point", qorl::mac::Geometry{{0, 0, 0, 0}, 1, 4}, 2, 0, 0.625, 0.125},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_geometry(c.geometry);
    Injector in = make();
    in.handle(move(c.x, c.y));
    EXPECT_EQ(posted(), std::vector{mouse(MouseEvent::Moved, c.want_x, c.want_y, 0, std::nullopt)});
    EXPECT_EQ(in.pos, (input::Point{c.want_x, c.want_y}));
  }
}

TEST_F(MacInput, MovesWithButtonsHeldDrag) {
  const struct {
    std::set<uint8_t> held;
    MouseEvent type;
    uint32_t number;
  } cases[] = {
      {{}, MouseEvent::Moved, 0},
      {{1, 2}, MouseEvent::LeftDragged, 0},
      {{1, 3}, MouseEvent::LeftDragged, 0},
      {{2}, MouseEvent::OtherDragged, 2},
      {{2, 3}, MouseEvent::RightDragged, 1},
      {{3}, MouseEvent::RightDragged, 1},
      {{8, 9}, MouseEvent::Moved, 0},
      {{4, 5}, MouseEvent::Moved, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.held));
    Injector in = make();
    for (uint8_t b : c.held) in.handle(press(b));
    posted();
    in.handle(move(7, 7));
    auto events = posted();
    ASSERT_EQ(events.size(), 1u);
    const auto& e = std::get<fake::MousePosted>(events[0]);
    EXPECT_EQ(e.type, c.type);
    EXPECT_EQ(e.button, c.number);
    // Drags carry the click count; plain moves carry none.
    EXPECT_EQ(e.click_state.has_value(), c.type != MouseEvent::Moved);
  }
}

// ---- scrolling ----

TEST_F(MacInput, WheelNotchesAreLinesInTheWheelsSenseAndClamped) {
  const struct {
    int32_t dx, dy;
    fake::Posted want;
  } cases[] = {
      {0, 30, line(-20, 0)},          {0, -30, line(20, 0)},       {5, -3, line(3, -5)},
      {-25, 1, line(-1, 20)},         {0, 0, line(0, 0)},          {INT_MIN, INT_MAX, line(-20, 20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.dx << "," << c.dy);
    Injector in = make();
    in.handle(InputEvent{InputEvent::Scroll{c.dx, c.dy}});
    EXPECT_EQ(posted(), std::vector{c.want});
  }
}

TEST_F(MacInput, PixelScrollingPostsWholePointsAndKeepsTheRest) {
  Injector in = make();
  for (int i = 0; i < 3; ++i) in.handle(InputEvent{InputEvent::ScrollPx{0, 0.4}});
  EXPECT_EQ(posted(), std::vector{pixel(-1, 0)});
  EXPECT_NEAR(in.scroll_rem.y, -0.2, 1e-9);
  EXPECT_EQ(in.scroll_rem.x, 0);

  // Half a point per streamed pixel, both axes at once.
  set_geometry(qorl::mac::Geometry{{0, 0, 1440, 900}, 1, 2880});
  in.scroll_rem = {};
  in.handle(InputEvent{InputEvent::ScrollPx{-5, 3}});
  EXPECT_EQ(posted(), std::vector{pixel(-1, 2)});
  EXPECT_EQ(in.scroll_rem, (input::Point{0.5, -0.5}));
  in.handle(InputEvent{InputEvent::ScrollPx{-1, 1}});  // (+1.0, -1.0) in total
  EXPECT_EQ(posted(), std::vector{pixel(-1, 1)});
  EXPECT_EQ(in.scroll_rem, (input::Point{0, 0}));
}

TEST_F(MacInput, WildPixelDistancesSaturateAndDoNotPoisonTheRest) {
  Injector in = make();
  in.handle(InputEvent{InputEvent::ScrollPx{-1e12, 1e300}});
  in.handle(InputEvent{InputEvent::ScrollPx{std::numeric_limits<double>::quiet_NaN(), 0}});
  in.handle(InputEvent{InputEvent::ScrollPx{0, std::numeric_limits<double>::infinity()}});
  auto events = posted();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], pixel(INT_MIN, INT_MAX));
  EXPECT_EQ(events[1], pixel(0, 0));
  EXPECT_EQ(events[2], pixel(INT_MIN, 0));
  for (int i = 0; i < 3; ++i) in.handle(InputEvent{InputEvent::ScrollPx{0, 0.4}});
  EXPECT_EQ(posted(), std::vector{pixel(-1, 0)});
}

// ---- releasing everything ----

TEST_F(MacInput, ReleasingEverythingLetsGoOfEveryHeldButtonInOrder) {
  enum Kind { ReleaseAll, Shutdown, Pause };
  for (Kind kind : {ReleaseAll, Shutdown, Pause}) {
    SCOPED_TRACE(int(kind));
    Injector in = make();
    for (uint8_t b : {9, 3, 4, 1, 15}) in.handle(press(b));
    in.handle(press(0));  // button 0 is never released: the release starts at 1
    posted();
    auto [ack_tx, ack_rx] = qorl::chan::unbounded<input::Ack>();
    // The answer to a pause must not overtake a release.
    bool answered_early = false;
    fake::on_post([&](const fake::Posted&) { answered_early |= ack_rx.try_recv().has_value(); });
    switch (kind) {
      case ReleaseAll: in.handle(InputEvent{InputEvent::ReleaseAll{}}); break;
      case Shutdown: in.handle(InputEvent{InputEvent::Shutdown{}}); break;
      case Pause: in.handle(InputEvent{InputEvent::Pause{std::move(ack_tx)}}); break;
    }
    const int64_t clicks = in.clicks;
    EXPECT_EQ(posted(), (std::vector{mouse(MouseEvent::LeftUp, 0, 0, 0, clicks),
                                     mouse(MouseEvent::RightUp, 0, 0, 1, clicks),
                                     mouse(MouseEvent::OtherUp, 0, 0, 4, clicks)}));
    for (int b = 1; b < 16; ++b) EXPECT_FALSE(in.buttons[b]) << b;
    EXPECT_TRUE(in.buttons[0]);
    fake::on_post(nullptr);
    EXPECT_FALSE(answered_early);
    if (kind == Pause) {
      EXPECT_TRUE(ack_rx.try_recv());
      // Exactly one answer.
      EXPECT_FALSE(ack_rx.try_recv());
    }
  }
}

TEST_F(MacInput, KeysReachTheKeyboardAndClipboardDoesNothingYet) {
  Injector in = make();  // with an empty layout map: characters are typed as text
  in.handle(InputEvent{InputEvent::Key{0x61, true}});
  in.handle(InputEvent{InputEvent::Key{0x61, false}});
  in.handle(InputEvent{InputEvent::Clipboard{{qorl::mac::desktop::ClipContent::Text{"hello"}}}});
  EXPECT_EQ(posted(), std::vector<fake::Posted>{fake::text_posted(u"a")});
  EXPECT_EQ(in.flags(), 0u);
}

// ---- the thread loop ----

// Queues `events`, closes the channel and runs the loop to its end.
int run_all(Injector& in, std::vector<InputEvent> events) {
  auto [tx, rx] = qorl::chan::unbounded<InputEvent>();
  for (auto& e : events) tx.send(std::move(e));
  tx = {};
  int wakes = 0;
  input::run(in, rx, [&] { ++wakes; });
  return wakes;
}

TEST_F(MacInput, ABurstOfMovesCollapsesToTheNewestBeforeAPress) {
  set_geometry(kUnit);
  Injector in = make();
  std::vector<InputEvent> events;
  for (int i = 0; i < 100; ++i) events.push_back(move(i, 2 * i));
  events.push_back(press(1));
  EXPECT_EQ(run_all(in, std::move(events)), 1);  // one batch, one wake-up
  EXPECT_EQ(posted(), (std::vector{mouse(MouseEvent::Moved, 99.5, 198.5, 0, std::nullopt),
                                   mouse(MouseEvent::LeftDown, 99.5, 198.5, 0, 1)}));
}

TEST_F(MacInput, MovesAreNeverReorderedWithOtherEvents) {
  set_geometry(kUnit);
  Injector in = make();
  std::vector<InputEvent> events;
  events.push_back(move(1, 1));
  events.push_back(press(3));
  events.push_back(move(2, 2));
  events.push_back(move(3, 3));
  events.push_back(InputEvent{InputEvent::Scroll{0, 1}});
  events.push_back(move(4, 4));
  events.push_back(InputEvent{InputEvent::Key{0x61, true}});  // typed as text: this map is empty
  events.push_back(move(5, 5));
  events.push_back(move(6, 6));
  run_all(in, std::move(events));
  EXPECT_EQ(posted(), (std::vector{mouse(MouseEvent::Moved, 1.5, 1.5, 0, std::nullopt),
                                   mouse(MouseEvent::RightDown, 1.5, 1.5, 1, 1),
                                   mouse(MouseEvent::RightDragged, 3.5, 3.5, 1, 1), line(-1, 0),
                                   mouse(MouseEvent::RightDragged, 4.5, 4.5, 1, 1), fake::Posted{fake::text_posted(u"a")},
                                   mouse(MouseEvent::RightDragged, 6.5, 6.5, 1, 1)}));
}

// ---- the input thread ----

std::optional<input::Ack> pause(const input::InputSender& tx) {
  auto [ack_tx, ack_rx] = qorl::chan::unbounded<input::Ack>();
  if (!tx.send(InputEvent{InputEvent::Pause{std::move(ack_tx)}})) return std::nullopt;
  // A bound on a hang, not a speed requirement.
  return ack_rx.recv(10s);
}

TEST_F(MacInput, SpawnFailsWithoutAnEventSource) {
  fake::fail_event_source(true);
  auto spawned = input::spawn(180);
  ASSERT_TRUE(std::holds_alternative<std::string>(spawned));
  EXPECT_EQ(std::get<std::string>(spawned), "XTestQueryExtension failed");
}

using LogLines = std::vector<std::pair<spdlog::level::level_enum, std::string>>;

TEST_F(MacInput, TheThreadAcknowledgesAPauseAfterItsReleases) {
  testsupport::LogCapture log{"qorl::mac::input"};
  auto spawned = input::spawn(120);
  const size_t characters = input::layout_from(fake::us_layout()).size();
  EXPECT_EQ(log.sink->lines,
            (LogLines{{spdlog::level::info, "keyboard layout: " + std::to_string(characters) + " characters"}}));
  ASSERT_TRUE(std::holds_alternative<input::InputSender>(spawned));
  auto tx = std::get<input::InputSender>(std::move(spawned));
  EXPECT_EQ(fake::event_sources_made(), std::vector<double>{120});

  // Nothing held: acknowledged with nothing posted.
  EXPECT_TRUE(pause(tx));
  EXPECT_EQ(posted(), std::vector<fake::Posted>{});

  tx.send(press(1));
  tx.send(press(8));
  // By the time the answer arrives, the releases are out.
  EXPECT_TRUE(pause(tx));
  EXPECT_EQ(posted(), (std::vector{mouse(MouseEvent::LeftDown, 0, 0, 0, 1), mouse(MouseEvent::OtherDown, 0, 0, 3, 1),
                                   mouse(MouseEvent::LeftUp, 0, 0, 0, 1), mouse(MouseEvent::OtherUp, 0, 0, 3, 1)}));

  // A shutdown releases too, and the thread goes on.
  tx.send(press(3));
  tx.send(InputEvent{InputEvent::Shutdown{}});
  tx.send(InputEvent{InputEvent::Scroll{0, -2}});
  EXPECT_TRUE(pause(tx));
  EXPECT_EQ(posted(), (std::vector{mouse(MouseEvent::RightDown, 0, 0, 1, 1), mouse(MouseEvent::RightUp, 0, 0, 1, 1),
                                   line(2, 0)}));
}

TEST_F(MacInput, TheThreadEndsWhenEverySenderIsGone) {
  // Without a keyboard layout the thread still starts; characters will be typed as text.
  fake::set_key_layout(std::nullopt);
  testsupport::LogCapture log{"qorl::mac::input"};
  auto spawned = input::spawn(180);
  EXPECT_EQ(log.sink->lines, (LogLines{{spdlog::level::warn, "keyboard layout unavailable; typing characters as text"},
                                       {spdlog::level::info, "keyboard layout: 0 characters"}}));
  ASSERT_TRUE(std::holds_alternative<input::InputSender>(spawned));
  auto tx = std::get<input::InputSender>(std::move(spawned));
  auto copy = tx;
  EXPECT_TRUE(pause(tx));
  tx = {};
  EXPECT_TRUE(pause(copy));  // one sender left: still running
  copy = {};
  // The thread drops its Injector, and with it the event source.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (fake::event_sources_alive() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(fake::event_sources_alive(), 0u);
}

}  // namespace
