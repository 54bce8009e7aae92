// A viewer's keyboard, end to end: the real binary on a private Xvfb whose
// layout is set before the server starts, a WebSocket client sending "k"
// commands as a browser on a US keyboard would, and a window of the test's
// own reading the keys as a client does (Xutf8LookupString). A pointer move
// sent after the keys marks the end of each batch: the input thread posts
// events in the order they came.
#include <poll.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/key_window.h"
#include "support/qorl_server.h"
#include "support/subprocess.h"
#include "support/ws_client.h"
#include "support/xserver.h"

namespace {

using namespace std::chrono_literals;
using testsupport::KeyWindow;
using testsupport::QorlServer;
using testsupport::WsClient;

// The test window, in root pixels; the stream is the screen at scale 1.
constexpr int kWinX = 100, kWinY = 100, kWinW = 400, kWinH = 300;

// X keysyms a browser sends.
constexpr uint32_t kShiftL = 0xFFE1, kControlL = 0xFFE3, kUp = 0xFF52;
// Xvfb's (evdev) keycode of the A key.
constexpr unsigned kXKeyA = 38;

std::string key(uint32_t keysym, bool down) {
  return "k," + std::to_string(keysym) + "," + (down ? "1" : "0");
}

// The "k" commands a browser on a US keyboard sends to type `text`
// (printable ASCII): Shift held around the characters that need it there.
std::vector<std::string> us_typing(const std::string &text) {
  const std::string shifted = "~!@#$%^&*()_+{}|:\"<>?";
  std::vector<std::string> out;
  for (char c : text) {
    const bool shift =
        (c >= 'A' && c <= 'Z') || shifted.find(c) != std::string::npos;
    if (shift)
      out.push_back(key(kShiftL, true));
    out.push_back(key(uint8_t(c), true));
    out.push_back(key(uint8_t(c), false));
    if (shift)
      out.push_back(key(kShiftL, false));
  }
  return out;
}

class KeyboardE2E : public ::testing::TestWithParam<const char *> {
protected:
  void SetUp() override {
    START_XVFB_OR_SKIP(x_, 640, 480);
    auto r = testsupport::run(
        {"/usr/bin/setxkbmap", "-display", x_->display(), GetParam()});
    ASSERT_EQ(r.status, 0) << r.err;
    window_ =
        std::make_unique<KeyWindow>(x_->display(), kWinX, kWinY, kWinW, kWinH);
    ASSERT_TRUE(window_->ok());
    ASSERT_TRUE(window_->auto_repeat());

    server_ = std::make_unique<QorlServer>(
        std::vector<std::string>{"--enable-basic-auth=false"},
        std::map<std::string, std::optional<std::string>>{
            {"DISPLAY", x_->display()}});
    ASSERT_TRUE(server_->listening()) << server_->log();
    ASSERT_TRUE(server_->wait_log("keyboard layout:")) << server_->log();
  }

  void TearDown() override {
    server_.reset();
    if (window_)
      window_->close();
    x_.reset();
  }

  // A viewer that has had its hello.
  std::unique_ptr<WsClient> viewer() {
    auto ws = std::make_unique<WsClient>(server_->port(), "/ws");
    EXPECT_TRUE(ws->open());
    EXPECT_TRUE(ws->next_of("hello"));
    return ws;
  }

  void send(WsClient &ws, const std::vector<std::string> &commands) {
    for (const auto &c : commands)
      ASSERT_TRUE(ws.send_text(c)) << c;
  }

  // The keys the window saw of what `ws` sent so far.
  std::vector<testsupport::Typed> seen(WsClient &ws) {
    mark_ = mark_ == 10 ? 11 : 10;
    EXPECT_TRUE(ws.send_text("m," + std::to_string(kWinX + mark_) + "," +
                             std::to_string(kWinY + mark_)));
    return window_->until_motion(mark_, mark_);
  }
  std::string seen_text(WsClient &ws) {
    return testsupport::typed_text(seen(ws));
  }

  // Waits (10 s at most, a bound on a hang only) until no key is down.
  std::vector<unsigned> keys_down_after_settling() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    auto down = window_->keys_down();
    while (!down.empty() && std::chrono::steady_clock::now() < deadline) {
      poll(nullptr, 0, 20);
      down = window_->keys_down();
    }
    return down;
  }

  // Holds Control, Shift, 'a' and Up, and checks they are down.
  void hold_keys(WsClient &ws) {
    send(ws, {key(kControlL, true), key(kShiftL, true), key('a', true),
              key(kUp, true)});
    seen(ws);
    EXPECT_EQ(window_->keys_down().size(), 4u);
  }

  std::unique_ptr<testsupport::XServer> x_;
  std::unique_ptr<KeyWindow> window_;
  std::unique_ptr<QorlServer> server_;
  int mark_ = 0;
};

