// A viewer's pointer, end to end: the real binary on a private X server, a
// WebSocket client sending the text commands, and a window of the test's own
// reporting where the events land. Also the viewer's resize on Xorg with the
// dummy driver, and the start mode put back when the server ends.
#include <poll.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/qorl_server.h"
#include "support/ws_client.h"
#include "support/xorg.h"
#include "support/xserver.h"

// Xlib last: its macros clash with the headers above.
#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;
using testsupport::QorlServer;
using testsupport::WsClient;

// The test window, in root pixels. The stream is the screen at scale 1, so
// stream pixels are root pixels.
constexpr int kWinX = 200, kWinY = 100, kWinW = 400, kWinH = 300;

// One pointer event as the window saw it, in window pixels.
struct Seen {
  int type = 0;         // ButtonPress, ButtonRelease or MotionNotify
  unsigned button = 0;  // 0 for motion
  int x = 0, y = 0;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  const char* name = s.type == ButtonPress ? "press" : s.type == ButtonRelease ? "release" : "motion";
  return os << name << " " << s.button << " at (" << s.x << ", " << s.y << ")";
}

Seen motion(int x, int y) { return {MotionNotify, 0, x, y}; }
Seen press(unsigned b, int x, int y) { return {ButtonPress, b, x, y}; }
Seen release(unsigned b, int x, int y) { return {ButtonRelease, b, x, y}; }

// "m,x,y" for window pixel (x, y).
std::string move_to(int x, int y) { return "m," + std::to_string(kWinX + x) + "," + std::to_string(kWinY + y); }

class PointerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    START_XVFB_OR_SKIP(x_, 1280, 720);
    watcher_ = XOpenDisplay(x_->display().c_str());
    ASSERT_NE(watcher_, nullptr);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.event_mask = PointerMotionMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
    window_ = XCreateWindow(watcher_, DefaultRootWindow(watcher_), kWinX, kWinY, kWinW, kWinH, 0, CopyFromParent,
                            InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
    XMapWindow(watcher_, window_);
    XEvent ev;
    do XNextEvent(watcher_, &ev);
    while (ev.type != MapNotify);

    std::map<std::string, std::optional<std::string>> env{{"DISPLAY", x_->display()}};
    server_ = std::make_unique<QorlServer>(std::vector<std::string>{"--enable-basic-auth=false"}, env);
    ASSERT_TRUE(server_->listening()) << server_->log();
  }

  void TearDown() override {
    server_.reset();
    if (watcher_) XCloseDisplay(watcher_);
    watcher_ = nullptr;
    x_.reset();
  }

  // A viewer that has had its hello: the stream is the whole screen.
  std::unique_ptr<WsClient> viewer() {
    auto ws = std::make_unique<WsClient>(server_->port(), "/ws");
    EXPECT_TRUE(ws->open());
    auto hello = ws->next_of("hello");
    EXPECT_TRUE(hello);
    if (hello) {
      auto j = nlohmann::json::parse(*hello);
      EXPECT_EQ(j["w"], 1280);
      EXPECT_EQ(j["h"], 720);
    }
    return ws;
  }

  // Everything the window saw of what `ws` sent so far. A move to a place the
  // pointer is not at ends the batch: the input thread keeps the order of
  // moves and other events, so once that motion arrives nothing earlier is left.
  std::vector<Seen> seen(WsClient& ws) {
    mark_ = mark_.x == 395 ? motion(396, 296) : motion(395, 295);
    ws.send_text("k,0,0");  // keeps the marker from merging with a move before it
    ws.send_text(move_to(mark_.x, mark_.y));
    std::vector<Seen> out;
    const auto deadline = std::chrono::steady_clock::now() + 10s;  // a bound on a hang only
    while (std::chrono::steady_clock::now() < deadline) {
      while (XPending(watcher_)) {
        XEvent ev;
        XNextEvent(watcher_, &ev);
        Seen s;
        if (ev.type == MotionNotify) {
          s = motion(ev.xmotion.x, ev.xmotion.y);
        } else if (ev.type == ButtonPress || ev.type == ButtonRelease) {
          s = Seen{ev.type, ev.xbutton.button, ev.xbutton.x, ev.xbutton.y};
        } else {
          continue;
        }
        if (s == mark_) return out;
        out.push_back(s);
      }
      pollfd p{ConnectionNumber(watcher_), POLLIN, 0};
      poll(&p, 1, 100);
    }
    ADD_FAILURE() << "the marker motion never arrived";
    return out;
  }

  unsigned buttons_held() {
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(watcher_, DefaultRootWindow(watcher_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask);
  }

  std::unique_ptr<testsupport::XServer> x_;
  std::unique_ptr<QorlServer> server_;
  Display* watcher_ = nullptr;
  Window window_ = 0;
  Seen mark_;
};

