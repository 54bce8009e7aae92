// The input thread over XTest against a private Xvfb: a window of the test's
// own, at a known place, reports where the injected pointer events land.
//
// The capture geometry streams the 1280x720 screen at 2560 pixels wide, so a
// move to streamed (2x, 2y) lands on root pixel (x, y).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "mac/input.h"
#include "mac/settings.h"
#include "platform/platform.h"
#include "support/main_thread.h"
#include "support/pointer_window.h"
#include "support/xserver.h"

#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;
namespace input = qorl::mac::input;
using input::InputEvent;

// The test window, in root pixels.
constexpr int kWinX = 200, kWinY = 100, kWinW = 400, kWinH = 300;

using testsupport::motion;
using testsupport::press;
using testsupport::release;
using testsupport::Seen;

// A move to window pixel (x, y), in streamed pixels.
InputEvent move_to(int x, int y) { return InputEvent{InputEvent::Move{2 * (kWinX + x), 2 * (kWinY + y)}}; }
InputEvent button(uint8_t b, bool down) { return InputEvent{InputEvent::Button{b, down}}; }

class X11Input : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::park_main_thread_once();  // spawn reads the keyboard layout there
    START_XVFB_OR_SKIP(server_, 1280, 720);
    ::setenv("DISPLAY", server_->display().c_str(), 1);
    {
      std::lock_guard lock(qorl::mac::GEOMETRY.mutex);
      qorl::mac::GEOMETRY.value = qorl::mac::Geometry{{0, 0, 1280, 720}, 1, 2560};
    }
    window_ = std::make_unique<testsupport::EventWindow>(server_->display().c_str(), kWinX, kWinY, kWinW, kWinH);
    ASSERT_TRUE(window_->ok());
  }

  void TearDown() override {
    {
      std::lock_guard lock(qorl::mac::GEOMETRY.mutex);
      qorl::mac::GEOMETRY.value.reset();
    }
    close_watcher();
    ::setenv("DISPLAY", ":-1", 1);
    if (server_) server_->kill();
  }

  // Before the server goes: Xlib's default handlers would end the process
  // when this connection of the test's own finds it gone.
  void close_watcher() {
    if (window_) window_->close();
  }

  input::InputSender spawn(double px_per_notch = 180) {
    auto spawned = input::spawn(px_per_notch);
    if (auto* err = std::get_if<std::string>(&spawned)) ADD_FAILURE() << *err;
    return std::get<input::InputSender>(std::move(spawned));
  }

  // Everything the window saw of what `tx` posted so far. A move to a place
  // the pointer is not at ends the batch; the server handles one client's
  // requests in order, so once that motion arrives nothing earlier is left.
  std::vector<Seen> seen(const input::InputSender& tx) {
    mark_ = mark_.x == 395 ? Seen{MotionNotify, 0, 396, 296} : Seen{MotionNotify, 0, 395, 295};
    tx.send(InputEvent{InputEvent::Key{0, false}});  // keeps the marker from merging with a move before it
    tx.send(move_to(mark_.x, mark_.y));
    return window_->until(mark_);
  }

  // The buttons the server holds down (1 to 5).
  unsigned buttons_held() { return window_->buttons_held(); }

  std::unique_ptr<testsupport::XServer> server_;
  std::unique_ptr<testsupport::EventWindow> window_;
  Seen mark_;
};

std::optional<input::Ack> pause(const input::InputSender& tx) {
  auto [ack_tx, ack_rx] = qorl::chan::unbounded<input::Ack>();
  tx.send(InputEvent{InputEvent::Pause{std::move(ack_tx)}});
  return ack_rx.recv(10s);
}

TEST_F(X11Input, MovesClicksAndDragsLandOnTheWindow) {
  auto tx = spawn();
  tx.send(move_to(100, 50));
  tx.send(button(1, true));
  tx.send(move_to(150, 70));
  tx.send(button(1, false));
  tx.send(move_to(0, 0));
  tx.send(button(3, true));
  tx.send(button(3, false));
  EXPECT_EQ(seen(tx), (std::vector{motion(100, 50), press(1, 100, 50), motion(150, 70), release(1, 150, 70),
                                   motion(0, 0), press(3, 0, 0), release(3, 0, 0)}));
}

TEST_F(X11Input, EveryPostedButtonArrivesAsItsXButton) {
  auto tx = spawn();
  for (uint8_t b : {1, 2, 3, 8, 9}) {
    SCOPED_TRACE(int(b));
    tx.send(move_to(10 + b, 20));
    tx.send(button(b, true));
    tx.send(button(b, false));
    EXPECT_EQ(seen(tx), (std::vector{motion(10 + b, 20), press(b, 10 + b, 20), release(b, 10 + b, 20)}));
  }
  // The wheel's and the unmapped numbers are remembered, never posted.
  for (uint8_t b : {4, 5, 6, 7, 10, 15}) tx.send(button(b, true));
  EXPECT_EQ(seen(tx), std::vector<Seen>{});
}

TEST_F(X11Input, WheelNotchesAndPixelScrollingBecomeWheelButtons) {
  auto tx = spawn(100);  // pixels per click
  const struct {
    InputEvent event;
    std::vector<unsigned> buttons;  // pressed and released in turn
  } cases[] = {
      {{InputEvent::Scroll{0, 2}}, {5, 5}},
      {{InputEvent::Scroll{0, -1}}, {4}},
      {{InputEvent::Scroll{1, 0}}, {7}},
      {{InputEvent::Scroll{-1, 0}}, {6}},
      {{InputEvent::Scroll{0, 50}}, std::vector<unsigned>(20, 5)},  // at most 20 notches
      // 400 streamed pixels are 200 points: two clicks, nothing left.
      {{InputEvent::ScrollPx{0, 400}}, {5, 5}},
      {{InputEvent::ScrollPx{0, 100}}, {}},  // 50 carried
      {{InputEvent::ScrollPx{0, 100}}, {5}},
      {{InputEvent::ScrollPx{-300, 0}}, {6}},  // 50 carried
      {{InputEvent::ScrollPx{100, -200}}, {4}},
  };
  int x = 50;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
    tx.send(move_to(++x, 50));
    tx.send(c.event);
    std::vector<Seen> want{motion(x, 50)};
    for (unsigned b : c.buttons) {
      want.push_back(press(b, x, 50));
      want.push_back(release(b, x, 50));
    }
    EXPECT_EQ(seen(tx), want);
  }
}