TEST_P(KeyboardE2E, TypedTextArrivesAsTheViewerTypedIt) {
  auto ws = viewer();
  // Letters (z and y trade places on de), digits, and every ASCII sign
  // (several behind AltGr or dead keys on de).
  const std::string ascii = "The quick brown fox jumps over the lazy dog, zy "
                            "ZY. 0123456789 !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
  send(*ws, us_typing(ascii));
  EXPECT_EQ(seen_text(*ws), ascii);
  EXPECT_EQ(window_->keys_down(), std::vector<unsigned>{});

  // Characters no key of the layout types: é (Latin-1 keysym), ☺ (Unicode
  // keysym), a non-BMP 😀, then ASCII again.
  send(*ws, {key(0xE9, true), key(0xE9, false), key(0x100263A, true),
             key(0x100263A, false), key(0x101F600, true), key(0x101F600, false),
             key('q', true), key('q', false)});
  EXPECT_EQ(seen_text(*ws), "é☺😀q");
  EXPECT_EQ(window_->keys_down(), std::vector<unsigned>{});

  // Control with a letter reaches the desktop as the shortcut.
  send(*ws, {key(kControlL, true), key('c', true), key('c', false),
             key(kControlL, false)});
  bool control_c = false;
  for (const auto &t : seen(*ws))
    if (t.press && t.text == "\x03")
      control_c = (t.state & 4) != 0;
  EXPECT_TRUE(control_c);
}

TEST_P(KeyboardE2E, AHeldKeyRepeatsOnlyAsTheViewerRepeatsIt) {
  auto ws = viewer();
  // The server's own repeat is off while kavro runs: the input thread turns
  // it off as it starts, which on a loaded machine can come just after the
  // first viewer is admitted.
  bool repeat_on = window_->auto_repeat();
  for (int i = 0; i < 100 && repeat_on; ++i) {
    poll(nullptr, 0, 50);
    repeat_on = window_->auto_repeat();
  }
  EXPECT_FALSE(repeat_on);
  send(*ws, {key('a', true)});
  EXPECT_EQ(seen_text(*ws), "a");
  poll(nullptr, 0, 1200); // past X's repeat delay (660 ms)
  EXPECT_EQ(seen_text(*ws), "");
  send(*ws, {key('a', true), key('a', true),
             key('a', true)}); // the viewer's repeats
  EXPECT_EQ(seen_text(*ws), "aaa");
  EXPECT_EQ(window_->keys_down(), std::vector<unsigned>{kXKeyA});
  send(*ws, {key('a', false)});
  seen(*ws);
  EXPECT_EQ(window_->keys_down(), std::vector<unsigned>{});

  server_->child().kill(SIGTERM);
  auto ended = server_->child().wait(20s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, 0) << ended->err;
  EXPECT_TRUE(window_->auto_repeat());
}

TEST_P(KeyboardE2E, NoKeyStaysDownAfterReleaseAllALeavingViewerOrSigterm) {
  auto ws = viewer();
  hold_keys(*ws);
  send(*ws, {"r"});
  seen(*ws);
  EXPECT_EQ(window_->keys_down(), std::vector<unsigned>{});

  hold_keys(*ws);
  ws->close();
  EXPECT_EQ(keys_down_after_settling(), std::vector<unsigned>{});

  auto second = viewer();
  hold_keys(*second);
  server_->child().kill(SIGTERM);
  auto ended = server_->child().wait(20s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, 0) << ended->err;
  EXPECT_EQ(window_->keys_down(), std::vector<unsigned>{});
  EXPECT_TRUE(window_->auto_repeat());
}

TEST_P(KeyboardE2E, BadKeyCommandsPostNothingAndTheServerKeepsServing) {
  auto ws = viewer();
  send(*ws, {
                key(0xFF00, true),    // a function keysym with no key
                key(0xFFFFFF, true),  // no keysym at all
                key(0x110000, true),  // past Unicode
                key(0x100D800, true), // a lone surrogate
                key(0x1110000, true), // past Unicode, as a Unicode keysym
                key('b', false),      // released, never pressed
                key(kShiftL, false),  // a modifier released, never pressed
                "k",
                "k,",
                "k,97",
                "k,x,1",
                "k,-1,1",
                "k,4294967296,1",
                "k,97,256",
            });
  EXPECT_EQ(seen_text(*ws), "");
  EXPECT_EQ(window_->keys_down(), std::vector<unsigned>{});

  // A flood: every event arrives, in order.
  std::vector<std::string> flood;
  for (int i = 0; i < 500; ++i)
    for (char c : {'a', 'b'})
      flood.insert(flood.end(),
                   {key(uint8_t(c), true), key(uint8_t(c), false)});
  send(*ws, flood);
  std::string expected;
  for (int i = 0; i < 500; ++i)
    expected += "ab";
  EXPECT_EQ(seen_text(*ws), expected);

  // A viewer gone with keys down leaves none held, and the next one types.
  send(*ws, {key(kShiftL, true), key('x', true)});
  EXPECT_EQ(seen_text(*ws), "x"); // the layout's Shift for 'x' is none
  EXPECT_EQ(window_->keys_down().size(), 2u);
  ws->close();
  EXPECT_EQ(keys_down_after_settling(), std::vector<unsigned>{});
  auto next = viewer();
  send(*next, us_typing("ok"));
  EXPECT_EQ(seen_text(*next), "ok");
}

INSTANTIATE_TEST_SUITE_P(Layouts, KeyboardE2E, ::testing::Values("us", "de"));

} // namespace
