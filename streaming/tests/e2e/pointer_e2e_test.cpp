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

#include "support/pointer_window.h"
#include "support/qorl_server.h"
#include "support/ws_client.h"
#include "support/xorg.h"
#include "support/xserver.h"

// Xlib last: its macros clash with the headers above.
#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;
using testsupport::QorlServer;
using testsupport::screen_size;
using testsupport::WsClient;

// The test window, in root pixels. The stream is the screen at scale 1, so
// stream pixels are root pixels.
constexpr int kWinX = 200, kWinY = 100, kWinW = 400, kWinH = 300;

using testsupport::motion;
using testsupport::press;
using testsupport::release;
using testsupport::Seen;

// "m,x,y" for window pixel (x, y).
std::string move_to(int x, int y) { return "m," + std::to_string(kWinX + x) + "," + std::to_string(kWinY + y); }

class PointerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    START_XVFB_OR_SKIP(x_, 1280, 720);
    window_ = std::make_unique<testsupport::EventWindow>(x_->display().c_str(), kWinX, kWinY, kWinW, kWinH);
    ASSERT_TRUE(window_->ok());

    std::map<std::string, std::optional<std::string>> env{{"DISPLAY", x_->display()}};
    server_ = std::make_unique<QorlServer>(std::vector<std::string>{"--enable-basic-auth=false"}, env);
    ASSERT_TRUE(server_->listening()) << server_->log();
  }

  void TearDown() override {
    server_.reset();
    if (window_) window_->close();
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
    return window_->until(mark_);
  }

  unsigned buttons_held() { return window_->buttons_held(); }

  std::unique_ptr<testsupport::XServer> x_;
  std::unique_ptr<QorlServer> server_;
  std::unique_ptr<testsupport::EventWindow> window_;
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

// X posts a button wherever its pointer is; the local mouse (here xdotool)
// may have moved it since the viewer's last move.
TEST_F(PointerE2E, APressAfterTheLocalPointerMovedLandsWhereTheViewerPointed) {
  auto ws = viewer();
  ASSERT_TRUE(ws->send_text(move_to(100, 100)));
  EXPECT_EQ(window_->until(motion(100, 100)), std::vector<Seen>{});
  auto r = testsupport::run({"/usr/bin/xdotool", "mousemove", std::to_string(kWinX + 300), std::to_string(kWinY + 250)},
                            {.env = {{"DISPLAY", x_->display()}}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(window_->until(motion(300, 250)), std::vector<Seen>{});
  for (const std::string& command : {"b,1,1", "b,1,0", "b,3,1", "b,3,0"}) ASSERT_TRUE(ws->send_text(command));
  EXPECT_EQ(seen(*ws), (std::vector{motion(100, 100), press(1, 100, 100), release(1, 100, 100), press(3, 100, 100),
                                    release(3, 100, 100)}));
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