TEST_F(X11Input, ReleasingAllAndPausingLeaveNoButtonHeld) {
  auto tx = spawn();
  tx.send(move_to(30, 30));
  tx.send(button(1, true));
  tx.send(button(3, true));
  EXPECT_EQ(seen(tx), (std::vector{motion(30, 30), press(1, 30, 30), press(3, 30, 30)}));
  EXPECT_EQ(buttons_held(), unsigned(Button1Mask | Button3Mask));

  tx.send(move_to(40, 40));
  tx.send(InputEvent{InputEvent::ReleaseAll{}});
  EXPECT_EQ(seen(tx), (std::vector{motion(40, 40), release(1, 40, 40), release(3, 40, 40)}));
  EXPECT_EQ(buttons_held(), 0u);

  tx.send(move_to(50, 50));
  tx.send(button(2, true));
  EXPECT_EQ(seen(tx), (std::vector{motion(50, 50), press(2, 50, 50)}));
  EXPECT_EQ(buttons_held(), unsigned(Button2Mask));
  tx.send(move_to(60, 60));
  EXPECT_TRUE(pause(tx));
  EXPECT_EQ(seen(tx), (std::vector{motion(60, 60), release(2, 60, 60)}));
  EXPECT_EQ(buttons_held(), 0u);

  // With nothing held the acknowledgement comes all the same.
  EXPECT_TRUE(pause(tx));
  EXPECT_EQ(seen(tx), std::vector<Seen>{});
}

TEST_F(X11Input, AVanishedServerDoesNotEndTheProcess) {
  // The loop on a thread of the test's own, so its end (and the close of a
  // dead connection) is waited for.
  auto made = qorl::platform::create_event_source(180);
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<qorl::platform::EventSource>>(made));
  auto source = std::get<std::shared_ptr<qorl::platform::EventSource>>(std::move(made));
  ASSERT_TRUE(source);
  auto [tx, rx] = qorl::chan::unbounded<InputEvent>();
  std::thread thread([injector = input::Injector(std::move(source)), rx = std::move(rx)]() mutable {
    input::run(injector, rx);
  });
  tx.send(move_to(20, 20));
  tx.send(button(1, true));
  EXPECT_EQ(seen(tx), (std::vector{motion(20, 20), press(1, 20, 20)}));

  close_watcher();
  server_->kill();
  for (int i = 0; i < 50; ++i) {
    tx.send(move_to(i, i));
    tx.send(button(1, i % 2 == 0));
    tx.send(InputEvent{InputEvent::Scroll{0, 1}});
    tx.send(InputEvent{InputEvent::ScrollPx{0, 500}});
  }
  // Still answering, and still releasing what it holds.
  EXPECT_TRUE(pause(tx));
  tx = {};
  thread.join();
}

// The input thread is never joined: it may release its keys and close its
// connection while the process exits. A thread doing so through the exit of
// a child must not crash it.
TEST_F(X11Input, AThreadClosingConnectionsDuringExitDoesNotCrashIt) {
  close_watcher();
  for (int round = 0; round < 3; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::vector<std::shared_ptr<qorl::platform::EventSource>> sources;
      for (int i = 0; i < 60; ++i) {
        auto made = qorl::platform::create_event_source(180);
        if (auto* s = std::get_if<std::shared_ptr<qorl::platform::EventSource>>(&made)) sources.push_back(*s);
      }
      if (sources.size() < 60) std::_Exit(3);
      auto closed = std::make_shared<std::atomic<int>>(0);
      std::thread([sources = std::move(sources), closed]() mutable {
        while (!sources.empty()) {
          sources.pop_back();
          ++*closed;
        }
      }).detach();
      while (*closed < 5) std::this_thread::yield();
      std::exit(0);  // the X libraries' destructors run with the thread still closing
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << ", status " << status;
  }
}

TEST_F(X11Input, NoServerMeansNoInput) {
  ::setenv("DISPLAY", ":-1", 1);
  auto spawned = input::spawn(180);
  ASSERT_TRUE(std::holds_alternative<std::string>(spawned));
  EXPECT_EQ(std::get<std::string>(spawned), "XOpenDisplay failed");
}

TEST_F(X11Input, AServerWithoutXTestMeansNoInput) {
  auto launched = testsupport::launch_x_server(
      {{"Xvfb", "-screen", "0", "640x480x24", "-noreset", "-nolisten", "tcp", "-extension", "XTEST"}, "", 20s});
  if (auto* err = std::get_if<std::string>(&launched)) FAIL() << "cannot start Xvfb without XTEST: " << *err;
  const auto [pid, display] = std::get<std::pair<int, std::string>>(launched);
  ::setenv("DISPLAY", display.c_str(), 1);
  auto spawned = input::spawn(180);
  ::kill(pid, SIGKILL);
  testsupport::reap(pid, 10s);
  ASSERT_TRUE(std::holds_alternative<std::string>(spawned));
  EXPECT_EQ(std::get<std::string>(spawned), "XTestQueryExtension failed");
}

}  // namespace