TEST_F(PointerE2E, MovesClicksAndDragsLandWhereTheViewerPointed) {
  auto ws = viewer();
  ASSERT_TRUE(ws->open());
  for (const std::string& command : {move_to(100, 100), std::string("b,1,1"), move_to(150, 160), std::string("b,1,0"),
                                     move_to(0, 0), std::string("b,3,1"), std::string("b,3,0")})
    ASSERT_TRUE(ws->send_text(command)) << command;
  EXPECT_EQ(seen(*ws), (std::vector{motion(100, 100), press(1, 100, 100), motion(150, 160), release(1, 150, 160),
                                    motion(0, 0), press(3, 0, 0), release(3, 0, 0)}));
  EXPECT_EQ(buttons_held(), 0u);

  // A burst of moves is posted as its last one.
  for (int i = 1; i <= 50; ++i) ASSERT_TRUE(ws->send_text(move_to(i, 2 * i)));
  const auto burst = seen(*ws);
  ASSERT_FALSE(burst.empty());
  EXPECT_EQ(burst.back(), motion(50, 100));
}

TEST_F(PointerE2E, AViewerLeavingReleasesTheButtonItHeld) {
  auto ws = viewer();
  ASSERT_TRUE(ws->open());
  ASSERT_TRUE(ws->send_text(move_to(30, 40)));
  ASSERT_TRUE(ws->send_text("b,1,1"));
  EXPECT_EQ(seen(*ws), (std::vector{motion(30, 40), press(1, 30, 40)}));
  EXPECT_EQ(buttons_held(), unsigned(Button1Mask));

  ws->close();
  const auto deadline = std::chrono::steady_clock::now() + 10s;  // a bound on a hang only
  while (buttons_held() != 0 && std::chrono::steady_clock::now() < deadline) poll(nullptr, 0, 20);
  EXPECT_EQ(buttons_held(), 0u);
}

// ---- resizing on Xorg with the dummy driver ----

// The screen size xrandr reports ("Screen 0: ... current W x H").
std::optional<std::pair<int, int>> screen_size(const std::string& display) {
  auto r = testsupport::xrandr(display, {});
  if (r.status != 0) return std::nullopt;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    auto at = line.find(" current ");
    if (line.rfind("Screen 0:", 0) == 0 && at != std::string::npos) {
      int w = 0, h = 0;
      if (std::sscanf(line.c_str() + at, " current %d x %d", &w, &h) == 2) return std::pair{w, h};
    }
  }
  return std::nullopt;
}

// Reads the viewer's messages until a hello of `w` x `h` (pings come every
// 500 ms, so each read is short).
std::optional<nlohmann::json> hello_of(WsClient& ws, int w, int h, std::chrono::seconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    auto m = ws.next(3s);
    if (!m) return std::nullopt;
    if (!m->text) continue;
    auto j = nlohmann::json::parse(m->data);
    if (j["t"] == "hello" && j["w"] == w && j["h"] == h) return j;
  }
  return std::nullopt;
}

TEST(ResizeE2E, AViewerResizesTheDisplayAndTheStartModeComesBackAtExit) {
  std::unique_ptr<testsupport::XorgServer> x;
  START_XORG_OR_SKIP(x, testsupport::XorgOptions{});
  ASSERT_EQ(screen_size(x->display()), (std::pair{1920, 1080}));
  QorlServer server({"--enable-basic-auth=false", "--enable-resize"}, {{"DISPLAY", x->display()}});
  ASSERT_TRUE(server.listening()) << server.log();

  WsClient ws(server.port(), "/ws");
  ASSERT_TRUE(ws.open());
  auto first = hello_of(ws, 1920, 1080, 10s);
  ASSERT_TRUE(first) << server.log();
  ASSERT_TRUE(first->contains("resize")) << first->dump();
  EXPECT_EQ((*first)["resize"]["scale"], 1.0);

  ASSERT_TRUE(ws.send_text("sz,1600,900"));
  auto second = hello_of(ws, 1600, 900, 20s);
  ASSERT_TRUE(second) << server.log();
  EXPECT_TRUE(second->contains("resize")) << second->dump();
  EXPECT_EQ(screen_size(x->display()), (std::pair{1600, 900}));
  ws.close();

  server.child().kill(SIGTERM);
  auto ended = server.child().wait(20s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, 0) << ended->err;
  EXPECT_EQ(screen_size(x->display()), (std::pair{1920, 1080})) << ended->err;
}

}  // namespace
