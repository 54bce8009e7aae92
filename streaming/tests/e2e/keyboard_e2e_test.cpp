// A viewer's keyboard, end to end: the real binary on a private Xvfb whose
// layout is set before the server starts, a WebSocket client sending "k"
// commands as a browser on a US keyboard would, and a window of the test's
// own reading the keys as a client does (Xutf8LookupString). A pointer move
// sent after the keys marks the end of each batch: the input thread posts
// events in the order they came.
#include <poll.h>
#include <signal.h>

#include <algorithm>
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
using testsupport::RunOptions;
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

    server_ = start_server();
    ASSERT_TRUE(server_->listening()) << server_->log();
    ASSERT_TRUE(server_->wait_log("keyboard layout:")) << server_->log();
  }

  std::unique_ptr<QorlServer> start_server() {
    return std::make_unique<QorlServer>(
        std::vector<std::string>{"--enable-basic-auth=false"},
        std::map<std::string, std::optional<std::string>>{
            {"DISPLAY", x_->display()}});
  }

  void TearDown() override {
    server_.reset();
    if (window_)
      window_->close();
    x_.reset();
  }

  // A viewer that has had its hello.
  std::unique_ptr<WsClient> viewer() { return viewer_of(*server_); }
  std::unique_ptr<WsClient> viewer_of(QorlServer &server) {
    auto ws = std::make_unique<WsClient>(server.port(), "/ws");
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

// The keys a PC has and no character types: a PC's Print Screen, Scroll Lock
// and Pause travel as the codes a Mac has in their place (F13 to F15), and
// reach X clients as the PC keys again.
TEST_P(KeyboardE2E, NamedKeysArriveAsThemselves) {
  auto ws = viewer();
  const struct {
    uint32_t keysym;
    std::string name;
  } keys[] = {
      {0xFF61, "Print"}, {0xFF14, "Scroll_Lock"}, {0xFF13, "Pause"},  {0xFF50, "Home"},
      {0xFF57, "End"},   {0xFF63, "Insert"},      {0xFFBE, "F1"},     {0xFFC9, "F12"},
      {0xFF51, "Left"},  {0xFF52, "Up"},          {0xFF53, "Right"},  {0xFF54, "Down"},
      {0xFF1B, "Escape"}, {0xFF67, "Menu"},
  };
  for (const auto &k : keys) {
    SCOPED_TRACE(k.name);
    send(*ws, {key(k.keysym, true), key(k.keysym, false)});
    const auto typed = seen(*ws);
    ASSERT_EQ(typed.size(), 2u);
    EXPECT_TRUE(typed[0].press);
    EXPECT_FALSE(typed[1].press);
    EXPECT_EQ(typed[0].key, k.name);
    EXPECT_EQ(typed[1].key, k.name);
    EXPECT_EQ(typed[0].state, 0u);
  }
  EXPECT_EQ(window_->keys_down(), std::vector<unsigned>{});
}

TEST_P(KeyboardE2E, AHeldKeyRepeatsOnlyAsTheViewerRepeatsIt) {
  auto ws = viewer();
  const auto not_repeating = window_->keys_not_repeating();
  send(*ws, {key('a', true)});
  EXPECT_EQ(seen_text(*ws), "a");
  // The held key alone does not repeat; the desktop's setting is untouched.
  EXPECT_TRUE(window_->auto_repeat());
  auto held = not_repeating;
  held.insert(std::lower_bound(held.begin(), held.end(), kXKeyA), kXKeyA);
  EXPECT_EQ(window_->keys_not_repeating(), held);
  poll(nullptr, 0, 1200); // past X's repeat delay (660 ms)
  EXPECT_EQ(seen_text(*ws), "");
  send(*ws, {key('a', true), key('a', true),
             key('a', true)}); // the viewer's repeats
  EXPECT_EQ(seen_text(*ws), "aaa");
  EXPECT_EQ(window_->keys_down(), std::vector<unsigned>{kXKeyA});
  send(*ws, {key('a', false)});
  seen(*ws);
  EXPECT_EQ(window_->keys_down(), std::vector<unsigned>{});
  EXPECT_EQ(window_->keys_not_repeating(), not_repeating);

  // Held when the server ends: its repeat comes back with the release.
  send(*ws, {key('a', true)});
  EXPECT_EQ(seen_text(*ws), "a");
  server_->child().kill(SIGTERM);
  auto ended = server_->child().wait(20s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, 0) << ended->err;
  EXPECT_TRUE(window_->auto_repeat());
  EXPECT_EQ(window_->keys_not_repeating(), not_repeating);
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

// What `xset q` says of the desktop's key repeat: "on" or "off".
std::string xset_auto_repeat(const std::string &display) {
  auto r = testsupport::run({"/usr/bin/xset", "-display", display, "q"});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto at = r.out.find("auto repeat:");
  if (at == std::string::npos)
    return "(no auto repeat line in: " + r.out + ")";
  const auto word = r.out.find_first_not_of(' ', at + 12);
  return r.out.substr(word, r.out.find(' ', word) - word);
}

// The desktop's key repeat belongs to the local user: servers started and
// stopped in either order, and one killed outright, leave it on, with the
// local keyboard repeating.
TEST_P(KeyboardE2E, TheDesktopsKeyRepeatOutlivesEveryServer) {
  const auto not_repeating = window_->keys_not_repeating();
  ASSERT_EQ(xset_auto_repeat(x_->display()), "on");
  for (bool first_ends_first : {true, false}) {
    SCOPED_TRACE(first_ends_first ? "stopped in the order they started"
                                  : "stopped in the other order");
    if (!server_) {
      server_ = start_server();
      ASSERT_TRUE(server_->wait_log("keyboard layout:")) << server_->log();
    }
    auto second = start_server();
    ASSERT_TRUE(second->wait_log("keyboard layout:")) << second->log();
    auto ws1 = viewer();
    auto ws2 = viewer_of(*second);
    // Each holds a key while the other types.
    send(*ws1, {key('a', true)});
    EXPECT_EQ(seen_text(*ws1), "a");
    send(*ws2, {key('b', true)});
    EXPECT_EQ(seen_text(*ws2), "b");
    send(*ws1, {key('a', false)});
    seen(*ws1);
    send(*ws2, {key('b', false)});
    seen(*ws2);
    EXPECT_EQ(window_->keys_down(), std::vector<unsigned>{});
    std::unique_ptr<QorlServer> *order[] = {&server_, &second};
    if (!first_ends_first)
      std::swap(order[0], order[1]);
    for (auto *server : order) {
      (*server)->child().kill(SIGTERM);
      auto ended = (*server)->child().wait(20s);
      ASSERT_TRUE(ended);
      EXPECT_EQ(ended->status, 0) << ended->err;
      server->reset();
      EXPECT_EQ(xset_auto_repeat(x_->display()), "on");
    }
  }
  server_ = start_server();
  ASSERT_TRUE(server_->wait_log("keyboard layout:")) << server_->log();
  auto ws = viewer();
  send(*ws, us_typing("ok"));
  EXPECT_EQ(seen_text(*ws), "ok");
  server_->child().kill(SIGKILL);
  ASSERT_TRUE(server_->child().wait(20s));
  server_.reset();
  EXPECT_EQ(xset_auto_repeat(x_->display()), "on");
  EXPECT_EQ(window_->keys_not_repeating(), not_repeating);

  // The local keyboard (xdotool's, here) repeats a held key.
  const RunOptions on_display{.env = {{"DISPLAY", x_->display()}}};
  ASSERT_EQ(testsupport::run({"/usr/bin/xdotool", "keydown", "q"}, on_display).status, 0);
  int presses = 0;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (presses < 3 && std::chrono::steady_clock::now() < deadline) {
    mark_ = mark_ == 10 ? 11 : 10;
    ASSERT_EQ(testsupport::run({"/usr/bin/xdotool", "mousemove",
                                std::to_string(kWinX + mark_),
                                std::to_string(kWinY + mark_)},
                               on_display)
                  .status,
              0);
    for (const auto &t : window_->until_motion(mark_, mark_))
      presses += t.press && t.key == "q";
    poll(nullptr, 0, 200);
  }
  testsupport::run({"/usr/bin/xdotool", "keyup", "q"}, on_display);
  EXPECT_GE(presses, 3);
}

INSTANTIATE_TEST_SUITE_P(Layouts, KeyboardE2E, ::testing::Values("us", "de"));

} // namespace
